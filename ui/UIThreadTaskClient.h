// The base through which a tab's surfaces (information bar, toolbar host) run tasks and one-shot
// timers on the thread that attached them (the tab thread), through the framework's thread
// callbacks.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>

#include "IServiceRegistry.h"
#include "IThreadCallback.h"
#include "qvCriticalSection.h"

class CUIThreadTaskClient : public IThreadCallbackTarget {
 public:
  // The task entry, run on the attached thread: claims the task's data from the pending list
  // and hands it to ExecuteTask. A task whose data was already handed to DiscardTask is skipped.
  // Owners override ExecuteTask, not this.
  HRESULT Execute(uint64_t kind, uint64_t data) final;

  virtual ~CUIThreadTaskClient();

  // Registers the calling thread for `contextId` with the thread-callback service found among the
  // registry's global services. S_FALSE when attached already (nothing changes); E_INVALIDARG
  // for no registry; the query's result when no service is there (S_FALSE leaves it unattached);
  // otherwise the registration's result.
  HRESULT Attach(uint32_t contextId, IServiceRegistry* registry);
  // Runs ExecuteTask(kind, data) on the attached thread: at once when called on it, else queued.
  // A non-null `data` belongs to the client from here on: it reaches ExecuteTask or, when the
  // task never runs (a failed post, Detach first), DiscardTask. E_FAIL when not attached.
  HRESULT PostTask(uintptr_t kind, void* data);
  // ExecuteTask(0, null) once, `delayMs` from now, on the attached thread. E_FAIL when not
  // attached.
  HRESULT SetTimer(uint32_t delayMs, uint32_t* requestId);
  // Cancels a timer that has not fired. E_FAIL when not attached; else the service's result.
  HRESULT KillTimer(uint32_t requestId);
  // Ends the registration (pending tasks and timers go with it) and hands every task's data that
  // never ran to DiscardTask. The service stays held until destruction.
  void Detach();

  bool IsAttached() const { return m_cookie.load(std::memory_order_acquire) != 0; }

 protected:
  CUIThreadTaskClient() = default;
  CUIThreadTaskClient(const CUIThreadTaskClient&) = delete;
  CUIThreadTaskClient& operator=(const CUIThreadTaskClient&) = delete;

  // The owner's task handler; owns `data` (frees it). The base does nothing and answers 0.
  virtual HRESULT ExecuteTask(uintptr_t kind, void* data);
  // Frees the data of a task that will never run. The base does nothing.
  virtual void DiscardTask(uintptr_t kind, void* data);

 private:
  // Takes `data` off the pending list; false when it was not there (already claimed).
  bool Claim(void* data, uintptr_t* kind);

  std::atomic<IThreadCallback*> m_service{nullptr};  // one reference when set
  std::atomic<uint32_t> m_cookie{0};
  qv::CCriticalSection m_pendingLock;
  std::map<void*, uintptr_t> m_pending;  // data of posted tasks not yet run -> kind
};
