/*
 * Speaks to a channel's server through the client end of a named pipe, opened for overlapped I/O
 * so that a read can be given up when its bound passes. The constructor makes the connection;
 * SendBytes and both waits return false at once if it failed. WaitForHangUp asks for the pipe's
 * state and takes no data, so the server's output stays queued, while WaitForClose reads and
 * discards it. CChannelPlace holds nothing here.
 */
#include <windows.h>
#include <winternl.h>

#include "ChannelPlace.h"

namespace ipctest {
namespace {

HANDLE Pipe(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// The state of this end of a pipe, from the file system's local information of the pipe (its
// NamedPipeState), which tells a closing pipe from a connected one without reading from it.
constexpr ULONG PIPE_CLOSING = 4;
constexpr int FILE_PIPE_LOCAL_INFORMATION_CLASS = 24;
// The query fills this by position, so the order and the ULONG size of the ten fields must stay as
// they are.
struct PipeLocalInformation {
  ULONG type, configuration, maximumInstances, currentInstances, inboundQuota, readDataAvailable, outboundQuota,
      writeQuotaAvailable, state, end;
};
using QueryFn = LONG(WINAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, int);

// The function is looked up once and kept. A missing function or a failed query counts as closing,
// so WaitForHangUp ends there instead of asking again until its bound.
bool IsClosing(HANDLE pipe) {
  static const QueryFn query =
      reinterpret_cast<QueryFn>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile"));
  IO_STATUS_BLOCK status{};
  PipeLocalInformation info{};
  if (query == nullptr || query(pipe, &status, &info, sizeof(info), FILE_PIPE_LOCAL_INFORMATION_CLASS) < 0) return true;
  return info.state == PIPE_CLOSING;
}

}  // namespace

struct CChannelPlace::CState {};

CChannelPlace::CChannelPlace() = default;
CChannelPlace::~CChannelPlace() = default;
bool CChannelPlace::IsReady() const { return true; }

CRawPeer::CRawPeer(const qv::WString& name) {
  const qv::WString path = qv::WString(TEXT("\\\\.\\pipe\\")) + name;
  // Another client can take the free instance between the wait and the next CreateFileW, so a
  // successful wait only leads to another try.
  for (int attempt = 0; attempt < 100; ++attempt) {
    HANDLE pipe = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      m_handle = reinterpret_cast<intptr_t>(pipe);
      m_connected = true;
      return;
    }
    // Every instance taken: the server puts up the next one as it accepts.
    if (GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeW(path.c_str(), 20000)) return;
  }
}

CRawPeer::~CRawPeer() {
  if (m_connected) CloseHandle(Pipe(m_handle));
}

bool CRawPeer::SendBytes(const std::string& bytes) {
  if (!m_connected) return false;
  OVERLAPPED io{};
  io.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD written = 0;
  BOOL ok = WriteFile(Pipe(m_handle), bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &io);
  // Waits for the write to finish even when it went pending: io and bytes must stay alive until
  // then.
  if (ok || GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(Pipe(m_handle), &io, &written, TRUE);
  CloseHandle(io.hEvent);
  return ok && written == bytes.size();
}

bool CRawPeer::WaitForHangUp(int boundMs) {
  if (!m_connected) return false;
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(boundMs);
  for (;;) {
    if (IsClosing(Pipe(m_handle))) return true;
    if (GetTickCount64() >= deadline) return false;
    // Nothing to wait on that leaves the pipe unread: look again shortly.
    Sleep(20);
  }
}

bool CRawPeer::WaitForClose(int boundMs) {
  if (!m_connected) return false;
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(boundMs);
  char buffer[65536];
  OVERLAPPED io{};
  io.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool closed = false;
  for (;;) {
    ResetEvent(io.hEvent);
    BOOL ok = ReadFile(Pipe(m_handle), buffer, sizeof(buffer), nullptr, &io);
    if (!ok && GetLastError() != ERROR_IO_PENDING) {
      DWORD error = GetLastError();
      closed = error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA;
      break;
    }
    ULONGLONG now = GetTickCount64();
    // Held at 0 once the deadline has passed, since the unsigned difference would wrap to a huge
    // wait.
    DWORD wait = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    if (WaitForSingleObject(io.hEvent, wait) != WAIT_OBJECT_0) {
      // The cancelled read may still use buffer and io until it completes, so its end is awaited
      // before they leave the stack.
      CancelIoEx(Pipe(m_handle), &io);
      DWORD ignored = 0;
      GetOverlappedResult(Pipe(m_handle), &io, &ignored, TRUE);
      break;
    }
    DWORD n = 0;
    if (!GetOverlappedResult(Pipe(m_handle), &io, &n, TRUE)) {
      DWORD error = GetLastError();
      closed = error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA;
      break;
    }
  }
  CloseHandle(io.hEvent);
  return closed;
}

}  // namespace ipctest
