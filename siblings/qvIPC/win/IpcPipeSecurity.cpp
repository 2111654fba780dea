// Who may open a server pipe, and who is at the other end of one.
#include <windows.h>
#include <sddl.h>

#include <vector>

#include "IpcTransport.h"
#include "qvPrivateSecurityWin.h"
#include "qvTrace.h"

namespace qvipc {
namespace {

// Text for the trace of a refused peer; a SID that cannot be converted becomes "?", so the refusal
// is still traced.
qv::WString SidText(std::vector<BYTE>& sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid.data(), &text)) return TEXT("?");
  qv::WString out(text);
  LocalFree(text);
  return out;
}

}  // namespace

HANDLE CreateServerPipe(const qv::WString& pipeName, bool first) {
  // Only this user and the system have any access: nobody else may connect or add an instance.
  qvsib::CPrivateSecurity security;
  if (!security.Build()) {
    QV_TRACE_ERROR(5, TEXT("the security of pipe %s cannot be made: %u"), pipeName.c_str(), GetLastError());
    return INVALID_HANDLE_VALUE;
  }
  // 64 << 10 is 65536 bytes, passed for the output and the input buffer alike.
  const DWORD buffer = 64 << 10;
  // With `first` set, creation fails if an instance of the name already exists, so success means
  // the name was free; later calls leave the flag out to add instances beside it.
  return CreateNamedPipeW(pipeName.c_str(),
                          PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                          PIPE_UNLIMITED_INSTANCES, buffer, buffer, 0, security.Attributes());
}

bool PeerIsSameUser(StreamHandle pipe, const char* side) {
  DWORD flags = 0;
  ULONG pid = 0;
  BOOL known = GetNamedPipeInfo(pipe, &flags, nullptr, nullptr, nullptr);
  if (known) {
    // The handle may be either end: the server's end asks for the client's process id, the
    // client's end for the server's.
    known = (flags & PIPE_SERVER_END) != 0 ? GetNamedPipeClientProcessId(pipe, &pid)
                                           : GetNamedPipeServerProcessId(pipe, &pid);
  }
  std::vector<BYTE> own;
  std::vector<BYTE> peer;
  HANDLE process = known ? OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid) : nullptr;
  // Each step needs the one before, and any failure leaves `read` false: a peer whose user cannot
  // be determined is refused just like one of another user.
  bool read =
      process != nullptr && qvsib::GetProcessUser(process, peer) && qvsib::GetProcessUser(GetCurrentProcess(), own);
  if (process != nullptr) CloseHandle(process);
  if (!read) {
    QV_TRACE_ERROR(1, TEXT("%hs: the peer's user cannot be read (error %u)"), side, GetLastError());
    return false;
  }
  if (!EqualSid(peer.data(), own.data())) {
    QV_TRACE_ERROR(2, TEXT("%hs: peer process %u runs as user %s, not this user: cut"), side,
                   static_cast<unsigned>(pid), SidText(peer).c_str());
    return false;
  }
  return true;
}

}  // namespace qvipc
