// The thread that accepts connections (for a server) and writes out what connections queued.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "IpcTransport.h"

namespace qvipc {

class CPump {
 public:
  CPump();
  ~CPump();
  CPump(const CPump&) = delete;
  CPump& operator=(const CPump&) = delete;

  // `listenFd` -1 for none; `onAcceptable` runs on the pump when it can accept, `onIdle` after
  // every round (it joins threads that have ended).
  bool Start(int listenFd, std::function<void()> onAcceptable, std::function<void()> onIdle);
  // Ends the thread and waits for it; never called on the pump itself.
  void Stop();
  // The connection queued output: write it out as the socket takes it.
  void Watch(const std::shared_ptr<CConnection>& connection);
  void Wake();

 private:
  void Run();

  int m_wakeFd = -1;
  int m_listenFd = -1;
  std::function<void()> m_onAcceptable;
  std::function<void()> m_onIdle;
  std::mutex m_lock;
  std::vector<std::shared_ptr<CConnection>> m_watched;
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace qvipc
