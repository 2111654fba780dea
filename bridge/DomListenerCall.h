// One DOM listener call on its way to the UI thread, posted as the thread message
// WM_DOMLISTENER_CALL with the record's address in wParam.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "IDomEventListener.h"
#include "qvObject.h"
#include "qvWString.h"

inline constexpr UINT WM_DOMLISTENER_CALL = WM_APP + 0x191;

class DomListenerCall {
 public:
  // Releases what a call's data designates when the call is destroyed without being run.
  using DataRelease = void (*)(uint64_t data);

  // A new record: a reference to the listener, copies of the event name, the value and the extra
  // block's bytes, the kind and the data. The record owns the data from here on, also when it
  // cannot be made: `releaseData` (may be null) is then called at once. E_INVALIDARG without a
  // listener or out pointer, E_OUTOFMEMORY when the record or a copy cannot be made.
  static HRESULT Create(IDomEventListener* listener, const WCHAR* eventName, const VARIANT& value, uint32_t kind,
                        uint64_t data, const VARIANT& extra, DataRelease releaseData, DomListenerCall** out);

  // The UI thread's handling of WM_DOMLISTENER_CALL: calls the listener, then frees the record.
  // Only an address that names a record of this process not yet run is used. TRUE when the message
  // was taken: also for a zero or unknown wParam (ignored) or a record without a listener (freed
  // unrun); FALSE when the listener failed.
  static BOOL Run(WPARAM wParam);
  // Frees a record that will not be run (posting failed, no UI thread, still queued when the UI
  // thread ends), releasing its data. Null, or an address that names no live record, does nothing.
  static void Discard(DomListenerCall* call);
  static void Discard(WPARAM wParam) { Discard(reinterpret_cast<DomListenerCall*>(wParam)); }

  WPARAM AsWParam() { return reinterpret_cast<WPARAM>(this); }

  IDomEventListener* GetListener() const { return m_listener.Get(); }
  const WCHAR* GetEventName() const { return m_eventName.c_str(); }
  uint32_t GetKind() const { return m_kind; }
  uint64_t GetData() const { return m_data; }

  DomListenerCall(const DomListenerCall&) = delete;
  DomListenerCall& operator=(const DomListenerCall&) = delete;

 private:
  DomListenerCall() = default;
  // Clears the value and releases the listener; the data only when `releaseData` is set.
  ~DomListenerCall();

  qv::CObjectPtr<IDomEventListener> m_listener;
  qv::WString m_eventName;
  VARIANT m_value{};
  uint32_t m_kind = 0;
  uint64_t m_data = 0;
  VARIANT m_extra{};
  DataRelease m_releaseData = nullptr;
};
