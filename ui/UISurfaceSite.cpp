/*
 * Plugs the information bar's creation and the toolbar visibility query into the browser model as
 * function pointers in its site.
 */
#include "UISurfaceSite.h"

#include "HTMLWindowHelper.h"
#include "InfoBarSvcImpl.h"
#include "browser/BrowserModelSite.h"

namespace ui {

namespace {

HRESULT CreateInfoBar(uint32_t browserKind, ITabInfoBar** out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  InfoBarSvcImpl* bar = nullptr;
  const HRESULT hr = InfoBarSvcImpl::Create(browserKind, &bar);
  if (FAILED(hr)) {
    return hr;
  }
  *out = static_cast<ITabInfoBar*>(bar);
  return S_OK;
}

bool IsToolbarVisible(uint32_t windowId, uint32_t tabId) { return HTMLWindowHelper::IsToolbarVisible(windowId, tabId); }

}  // namespace

void InstallInfoBarSite() {
  // SetBrowserModelSite takes a whole site, so this starts from a copy of the current one; an
  // empty one would drop the other entries.
  BrowserModelSite site = *GetBrowserModelSite();
  site.CreateInfoBar = &CreateInfoBar;
  site.IsToolbarVisible = &IsToolbarVisible;
  SetBrowserModelSite(site);
}

}  // namespace ui
