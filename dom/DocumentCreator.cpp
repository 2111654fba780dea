/*
 * Makes a tab's page document, gives it its ids and snapshot, and registers that function with the
 * browser model.
 */
#include "DocumentCreator.h"

#include "DOMDocumentImpl.h"
#include "browser/BrowserModelSite.h"
#include "qvTrace.h"

namespace dom {

HRESULT CreateTabDocument(uint32_t browserKind, TabInstance* tab, uint32_t windowId, uint64_t frameId,
                          uint32_t creationId, const WCHAR* snapshot, IDOMDocument** out) {
  qv::CObjectPtr<IDOMDocument> document;
  HRESULT hr = DOMDocumentImpl::Create(browserKind, tab, document.Receive());
  if (FAILED(hr)) {
    return hr;
  }
  // 0 means no creation id, so the document keeps the tab id it was made with.
  if (creationId != 0) {
    document->SetTabId(creationId);
  }
  document->SetFrameId(frameId);
  document->SetWindowId(windowId);
  if (snapshot != nullptr) {
    hr = document->LoadJson(snapshot);
    if (FAILED(hr)) {
      QV_TRACE_WARNING(1, TEXT("page snapshot not loaded (0x%08X)"), static_cast<unsigned>(hr));
    }
  }
  *out = document.Detach();
  // Success even after a failed load; the caller now owns the reference that Detach gave up.
  return S_OK;
}

void InstallDocumentCreator() {
  // Works on a copy because the setter takes a whole site.
  BrowserModelSite site = *GetBrowserModelSite();
  site.CreateDocument = &CreateTabDocument;
  SetBrowserModelSite(site);
}

}  // namespace dom
