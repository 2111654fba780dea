// Fakes shared by the bridge tests: a counting DOM listener.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "IDomEventListener.h"

namespace bridge_test {

// Counts its references and records every call; answers `result`.
class CCountingListener : public IDomEventListener {
 public:
  struct Call {
    std::u16string eventName;
    VARTYPE valueType;
    std::u16string valueText;
    uint32_t kind;
    uint64_t data;
    DWORD threadId;
  };

  qv::Result QueryInterface(const GUID&, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  uint64_t AddRef() override { return ++m_refs; }
  uint64_t Release() override { return --m_refs; }
  HRESULT OnEvent(const WCHAR* eventName, VARIANT value, uint32_t kind, uint64_t data, VARIANT* extra) override {
    std::lock_guard<std::mutex> hold(m_lock);
    Call call{eventName != nullptr ? eventName : u"", value.vt, u"", kind, data, GetCurrentThreadId()};
    if (value.vt == VT_BSTR && value.bstrVal != nullptr) call.valueText = value.bstrVal;
    m_extraType = extra != nullptr ? extra->vt : 0xFFFF;
    m_calls.push_back(call);
    return m_result;
  }

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_calls;
  }
  VARTYPE ExtraType() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_extraType;
  }

  std::atomic<uint64_t> m_refs{1};
  HRESULT m_result = S_OK;

 private:
  std::mutex m_lock;
  std::vector<Call> m_calls;
  VARTYPE m_extraType = 0xFFFF;
};

}  // namespace bridge_test
