// The thread that accepts connections (for a server) and writes out what connections queued.
#pragma once

#include <windows.h>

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

  // `listenEvent` (the listener's, signalled when a client connected) null for none;
  // `onAcceptable` runs on the pump when it can accept, `onIdle` after every round (it joins
  // threads that have ended).
  bool Start(HANDLE listenEvent, std::function<void()> onAcceptable, std::function<void()> onIdle);
  // Ends the thread and waits for it; never called on the pump itself.
  void Stop();
  // The connection queued output: write it out as the pipe takes it.
  void Watch(const std::shared_ptr<CConnection>& connection);
  void Wake();

 private:
  void Run();

  HANDLE m_wake = nullptr;
  HANDLE m_listen = nullptr;
  std::function<void()> m_onAcceptable;
  std::function<void()> m_onIdle;
  std::mutex m_lock;
  std::vector<std::shared_ptr<CConnection>> m_watched;
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace qvipc
