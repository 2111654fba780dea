// The per-tab browser controller through which feature plug-ins act on the browser for one tab.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>

#include "IServiceRegistry.h"
#include "qvHostedObject.h"
#include "qvWString.h"

class TabInstance;
class PluginManager;
class IDOMDocument;
class ITabToolbarHost;

// QueryInterface answers all four ids with the same pointer, so a caller sees the full slot table
// whichever id it asks for.
inline constexpr GUID IID_IBrControllerSrvc = framework::MakeGuid("35FAC42B-5A12-4DAE-800F-91E574A6012B");
inline constexpr GUID IID_IBrControllerSrvc2 = framework::MakeGuid("EC0A32E4-EC73-47EA-B9BD-BCFE4085AF5A");
inline constexpr GUID IID_IBrControllerSrvc3 = framework::MakeGuid("F5A37516-CCBE-4F3C-A7B3-4C38F5F1521D");
inline constexpr GUID IID_IBrControllerSrvc4 = framework::MakeGuid("884CF120-124E-4426-9536-2F992717B861");

// Ids that plug-ins pass to GetBoolProperty, so the numbers must not change. Any other id gets
// E_NOTIMPL.
enum ControllerBoolPropertyId : uint32_t {
  FirstLaunch = 11,
  Incognito = 800,
};

// Plug-ins call by slot: every operation keeps its place, placeholders included.
class IBrControllerSrvc : public qv::IObject {
 public:
  virtual HRESULT Navigate(BSTR url, bool open, bool second) = 0;
  virtual HRESULT NavigateToExtensionPage(void* unused, const WCHAR* base, const WCHAR* page, bool open,
                                          bool second) = 0;
  // The string returned belongs to the caller, who frees it with SysFreeString; the same holds for
  // GetDocumentUrl.
  virtual HRESULT GetExtensionUrl(BSTR* out) = 0;
  virtual HRESULT OnNavigationEventHandled() = 0;
  virtual HRESULT Reserved1() = 0;
  virtual HRESULT Reserved2() = 0;
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Refresh() = 0;
  // Null with S_OK means that no address is set, so callers must test the string as well as the
  // result.
  virtual HRESULT GetDocumentUrl(BSTR* out) = 0;
  // The caller receives its own reference and must release it.
  virtual HRESULT GetDocument(IDOMDocument** out) = 0;
  virtual HRESULT GetBrowserKind(uint32_t* out) = 0;
  virtual HRESULT GetBrowserVersion(uint32_t* major, uint32_t* minor) = 0;
  virtual HRESULT GetBrowserWindow(HWND* out) = 0;
  virtual HRESULT GetTabWindow(HWND* out) = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT IsRightToLeft(bool* out) = 0;
  virtual HRESULT IsToolbarVisible(bool* out) = 0;
  virtual HRESULT ShowToolbar(bool show) = 0;
  virtual HRESULT GetBoolProperty(uint32_t id, bool* out) = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT Reserved6() = 0;
  virtual HRESULT Reserved7() = 0;
  virtual HRESULT Reserved8() = 0;
  virtual HRESULT Reserved9() = 0;
  virtual HRESULT Reserved10() = 0;
  virtual HRESULT Reserved11() = 0;
  // Unlike Navigate, which reduces its flag to 0 or 1, this passes the 16-bit `open` value into
  // the message unchanged.
  virtual HRESULT NavigateTo(BSTR url, uint16_t open, uint32_t a, uint32_t b, uint32_t c) = 0;
  virtual HRESULT GetContentRect(RECT* out) = 0;
  virtual HRESULT Reserved12() = 0;
  virtual HRESULT Reserved13() = 0;
  virtual HRESULT Reserved14() = 0;
  virtual HRESULT NavigateTo2(BSTR url, uint16_t open, uint32_t a, uint32_t b, uint32_t c) = 0;
  virtual HRESULT IsActiveTab(bool* out) = 0;

 protected:
  // Protected, so nobody can delete an object through the interface; its life ends through
  // Release.
  ~IBrControllerSrvc() = default;
};

// Holds counted references to the tab and what belongs to it. The tab side replaces them through
// the setters while plug-ins call in, so every mutable field is accessed under m_lock.
class BrControllerSrvcImpl : public qv::CHostedObject, public IBrControllerSrvc {
 public:
  // Returns a registered object with one reference owned by the caller, or null and an error.
  static HRESULT Create(TabInstance* tab, uint32_t browserKind, BrControllerSrvcImpl** out);

  qv::Result QueryInterface(const GUID& id, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()

  HRESULT Navigate(BSTR url, bool open, bool second) override;
  HRESULT NavigateToExtensionPage(void* unused, const WCHAR* base, const WCHAR* page, bool open,
                                  bool second) override;
  HRESULT GetExtensionUrl(BSTR* out) override;
  HRESULT OnNavigationEventHandled() override { return S_OK; }
  // These three report success without doing anything, whereas Reserved4 to Reserved14 return
  // E_NOTIMPL. Callers can see the difference, so keep it.
  HRESULT Reserved1() override { return S_OK; }
  HRESULT Reserved2() override { return S_OK; }
  HRESULT Reserved3() override { return S_OK; }
  HRESULT Refresh() override;
  HRESULT GetDocumentUrl(BSTR* out) override;
  HRESULT GetDocument(IDOMDocument** out) override;
  HRESULT GetBrowserKind(uint32_t* out) override;
  HRESULT GetBrowserVersion(uint32_t* major, uint32_t* minor) override;
  HRESULT GetBrowserWindow(HWND* out) override;
  HRESULT GetTabWindow(HWND* out) override;
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT IsRightToLeft(bool* out) override;
  HRESULT IsToolbarVisible(bool* out) override;
  HRESULT ShowToolbar(bool show) override;
  HRESULT GetBoolProperty(uint32_t id, bool* out) override;
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  HRESULT Reserved9() override { return E_NOTIMPL; }
  HRESULT Reserved10() override { return E_NOTIMPL; }
  HRESULT Reserved11() override { return E_NOTIMPL; }
  HRESULT NavigateTo(BSTR url, uint16_t open, uint32_t a, uint32_t b, uint32_t c) override;
  HRESULT GetContentRect(RECT* out) override;
  HRESULT Reserved12() override { return E_NOTIMPL; }
  HRESULT Reserved13() override { return E_NOTIMPL; }
  HRESULT Reserved14() override { return E_NOTIMPL; }
  HRESULT NavigateTo2(BSTR url, uint16_t open, uint32_t a, uint32_t b, uint32_t c) override;
  HRESULT IsActiveTab(bool* out) override;

  HRESULT Register(TabInstance* tab);
  void Unregister();
  HRESULT IsFirstLaunch(bool* out);

  // Written by the tab as navigations go on.
  void SetDocumentUrl(const WCHAR* url);
  void SetDocument(IDOMDocument* document);
  void SetToolbarHost(ITabToolbarHost* host);
  // Returns a copy that stays valid when the tab moves on. Unlike GetDocumentUrl, it gives empty
  // text both for no address and for an empty one.
  qv::WString GetDocumentUrlText();

  // Test seam: the process-wide caches back to undetermined.
  static void ResetProcessCachesForTest();

 private:
  // Constructor and destructor are private, so objects come from Create and end through their
  // reference count.
  explicit BrControllerSrvcImpl(uint32_t browserKind) : m_browserKind(browserKind) {}
  ~BrControllerSrvcImpl() override;

  // The fields that tabs replace while plug-ins read them, each read as a counted copy.
  qv::CObjectPtr<TabInstance> LockedTab();
  qv::CObjectPtr<ITabToolbarHost> LockedToolbarHost();

  // Never changes after construction, so it is read without the lock.
  const uint32_t m_browserKind;
  // Not recursive: a method must let it go before calling another that takes it, which is why
  // GetExtensionUrl locks in several short scopes.
  std::mutex m_lock;
  // 0 while not registered; set by Register on success and cleared by Unregister.
  uint32_t m_tabId = 0;
  bool m_hasDocumentUrl = false;
  qv::WString m_documentUrl;
  // Turns true once and is not reset, and m_extensionUrl stays fixed from then on.
  bool m_hasExtensionUrl = false;
  qv::WString m_extensionUrl;
  qv::CObjectPtr<IDOMDocument> m_document;
  qv::CObjectPtr<IServiceRegistry> m_registry;
  qv::CObjectPtr<TabInstance> m_tab;
  qv::CObjectPtr<ITabToolbarHost> m_toolbarHost;
  // Kept after Unregister, so the browser version and layout direction can still be asked for.
  qv::CObjectPtr<PluginManager> m_manager;
};
