// Named pipes "\\.\pipe\<channel name>": offering a name, connecting and checking the peer; a
// connection's reads and writes are overlapped I/O on its pipe.
#pragma once

#include <windows.h>

#include "IpcConnection.h"
#include "qvWString.h"

namespace qvipc {

// Pipes live in the system's own namespace: there is no folder to check.
HRESULT CheckRunFolder();

// The pipe name of a channel.
qv::WString PipeName(const WCHAR* name);

// Whether the process at the other end of a connected pipe runs as this process's user (the user
// of its token); another user is traced. Either end may ask.
bool PeerIsSameUser(StreamHandle pipe, const char* side);

// Connects to the server of `name`: IPC_E_NO_SERVER when there is none, ERROR_ACCESS_DENIED for a
// server of another user, ERROR_PIPE_BUSY when no instance became free in time.
HRESULT ConnectByName(const WCHAR* name, StreamHandle& pipe);

// A new instance of the server pipe `pipeName`, for overlapped I/O, reachable only from this
// machine, its security descriptor granting this user and the system alone. `first`: only when no
// instance of the name exists yet (ERROR_ACCESS_DENIED otherwise).
HANDLE CreateServerPipe(const qv::WString& pipeName, bool first);
// What makes a listener's instances (CreateServerPipe; a test's own that fails at will).
using PipeMaker = HANDLE (*)(const qv::WString& pipeName, bool first);

// The server's name: one instance always waits for the next client. Holding the first instance
// makes this the only live server of the name, and so does the name's lock, which also holds
// where a system does not refuse a first instance that is not the first. When no next instance
// can be made, Fd() is signalled again a little later, and the next Accept tries once more.
class CListener {
 public:
  explicit CListener(PipeMaker makePipe = &CreateServerPipe);
  ~CListener();
  CListener(const CListener&) = delete;
  CListener& operator=(const CListener&) = delete;

  // ERROR_ALREADY_EXISTS when another live server holds the name.
  HRESULT Listen(const WCHAR* name);
  // Signalled when a client has connected to the waiting instance (what the pump waits on).
  HANDLE Fd() const { return m_connected; }
  // The instance a client connected to (its peer not yet checked), another one waiting in its
  // place; false when no client waits.
  bool Accept(StreamHandle& pipe);
  void Close();

 private:
  // Makes the next waiting instance; false (traced) when it cannot, and then (but for the first)
  // the next try is due later.
  bool WaitForNext(bool first);
  // Signals Fd() once the next try is due, later after each failure in a row.
  void RetryLater();
  // No try is due any more, and the timer's callback has returned.
  void CancelRetry();
  // Starts the waiting instance's connect, or sets the event when a client is there already;
  // false (traced) when the instance cannot wait for one.
  bool StartConnect();
  // The waiting instance, with a pending connect: its I/O ends before it is closed.
  void CloseWaiting();

  const PipeMaker m_makePipe;
  qv::WString m_pipeName;
  HANDLE m_lock = nullptr;  // the name's lock, held while the name is offered
  HANDLE m_waiting = INVALID_HANDLE_VALUE;
  HANDLE m_connected = nullptr;  // manual-reset event of m_connect
  OVERLAPPED m_connect{};
  bool m_pending = false;  // m_connect is under way
  PTP_TIMER m_retry = nullptr;  // sets m_connected when the next try is due
  DWORD m_retryMs = 0;          // the wait before the next try; 0 while instances are made
};

}  // namespace qvipc
