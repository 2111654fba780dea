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
// After a failure to make the next server instance, the first try again, and the longest wait
// between tries (it doubles with each failure in a row).
constexpr DWORD RETRY_FIRST_MS = 50;
constexpr DWORD RETRY_MAX_MS = 2000;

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

thread_local bool t_pumpThread = false;

// Whether a write started here may stay under way: the thread ends after the connection does.
bool OutlivesWrites(const CStreamIo& io) { return io.ending || t_pumpThread || io.reader == GetCurrentThreadId(); }

// Closes the pipe of a broken connection as soon as no I/O of it is under way, so that the peer
// sees the end.
void CloseIfIdle(bool broken, CStreamIo& io) {
  if (broken && !io.readPending && !io.writePending && io.pipe != INVALID_HANDLE_VALUE) {
    CloseHandle(io.pipe);
    io.pipe = INVALID_HANDLE_VALUE;
  }
}

}  // namespace

void MarkPumpThread() { t_pumpThread = true; }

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

namespace {

void CALLBACK SignalRetry(PTP_CALLBACK_INSTANCE, void* event, PTP_TIMER) { SetEvent(static_cast<HANDLE>(event)); }

}  // namespace

CListener::CListener(PipeMaker makePipe)
    : m_makePipe(makePipe), m_connected(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  if (m_connected != nullptr) m_retry = CreateThreadpoolTimer(&SignalRetry, m_connected, nullptr);
}

CListener::~CListener() {
  Close();
  if (m_retry != nullptr) CloseThreadpoolTimer(m_retry);
  if (m_connected != nullptr) CloseHandle(m_connected);
}

HRESULT CListener::Listen(const WCHAR* name) {
  Close();
  if (m_connected == nullptr || m_retry == nullptr) return E_OUTOFMEMORY;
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
  HANDLE pipe = m_makePipe(m_pipeName, first);
  DWORD error = GetLastError();
  if (pipe == INVALID_HANDLE_VALUE) {
    if (!first) QV_TRACE_ERROR(3, TEXT("no further instance of pipe %s: %u"), m_pipeName.c_str(), error);
  } else {
    m_waiting = pipe;
    // A try due later would set the event of this instance's connect, as if a client had come.
    if (m_retryMs != 0) CancelRetry();
    if (StartConnect()) {
      if (m_retryMs != 0) QV_TRACE_INFO(6, TEXT("pipe %s waits for clients again"), m_pipeName.c_str());
      m_retryMs = 0;
      return true;
    }
    error = GetLastError();
    CloseHandle(pipe);
    m_waiting = INVALID_HANDLE_VALUE;
  }
  // Without a waiting instance nothing would signal the pump again: no client could come.
  if (!first) RetryLater();
  SetLastError(error);
  return false;
}

void CListener::CancelRetry() {
  if (m_retry == nullptr) return;
  SetThreadpoolTimer(m_retry, nullptr, 0, 0);
  WaitForThreadpoolTimerCallbacks(m_retry, TRUE);
}

void CListener::RetryLater() {
  m_retryMs = m_retryMs == 0 ? RETRY_FIRST_MS : std::min(m_retryMs * 2, RETRY_MAX_MS);
  ResetEvent(m_connected);
  // Relative due time, in 100 ns units.
  ULARGE_INTEGER due;
  due.QuadPart = static_cast<ULONGLONG>(-static_cast<LONGLONG>(m_retryMs) * 10000);
  FILETIME dueTime{due.LowPart, due.HighPart};
  SetThreadpoolTimer(m_retry, &dueTime, 0, 0);
}

bool CListener::StartConnect() {
  for (;;) {
    memset(&m_connect, 0, sizeof(m_connect));
    m_connect.hEvent = m_connected;
    ResetEvent(m_connected);
    if (ConnectNamedPipe(m_waiting, &m_connect)) {
      m_pending = true;  // ended already; its result is read as for a pending one
      return true;
    }
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      m_pending = true;
      return true;
    }
    if (error == ERROR_PIPE_CONNECTED) {
      // A client came before the connect (between the instance and it, or while no connect was
      // under way): a good connection, whose event the system does not set.
      m_pending = false;
      SetEvent(m_connected);
      return true;
    }
    // A client came and left before the connect: the instance is disconnected and waits again.
    if (error == ERROR_NO_DATA && DisconnectNamedPipe(m_waiting)) continue;
    QV_TRACE_ERROR(3, TEXT("pipe %s does not wait for clients: %u"), m_pipeName.c_str(), error);
    SetLastError(error);
    return false;
  }
}

bool CListener::Accept(StreamHandle& pipe) {
  for (;;) {
    if (m_pipeName.empty()) return false;
    if (m_waiting == INVALID_HANDLE_VALUE && !WaitForNext(false)) return false;
    if (WaitForSingleObject(m_connected, 0) != WAIT_OBJECT_0) return false;
    if (m_pending) {
      DWORD bytes = 0;
      bool connected = Finish(m_waiting, m_connect, bytes) || GetLastError() == ERROR_PIPE_CONNECTED;
      m_pending = false;
      if (!connected) {
        // A pending connect ends only with a client or when it is cancelled, as it is when the
        // thread that started it exits. The instance still waits, and a client may have come
        // since: its connect starts again from this thread and tells which.
        if (!StartConnect()) CloseWaiting();
        continue;
      }
    }
    HANDLE taken = m_waiting;
    m_waiting = INVALID_HANDLE_VALUE;
    ResetEvent(m_connected);
    // The next instance first, so that the name stays held while this one is checked.
    WaitForNext(false);
    pipe = taken;
    return true;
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
  CancelRetry();
  m_retryMs = 0;
  m_pipeName.clear();
  if (m_lock != nullptr) {
    CloseHandle(m_lock);
    m_lock = nullptr;
  }
  if (m_connected != nullptr) ResetEvent(m_connected);
}

CConnection::CConnection(StreamHandle pipe, qv::WString endpoint) : m_endpoint(std::move(endpoint)) {
  m_io.pipe = pipe;
  m_io.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_io.writeDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_io.readDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (m_io.stop == nullptr || m_io.writeDone == nullptr || m_io.readDone == nullptr) {
    std::lock_guard<std::mutex> guard(m_lock);
    BreakLocked();
  }
}

CConnection::~CConnection() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    BreakLocked();
    if (m_io.readPending) {
      DWORD bytes = 0;
      Finish(m_io.pipe, m_io.readIo, bytes);  // cancelled by BreakLocked
      m_io.readPending = false;
    }
    CloseIfIdle(m_broken, m_io);
  }
  for (HANDLE event : {m_io.stop, m_io.writeDone, m_io.readDone})
    if (event != nullptr) CloseHandle(event);
}

WaitHandle CConnection::OutputWait() const { return m_io.writeDone; }

bool CConnection::SendLocked(std::string_view frame, bool& queued, std::unique_lock<std::mutex>& guard) {
  m_queue.emplace_back(frame);
  m_queued += frame.size();
  if (!WriteQueuedLocked(guard)) return false;
  queued = m_queued != 0;
  return true;
}

bool CConnection::ReapWriteLocked() {
  if (!m_io.writePending || WaitForSingleObject(m_io.writeDone, 0) != WAIT_OBJECT_0) return true;
  DWORD bytes = 0;
  bool ok = Finish(m_io.pipe, m_io.writeIo, bytes);
  m_io.writePending = false;
  if (!ok || bytes != m_io.writing.size()) return false;
  m_queued -= m_io.writing.size();
  m_io.writing.clear();
  RoomMadeLocked();
  return true;
}

bool CConnection::WriteQueuedLocked(std::unique_lock<std::mutex>&) {
  if (!ReapWriteLocked()) return false;
  if (!OutlivesWrites(m_io)) return true;  // the pump writes it out
  while (!m_io.writePending && !m_queue.empty()) {
    m_io.writing.swap(m_queue.front());
    m_queue.pop_front();
    // Small frames go out together.
    while (!m_queue.empty() && m_io.writing.size() + m_queue.front().size() <= MAX_WRITE) {
      m_io.writing += m_queue.front();
      m_queue.pop_front();
    }
    memset(&m_io.writeIo, 0, sizeof(m_io.writeIo));
    m_io.writeIo.hEvent = m_io.writeDone;
    if (!WriteFile(m_io.pipe, m_io.writing.data(), static_cast<DWORD>(m_io.writing.size()), nullptr, &m_io.writeIo) &&
        GetLastError() != ERROR_IO_PENDING)
      return false;
    m_io.writePending = true;
    if (!ReapWriteLocked()) return false;
  }
  return true;
}

void CConnection::EndStreamLocked() {
  if (m_io.stop != nullptr) SetEvent(m_io.stop);
  // What still waits for the pump goes to the pipe as far as it takes it at once, as a socket keeps
  // what it took before its end: a post just before Close is not lost. This thread waits for the
  // writes it starts here (the queue's drop), and the rest is cancelled with the read under way,
  // which returns at once; its thread finishes it.
  m_io.ending = true;
  std::unique_lock<std::mutex> held(m_lock, std::adopt_lock);
  WriteQueuedLocked(held);
  held.release();
  if (m_io.pipe != INVALID_HANDLE_VALUE) CancelIoEx(m_io.pipe, nullptr);
}

void CConnection::DropQueueLocked() {
  if (m_io.writePending) {
    // Cancelled when the stream ended: it ends at once, and its buffer lives until then.
    DWORD bytes = 0;
    Finish(m_io.pipe, m_io.writeIo, bytes);
    m_io.writePending = false;
  }
  m_queue.clear();
  m_io.writing.clear();
  m_queued = 0;
  CloseIfIdle(m_broken, m_io);
}

CConnection::ReadResult CConnection::ReadSome(size_t want, int waitMs, const char** error) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_broken && !m_io.readPending) {
      *error = CONNECTION_ENDED;
      return ReadResult::Ended;
    }
    if (!m_io.readPending) {
      m_io.reader = GetCurrentThreadId();
      m_io.readBuffer.resize(READ_CHUNK);
      memset(&m_io.readIo, 0, sizeof(m_io.readIo));
      m_io.readIo.hEvent = m_io.readDone;
      if (!ReadFile(m_io.pipe, m_io.readBuffer.data(), static_cast<DWORD>(want), nullptr, &m_io.readIo) &&
          GetLastError() != ERROR_IO_PENDING) {
        *error = CONNECTION_ENDED;
        return ReadResult::Ended;
      }
      m_io.readPending = true;
    }
  }
  // The read stays under way through a time-out: the next call waits for the same one.
  HANDLE events[] = {m_io.readDone, m_io.stop};
  DWORD which = WaitForMultipleObjects(2, events, FALSE, waitMs < 0 ? INFINITE : static_cast<DWORD>(waitMs));
  if (which == WAIT_TIMEOUT) return ReadResult::Nothing;
  if (which == WAIT_FAILED) {
    *error = "the wait for the pipe failed";
    return ReadResult::Ended;
  }
  if (which == WAIT_OBJECT_0 + 1) CancelIoEx(m_io.pipe, &m_io.readIo);
  DWORD bytes = 0;
  bool ok = Finish(m_io.pipe, m_io.readIo, bytes);
  DWORD failure = ok ? ERROR_SUCCESS : GetLastError();
  bool broken = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_io.readPending = false;
    broken = m_broken;
    CloseIfIdle(m_broken, m_io);
  }
  if (!ok || broken) {
    *error = ok || IsEnd(failure) || broken ? CONNECTION_ENDED : "the pipe cannot be read";
    return ReadResult::Ended;
  }
  m_reader.Append(reinterpret_cast<const uint8_t*>(m_io.readBuffer.data()), bytes);
  return ReadResult::Bytes;
}

}  // namespace qvipc
