#include "IpcTransport.h"

#include <algorithm>
#include <cstring>

#include "qvIpc.h"
#include "qvPrivateSecurityWin.h"
#include "qvTrace.h"

namespace qvipc {
namespace {

// How long a client waits for a free instance of a busy server.
constexpr DWORD BUSY_WAIT_MS = 5000;
// A write takes at most this much of the queue at once.
constexpr size_t MAX_WRITE = 1u << 20;
constexpr size_t READ_BUFFER = 65536;

// The end of an overlapped I/O whose event is signalled (or that was cancelled): its byte count,
// or false with the last error set.
bool Finish(HANDLE pipe, OVERLAPPED& io, DWORD& bytes) {
  bytes = 0;
  return GetOverlappedResult(pipe, &io, &bytes, TRUE) != FALSE;
}

bool IsEnd(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA ||
         error == ERROR_OPERATION_ABORTED || error == ERROR_INVALID_HANDLE;
}

// The lock of a channel name: a named object that lives while a server holds its handle, named
// as pipes are compared (without regard to case), and open to this user alone. Null when another
// server (or anyone else) holds it.
HANDLE LockName(const WCHAR* name) {
  qv::WString key(name);
  for (WCHAR& c : key)
    if (c == TEXT('\\')) c = TEXT('/');
  CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
  key = TEXT("Local\\qvIPC.") + key;
  qvsib::CPrivateSecurity security;
  if (!security.Build()) return nullptr;
  HANDLE lock = CreateMutexW(security.Attributes(), FALSE, key.c_str());
  if (lock != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(lock);
    return nullptr;
  }
  return lock;
}

}  // namespace

void CloseStream(StreamHandle pipe) {
  if (pipe != NO_STREAM && pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
}

HRESULT CheckRunFolder() { return S_OK; }

qv::WString PipeName(const WCHAR* name) { return qv::WString(TEXT("\\\\.\\pipe\\")) + name; }

HRESULT ConnectByName(const WCHAR* name, StreamHandle& pipe) {
  pipe = NO_STREAM;
  const qv::WString path = PipeName(name);
  const ULONGLONG deadline = GetTickCount64() + BUSY_WAIT_MS;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (;;) {
    // Identification only: a server may learn who connects, never act as this user.
    h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    if (error != ERROR_PIPE_BUSY) return qv::IPC_E_NO_SERVER;
    // Every instance is taken: the server puts up the next one as it accepts.
    ULONGLONG now = GetTickCount64();
    if (now >= deadline) return HRESULT_FROM_WIN32(ERROR_PIPE_BUSY);
    if (!WaitNamedPipeW(path.c_str(), static_cast<DWORD>(deadline - now)) && GetLastError() == ERROR_FILE_NOT_FOUND)
      return qv::IPC_E_NO_SERVER;
  }
  if (!PeerIsSameUser(h, "client")) {
    CloseHandle(h);
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  pipe = h;
  return S_OK;
}

CListener::CListener() : m_connected(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

CListener::~CListener() {
  Close();
  if (m_connected != nullptr) CloseHandle(m_connected);
}

HRESULT CListener::Listen(const WCHAR* name) {
  Close();
  if (m_connected == nullptr) return E_OUTOFMEMORY;
  m_lock = LockName(name);
  if (m_lock == nullptr) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  m_pipeName = PipeName(name);
  if (!WaitForNext(true)) {
    DWORD error = GetLastError();
    Close();
    // The first instance is refused while any instance of the name exists.
    if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    return HRESULT_FROM_WIN32(error == ERROR_SUCCESS ? ERROR_ACCESS_DENIED : error);
  }
  return S_OK;
}

bool CListener::WaitForNext(bool first) {
  HANDLE pipe = CreateServerPipe(m_pipeName, first);
  if (pipe == INVALID_HANDLE_VALUE) {
    if (!first) QV_TRACE_ERROR(3, TEXT("no further instance of pipe %s: %u"), m_pipeName.c_str(), GetLastError());
    return false;
  }
  m_waiting = pipe;
  memset(&m_connect, 0, sizeof(m_connect));
  m_connect.hEvent = m_connected;
  ResetEvent(m_connected);
  if (ConnectNamedPipe(pipe, &m_connect)) {
    m_pending = true;  // ended already; its result is read as for a pending one
    return true;
  }
  DWORD error = GetLastError();
  if (error == ERROR_IO_PENDING) {
    m_pending = true;
  } else if (error == ERROR_PIPE_CONNECTED) {
    // A client came between the instance and the connect.
    m_pending = false;
    SetEvent(m_connected);
  } else {
    QV_TRACE_ERROR(3, TEXT("pipe %s does not wait for clients: %u"), m_pipeName.c_str(), error);
    CloseHandle(pipe);
    m_waiting = INVALID_HANDLE_VALUE;
    SetLastError(error);
    return false;
  }
  return true;
}

bool CListener::Accept(StreamHandle& pipe) {
  for (;;) {
    if (m_pipeName.empty()) return false;
    if (m_waiting == INVALID_HANDLE_VALUE && !WaitForNext(false)) return false;
    if (WaitForSingleObject(m_connected, 0) != WAIT_OBJECT_0) return false;
    bool connected = true;
    if (m_pending) {
      DWORD bytes = 0;
      connected = Finish(m_waiting, m_connect, bytes) || GetLastError() == ERROR_PIPE_CONNECTED;
      m_pending = false;
    }
    HANDLE taken = m_waiting;
    m_waiting = INVALID_HANDLE_VALUE;
    ResetEvent(m_connected);
    // The next instance first, so that the name stays held while this one is checked.
    WaitForNext(false);
    if (connected) {
      pipe = taken;
      return true;
    }
    CloseHandle(taken);  // the client left before it was taken
  }
}

void CListener::CloseWaiting() {
  if (m_waiting == INVALID_HANDLE_VALUE) return;
  if (m_pending) {
    CancelIoEx(m_waiting, &m_connect);
    DWORD bytes = 0;
    Finish(m_waiting, m_connect, bytes);
    m_pending = false;
  }
  CloseHandle(m_waiting);
  m_waiting = INVALID_HANDLE_VALUE;
}

void CListener::Close() {
  CloseWaiting();
  m_pipeName.clear();
  if (m_lock != nullptr) {
    CloseHandle(m_lock);
    m_lock = nullptr;
  }
  if (m_connected != nullptr) ResetEvent(m_connected);
}

CConnection::CConnection(StreamHandle pipe, qv::WString endpoint)
    : m_pipe(pipe),
      m_endpoint(std::move(endpoint)),
      m_stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_writeDone(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_readDone(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  if (m_stop == nullptr || m_writeDone == nullptr || m_readDone == nullptr) {
    std::lock_guard<std::mutex> guard(m_lock);
    BreakLocked();
  }
}

CConnection::~CConnection() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    BreakLocked();
    if (m_readPending) {
      DWORD bytes = 0;
      Finish(m_pipe, m_readIo, bytes);  // cancelled by BreakLocked
      m_readPending = false;
    }
    CloseIfIdleLocked();
  }
  for (HANDLE event : {m_stop, m_writeDone, m_readDone})
    if (event != nullptr) CloseHandle(event);
}

void CConnection::CloseIfIdleLocked() {
  if (m_broken && !m_readPending && !m_writePending && m_pipe != INVALID_HANDLE_VALUE) {
    CloseHandle(m_pipe);
    m_pipe = INVALID_HANDLE_VALUE;
  }
}

bool CConnection::StartWriteLocked() {
  while (!m_writePending && !m_queue.empty()) {
    m_writing.swap(m_queue.front());
    m_queue.pop_front();
    // Small frames go out together.
    while (!m_queue.empty() && m_writing.size() + m_queue.front().size() <= MAX_WRITE) {
      m_writing += m_queue.front();
      m_queue.pop_front();
    }
    memset(&m_writeIo, 0, sizeof(m_writeIo));
    m_writeIo.hEvent = m_writeDone;
    if (!WriteFile(m_pipe, m_writing.data(), static_cast<DWORD>(m_writing.size()), nullptr, &m_writeIo) &&
        GetLastError() != ERROR_IO_PENDING)
      return false;
    m_writePending = true;
    bool ended = false;
    if (WaitForSingleObject(m_writeDone, 0) == WAIT_OBJECT_0 && !ReapWriteLocked(ended)) return false;
  }
  return true;
}

bool CConnection::ReapWriteLocked(bool& ended) {
  ended = !m_writePending;
  if (!m_writePending || WaitForSingleObject(m_writeDone, 0) != WAIT_OBJECT_0) return true;
  DWORD bytes = 0;
  bool ok = Finish(m_pipe, m_writeIo, bytes);
  m_writePending = false;
  ended = true;
  if (!ok || bytes != m_writing.size()) return false;
  m_queued -= m_writing.size();
  m_writing.clear();
  m_full = false;
  m_room.notify_all();
  return true;
}

bool CConnection::WriteNowLocked() {
  bool ended = false;
  if (!ReapWriteLocked(ended) || !StartWriteLocked()) {
    BreakLocked();
    return false;
  }
  return true;
}

HRESULT CConnection::Write(const std::string& frame, bool& queued) {
  std::lock_guard<std::mutex> guard(m_lock);
  queued = false;
  if (m_broken) return HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED);
  bool ended = false;
  if (!ReapWriteLocked(ended)) {
    BreakLocked();
    return HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED);
  }
  if (m_queued != 0 && m_queued + frame.size() > QUEUE_QUOTA) {
    if (!m_full) {
      m_full = true;
      m_fullSince = std::chrono::steady_clock::now();
    }
    return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA);
  }
  m_queue.push_back(frame);
  m_queued += frame.size();
  if (!StartWriteLocked()) {
    BreakLocked();
    return HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED);
  }
  queued = m_queued != 0;
  return S_OK;
}

void CConnection::BreakLocked() {
  if (!m_broken) {
    m_broken = true;
    if (m_stop != nullptr) SetEvent(m_stop);
    // The read under way returns at once; its thread finishes it.
    if (m_pipe != INVALID_HANDLE_VALUE) CancelIoEx(m_pipe, nullptr);
  }
  if (m_writePending) {
    // Cancelled above: it ends at once, and its buffer lives until then.
    DWORD bytes = 0;
    Finish(m_pipe, m_writeIo, bytes);
    m_writePending = false;
  }
  m_queue.clear();
  m_writing.clear();
  m_queued = 0;
  m_room.notify_all();
  CloseIfIdleLocked();
}

bool CConnection::Flush(std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_broken) return false;
  if (!WriteNowLocked()) return false;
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
  auto ready = [this] { return m_broken || m_queued < QUEUE_QUOTA / 2; };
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
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(std::max(timeoutMs, 0));
  for (;;) {
    CFrameReader::Status status = m_reader.Next(frame);
    if (status == CFrameReader::Status::Frame) return status;
    if (status == CFrameReader::Status::Bad) {
      *error = m_reader.Error();
      return status;
    }
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_broken && !m_readPending) {
        *error = CONNECTION_ENDED;
        return CFrameReader::Status::Bad;
      }
      if (!m_readPending) {
        size_t want = std::min(READ_BUFFER, std::max<size_t>(m_reader.Wanted(), m_exactReads ? 0 : 4096));
        m_readBuffer.resize(READ_BUFFER);
        memset(&m_readIo, 0, sizeof(m_readIo));
        m_readIo.hEvent = m_readDone;
        if (!ReadFile(m_pipe, m_readBuffer.data(), static_cast<DWORD>(want), nullptr, &m_readIo) &&
            GetLastError() != ERROR_IO_PENDING) {
          *error = CONNECTION_ENDED;
          return CFrameReader::Status::Bad;
        }
        m_readPending = true;
      }
    }
    // The read stays under way through a time-out: the next call waits for the same one.
    DWORD wait = INFINITE;
    if (timeoutMs >= 0) {
      ULONGLONG now = GetTickCount64();
      wait = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    }
    HANDLE events[] = {m_readDone, m_stop};
    DWORD which = WaitForMultipleObjects(2, events, FALSE, wait);
    if (which == WAIT_TIMEOUT) return CFrameReader::Status::More;
    if (which == WAIT_FAILED) {
      *error = "the wait for the pipe failed";
      return CFrameReader::Status::Bad;
    }
    if (which == WAIT_OBJECT_0 + 1) CancelIoEx(m_pipe, &m_readIo);
    DWORD bytes = 0;
    bool ok = Finish(m_pipe, m_readIo, bytes);
    DWORD failure = ok ? ERROR_SUCCESS : GetLastError();
    bool broken = false;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_readPending = false;
      broken = m_broken;
      CloseIfIdleLocked();
    }
    if (!ok || broken) {
      *error = ok || IsEnd(failure) || broken ? CONNECTION_ENDED : "the pipe cannot be read";
      return CFrameReader::Status::Bad;
    }
    m_reader.Append(reinterpret_cast<const uint8_t*>(m_readBuffer.data()), bytes);
  }
}

CFrameReader::Status CConnection::ReadHandshake(Frame& frame, const char** error) {
  m_reader.SetMaxLength(FRAME_HEADER_SIZE);
  m_exactReads = true;
  CFrameReader::Status status = ReadFrame(frame, HANDSHAKE_TIMEOUT_MS, error);
  if (status == CFrameReader::Status::Bad && strcmp(*error, FRAME_TOO_LONG_HERE) == 0)
    *error = "a frame longer than the handshake came first";
  m_reader.SetMaxLength(MAX_FRAME_SIZE - 4);
  m_exactReads = false;
  return status;
}

}  // namespace qvipc
