// One connected stream of a channel, as both systems share it: its write queue with the quota and
// the drop of a peer that stays full, the wait for room, the end of the connection, and frames cut
// from what is read. The I/O itself (IpcSystemIo.h and the system's transport) is the system's own.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "IpcFrame.h"
#include "IpcSystemIo.h"
#include "qvWString.h"

namespace qvipc {

inline constexpr size_t QUEUE_QUOTA = 8u << 20;
inline constexpr auto FULL_DROP_AFTER = std::chrono::seconds(10);
inline constexpr int HANDSHAKE_TIMEOUT_MS = 5000;
// The `error` of ReadFrame when the peer ended the connection (not a fault of the stream).
inline constexpr const char* CONNECTION_ENDED = "connection ended";

// Writes go out at once when nothing waits; the rest waits in a queue that the pump writes out as
// the stream takes more.
class CConnection {
 public:
  CConnection(StreamHandle stream, qv::WString endpoint);
  ~CConnection();
  CConnection(const CConnection&) = delete;
  CConnection& operator=(const CConnection&) = delete;

  const qv::WString& Endpoint() const { return m_endpoint; }
  // What the pump waits on while output is queued.
  WaitHandle OutputWait() const;

  // S_OK (written or queued; `queued`: the queue began with this frame, the pump must watch it),
  // ERROR_NOT_ENOUGH_QUOTA (nothing taken: something waits already and the frame would pass the
  // quota), ERROR_PIPE_NOT_CONNECTED.
  HRESULT Write(std::string_view frame, bool& queued);
  // Pump side: writes what the stream takes; false when the connection broke or stayed full too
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
  enum class ReadResult { Bytes, Nothing, Ended };
  // The most one read takes.
  static constexpr size_t READ_CHUNK = 65536;

  // The system's side; the caller holds m_lock unless said otherwise.
  // Whether the write under way, if any, is still well (it is reaped when it has ended).
  bool ReapWriteLocked();
  // Writes or queues `frame` (already within the quota); false when the stream broke. `guard`
  // holds m_lock.
  bool SendLocked(std::string_view frame, bool& queued, std::unique_lock<std::mutex>& guard);
  // Pump side: writes out what is queued; false (the connection broken) when the stream broke.
  // `guard` holds m_lock and may be let go during a write.
  bool WriteQueuedLocked(std::unique_lock<std::mutex>& guard);
  // Ends the stream both ways, once.
  void EndStreamLocked();
  // Lets go of what waits to be written once no write of it is under way.
  void DropQueueLocked();
  // Without m_lock (delivery thread): up to `want` bytes into m_reader, waiting at most `waitMs`
  // (-1 without end) for them. Nothing when none came, Ended (`error` set) when the stream ended.
  ReadResult ReadSome(size_t want, int waitMs, const char** error);

  // A write took from the queue: who waits for room may go on.
  void RoomMadeLocked();
  void BreakLocked();

  const qv::WString m_endpoint;
  std::mutex m_lock;
  std::condition_variable m_room;
  std::deque<std::string> m_queue;
  size_t m_queued = 0;  // bytes queued or under way
  bool m_full = false;
  std::chrono::steady_clock::time_point m_fullSince;
  bool m_broken = false;
  CStreamIo m_io;
  CFrameReader m_reader;      // delivery thread only
  bool m_exactReads = false;  // delivery thread only: read no byte past the frame under way
};

}  // namespace qvipc
