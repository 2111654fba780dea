/*
 * Generates the creators of seven navigation and frame events from one macro, and adds the creator
 * and document getter of the DOMContentLoaded event. Each creator leaves allocation, text copies
 * and the document reference to Make in the template base; on success the caller owns the
 * reference Make took.
 */
#include "NavigationEventImpl.h"

#include "qvExceptionInfo.h"

// Make fills a local pointer of the concrete class, which converts to the interface type of out
// only after success.
#define QV_NAVIGATION_EVENT_CREATE(name, itf)                                                                      \
  HRESULT name::Create(const WCHAR* url, const WCHAR* tabUrl, bool topLevel, uint64_t frameId, const WCHAR* extra, \
                       qv::IObject* document, itf** out) {                                                         \
    name* event = nullptr;                                                                                         \
    const HRESULT hr = Make(url, tabUrl, topLevel, frameId, extra, document, &event);                              \
    if (FAILED(hr)) {                                                                                              \
      QV_TRACE_ERROR(1, TEXT("") #name TEXT(": 0x%08X"), static_cast<unsigned>(hr));                               \
      return hr;                                                                                                   \
    }                                                                                                              \
    *out = event;                                                                                                  \
    return S_OK;                                                                                                   \
  }

QV_NAVIGATION_EVENT_CREATE(CNavigationBeginEventImpl, INavigationBeginEvent)
QV_NAVIGATION_EVENT_CREATE(CNavigationConfirmEventImpl, INavigationConfirmEvent)
QV_NAVIGATION_EVENT_CREATE(CNavigationRequestEventImpl, INavigationRequestEvent)
QV_NAVIGATION_EVENT_CREATE(CNavigationResponseEventImpl, INavigationResponseEvent)
QV_NAVIGATION_EVENT_CREATE(CNavigationDocumentEventImpl, INavigationDocumentEvent)
QV_NAVIGATION_EVENT_CREATE(CNavigationCompleteEventImpl, INavigationCompleteEvent)
QV_NAVIGATION_EVENT_CREATE(CFrameLoadedEventImpl, IFrameLoadedEvent)

HRESULT DOMContentLoadedEventImpl::Create(const WCHAR* url, bool topLevel, const WCHAR* tabUrl, uint64_t frameId,
                                          qv::IObject* document, DOMContentLoadedEventImpl** out) {
  // Make stores a null document without complaint, so the demand for one has to be enforced here.
  if (document == nullptr) {
    return E_INVALIDARG;
  }
  qv::CExceptionInfo info;
  try {
    // tabUrl and topLevel change places between this signature and Make's; the null stands for the
    // extra text.
    return Make(url, tabUrl, topLevel, frameId, nullptr, document, out);
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  // Reached only after a caught exception, which is thus reported as E_OUTOFMEMORY whatever its
  // cause.
  return E_OUTOFMEMORY;
}

HRESULT DOMContentLoadedEventImpl::GetDocument(qv::IObject** out) {
  qv::CObjectPtr<qv::IObject> document;
  // The qualified call reaches the base getter; unqualified, it would call this override again
  // without end.
  TNavigationEvent<IDOMContentLoadedEvent>::GetDocument(document.Receive());
  if (!document) {
    return E_FAIL;
  }
  *out = document.Detach();
  return S_OK;
}
