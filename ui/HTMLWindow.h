// The module's handle on one piece of HTML the extension renders in a tab (the toolbar or the
// information bar): posts "RenderHtml" through the page-call proxy, keeps the owner's sink
// registered for the window's events, and keeps the latest element list the extension reported.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "IHTMLWindowEventSink.h"
#include "qvCriticalSection.h"
#include "qvHostedObject.h"
#include "qvIValueCollection.h"
#include "qvIndexValueCollection.h"

class IHTMLElement;
class JScriptProxy;
class TabInstance;

class HTMLWindow : public qv::CHostedObject, public qv::IObject {
 public:
  // A new window of type 99 for `owner` (counted), one reference for the caller. E_OUTOFMEMORY.
  static HRESULT Create(TabInstance* owner, HTMLWindow** out);

  // Exposes no interface.
  qv::Result QueryInterface(const GUID& id, void** out) override { return QueryNoInterface(id, out); }
  QV_HOSTED_OBJECT_REFCOUNT()

  using qv::CHostedObject::Initialize;
  // Takes the proxy and stores ids, type and sink (counted, replacing the old one). E_FAIL when
  // the proxy cannot be had: ids, type and sink stay, a proxy held before is dropped.
  HRESULT Initialize(const uint32_t& tabId, const uint32_t& windowId, uint32_t windowType,
                     IHTMLWindowEventSink* sink);
  // Keeps the page, registers the sink under the owner's bound tab id and posts "RenderHtml".
  // E_INVALIDARG before Initialize or for a null html; E_POINTER without an owner.
  HRESULT RenderHtml(const char* html, const char* css, bool rtl);
  // Builds the "chromeDOMMethodCall" message of a page-request collection and posts it.
  HRESULT BuildRenderMessage(qv::IKeyValueCollection* request);
  // Unregisters the sink and drops proxy and sink. E_POINTER without an owner; the unregister
  // result, S_OK when no proxy was held. Tells the extension nothing.
  HRESULT Close();

  // Replaces the element list with the one at `list` (counted; null clears it) and indexes its
  // elements by id.
  void SetElementList(qv::IIndexValueCollection** list);
  // The element list with one reference for the caller, or null.
  qv::IIndexValueCollection* GetElementList();
  // The first listed element whose id equals `id` (ASCII case ignored), with one reference for
  // the caller; S_FALSE (out null) when none is listed.
  HRESULT FindListedElement(const char* id, IHTMLElement** out);

  uint32_t GetTabId();
  uint32_t GetWindowId();
  uint32_t GetWindowType();
  // The page of the last render.
  void GetPage(std::string* html, std::string* css, bool* rtl);

 private:
  explicit HTMLWindow(TabInstance* owner);
  ~HTMLWindow() override;

  // Element ids folded to ASCII lower case -> position of their first occurrence.
  void RebuildIndexLocked();

  TabInstance* m_owner = nullptr;  // one reference
  uint32_t m_tabId = 0;
  uint32_t m_windowId = 0;
  uint32_t m_windowType = HtmlWindowNotSet;
  IHTMLWindowEventSink* m_sink = nullptr;  // one reference
  JScriptProxy* m_proxy = nullptr;         // one reference
  // The bound tab id the sink was last registered under (0: none), so that Close also removes a
  // registration the tab's re-binding left behind.
  int32_t m_registeredTabId = 0;
  std::string m_html;
  std::string m_css;
  bool m_rtl = false;
  qv::CCriticalSection m_lock;
  qv::CObjectPtr<qv::IIndexValueCollection> m_elements;
  std::unordered_map<std::string, qv::CObjectPtr<IHTMLElement>> m_index;
};
