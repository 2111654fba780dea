// Running a callback on a registered thread, at once or after a delay.
#pragma once

#include "FrameworkGuid.h"
#include "qvObject.h"

// Describes how work reaches a particular thread: RegisterThread gives out a cookie, and the
// invoke calls use it to say where the target's Execute is to run with two 64-bit parameters.
inline constexpr GUID IID_IThreadCallback = framework::MakeGuid("87955855-C748-45C3-8C7F-3ABB44199334");

class IThreadCallbackTarget : public qv::IObject {
 public:
  virtual HRESULT Execute(uint64_t param1, uint64_t param2) = 0;

 protected:
  ~IThreadCallbackTarget() = default;
};

class IThreadCallback : public qv::IObject {
 public:
  virtual HRESULT RegisterThread(uint32_t contextId, uint32_t* cookie) = 0;
  virtual HRESULT UnregisterThread(uint32_t cookie) = 0;
  virtual HRESULT Invoke(uint32_t cookie, IThreadCallbackTarget* target, uint64_t param1, uint64_t param2,
                         bool forceAsync) = 0;
  virtual HRESULT InvokeDelayed(uint32_t cookie, IThreadCallbackTarget* target, uint64_t param1, uint64_t param2,
                                uint32_t delayMs, uint32_t* requestId) = 0;
  // Needs both the thread's cookie and the request id that InvokeDelayed gave out for that cookie.
  virtual HRESULT CancelDelayed(uint32_t cookie, uint32_t requestId) = 0;

 protected:
  ~IThreadCallback() = default;
};
