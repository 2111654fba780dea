// A module host for tests: counts references and module locks, and can refuse LockModule.
#pragma once

#include <functional>

#include "qvModuleLifetimeMgr.h"

namespace qvtest {

// Meant to be owned by the test, usually as a local variable: the reference count is only a number
// to compare and does not control lifetime. The counters are plain integers, so use a host from
// one thread.
class CFakeModuleHost : public qv::IModuleLifetimeMgr {
 public:
  qv::Result QueryInterface(const GUID& iid, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    if (iid == qv::PRIMARY_INTERFACE_ID || iid == qv::IID_IModuleLifetimeMgr) {
      return qv::AnswerInterface(this, out);
    }
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  uint64_t AddRef() override { return ++m_refs; }
  // Nothing is deleted at zero. The count is unsigned, so one Release too many wraps to a huge
  // value.
  uint64_t Release() override { return --m_refs; }
  // The creation methods all refuse and leave the out pointer as it was.
  qv::Result CreateInstanceFromModule(HMODULE, const GUID&, const GUID&, uint8_t, void**) override {
    return qv::Result::NotImplemented;
  }
  qv::Result CreateInstanceFromModule(HMODULE, const GUID&, const GUID&, void**) override {
    return qv::Result::NotImplemented;
  }
  qv::Result CreateInstanceFromPath(const WCHAR*, const GUID&, const GUID&, uint8_t, void**) override {
    return qv::Result::NotImplemented;
  }
  qv::Result CreateInstanceFromPathA(const char*, const GUID&, const GUID&, uint8_t, void**) override {
    return qv::Result::NotImplemented;
  }
  qv::Result CreateInstanceFromPath(const WCHAR*, const GUID&, const GUID&, void**) override {
    return qv::Result::NotImplemented;
  }
  qv::Result CreateInstanceFromPathA(const char*, const GUID&, const GUID&, void**) override {
    return qv::Result::NotImplemented;
  }
  qv::Result UnlockModule(HMODULE module) override {
    ++m_unlocks;
    m_lastModule = module;
    // The callback runs after the counters change but before the call returns, so a test can look
    // at the state in the middle of an unlock.
    if (m_onUnlock) m_onUnlock();
    return qv::Result::Ok;
  }
  qv::Result LockModule(HMODULE module) override {
    // A refused lock returns before the counters and m_lastModule change. A success code here,
    // even False, still locks and returns Ok.
    if (qv::Failed(m_lockResult)) return m_lockResult;
    ++m_locks;
    m_lastModule = module;
    return qv::Result::Ok;
  }

  uint64_t m_refs = 1;  // the test's own reference
  int m_locks = 0;
  int m_unlocks = 0;
  HMODULE m_lastModule = nullptr;
  qv::Result m_lockResult = qv::Result::Ok;
  std::function<void()> m_onUnlock;
};

}  // namespace qvtest
