/*
 * Keeps the system-independent half of a connection: the quota on queued output, the dropping of a
 * peer that stays full, and the cutting of frames from received bytes. Write sends or queues, the
 * pump calls Flush to drain the queue, and WaitForRoom sleeps until enough has drained. m_lock
 * guards the write side, and any failure there goes through BreakLocked, which wakes the waiters.
 * The reading side uses m_reader without that lock and so belongs to one thread.
 */
#include "IpcConnection.h"

#include <algorithm>
#include <cstring>

#include "qvTrace.h"

namespace qvipc {

HRESULT CConnection::Write(std::string_view frame, bool& queued) {
  std::unique_lock<std::mutex> guard(m_lock);
  queued = false;
  if (m_broken) return HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED);
  if (!ReapWriteLocked()) {
    BreakLocked();
    return HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED);
  }
  // An empty queue takes a frame of any size, or one above the quota could never be sent. With
  // 8000000 bytes queued, a frame of 500000 would pass 8388608 and is refused.
  if (m_queued != 0 && m_queued + frame.size() > QUEUE_QUOTA) {
    // Only the first refusal starts the clock; further attempts must not postpone the drop.
    if (!m_full) {
      m_full = true;
      m_fullSince = std::chrono::steady_clock::now();
    }
    return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA);
  }
  if (!SendLocked(frame, queued, guard)) {
    BreakLocked();
    queued = false;
    return HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED);
  }
  return S_OK;
}

void CConnection::RoomMadeLocked() {
  m_full = false;
  m_room.notify_all();
}

void CConnection::BreakLocked() {
  if (!m_broken) {
    m_broken = true;
    EndStreamLocked();
  }
  // Repeated on every call, since the queue can be let go only once no write of it is under way.
  DropQueueLocked();
  m_room.notify_all();
}

bool CConnection::Flush(std::chrono::steady_clock::time_point now) {
  std::unique_lock<std::mutex> guard(m_lock);
  if (m_broken) return false;
  if (!WriteQueuedLocked(guard)) {
    BreakLocked();
    return false;
  }
  // Tested after the write, so a peer that has just made room is spared.
  if (m_full && now - m_fullSince >= FULL_DROP_AFTER) {
    QV_TRACE_ERROR(4, TEXT("endpoint %s has read nothing for %d s with its queue full: dropped"), m_endpoint.c_str(),
                   static_cast<int>(FULL_DROP_AFTER.count()));
    BreakLocked();
    return false;
  }
  return true;
}

bool CConnection::HasQueued() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_queued != 0;
}

std::chrono::steady_clock::time_point CConnection::DropTime() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_full ? m_fullSince + FULL_DROP_AFTER : std::chrono::steady_clock::time_point::max();
}

HRESULT CConnection::WaitForRoom(DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(m_lock);
  // Waits for less than half the quota, 4194304 bytes, so a woken writer has space for more than
  // one small frame.
  auto ready = [this] { return m_broken || m_queued < QUEUE_QUOTA / 2; };
  // INFINITE is a number too: as milliseconds it would end after about 49.7 days.
  if (milliseconds == INFINITE)
    m_room.wait(lock, ready);
  else if (!m_room.wait_for(lock, std::chrono::milliseconds(milliseconds), ready))
    return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  return m_broken ? HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED) : S_OK;
}

void CConnection::Shutdown() {
  std::lock_guard<std::mutex> guard(m_lock);
  BreakLocked();
}

bool CConnection::IsBroken() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_broken;
}

CFrameReader::Status CConnection::ReadFrame(Frame& frame, int timeoutMs, const char** error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    // Frames already buffered are handed out before the stream is read again.
    CFrameReader::Status status = m_reader.Next(frame);
    if (status == CFrameReader::Status::Frame) return status;
    if (status == CFrameReader::Status::Bad) {
      *error = m_reader.Error();
      return status;
    }
    int wait = -1;
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Held at 0 because a negative wait would mean waiting without end.
      wait = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    // Past a frame's end a read takes what has come, up to a chunk: in a flood of small frames one
    // call brings hundreds of them.
    const size_t want = m_exactReads ? std::min(READ_CHUNK, m_reader.Wanted()) : READ_CHUNK;
    switch (ReadSome(want, wait, error)) {
      case ReadResult::Bytes: break;
      case ReadResult::Ended: return CFrameReader::Status::Bad;
      case ReadResult::Nothing:
        // Bytes of an unfinished frame stay in m_reader, so a later call continues it.
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return CFrameReader::Status::More;
        break;
    }
  }
}

CFrameReader::Status CConnection::ReadHandshake(Frame& frame, const char** error) {
  m_reader.SetMaxLength(FRAME_HEADER_SIZE);
  // Reads stop at the frame's end: first the 4 length bytes, then the header they announce.
  m_exactReads = true;
  CFrameReader::Status status = ReadFrame(frame, HANDSHAKE_TIMEOUT_MS, error);
  if (status == CFrameReader::Status::Bad && strcmp(*error, FRAME_TOO_LONG_HERE) == 0)
    *error = "a frame longer than the handshake came first";
  // Both limits are lifted whatever the outcome. The 4 is the length field, which the length does
  // not count.
  m_reader.SetMaxLength(MAX_FRAME_SIZE - 4);
  m_exactReads = false;
  return status;
}

}  // namespace qvipc
