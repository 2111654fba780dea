// The HTML-window and DOM-listener registries, and DOM listener calls posted to the UI thread.
// The two registry locks are never held together, and no sink or listener is called under them.
#include "JScriptProxy.h"
#include "qvExceptionInfo.h"

// Keeps two maps keyed by tab and a second number, the window type for HTML windows and the window
// id for DOM listeners, each guarded by its own lock. Registering adds an entry, and unregistering
// moves it out of the map so that the reference is dropped after unlocking. A dispatch looks up a
// listener, wraps the call in a heap record and posts that to the UI thread, so an S_OK from it
// doesn't mean the listener has run.
HRESULT JScriptProxy::RegisterHtmlWindow(int32_t tabId, HtmlWindowType windowType, IHTMLWindowEventSink* sink) {
  if (tabId == 0 || sink == nullptr) {
    QV_TRACE_ERROR(300, TEXT("RegisterHtmlWindow: tab %d, sink %p"), tabId, sink);
    return E_INVALIDARG;
  }
  qv::CExceptionInfo info;
  try {
    qv::CCriticalSectionGuard hold(m_htmlWindowLock);
    // An entry already under the key stays: a second sink for the same tab and type is not stored,
    // yet the call returns S_OK. To replace a sink, unregister the old one first.
    m_htmlWindows.try_emplace(RegistryKey(tabId, static_cast<int32_t>(windowType)), sink);
    return S_OK;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

HRESULT JScriptProxy::UnregisterHtmlWindow(int32_t tabId, HtmlWindowType windowType) {
  if (tabId == 0) {
    QV_TRACE_ERROR(301, TEXT("UnregisterHtmlWindow: tab 0"));
    return E_INVALIDARG;
  }
  qv::CObjectPtr<IHTMLWindowEventSink> removed;
  {
    qv::CCriticalSectionGuard hold(m_htmlWindowLock);
    auto found = m_htmlWindows.find(RegistryKey(tabId, static_cast<int32_t>(windowType)));
    if (found != m_htmlWindows.end()) {
      removed = std::move(found->second);
      m_htmlWindows.erase(found);
    }
  }
  // The sink's last release runs outside the lock.
  return S_OK;
}

HRESULT JScriptProxy::FindHtmlWindow(int32_t tabId, HtmlWindowType windowType,
                                     qv::CObjectPtr<IHTMLWindowEventSink>& sink) {
  // The caller's old reference goes before the lock is taken, since its release may run foreign
  // code. It also leaves the pointer empty when S_FALSE is returned.
  sink.Release();
  qv::CCriticalSectionGuard hold(m_htmlWindowLock);
  auto found = m_htmlWindows.find(RegistryKey(tabId, static_cast<int32_t>(windowType)));
  if (found == m_htmlWindows.end()) {
    return S_FALSE;
  }
  sink = found->second;
  return S_OK;
}

HRESULT JScriptProxy::RegisterDomEventListener(int32_t tabId, int32_t windowId, IDomEventListener* listener) {
  if (tabId == 0 || listener == nullptr) {
    QV_TRACE_ERROR(302, TEXT("RegisterDomEventListener: tab %d, listener %p"), tabId, listener);
    return E_INVALIDARG;
  }
  qv::CExceptionInfo info;
  try {
    qv::CCriticalSectionGuard hold(m_domListenerLock);
    m_domListeners.try_emplace(RegistryKey(tabId, windowId), listener);
    return S_OK;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_FAIL;
}

// Succeeds even when nothing was registered. Tab 0, which registration refuses, is taken here as a
// sweep over all tabs for the given window id.
HRESULT JScriptProxy::UnregisterDomEventListener(int32_t tabId, int32_t windowId) {
  // Declared outside the locked block, so the listeners in it are released after unlocking.
  std::map<RegistryKey, qv::CObjectPtr<IDomEventListener>> removed;
  {
    qv::CCriticalSectionGuard hold(m_domListenerLock);
    if (tabId != 0) {
      auto found = m_domListeners.find(RegistryKey(tabId, windowId));
      if (found != m_domListeners.end()) {
        removed.insert(m_domListeners.extract(found));
      }
    } else {
      QV_TRACE_ERROR(303, TEXT("UnregisterDomEventListener: tab 0, every listener of window %d goes"), windowId);
      for (auto it = m_domListeners.begin(); it != m_domListeners.end();) {
        // Taken before the extract, which moves the node into the other map; stepping on from it
        // afterwards would no longer walk this one.
        auto next = std::next(it);
        if (it->first.second == windowId) {
          removed.insert(m_domListeners.extract(it));
        }
        it = next;
      }
    }
  }
  return S_OK;
}

void JScriptProxy::ClearDomEventListeners() {
  // Must stand before the guard: locals are destroyed in reverse order, so the lock is freed first
  // and the listeners are released after it.
  std::map<RegistryKey, qv::CObjectPtr<IDomEventListener>> removed;
  qv::CCriticalSectionGuard hold(m_domListenerLock);
  removed.swap(m_domListeners);
}

HRESULT JScriptProxy::DispatchToListener(int32_t tabId, int32_t windowId, const WCHAR* eventName,
                                         const VARIANT& value, uint32_t kind, uint64_t data, const VARIANT& extra,
                                         DomListenerCall::DataRelease releaseData) {
  // Declared before the guard so that this reference, too, is dropped after unlocking.
  qv::CObjectPtr<IDomEventListener> listener;
  DomListenerCall* call = nullptr;
  // Held while the record is made and posted, so that calls leave in the order they were made.
  qv::CCriticalSectionGuard hold(m_domListenerLock);
  auto found = m_domListeners.find(RegistryKey(tabId, windowId));
  if (found == m_domListeners.end()) {
    QV_TRACE_INFO(304, TEXT("DispatchToListener: no listener for tab %d, window %d"), tabId, windowId);
    // Falls back to the tab's lowest window id. With listeners at (5, 2) and (5, 7), a call for
    // (5, 9) goes to (5, 2). With none for tab 5 the search may land on tab 6, which the next
    // check rejects.
    found = m_domListeners.lower_bound(RegistryKey(tabId, INT32_MIN));
    if (found == m_domListeners.end() || found->first.first != tabId) {
      QV_TRACE_INFO(305, TEXT("DispatchToListener: no listener for tab %d"), tabId);
      // No record exists yet to take over the data, so it is released here.
      if (releaseData != nullptr) {
        releaseData(data);
      }
      return E_FAIL;
    }
  }
  listener = found->second;
  const HRESULT hr = DomListenerCall::Create(listener, eventName, value, kind, data, extra, releaseData, &call);
  if (FAILED(hr)) {
    QV_TRACE_ERROR(306, TEXT("DispatchToListener: no record (0x%08X)"), hr);
    return E_OUTOFMEMORY;
  }
  const DWORD uiThreadId = GetUIThreadId();
  if (uiThreadId == 0) {
    QV_TRACE_WARNING(307, TEXT("DispatchToListener: no UI thread; call dropped"));
    // The message carries the record's pointer, so a record that was not posted has no receiver
    // and must be discarded here.
    DomListenerCall::Discard(call);
  } else if (!PostThreadMessageW(uiThreadId, WM_DOMLISTENER_CALL, call->AsWParam(), 0)) {
    QV_TRACE_ERROR(308, TEXT("DispatchToListener: post to thread %u failed (%u)"), uiThreadId, GetLastError());
    DomListenerCall::Discard(call);
  }
  return S_OK;
}
