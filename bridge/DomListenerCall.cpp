#include "DomListenerCall.h"

#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "qvExceptionInfo.h"

namespace {

// The records made and not yet run or discarded. Any process of the desktop can post a thread
// message, so the address a message carries is used only when it names one of them; taking it out
// also keeps a record from running twice.
std::mutex& LiveLock() {
  static std::mutex lock;
  return lock;
}
std::unordered_set<const DomListenerCall*>& LiveRecords() {
  static std::unordered_set<const DomListenerCall*> records;
  return records;
}

bool AddLive(const DomListenerCall* call) {
  try {
    std::lock_guard<std::mutex> guard(LiveLock());
    return LiveRecords().insert(call).second;
  } catch (const std::exception&) {
    return false;
  }
}

// True when `call` was a live record, which the caller now owns.
bool TakeLive(const DomListenerCall* call) {
  std::lock_guard<std::mutex> guard(LiveLock());
  return LiveRecords().erase(call) != 0;
}

}  // namespace

HRESULT DomListenerCall::Create(IDomEventListener* listener, const WCHAR* eventName, const VARIANT& value,
                                uint32_t kind, uint64_t data, const VARIANT& extra, DataRelease releaseData,
                                DomListenerCall** out) {
  if (out != nullptr) {
    *out = nullptr;
  }
  auto dropData = [&] {
    if (releaseData != nullptr) {
      releaseData(data);
    }
  };
  if (listener == nullptr || out == nullptr) {
    dropData();
    return E_INVALIDARG;
  }
  auto* call = new (std::nothrow) DomListenerCall();
  if (call == nullptr) {
    QV_TRACE_ERROR(30, TEXT("DOM listener call: no record"));
    dropData();
    return E_OUTOFMEMORY;
  }
  call->m_data = data;
  call->m_releaseData = releaseData;
  qv::CExceptionInfo info;
  try {
    if (eventName != nullptr) {
      call->m_eventName = eventName;
    }
  }
  QV_CATCH_STD(info)
  HRESULT hr = info.IsSet() ? E_OUTOFMEMORY : VariantCopy(&call->m_value, &value);
  if (FAILED(hr)) {
    if (info.IsSet()) {
      QV_TRACE_EXCEPTION(info);
    }
    QV_TRACE_ERROR(31, TEXT("DOM listener call: the value could not be copied (0x%08X)"), hr);
    delete call;  // releases the data
    return E_OUTOFMEMORY;
  }
  call->m_listener = listener;
  call->m_kind = kind;
  std::memcpy(static_cast<void*>(&call->m_extra), &extra, sizeof(VARIANT));
  if (!AddLive(call)) {
    QV_TRACE_ERROR(33, TEXT("DOM listener call: the record could not be registered"));
    delete call;  // releases the data
    return E_OUTOFMEMORY;
  }
  *out = call;
  return S_OK;
}

DomListenerCall::~DomListenerCall() {
  VariantClear(&m_value);
  if (m_releaseData != nullptr) {
    m_releaseData(m_data);
  }
}

BOOL DomListenerCall::Run(WPARAM wParam) {
  auto* call = reinterpret_cast<DomListenerCall*>(wParam);
  if (call == nullptr) {
    return TRUE;
  }
  if (!TakeLive(call)) {
    QV_TRACE_ERROR(34, TEXT("a DOM listener message names no record of this process"));
    return TRUE;
  }
  if (!call->m_listener) {
    delete call;
    return TRUE;
  }
  // Once the listener has been called the data is its own.
  call->m_releaseData = nullptr;
  VARIANT value;
  std::memcpy(static_cast<void*>(&value), &call->m_value, sizeof(VARIANT));
  const HRESULT hr =
      call->m_listener->OnEvent(call->m_eventName.c_str(), value, call->m_kind, call->m_data, &call->m_extra);
  delete call;
  if (FAILED(hr)) {
    QV_TRACE_ERROR(32, TEXT("DOM listener call failed: 0x%08X"), hr);
    return FALSE;
  }
  return TRUE;
}

void DomListenerCall::Discard(DomListenerCall* call) {
  if (call != nullptr && TakeLive(call)) {
    delete call;
  }
}
