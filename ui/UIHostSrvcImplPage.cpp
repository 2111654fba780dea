// The toolbar page: built from the template and the sinks' fragments, rendered through the tab's
// HTML window, and the main-menu page switches.
#include <atlbase.h>

#include "HTMLWindow.h"
#include "IUIElement.h"
#include "TLK_ErrorReport.h"
#include "ToolbarPageBuilder.h"
#include "UIHostSrvcImpl.h"
#include "browser/PluginManager.h"
#include "browser/TabInstance.h"
#include "qvExceptionInfo.h"
#include "qvLockGuard.h"
#include "qvTrace.h"

namespace {

// The page layout names a right-to-left language: "rtl..." in any case.
bool IsRightToLeft(PluginManager* manager) {
  BSTR layout = nullptr;
  bool rightToLeft = false;
  if (manager != nullptr && SUCCEEDED(manager->GetLayout(&layout)) && layout != nullptr) {
    // Only the first three characters count: "RTL" and "rtl-x" match, "ltr" and "rt" do not.
    // Without a manager or a layout the page is left-to-right.
    rightToLeft = _wcsnicmp(layout, TEXT("rtl"), 3) == 0;
  }
  if (layout != nullptr) {
    SysFreeString(layout);
  }
  return rightToLeft;
}

}  // namespace

HRESULT UIHostSrvcImpl::BuildToolbarHtml() {
  // Held to the end of the build. RenderToolbar takes the same lock again on this thread, so it
  // has to stay re-entrant.
  qv::CLockGuard guard(m_sinkLock);
  const uint32_t tabId = m_tabId.load();
  if (!m_hasSinks || tabId == 0xFFFFFFFF || tabId == 0) {
    return S_OK;
  }
  // Unless forced, a build needs a new positive width: after a build for 300, another request for
  // 300 ends here.
  if (!m_force && (m_requestedWidth < 1 || m_requestedWidth == m_lastWidth)) {
    return S_OK;
  }
  HRESULT result = S_OK;
  qv::CExceptionInfo info;
  try {
    if (m_requestedWidth < 1) {
      QV_TRACE_INFO(20, TEXT("UIHostSrvcImpl: tab %u: no width requested"), tabId);
    }
    const HMODULE own = _AtlBaseModule.GetResourceInstance();
    // 0 means not known; SetTemplate and OpenMainMenu reset it. Only the width is kept here, the
    // template's css and body are dropped.
    if (m_baseWidth == 0) {
      CStringA css, body;
      int32_t width = 0;
      if (SUCCEEDED(ToolbarPageBuilder::LoadFragment(own, m_templateName.c_str(), &css, &body, &width))) {
        m_baseWidth = width;
      }
    }
    if (m_force || m_fullWidth == 0) {
      // Summed in 64 bits and then clamped: 2147483000 + 1000 would overflow 32 bits and becomes
      // 2147483647 instead.
      int64_t sum = m_baseWidth;
      for (const auto& entry : m_sinks) {
        sum += entry.second->fullWidth;
      }
      m_fullWidth = sum > INT32_MAX ? INT32_MAX : (sum < INT32_MIN ? INT32_MIN : static_cast<int32_t>(sum));
    }
    if (m_fullWidth < 1) {
      QV_TRACE_INFO(21, TEXT("UIHostSrvcImpl: tab %u: full width %d"), tabId, m_fullWidth);
    }
    CStringA css, body;
    bool layoutFull = true;
    for (const auto& item : m_sinks) {
      const UIHostSinkEntry& entry = *item.second;
      // With a base width of 40 and sinks of 100 and 60, the full width is 200: a request for 200
      // keeps the full fragments, one for 199 takes the compact ones. The layout counts as compact
      // even if each sink falls back to its full fragment.
      if (m_requestedWidth < m_fullWidth) {
        layoutFull = false;
        // A sink without a compact fragment shows its full one, or it would not show at all.
        if (!entry.compactBody.IsEmpty()) {
          css.Append(entry.compactCss);
          body.Append(entry.compactBody);
          continue;
        }
      }
      css.Append(entry.fullCss);
      body.Append(entry.fullBody);
    }
    const bool layoutChanged = layoutFull != m_fullLayout;
    if (layoutChanged || !body.IsEmpty()) {
      const bool rightToLeft = IsRightToLeft(Manager().Get());
      // Rebuilt whenever the page would differ from the one last built, not by its length alone.
      if (layoutChanged || body != m_lastBody || css != m_lastCss || rightToLeft != m_lastRightToLeft ||
          m_templateName != m_lastTemplate) {
        CStringA page;
        result = ToolbarPageBuilder::LoadHtmlResource(own, m_templateName.c_str(), &page);
        if (SUCCEEDED(result)) {
          ToolbarPageBuilder::FillTemplate(&page, rightToLeft, css, body);
          // Filled before RenderToolbar is called, which would otherwise find m_html empty and
          // call back into this method.
          m_html = page;
          m_css = css;
          m_rightToLeft = rightToLeft;
          m_fullLayout = layoutFull;
          m_lastBody = body;
          m_lastCss = css;
          m_lastRightToLeft = rightToLeft;
          m_lastTemplate = m_templateName;
          result = RenderToolbar();
        } else {
          QV_TRACE_ERROR(22, TEXT("UIHostSrvcImpl: tab %u: no page template, 0x%08x"), tabId,
                         static_cast<unsigned>(result));
        }
      }
    }
    // Reset even when the template could not be loaded, so another attempt needs m_force or a
    // different width.
    m_force = false;
    m_lastWidth = m_requestedWidth;
    m_requestedWidth = 0;
    return result;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

HRESULT UIHostSrvcImpl::RenderToolbar() {
  qv::CLockGuard guard(m_sinkLock);
  qv::CObjectPtr<TabInstance> tab = GetTabInstance();
  if (!tab) {
    return E_FAIL;
  }
  qv::CObjectPtr<HTMLWindow> window = Window();
  if (!window) {
    if (FAILED(HTMLWindow::Create(tab.Get(), window.Receive())) || !window) {
      return E_OUTOFMEMORY;
    }
    uint32_t tabId = m_tabId.load();
    uint32_t windowId = m_windowId.load();
    const HRESULT hr =
        window->Initialize(tabId, windowId, HtmlWindowToolbar, static_cast<IHTMLWindowEventSink*>(this));
    // m_window is not set yet, so a window that fails to initialize goes with the local reference
    // and the next call makes a new one.
    if (FAILED(hr)) {
      tlk::ReportLogicalFailure(static_cast<DWORD>(hr));
      return hr;
    }
    bool closing = false;
    {
      std::lock_guard<std::mutex> refs(m_refsLock);
      // Tested and stored under one lock: Uninitialize either finds the window in m_window or has
      // already set m_closing, and then the window is closed here.
      closing = m_closing;
      if (!closing) {
        m_window = window;
      }
    }
    if (closing) {
      window->Close();  // uninitialized meanwhile
      return E_FAIL;
    }
  }
  if (m_html.IsEmpty()) {
    // Nothing built yet (the toolbar was hidden when the sinks came): build it now.
    m_force = true;
    // Forcing gets past the width test, as no width may be requested now. Once the build has
    // filled m_html, it calls this method again to render it.
    return BuildToolbarHtml();
  }
  // A failed render is only traced; the caller gets S_OK.
  const HRESULT rendered = window->RenderHtml(m_html.GetString(), m_css.GetString(), m_rightToLeft);
  if (FAILED(rendered)) {
    QV_TRACE_ERROR(23, TEXT("UIHostSrvcImpl: toolbar not rendered, 0x%08x"), static_cast<unsigned>(rendered));
  }
  return S_OK;
}

HRESULT UIHostSrvcImpl::ApplyMainMenuTitle(const WCHAR* title) {
  qv::CObjectPtr<IUIElement> element;
  const HRESULT hr = GetUIElement(TEXT("zrTBBase_MainMenu"), element.Receive());
  if (FAILED(hr)) {
    return hr;
  }
  if (!element) {
    return E_FAIL;
  }
  // Set as an attribute: the title never becomes part of the page text.
  const HRESULT set = element->SetAttribute(TEXT("title"), title != nullptr ? title : TEXT(""));
  if (FAILED(set)) {
    QV_TRACE_ERROR(24, TEXT("UIHostSrvcImpl: main-menu title not set, 0x%08x"), static_cast<unsigned>(set));
  }
  return set;
}

HRESULT UIHostSrvcImpl::SetTemplate(const WCHAR* name) {
  try {
    qv::CLockGuard guard(m_sinkLock);
    if (m_templateName != name) {
      m_templateName = name;
    }
    // Reset even when the name is unchanged, so the next build reads the template's width again.
    m_baseWidth = 0;
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT UIHostSrvcImpl::OpenMainMenu(qv::IObject* owner, const WCHAR* title) {
  if (owner == nullptr) {
    return E_INVALIDARG;
  }
  try {
    qv::CLockGuard guard(m_sinkLock);
    // ShowPage and CloseMainMenu compare the owner by pointer, so the caller has to pass this same
    // interface pointer to them.
    m_mainMenuOwner = owner;
    m_mainMenuTitle = title != nullptr ? title : TEXT("");
    m_templateName = MAIN_MENU_TEMPLATE;
    m_baseWidth = 0;
  } catch (...) {
    return E_FAIL;
  }
  // Called after the lock is released. Its result is dropped, so S_OK means that the page was
  // chosen, not that it is on screen.
  Show();
  return S_OK;
}

HRESULT UIHostSrvcImpl::SetMainMenuTitle(const WCHAR* title) {
  bool hasSinks = false;
  try {
    qv::CLockGuard guard(m_sinkLock);
    if (_wcsicmp(m_templateName.c_str(), MAIN_MENU_TEMPLATE) != 0) {
      return E_FAIL;
    }
    m_mainMenuTitle = title != nullptr ? title : TEXT("");
    // Copied so that ApplyMainMenuTitle runs without the sink lock. With no sinks the title is
    // only stored.
    hasSinks = m_hasSinks;
  } catch (...) {
    return E_FAIL;
  }
  return hasSinks ? ApplyMainMenuTitle(title) : S_OK;
}

HRESULT UIHostSrvcImpl::ShowPage(qv::IObject* owner, bool mainMenu) {
  {
    qv::CLockGuard guard(m_sinkLock);
    // A null owner skips the check. Any other must be the one OpenMainMenu stored, so with no menu
    // owner a non-null one is refused.
    if (owner != nullptr && owner != m_mainMenuOwner.Get()) {
      return E_FAIL;
    }
  }
  if (FAILED(SetTemplate(mainMenu ? MAIN_MENU_TEMPLATE : TOOLBAR_TEMPLATE))) {
    return E_FAIL;
  }
  Show();
  return S_OK;
}

HRESULT UIHostSrvcImpl::CloseMainMenu(qv::IObject* owner) {
  {
    qv::CLockGuard guard(m_sinkLock);
    if (owner != nullptr && owner != m_mainMenuOwner.Get()) {
      return E_FAIL;
    }
    // From here on a non-null owner no longer matches, so a second close by the same owner gives
    // E_FAIL.
    m_mainMenuOwner.Release();
  }
  if (FAILED(SetTemplate(TOOLBAR_TEMPLATE))) {
    return E_FAIL;
  }
  Show();
  // Locked anew because Show ran without the lock; the title is cleared only after the normal
  // template has been chosen.
  qv::CLockGuard guard(m_sinkLock);
  m_mainMenuTitle.clear();
  return S_OK;
}
