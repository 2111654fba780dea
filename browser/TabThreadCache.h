// Threads for tab bodies: a tab's body runs on a thread of its own, and a thread whose tab has
// ended waits a while for the next tab instead of ending, since starting a thread costs far more
// than a tab's set-up. A waiting thread dispatches what is still posted to its windows.
#pragma once

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <vector>

class CTabThreadCache {
 public:
  typedef void (*Body)(void* context);

  static CTabThreadCache& Get();

  // Runs body(context) on a waiting thread, or on a new one; false when no thread can be started.
  bool Run(Body body, void* context);
  // Ends every thread that runs no body and waits for it, with what was posted to it; a thread
  // still running a body ends after it. Called when the model shuts down, so that no thread of
  // the module outlives it idle.
  void Retire();

  size_t GetWaitingCountForTest();
  // Test seam: listed threads that are not waiting (running a body, or about to wait or end).
  size_t GetBusyCountForTest();
  // Test seam: how long a thread waits for its next body before it ends.
  void SetIdleTimeoutForTest(DWORD timeoutMs);

 private:
  struct CWorker;

  CTabThreadCache() = default;
  ~CTabThreadCache();
  static DWORD WINAPI WorkerMain(LPVOID parameter);
  // The next body for the worker, after its previous one; false: the worker ends.
  bool Next(CWorker* worker);
  // Lists a thread in m_workers and takes one out, without a walk over the others.
  void ListLocked(CWorker* worker);
  void UnlistLocked(CWorker* worker);
  // A thread that leaves its loop on its own moves to m_ended; the next Run, Retire or the
  // destruction joins it.
  void EndLocked(CWorker* worker);
  // Takes out, under the lock, the workers of both lists that match; their joiner frees them.
  template <typename Match>
  std::vector<CWorker*> ClaimLocked(Match match);
  static void Join(const std::vector<CWorker*>& workers);

  std::mutex m_lock;
  // Every thread not yet claimed by its joiner is in one of two lists: those that serve a tab or
  // wait for one, and those that left their loop on their own, which the next Run joins. A Run
  // claims only the latter, so that it costs the same however many tabs run.
  std::vector<CWorker*> m_workers;
  std::vector<CWorker*> m_ended;
  std::vector<CWorker*> m_waiting;  // parked, newest last
  uint64_t m_generation = 0;        // raised by Retire: older threads end after their body
  DWORD m_idleTimeoutMs = 30000;
  bool m_closed = false;  // set by the destruction, for threads that outlive it
};
