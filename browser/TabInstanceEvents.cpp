// What a tab makes of the extension's navigation, page and tab-update messages: framework events
// for the feature plug-ins, the controller's document and URL, the top document and the bars.
#include <new>

#include "BrControllerSrvcImpl.h"
#include "BrowserInstance.h"
#include "ChromeMigrationHelper.h"
#include "FormEventImpl.h"
#include "Helpers/PublisherImpl.h"
#include "IScriptManager.h"
#include "NavigationEventImpl.h"
#include "PluginManager.h"
#include "TabDocumentSrvcImpl.h"
#include "TabInstance.h"
#include "UrlClassifier.h"
#include "dom/IDOMDocument.h"
#include "qvExceptionInfo.h"
#include "qvLockGuard.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace {

// Used where a failed publication must not stop the steps after it: the result goes to the trace
// and the caller carries on.
void TraceFailed(const WCHAR* what, HRESULT hr) {
  if (FAILED(hr)) QV_TRACE_WARNING(60, TEXT("%s: 0x%08X"), what, static_cast<uint32_t>(hr));
}

}  // namespace

// An empty snapshot is passed on as null, so the factory sees a single form of "no snapshot".
// Callers in this file ignore the result and go on with a null document, which is why a failure
// also clears *out.
HRESULT TabInstance::NewDocument(uint32_t windowId, uint64_t frameId, const WCHAR* snapshot, IDOMDocument** out) {
  *out = nullptr;
  std::shared_ptr<const BrowserModelSite> site = GetBrowserModelSite();
  if (!site->CreateDocument) return E_FAIL;
  HRESULT hr = site->CreateDocument(m_browserKind, this, windowId, frameId, m_creationId,
                                    snapshot != nullptr && *snapshot != 0 ? snapshot : nullptr, out);
  if (FAILED(hr)) *out = nullptr;
  return hr;
}

void TabInstance::PublishTabEventLocked(uint32_t kind, uint32_t value, qv::IObject* object, const qv::WString& text) {
  TraceFailed(TEXT("tab event"), m_tabEventSource.Fire(kind, value, object, text.c_str()));
}

HRESULT TabInstance::FireTabEvent(uint32_t kind) {
  // OnNavEvent and OnDOMContentLoaded call this with the tab lock already held, so the lock has to
  // stay re-entrant.
  qv::CLockGuard guard(m_tabLock);
  if (IsClosing()) return S_OK;
  // Kind 4 is the closing event. It shares its flag with BeginClose, so whichever comes first
  // publishes it and the other does not repeat it.
  if (kind == 4) {
    if (m_closedEventPublished) return S_OK;
    m_closedEventPublished = true;
  }
  uint32_t value = WindowTabCount();
  if (kind == 4) value = value > 0 ? value - 1 : 0;
  qv::CObjectPtr<IDOMDocument> document;
  qv::WString url;
  if (m_controller != nullptr) {
    m_controller->GetDocument(document.Receive());
    url = m_controller->GetDocumentUrlText();
  }
  // Keeps kind 1 ahead of the first kind 2. A new tab that gets kind 2 first publishes 1 and then
  // 2; one that gets kind 1 first publishes 1 and then 2 through the follow-up below. Afterwards a
  // kind 2 goes out alone. Setting m_firstNavigationPublished here also stops the navigation
  // handlers from sending another kind 1.
  if (kind == 2 && !m_firstNavigationPublished) {
    m_firstNavigationPublished = true;
    m_activationFollowUp = true;
    PublishTabEventLocked(1, value, document.Get(), url);
  }
  PublishTabEventLocked(kind, value, document.Get(), url);
  if (kind == 1 && !m_activationFollowUp) {
    m_activationFollowUp = true;
    PublishTabEventLocked(2, value, document.Get(), url);
  }
  // Done after the publication, so the bars count as up to date until the next navigation marks
  // them again.
  if (kind == 3) SetBarsStale(false);
  return S_OK;
}

// The start of a top-level navigation, real or synthetic: true when a subscriber cancelled it.
bool TabInstance::PublishTopLevelBegin(const WCHAR* url, uint64_t frameId) {
  if (m_toolbarHost != nullptr) m_toolbarHost->OnNavigate(url);
  TraceFailed(TEXT("NavigationBegin"), m_navigationSource.FireNavigationBegin(url));
  bool cancel = false;
  TraceFailed(TEXT("NavigationConfirm"), m_navigationSource.FireNavigationConfirm(url, &cancel));
  if (!cancel) {
    TraceFailed(TEXT("NavigationRequest"),
                m_navigationSource.FireNavigationRequest(url, m_tabUrl.c_str(), true, frameId, nullptr, &cancel));
  }
  // Done even for a cancelled navigation: from here until the next response the service reports no
  // ready document.
  if (m_documentService != nullptr) m_documentService->SetTopDocument(false, nullptr);
  return cancel;
}

// Handles three cases under one hold of the tab lock: the start of a top-level navigation, the
// start in a sub-frame, and, with beginNav false, a response whose page data has arrived. A cancel
// by a subscriber is passed to the controller and not to the caller, who still gets S_OK.
HRESULT TabInstance::OnNavEvent(const WCHAR* url, bool topLevel, bool beginNav, uint64_t frameId, uint32_t windowId,
                                const WCHAR* collectionData) {
  if (url == nullptr) return E_INVALIDARG;
  try {
    qv::CLockGuard guard(m_tabLock);
    if (IsClosing()) return E_FAIL;
    bool cancelled = false;
    if (beginNav && topLevel) {
      // OnTabUpdated compares this count with the one it kept at loading to learn whether a
      // navigation began in between.
      ++m_navigationCount;
      m_tabUrl = url;
      if (m_controller != nullptr) {
        m_controller->SetDocumentUrl(url);
        qv::CObjectPtr<IDOMDocument> document;
        NewDocument(windowId, frameId, nullptr, document.Receive());
        m_controller->SetDocument(document);
        // Comes after the URL and document are set, because FireTabEvent reads both from the
        // controller. The flag is raised before the call, so an event that leads back here does
        // not publish a second one.
        if (!m_firstNavigationPublished) {
          m_firstNavigationPublished = true;
          FireTabEvent(1);
        }
      }
      cancelled = PublishTopLevelBegin(url, frameId);
    } else if (beginNav) {
      bool cancel = false;
      TraceFailed(TEXT("NavigationRequest"),
                  m_navigationSource.FireNavigationRequest(url, m_tabUrl.c_str(), false, frameId, nullptr, &cancel));
      cancelled = cancel;
    } else {
      qv::CObjectPtr<IDOMDocument> document;
      NewDocument(windowId, frameId, collectionData, document.Receive());
      // The controller takes the document of a response from any frame, while the document service
      // below takes a top-level one alone.
      if (m_controller != nullptr) m_controller->SetDocument(document);
      if (topLevel && m_documentService != nullptr) m_documentService->SetTopDocument(true, document);
      if (!m_firstNavigationPublished) {
        m_firstNavigationPublished = true;
        FireTabEvent(1);
      }
      bool cancel = false;
      // The order matters to subscribers: response first, then, for the top level, document and
      // complete. The last two are sent even if the response was cancelled.
      TraceFailed(TEXT("NavigationResponse"), m_navigationSource.FireNavigationResponse(
                                                  url, m_tabUrl.c_str(), topLevel, frameId, document.Get(), &cancel));
      cancelled = cancel;
      if (topLevel) {
        TraceFailed(TEXT("NavigationDocument"), m_navigationSource.FireNavigationDocument(url, document.Get()));
        TraceFailed(TEXT("NavigationComplete"), m_navigationSource.FireNavigationComplete(url, document.Get()));
      }
    }
    if (cancelled && m_controller != nullptr) m_controller->OnNavigationEventHandled();
    // RefreshBars does nothing unless the bars are marked stale, so the mark has to come first.
    SetBarsStale(true);
    TraceFailed(TEXT("bars"), RefreshBars());
    return S_OK;
  } catch (...) {
    qv::TraceCaughtException(TEXT("exception"), TEXT("TabInstance::OnNavEvent"));
    return E_OUTOFMEMORY;
  }
}

HRESULT TabInstance::OnDocumentComplete(uint32_t frameId, bool topLevel, const WCHAR* url) {
  if (url == nullptr) return E_INVALIDARG;
  qv::CLockGuard guard(m_tabLock);
  if (IsClosing()) return E_FAIL;
  return m_navigationSource.FireFrameLoaded(url, m_tabUrl.c_str(), topLevel, frameId);
}

// A page can report its content before a navigation message has reached the tab, so the first tab
// event may have to be sent from here.
HRESULT TabInstance::OnDOMContentLoaded(IScriptManager* scriptManager, uint32_t frameId, IDOMDocument* document,
                                        bool topLevel, const WCHAR* url) {
  if (scriptManager == nullptr || url == nullptr || document == nullptr) return E_INVALIDARG;
  qv::CLockGuard guard(m_tabLock);
  if (IsClosing()) return E_FAIL;
  if (!m_firstNavigationPublished) {
    m_firstNavigationPublished = true;
    FireTabEvent(1);
  }
  DOMContentLoadedEventImpl* event = nullptr;
  HRESULT hr =
      m_navigationSource.FireDOMContentLoaded(url, topLevel, m_tabUrl.c_str(), frameId, document, &event);
  // The event object comes back after it was fired, so the script manager can work on it once the
  // subscribers have had their turn.
  if (SUCCEEDED(hr) && event != nullptr) {
    scriptManager->SendDomLoadedResponses(m_browserKind, this, static_cast<int32_t>(frameId),
                                          static_cast<IDOMContentLoadedEvent*>(event));
  }
  // The reference handed back with the event is released on failure too.
  if (event != nullptr) static_cast<IDOMContentLoadedEvent*>(event)->Release();
  return hr;
}

HRESULT TabInstance::OnSubmit(qv::IObject* document, qv::IObject* form, const WCHAR* text) {
  if (document == nullptr || form == nullptr || text == nullptr) return E_INVALIDARG;
  qv::CLockGuard guard(m_tabLock);
  if (IsClosing()) return E_FAIL;  // nothing follows the closing event
  return m_formSubmitSource.Fire(document, form, text);
}

HRESULT TabInstance::OnChromeCallback(const WCHAR* name, qv::IObject* arguments, qv::IObject* document,
                                      VARIANT* result) {
  qv::CLockGuard guard(m_tabLock);
  if (IsClosing()) return E_FAIL;
  if (name == nullptr || arguments == nullptr || document == nullptr) return E_INVALIDARG;
  return m_callbackSource.Fire(name, arguments, document, result);
}

HRESULT TabInstance::ShowKeepChangeDialog(uint32_t dialogType) {
  if (dialogType == 0) return E_INVALIDARG;
  qv::CLockGuard guard(m_tabLock);
  if (IsClosing()) return E_FAIL;
  qv::CObjectPtr<IDOMDocument> document;
  qv::WString url;
  if (m_controller != nullptr) {
    m_controller->GetDocument(document.Receive());
    url = m_controller->GetDocumentUrlText();
  }
  // No dialog is opened here: the call publishes a guided-flow event with the tab count, document
  // and URL, and its result is the publication's.
  return m_guidedFlowSource.Fire(dialogType, WindowTabCount(), document.Get(), url.c_str());
}

// Stands in for OnNavEvent when no message for the page comes from the extension. At the start it
// clears the controller's document instead of making a new one, and it sends no first tab event.
// At the end it makes a document without a snapshot and reports it as the top document.
HRESULT TabInstance::FireNavigationEvent(bool begin, const WCHAR* url) {
  if (url == nullptr) return E_INVALIDARG;
  qv::CLockGuard guard(m_tabLock);
  if (IsClosing()) return E_FAIL;
  bool cancelled = false;
  if (begin) {
    SetBarsStale(true);
    ++m_navigationCount;
    m_tabUrl = url;
    if (m_controller != nullptr) {
      m_controller->SetDocumentUrl(url);
      m_controller->SetDocument(nullptr);
    }
    cancelled = PublishTopLevelBegin(url, SYNTHETIC_FRAME_ID);
  } else {
    qv::CObjectPtr<BrowserInstance> browser;
    // The document needs a window id, which is 0 when the tab has no browser link. Its frame id is
    // 0 as well, while the events carry SYNTHETIC_FRAME_ID.
    const uint32_t windowId = SUCCEEDED(GetBrowserInstance(browser.Receive())) ? browser->GetWindowId() : 0;
    qv::CObjectPtr<IDOMDocument> document;
    NewDocument(windowId, 0, nullptr, document.Receive());
    if (m_controller != nullptr) m_controller->SetDocument(document);
    if (m_documentService != nullptr) m_documentService->SetTopDocument(true, document);
    bool cancel = false;
    TraceFailed(TEXT("NavigationResponse"),
                m_navigationSource.FireNavigationResponse(url, m_tabUrl.c_str(), true, SYNTHETIC_FRAME_ID,
                                                          document.Get(), &cancel));
    cancelled = cancel;
    TraceFailed(TEXT("NavigationDocument"), m_navigationSource.FireNavigationDocument(url, document.Get()));
    TraceFailed(TEXT("NavigationComplete"), m_navigationSource.FireNavigationComplete(url, document.Get()));
  }
  if (cancelled && m_controller != nullptr) m_controller->OnNavigationEventHandled();
  SetBarsStale(true);
  TraceFailed(TEXT("bars"), RefreshBars());
  return S_OK;
}

HRESULT TabInstance::FireSyntheticDocumentComplete(const WCHAR* url) {
  qv::CLockGuard guard(m_tabLock);
  if (IsClosing()) return E_FAIL;
  if (url == nullptr) return E_INVALIDARG;
  return m_navigationSource.FireFrameLoaded(url, m_tabUrl.c_str(), true, SYNTHETIC_FRAME_ID);
}

// Ends in E_FAIL on each path and publishes nothing; RunSyntheticNavigation calls it for its place
// in the sequence and ignores the result.
HRESULT TabInstance::FireSyntheticDOMContentLoaded(const WCHAR* url) {
  if (IsClosing()) return E_FAIL;
  if (url == nullptr) return E_INVALIDARG;
  QV_TRACE_INFO(61, TEXT("tab %u: a page without content script has no content-loaded event"), m_creationId);
  return E_FAIL;
}

HRESULT TabInstance::RefreshBars() {
  qv::CLockGuard guard(m_tabLock);
  // A second call without a new mark ends here, so the bars are not shown again for nothing.
  if (!AreBarsStale()) return E_FAIL;
  if (m_toolbarHost != nullptr) m_toolbarHost->Show();
  if (m_infoBar != nullptr) {
    m_infoBar->MarkForReshow();
    m_infoBar->Refresh();
  }
  // Without a toolbar or information bar the mark stays, since nothing has been brought up to
  // date.
  if (m_toolbarHost != nullptr || m_infoBar != nullptr) SetBarsStale(false);
  return S_OK;
}

// Accepts a hit on either the content window or its frame and works out the other from it, so that
// the tab gets the content window and the browser the frame. Coordinates below 1 and windows of
// other classes change nothing.
void TabInstance::FindTabWindowFromPoint(int32_t x, int32_t y) {
  if (x < 1 || y < 1) return;
  HWND hit = WindowFromPoint(POINT{x, y});
  if (hit == nullptr) return;
  WCHAR name[64] = {};
  GetClassNameW(hit, name, 64);
  qv::CObjectPtr<BrowserInstance> browser;
  GetBrowserInstance(browser.Receive());
  if (_wcsicmp(name, TEXT("Chrome_RenderWidgetHostHWND")) == 0) {
    SetTabWindow(hit);
    // If the parent is not a browser frame, the content window itself is handed to the browser as
    // its window.
    HWND frame = hit;
    HWND parent = GetParent(hit);
    if (parent != nullptr && IsWindow(parent)) {
      WCHAR parentName[64] = {};
      GetClassNameW(parent, parentName, 64);
      if (_wcsicmp(parentName, TEXT("Chrome_WidgetWin_1")) == 0) frame = parent;
    }
    if (browser) browser->SetBrowserWindow(frame);
  } else if (_wcsicmp(name, TEXT("Chrome_WidgetWin_1")) == 0) {
    // Looks among the direct children of the frame only, and takes the first match.
    HWND content = FindWindowExW(hit, nullptr, TEXT("Chrome_RenderWidgetHostHWND"), nullptr);
    if (content == nullptr) {
      QV_TRACE_WARNING(62, TEXT("frame without content window: %u"), GetLastError());
      return;
    }
    SetTabWindow(content);
    if (browser) browser->SetBrowserWindow(hit);
  } else {
    QV_TRACE_INFO(63, TEXT("window of class %s is no browser window"), name);
  }
}

HRESULT TabInstance::ShowSitelumePopup() {
  qv::CObjectPtr<ITabToolbarHost> host;
  {
    qv::CLockGuard guard(m_tabLock);
    // The host is held by its own reference and called after the lock is dropped, so a popup call
    // that takes long does not block the tab's events or its tear-down.
    host = m_toolbarHost;
  }
  if (!host) return E_FAIL;
  return host->ShowSitelumePopup();
}

// The start comes first because it sets m_tabUrl, which the following events send along. The
// response and the ready document come last. Each step checks for a closing tab itself, so the
// results can be ignored.
void TabInstance::RunSyntheticNavigation(const WCHAR* url) {
  FireNavigationEvent(true, url);
  FireSyntheticDocumentComplete(url);
  FireSyntheticDOMContentLoaded(url);
  FireNavigationEvent(false, url);
}

// Fills in navigations for which no other message arrives. A page without content script gets its
// events when loading is reported; a search-result page whose URL changed without a navigation
// gets them at completion. If both flags are set, loading wins.
HRESULT TabInstance::OnTabUpdated(bool loading, bool complete, const WCHAR* url, IScriptManager* scriptManager) {
  if (url == nullptr) return E_INVALIDARG;
  try {
    qv::CLockGuard guard(m_tabLock);
    if (!loading && !complete) return S_OK;
    if (loading) {
      m_lastUpdatedUrl = url;
      // Taken before the synthetic run, which raises the count. With 5 kept here and 6 after the
      // run, the completion that follows sees a difference and does not run the page a second
      // time.
      m_navigationCountAtLoading = m_navigationCount;
      if (UrlClassifier::IsPageWithoutContentScript(url)) RunSyntheticNavigation(url);
    } else {
      // A copy, because the events fired below can lead back into this method on the same thread
      // and change m_lastUpdatedUrl while its text is in use.
      const qv::WString last = m_lastUpdatedUrl;
      // An equal count means that no top-level navigation began since loading: 5 and 5 goes on, 5
      // and 6 stops. The search hosts are read only after these cheaper checks pass. The last
      // check drops a URL that differs from the tab's in case alone, or not at all.
      bool run = m_navigationCount == m_navigationCountAtLoading && !last.empty() && !m_tabUrl.empty() &&
                 UrlClassifier::IsWebPage(last.c_str());
      if (run) run = UrlClassifier::IsSearchResultPage(last.c_str(), UrlClassifier::ReadSearchHosts());
      if (run) run = _wcsicmp(last.c_str(), m_tabUrl.c_str()) != 0;
      if (run) {
        // Checked before anything is published, so a missing dispatcher leaves no half-reported
        // navigation.
        if (scriptManager == nullptr) {
          QV_TRACE_WARNING(64, TEXT("tab %u: search-result navigation without a dispatcher"), m_creationId);
          return E_INVALIDARG;
        }
        RunSyntheticNavigation(last.c_str());
      }
    }
    if (scriptManager == nullptr) {
      QV_TRACE_WARNING(65, TEXT("tab %u: update without a dispatcher"), m_creationId);
      return E_FAIL;
    }
    scriptManager->NotifyTabUpdated(m_browserKind, this, nullptr);
    return S_OK;
  } catch (...) {
    qv::TraceCaughtException(TEXT("exception"), TEXT("TabInstance::OnTabUpdated"));
    return E_OUTOFMEMORY;
  }
}

HRESULT TabInstance::OnFormFillResult(const WCHAR* verifiedData) {
  qv::CLockGuard guard(m_tabLock);
  if (IsClosing() || verifiedData == nullptr) return E_FAIL;
  try {
    qv::CObjectPtr<IFormFillResultEvent> event;
    event.Attach(new CFormFillResultEventImpl(verifiedData));
    // This is the reference that the smart pointer gives back when it leaves the scope. A failed
    // allocation throws and ends in the handler below.
    event->AddRef();
    return PublishEvent(m_formFillResultSource.GetPublisher(), EventTopic::FormFillResult, m_creationId, event);
  } catch (...) {
    qv::TraceCaughtException(TEXT("exception"), TEXT("TabInstance::OnFormFillResult"));
    return E_OUTOFMEMORY;
  }
}

// Does nothing beyond the first stage report if the helper already finds a profile. Otherwise each
// step runs only if the one before it succeeded, so a failure to create the keys leaves the
// migration unmarked and the second stage unreported.
HRESULT TabInstance::UninstallLegacyExtension() {
  CChromeMigrationHelper migration;
  migration.ReportStage(TEXT("1"));
  if (migration.HasProfile()) return S_OK;
  HRESULT hr = migration.RequestPolicyWhitelist();
  if (SUCCEEDED(hr)) hr = migration.CreateMigrationKeys();
  if (SUCCEEDED(hr)) hr = migration.SetMigrationDone();
  if (FAILED(hr)) {
    QV_TRACE_WARNING(66, TEXT("legacy extension migration stopped: 0x%08X"), static_cast<uint32_t>(hr));
    return hr;
  }
  migration.ReportStage(TEXT("2"));
  return S_OK;
}

HRESULT TabInstance::OnFormEvent(uint64_t frameId, const WCHAR* eventName, const WCHAR* elementJson) {
  qv::CLockGuard guard(m_tabLock);
  if (IsClosing()) return E_FAIL;
  if (eventName == nullptr || elementJson == nullptr) return E_INVALIDARG;
  qv::CObjectPtr<IFormElementEvent> event;
  // The element's JSON is handed over as text; if no event can be made from it, that error is
  // returned and nothing is published.
  HRESULT hr = CFormElementEventImpl::Create(&frameId, eventName, elementJson, event.Receive());
  if (FAILED(hr)) return hr;
  return PublishEvent(m_formElementSource.GetPublisher(), EventTopic::FormElement, m_creationId, event);
}
