// A pipe that a service listens on, for tests that stand in for the service: the code under test
// opens it as "\\.\name" with CreateFileW.
#pragma once

#include <windows.h>

#include "qvWString.h"

namespace qvtest {

class CListeningPipe {
 public:
  CListeningPipe() = default;
  ~CListeningPipe() { Close(); }
  CListeningPipe(const CListeningPipe&) = delete;
  CListeningPipe& operator=(const CListeningPipe&) = delete;

  // Listens on `name` ("qvSet_{silo}"); false when the pipe or its name cannot be made.
  bool Listen(const qv::WString& name);
  // Nobody listens any more: opening the name fails again.
  void Close();

 private:
#if defined(_WIN32)
  HANDLE m_pipe = INVALID_HANDLE_VALUE;
  HANDLE m_link = nullptr;
#else
  int m_socket = -1;
#endif
};

}  // namespace qvtest

#if defined(_WIN32)

#include <winternl.h>

// A pipe is below "\\.\pipe\" on Windows: the name "\\.\name" is linked to it in the user's device
// namespace, as a service reached by that name does. The link is not permanent: it lasts as long
// as its handle, so a test that ends early leaves none behind.
inline bool qvtest::CListeningPipe::Listen(const qv::WString& name) {
  Close();
  const qv::WString pipe = TEXT("\\\\.\\pipe\\") + name;
  m_pipe =
      CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  if (m_pipe == INVALID_HANDLE_VALUE) return false;
  using CreateLink = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PUNICODE_STRING);
  auto create = reinterpret_cast<CreateLink>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(TEXT("ntdll.dll")), "NtCreateSymbolicLinkObject")));
  qv::WString link = TEXT("\\??\\") + name;
  qv::WString target = TEXT("\\Device\\NamedPipe\\") + name;
  auto counted = [](qv::WString& text) {
    const USHORT bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    return UNICODE_STRING{bytes, bytes, text.data()};
  };
  UNICODE_STRING linkText = counted(link);
  UNICODE_STRING targetText = counted(target);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &linkText, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  constexpr ACCESS_MASK kLinkAllAccess = STANDARD_RIGHTS_REQUIRED | 0x1;
  if (create == nullptr || !NT_SUCCESS(create(&m_link, kLinkAllAccess, &attributes, &targetText))) {
    m_link = nullptr;
    Close();
    return false;
  }
  return true;
}

inline void qvtest::CListeningPipe::Close() {
  if (m_link != nullptr) CloseHandle(m_link);
  if (m_pipe != INVALID_HANDLE_VALUE) CloseHandle(m_pipe);
  m_link = nullptr;
  m_pipe = INVALID_HANDLE_VALUE;
}

#else

#include <qvplatform/runfolder.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

// The platform layer keeps the pipe as a Unix socket in the run folder.
inline bool qvtest::CListeningPipe::Listen(const qv::WString& name) {
  Close();
  std::string path;
  if (!qvp::GetRunFilePath(name, path)) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  m_socket = socket(AF_UNIX, SOCK_STREAM, 0);
  if (m_socket < 0 || bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(m_socket, 4) != 0) {
    Close();
    return false;
  }
  return true;
}

inline void qvtest::CListeningPipe::Close() {
  if (m_socket >= 0) close(m_socket);
  m_socket = -1;
}

#endif
