// Unix stream sockets in the run folder: addressing a name, listening, connecting and checking the
// peer; a connection's reads and writes are the non-blocking calls of its socket.
#pragma once

#include <windows.h>

#include <string>

#include "IpcConnection.h"
#include "qvWString.h"

namespace qvipc {

// S_OK when the run folder, where the channels live, is safe; its refusal otherwise.
HRESULT CheckRunFolder();

// Whether the peer of a connected socket runs as this process's user; another user is traced.
bool PeerIsSameUser(int fd, const char* side);

// Connects to the server of `name`: IPC_E_NO_SERVER when there is none, ERROR_ACCESS_DENIED for an
// unsafe run folder or a server of another user.
HRESULT ConnectByName(const WCHAR* name, int& fd);

// The listening socket of a server, and the lock that makes it the only live server of its name.
class CListener {
 public:
  ~CListener() { Close(); }
  // ERROR_ALREADY_EXISTS when another live server holds the name; a stale socket is replaced.
  HRESULT Listen(const WCHAR* name);
  int Fd() const { return m_fd; }
  // The next connection waiting (its peer not yet checked); false when none waits.
  bool Accept(int& fd);
  // Removes the socket file and gives up the name.
  void Close();

 private:
  // Out of descriptors: takes the next waiting connection with the spare one and ends it; false
  // when none could be taken.
  bool RefuseOne();

  int m_fd = -1;
  int m_lockFd = -1;
  int m_spareFd = -1;  // held so that a connection can still be taken when the process has no other
  std::string m_path;
};

}  // namespace qvipc
