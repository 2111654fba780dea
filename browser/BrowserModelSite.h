// What the browser model needs of the page and surface layers, which are built on top of it: a
// page document for a navigation, the toolbar host and information bar of a tab, and the
// extension's answer on toolbar visibility. Set once at module start; an empty entry means the
// layer is not there (no document, no bar, not visible).
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "qvIValueCollection.h"
#include "qvObject.h"

class TabInstance;
class IDOMDocument;

// The toolbar host of a tab, as the tab and its controller call it.
class ITabToolbarHost : public qv::IObject {
 public:
  virtual void Uninitialize() = 0;
  virtual HRESULT OnNavigate(const WCHAR* url) = 0;
  virtual HRESULT Show() = 0;
  virtual HRESULT ShowToolbar(bool show) = 0;
  virtual HRESULT ShowSitelumePopup() = 0;
  virtual void PostScriptEvent(qv::IKeyValueCollection* event) = 0;

 protected:
  ~ITabToolbarHost() = default;
};

// The information bar of a tab.
class ITabInfoBar : public qv::IObject {
 public:
  virtual HRESULT Initialize(TabInstance* tab) = 0;
  virtual void Uninitialize() = 0;
  virtual void MarkForReshow() = 0;
  virtual HRESULT Refresh() = 0;

 protected:
  ~ITabInfoBar() = default;
};

struct BrowserModelSite {
  // (browser kind, tab, window id, frame id, creation id, snapshot JSON or null, out)
  std::function<HRESULT(uint32_t, TabInstance*, uint32_t, uint64_t, uint32_t, const WCHAR*, IDOMDocument**)>
      CreateDocument;
  std::function<HRESULT(TabInstance*, uint32_t, ITabToolbarHost**)> CreateToolbarHost;
  // Creation only; the tab initializes the bar itself.
  std::function<HRESULT(uint32_t, ITabInfoBar**)> CreateInfoBar;
  // (window id, bound tab id)
  std::function<bool(uint32_t, uint32_t)> IsToolbarVisible;
};

void SetBrowserModelSite(const BrowserModelSite& site);
std::shared_ptr<const BrowserModelSite> GetBrowserModelSite();
