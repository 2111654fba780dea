// A one-shot timer whose expiry runs OnSignaled on a thread-pool thread; arm it with Set after
// Start, again for each further expiry.
#pragma once

#include "qvRegisteredWait.h"
#include "qvWaitableTimer.h"

namespace qv {

class CThreadPoolTimer : public CRegisteredWait, public CWaitableTimer {
 public:
  CThreadPoolTimer() = default;
  ~CThreadPoolTimer() override { Stop(); }

  bool Start();
  // Cancels, removes the registration (waiting for a running OnSignaled) and closes the timer.
  // From the timer's own OnSignaled it would wait for itself: refused, false.
  bool Stop();
};

}  // namespace qv
