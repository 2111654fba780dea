// The thread that accepts connections (for a server) and writes out what connections queued.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "IpcConnection.h"

namespace qvipc {

class CPump {
 public:
  CPump();
  ~CPump();
  CPump(const CPump&) = delete;
  CPump& operator=(const CPump&) = delete;

  // `listen` (the listener's Fd(), ready when a client can be accepted) NO_WAIT for none;
  // `onAcceptable` runs on the pump when it can accept, `onIdle` after every round (it joins
  // threads that have ended).
  bool Start(WaitHandle listen, std::function<void()> onAcceptable, std::function<void()> onIdle);
  // Ends the thread and waits for it; never called on the pump itself.
  void Stop();
  // The connection queued output: write it out as the stream takes it.
  void Watch(const std::shared_ptr<CConnection>& connection);
  void Wake();

 private:
  void Run();
  // The system's wait: until woken, a client can be accepted (`acceptable`) or a watched
  // connection takes more, at most `timeoutMs` (-1 without end); false when the wait failed.
  bool WaitRound(const std::vector<std::shared_ptr<CConnection>>& watched, int64_t timeoutMs, bool& acceptable);

  CPumpIo m_io;
  WaitHandle m_listen = NO_WAIT;
  std::function<void()> m_onAcceptable;
  std::function<void()> m_onIdle;
  std::mutex m_lock;
  std::vector<std::shared_ptr<CConnection>> m_watched;
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace qvipc
