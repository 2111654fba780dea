// Closes tabs off the caller's thread: a host's greeting hands every window over at once and goes
// on with its host's messages while the tabs end on a thread of the tab thread cache, batch after
// batch in the order handed over.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "qvHostedObject.h"

class TabInstance;

class CTabCloser {
 public:
  typedef std::vector<qv::CObjectPtr<TabInstance>> TabList;

  CTabCloser();
  // Waits for what was handed over.
  ~CTabCloser();
  CTabCloser(const CTabCloser&) = delete;
  CTabCloser& operator=(const CTabCloser&) = delete;

  // Takes the tabs (already out of their windows) and closes them on the closing thread; closes
  // them here when that thread cannot be started.
  void Close(TabList tabs);
  // Returns once every tab handed over has closed.
  void Drain();

 private:
  static void Body(void* closer);
  // The closing thread's loop: batches until none is left; the last thing it touches here.
  void RunBatches();

  std::mutex m_lock;  // the batches and whether a thread runs them
  std::condition_variable m_idle;
  std::deque<TabList> m_batches;
  bool m_running = false;
  std::atomic<DWORD> m_closingThreadId{0};
};
