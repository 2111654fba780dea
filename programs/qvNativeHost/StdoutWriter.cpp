#include "StdoutWriter.h"

#include <chrono>
#include <system_error>

#include "qvTrace.h"

namespace nmh {

bool CHandleSink::SetWait(bool wait) {
  DWORD mode = wait ? PIPE_WAIT : PIPE_NOWAIT;
  return SetNamedPipeHandleState(m_output, &mode, nullptr, nullptr) != FALSE;
}

bool CHandleSink::Write(const void* data, DWORD size, DWORD* written, DWORD* error) {
  *written = 0;
  if (WriteFile(m_output, data, size, written, nullptr)) return true;
  *error = GetLastError();
  return false;
}

CStdoutWriter::CStdoutWriter(IByteSink& output, std::function<void()> onBroken)
    : m_output(output), m_onBroken(std::move(onBroken)) {}

CStdoutWriter::~CStdoutWriter() { Stop(INFINITE); }

void CStdoutWriter::Start() {
  m_noWait = m_output.SetWait(false);
  if (!m_noWait) QV_TRACE_INFO(41, TEXT("standard output is no pipe: every frame is written by the waiting thread"));
}

bool CStdoutWriter::Enqueue(std::string_view frame, const std::function<bool()>& giveUp) {
  std::unique_lock<std::mutex> guard(m_lock);
  m_changed.wait(guard, [&] {
    return m_stopping || m_broken || m_queuedBytes + frame.size() <= MAX_QUEUED_BYTES || m_queue.empty() || giveUp();
  });
  if (m_stopping || m_broken) return false;
  if (m_queuedBytes + frame.size() > MAX_QUEUED_BYTES && !m_queue.empty()) return false;  // given up
  if (m_writing) {
    m_queuedBytes += frame.size();
    m_queue.emplace_back(frame);
    m_changed.notify_all();  // the thread that writes takes it in turn
    return true;
  }
  m_writing = true;
  if (m_queue.empty()) {
    // Nothing waits before it: written from the caller's bytes while the pipe has room.
    size_t written = 0;
    if (!WriteWithoutWaiting(guard, frame, written)) return true;
    if (written < frame.size()) {
      // Its rest goes before what queued behind it meanwhile.
      m_queue.emplace_front(frame);
      m_frontWritten = written;
      m_queuedBytes += frame.size();
      m_changed.notify_all();
      StartWaiter(guard);
      return true;
    }
  } else {
    m_queuedBytes += frame.size();
    m_queue.emplace_back(frame);
  }
  WriteQueue(guard);
  return true;
}

void CStdoutWriter::Wake() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_changed.notify_all();
}

bool CStdoutWriter::Stop(DWORD milliseconds) {
  std::unique_lock<std::mutex> guard(m_lock);
  m_stopping = true;
  m_changed.notify_all();
  m_handOver.notify_all();
  const auto idle = [this] { return !m_writing && !m_handedOver; };
  if (milliseconds == INFINITE) {
    m_changed.wait(guard, idle);
  } else if (!m_changed.wait_for(guard, std::chrono::milliseconds(milliseconds), idle)) {
    return false;
  }
  // Idle and told to stop, the waiting thread ends at once: joined here, so that no exit path
  // (the process may end without unwinding) leaves it behind.
  guard.unlock();
  if (m_waiter.joinable()) m_waiter.join();
  return true;
}

std::string_view CStdoutWriter::NextBytes() {
  const std::string& front = m_queue.front();
  if (m_frontWritten > 0 || m_queue.size() == 1 || front.size() + m_queue[1].size() > MAX_WRITE_BYTES)
    return std::string_view(front).substr(m_frontWritten);
  // Frames whole and in order, in one write.
  m_joined.clear();
  for (size_t k = 0; k < m_queue.size() && m_joined.size() + m_queue[k].size() <= MAX_WRITE_BYTES; ++k)
    m_joined += m_queue[k];
  return m_joined;
}

void CStdoutWriter::Written(size_t bytes) {
  while (bytes > 0 && !m_queue.empty()) {
    const size_t rest = m_queue.front().size() - m_frontWritten;
    if (bytes < rest) {
      m_frontWritten += bytes;
      return;
    }
    bytes -= rest;
    m_queuedBytes -= m_queue.front().size();
    m_queue.pop_front();
    m_frontWritten = 0;
  }
}

void CStdoutWriter::Broken(std::unique_lock<std::mutex>& guard, DWORD error) {
  QV_TRACE_ERROR(40, TEXT("standard output cannot be written (%u): the browser is gone"), error);
  m_broken = true;
  m_writing = false;
  m_changed.notify_all();
  guard.unlock();
  m_onBroken();
  guard.lock();
}

bool CStdoutWriter::WriteWithoutWaiting(std::unique_lock<std::mutex>& guard, std::string_view bytes, size_t& written) {
  written = 0;
  if (!m_noWait) return true;
  guard.unlock();
  DWORD done = 0;
  DWORD error = ERROR_SUCCESS;
  const bool ok = m_output.Write(bytes.data(), static_cast<DWORD>(bytes.size()), &done, &error);
  guard.lock();
  if (!ok) {
    Broken(guard, error);
    return false;
  }
  written = done;
  return true;
}

void CStdoutWriter::WriteQueue(std::unique_lock<std::mutex>& guard) {
  while (!m_queue.empty() && !m_stopping) {
    const std::string_view bytes = NextBytes();
    size_t written = 0;
    if (!WriteWithoutWaiting(guard, bytes, written)) return;
    Written(written);
    m_changed.notify_all();
    if (written < bytes.size()) {
      StartWaiter(guard);  // the pipe is full: the rest waits for room elsewhere
      return;
    }
  }
  m_writing = false;
  m_changed.notify_all();
}

void CStdoutWriter::StartWaiter(std::unique_lock<std::mutex>& guard) {
  m_handedOver = true;
  if (m_waiter.joinable()) {
    m_handOver.notify_all();
    return;
  }
  try {
    // Made at the first wait for room; until the writer stops it sleeps between waits.
    m_waiter = std::thread([this] {
      std::unique_lock<std::mutex> own(m_lock);
      for (;;) {
        m_handOver.wait(own, [this] { return m_stopping || m_handedOver; });
        if (!m_handedOver) return;
        WaitAndWrite(own);
        m_handedOver = false;
        m_changed.notify_all();
      }
    });
  } catch (const std::system_error&) {
    QV_TRACE_WARNING(42, TEXT("no thread to wait for room in standard output: the delivery waits"));
    WaitAndWrite(guard);
    m_handedOver = false;
    m_changed.notify_all();
  }
}

void CStdoutWriter::WaitAndWrite(std::unique_lock<std::mutex>& guard) {
  // A frame begun is finished, so that the browser never reads half of one.
  const auto more = [this] { return !m_queue.empty() && (!m_stopping || m_frontWritten > 0); };
  do {
    if (m_noWait) {
      guard.unlock();
      m_output.SetWait(true);
      guard.lock();
    }
    while (more()) {
      const std::string_view bytes = NextBytes();
      guard.unlock();
      DWORD written = 0;
      DWORD error = ERROR_SUCCESS;
      const bool ok = m_output.Write(bytes.data(), static_cast<DWORD>(bytes.size()), &written, &error);
      guard.lock();
      if (!ok || written != bytes.size()) {
        Broken(guard, error);
        return;
      }
      Written(written);
      m_changed.notify_all();
    }
    if (m_noWait) {
      guard.unlock();
      m_output.SetWait(false);
      guard.lock();
    }
    // A frame queued while the mode was set back found this thread writing: it is this thread's.
  } while (more());
  m_writing = false;
  m_changed.notify_all();
}

}  // namespace nmh
