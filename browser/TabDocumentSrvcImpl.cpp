/*
 * Offers a tab's top document as a service filed under the tab's context id. Create makes the
 * object and Register files it in the session's service registry, SetTopDocument supplies the
 * document with its ready flag, and Unregister withdraws both service and document. Call
 * Unregister before the last reference goes, since the destructor releases the registry without
 * taking the registration out.
 */
#include "TabDocumentSrvcImpl.h"

#include <new>

#include "PluginManager.h"
#include "dom/IDOMDocument.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvTrace.h"

HRESULT TabDocumentSrvcImpl::Create(uint32_t tabId, uint32_t browserKind, TabDocumentSrvcImpl** out) {
  *out = nullptr;
  TabDocumentSrvcImpl* service = new (std::nothrow) TabDocumentSrvcImpl(browserKind);
  if (service == nullptr) {
    QV_TRACE_ERROR(1, TEXT("no tab document service"));
    return E_OUTOFMEMORY;
  }
  // Held before Register hands `this` to the registry, so that a reference taken and dropped there
  // cannot destroy the object.
  service->AddRef();
  HRESULT hr = service->Register(tabId);
  if (FAILED(hr)) {
    service->Release();
    return hr;
  }
  *out = service;
  return S_OK;
}

TabDocumentSrvcImpl::~TabDocumentSrvcImpl() {
  if (m_document != nullptr) m_document->Release();
  // Still set when Register failed after it had fetched the registry.
  if (m_registry != nullptr) m_registry->Release();
}

qv::Result TabDocumentSrvcImpl::QueryInterface(const GUID& id, void** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  if (id == qv::PRIMARY_INTERFACE_ID || id == IID_ITabDocumentSrvc) {
    return qv::AnswerInterface(static_cast<ITabDocumentSrvc*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

HRESULT TabDocumentSrvcImpl::Register(uint32_t tabId) {
  PluginManagerBroker* broker = PluginManagerBroker::GetInstance(qv::GetModuleLifetimeMgr());
  if (broker == nullptr) return E_OUTOFMEMORY;
  qv::CObjectPtr<PluginManager> manager;
  HRESULT hr = broker->GetPluginManager(manager.Receive());
  broker->Release();
  if (m_browserKind != BROWSER_KIND_CHROME || FAILED(hr) || !manager) {
    QV_TRACE_ERROR(2, TEXT("tab document service of kind %u not registered"), m_browserKind);
    return E_FAIL;
  }
  if (m_registry != nullptr) {
    m_registry->Release();
    m_registry = nullptr;
  }
  if (FAILED(manager->GetServiceRegistry(&m_registry)) || m_registry == nullptr) {
    m_registry = nullptr;
    QV_TRACE_ERROR(3, TEXT("no service registry"));
    return E_FAIL;
  }
  if (tabId == NO_CONTEXT) {
    QV_TRACE_WARNING(4, TEXT("the global context takes no tab document service"));
    return E_FAIL;
  }
  hr = m_registry->RegisterForContext(tabId, IID_ITabDocumentSrvc, static_cast<ITabDocumentSrvc*>(this));
  if (FAILED(hr)) {
    QV_TRACE_WARNING(5, TEXT("tab document service of %u not registered: 0x%08X"), tabId, static_cast<uint32_t>(hr));
    return hr;
  }
  // Set only after success, so Unregister does not try to take out a registration that failed.
  m_tabId = tabId;
  return S_OK;
}

void TabDocumentSrvcImpl::Unregister() {
  // The ready flag is passed back unchanged; only the document goes, after which GetTopDocument
  // fails while IsDocumentReady answers as before.
  SetTopDocument(m_ready, nullptr);
  if (m_registry != nullptr) {
    if (m_tabId != NO_CONTEXT && m_tabId != 0) {
      HRESULT hr =
          m_registry->UnregisterForContext(m_tabId, IID_ITabDocumentSrvc, static_cast<ITabDocumentSrvc*>(this));
      if (FAILED(hr))
        QV_TRACE_WARNING(6, TEXT("tab document service not unregistered: 0x%08X"), static_cast<uint32_t>(hr));
    }
    m_registry->Release();
    m_registry = nullptr;
  } else {
    QV_TRACE_INFO(7, TEXT("tab document service was not registered"));
  }
  m_tabId = 0;
}

void TabDocumentSrvcImpl::SetTopDocument(bool ready, IDOMDocument* document) {
  IDOMDocument* old = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_documentLock);
    // The same document again changes no reference count, only the ready flag.
    if (document != m_document) {
      if (document != nullptr) document->AddRef();
      old = m_document;
      m_document = document;
    }
    m_ready = ready;
  }
  // Released outside the lock, because a last release may run the document's own clean-up, which
  // should not happen under m_documentLock.
  if (old != nullptr) old->Release();
}

HRESULT TabDocumentSrvcImpl::GetTopDocument(IDOMDocument** out) {
  if (out == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> guard(m_documentLock);
  if (!m_ready || m_document == nullptr) {
    QV_TRACE_INFO(8, TEXT("no ready top document"));
    return E_FAIL;
  }
  *out = m_document;
  // Counted under the lock, so that SetTopDocument cannot drop the last reference in between.
  m_document->AddRef();
  return S_OK;
}

HRESULT TabDocumentSrvcImpl::IsDocumentReady(bool* out) {
  if (out == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> guard(m_documentLock);
  *out = m_ready;
  return S_OK;
}
