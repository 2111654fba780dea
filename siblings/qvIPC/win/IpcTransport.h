// Named pipes "\\.\pipe\<channel name>": offering a name, connecting, checking the peer, and a
// connection's overlapped reads and writes with its write queue.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "IpcFrame.h"
#include "qvWString.h"

namespace qvipc {

inline constexpr size_t QUEUE_QUOTA = 8u << 20;
inline constexpr auto FULL_DROP_AFTER = std::chrono::seconds(10);
inline constexpr int HANDSHAKE_TIMEOUT_MS = 5000;
// The `error` of ReadFrame when the peer ended the connection (not a fault of the stream).
inline constexpr const char* CONNECTION_ENDED = "connection ended";

// One end of a connected pipe instance, opened for overlapped I/O.
using StreamHandle = HANDLE;
inline const StreamHandle NO_STREAM = nullptr;
void CloseStream(StreamHandle pipe);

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

// The server's name: one instance always waits for the next client. Holding the first instance
// makes this the only live server of the name, and so does the name's lock, which also holds
// where a system does not refuse a first instance that is not the first.
class CListener {
 public:
  CListener();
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
  // Makes the next waiting instance; false (traced) when it cannot.
  bool WaitForNext(bool first);
  // The waiting instance, with a pending connect: its I/O ends before it is closed.
  void CloseWaiting();

  qv::WString m_pipeName;
  HANDLE m_lock = nullptr;  // the name's lock, held while the name is offered
  HANDLE m_waiting = INVALID_HANDLE_VALUE;
  HANDLE m_connected = nullptr;  // manual-reset event of m_connect
  OVERLAPPED m_connect{};
  bool m_pending = false;  // m_connect is under way
};

// One connected pipe. Writes go out at once when nothing waits; the rest waits in a queue that the
// pump writes out as the pipe takes it. One read and one write are under way at most, each with
// its own buffer, which lives until that I/O has ended.
class CConnection {
 public:
  CConnection(StreamHandle pipe, qv::WString endpoint);
  ~CConnection();
  CConnection(const CConnection&) = delete;
  CConnection& operator=(const CConnection&) = delete;

  const qv::WString& Endpoint() const { return m_endpoint; }
  // Signalled when the write under way has ended (what the pump waits on).
  HANDLE WriteEvent() const { return m_writeDone; }

  // S_OK (written or queued; `queued` tells the pump to watch), ERROR_NOT_ENOUGH_QUOTA (nothing
  // taken: something waits already and the frame would pass the quota), ERROR_PIPE_NOT_CONNECTED.
  HRESULT Write(const std::string& frame, bool& queued);
  // Pump side: starts the next write when the last one ended; false when the connection broke or
  // stayed full too long (it is then shut down).
  bool Flush(std::chrono::steady_clock::time_point now);
  bool HasQueued();
  // When the pump has to look again at a connection that stays full (its drop time), or max().
  std::chrono::steady_clock::time_point DropTime();
  // Until the queue has room for a post: S_OK, ERROR_TIMEOUT or ERROR_PIPE_NOT_CONNECTED.
  HRESULT WaitForRoom(DWORD milliseconds);

  // Ends the connection both ways: the I/O under way is cancelled, a blocked read returns at once,
  // and the pipe closes as soon as no I/O of it is under way, so that the peer sees the end.
  void Shutdown();
  bool IsBroken();

  // Reads the next frame (delivery thread): Frame, More on time-out, Bad for a bad frame or an
  // ended connection (`error` says which).
  CFrameReader::Status ReadFrame(Frame& frame, int timeoutMs, const char** error);
  // As ReadFrame for the peer's first frame, within the handshake time-out: until the peer has
  // shown it speaks the protocol, nothing longer than a handshake is read or kept.
  CFrameReader::Status ReadHandshake(Frame& frame, const char** error);

 private:
  // The caller holds m_lock.
  bool WriteNowLocked();
  // Starts writing the queue's front; false when the pipe broke.
  bool StartWriteLocked();
  // Whether the write under way has ended; false when it failed.
  bool ReapWriteLocked(bool& ended);
  void BreakLocked();
  void CloseIfIdleLocked();

  HANDLE m_pipe;
  const qv::WString m_endpoint;
  HANDLE m_stop = nullptr;       // set when the connection is shut down
  HANDLE m_writeDone = nullptr;  // event of m_writeIo
  HANDLE m_readDone = nullptr;   // event of m_readIo
  std::mutex m_lock;
  std::condition_variable m_room;
  std::deque<std::string> m_queue;
  std::string m_writing;  // the buffer of the write under way
  OVERLAPPED m_writeIo{};
  bool m_writePending = false;
  size_t m_queued = 0;  // bytes queued or under way
  bool m_full = false;
  std::chrono::steady_clock::time_point m_fullSince;
  bool m_broken = false;
  // The read under way (delivery thread, with m_readPending under m_lock).
  OVERLAPPED m_readIo{};
  bool m_readPending = false;
  std::string m_readBuffer;
  CFrameReader m_reader;      // delivery thread only
  bool m_exactReads = false;  // delivery thread only: read no byte past the frame under way
};

}  // namespace qvipc
