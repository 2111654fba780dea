// Unix stream sockets in the run folder: addressing a name, listening, connecting, checking the
// peer, and a connection's non-blocking writes with their queue.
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

// A connected socket.
using StreamHandle = int;
inline constexpr StreamHandle NO_STREAM = -1;
void CloseStream(StreamHandle fd);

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
  int m_fd = -1;
  int m_lockFd = -1;
  std::string m_path;
};

// One connected socket. Writes go out at once when nothing waits; the rest waits in a queue that a
// pump thread writes out when the socket takes more.
class CConnection {
 public:
  CConnection(int fd, qv::WString endpoint);
  ~CConnection();
  CConnection(const CConnection&) = delete;
  CConnection& operator=(const CConnection&) = delete;

  int Fd() const { return m_fd; }
  const qv::WString& Endpoint() const { return m_endpoint; }

  // S_OK (written or queued; `queued`: the queue began with this frame, the pump must watch it),
  // ERROR_NOT_ENOUGH_QUOTA (nothing taken: something waits already and the frame would pass the
  // quota), ERROR_PIPE_NOT_CONNECTED.
  HRESULT Write(const std::string& frame, bool& queued);
  // Pump side: writes what the socket takes; false when the connection broke or stayed full too
  // long (it is then shut down).
  bool Flush(std::chrono::steady_clock::time_point now);
  bool HasQueued();
  // When the pump has to look again at a connection that stays full (its drop time), or max().
  std::chrono::steady_clock::time_point DropTime();
  // Until the queue has room for a post: S_OK, ERROR_TIMEOUT or ERROR_PIPE_NOT_CONNECTED.
  HRESULT WaitForRoom(DWORD milliseconds);

  // Ends the connection both ways; a blocked read returns at once.
  void Shutdown();
  bool IsBroken();

  // Reads the next frame (delivery thread): Frame, More on time-out, Bad for a bad frame or an
  // ended connection (`error` says which).
  CFrameReader::Status ReadFrame(Frame& frame, int timeoutMs, const char** error);
  // As ReadFrame for the peer's first frame, within the handshake time-out: until the peer has
  // shown it speaks the protocol, nothing longer than a handshake is read or kept.
  CFrameReader::Status ReadHandshake(Frame& frame, const char** error);

 private:
  // Pump side, with m_lock held by `guard`, which it lets go during each write.
  bool WriteQueued(std::unique_lock<std::mutex>& guard);
  // The caller holds m_lock.
  void BreakLocked();

  const int m_fd;
  const qv::WString m_endpoint;
  std::mutex m_lock;
  std::condition_variable m_room;
  std::deque<std::string> m_queue;
  size_t m_frontWritten = 0;
  size_t m_queued = 0;
  bool m_full = false;
  std::chrono::steady_clock::time_point m_fullSince;
  bool m_broken = false;
  bool m_flushing = false;  // the pump writes queued frames without the lock
  CFrameReader m_reader;  // delivery thread only
  bool m_exactReads = false;  // delivery thread only: read no byte past the frame under way
};

}  // namespace qvipc
