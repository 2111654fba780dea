// Window and tab messages: the life of browser windows and tabs, handed to the tab model.
#include "BrowserInstance.h"
#include "RequestParam.h"
#include "ScriptManager.h"
#include "TabInstance.h"
#include "qvWString.h"

namespace {

// The window and tab ids of a message, in that order; false at the first one that cannot be read.
bool ReadWindowAndTab(const Json::Value& message, const char* handler, RequestParam<uint32_t>& windowId,
                      RequestParam<uint32_t>& tabId) {
  // The tab id is read only once the window id was, and the one trace covers both, so it does not
  // tell which id was at fault.
  if (!ReadUIntParam(windowId, message) || !ReadUIntParam(tabId, message)) {
    QV_TRACE_ERROR(620, TEXT("%hs: no windowId or tabId"), handler);
    return false;
  }
  return true;
}

}  // namespace

// Records a tab's window type and incognito state in the tab model. A tab not known yet is made on
// the way, so this message may be the first to name it.
bool ScriptManager::HandleChromeSetId(uint32_t browserKind, Json::Value& message) {
  return GuardedHandler([&] {
    RequestParam<uint32_t> windowId{"windowId"};
    RequestParam<uint32_t> tabId{"tabId"};
    RequestParam<bool> incognito{"incognito"};
    RequestParam<qv::WString> windowType{"windowType"};
    // All four members are read before the tab is looked up, so an incomplete message neither
    // makes a tab nor sets half of its state. An unreadable id leaves two traces, 620 and 621; an
    // unreadable incognito or windowType leaves 621 alone.
    if (!ReadWindowAndTab(message, "chromeSetId", windowId, tabId) || !ReadBoolParam(incognito, message) ||
        !ReadStringParam(windowType, message)) {
      QV_TRACE_ERROR(621, TEXT("chromeSetId: a member is missing or unreadable"));
      return false;
    }
    qv::CObjectPtr<TabInstance> tab;
    tab.Attach(GetOrCreateTab(browserKind, windowId.value, tabId.value));
    if (!tab) {
      QV_TRACE_ERROR(622, TEXT("chromeSetId: no tab %u in window %u"), tabId.value, windowId.value);
      return false;
    }
    tab->SetWindowType(windowType.value.c_str());
    tab->SetIncognito(incognito.value);
    QV_TRACE_INFO(623, TEXT("chromeSetId: window %u, tab %u, incognito %d"), windowId.value, tabId.value,
                  incognito.value ? 1 : 0);
    return true;
  });
}

// The shared body of the messages that need just a window and a tab id. The caller picks the
// PluginManager method, which gets the window first and the tab second. The handler name serves
// the traces only.
bool ScriptManager::RunTabOperation(uint32_t browserKind, Json::Value& message, const char* handler,
                                    HRESULT (PluginManager::*operation)(int32_t, uint32_t)) {
  return GuardedHandler([&] {
    RequestParam<uint32_t> windowId{"windowId"};
    RequestParam<uint32_t> tabId{"tabId"};
    if (!ReadWindowAndTab(message, handler, windowId, tabId)) return false;
    qv::CObjectPtr<PluginManager> manager;
    manager.Attach(GetPluginManager(browserKind));
    if (!manager) return false;
    // The window id is read as unsigned but handed on as signed, while the tab id stays unsigned:
    // 4294967295 reaches the manager as window -1.
    const HRESULT hr = (manager.Get()->*operation)(static_cast<int32_t>(windowId.value), tabId.value);
    // Only a failure code makes the message fail; S_FALSE still counts as done.
    if (FAILED(hr)) {
      QV_TRACE_ERROR(624, TEXT("%hs: tab %u: 0x%08X"), handler, tabId.value, hr);
      return false;
    }
    return true;
  });
}

bool ScriptManager::HandleSetActiveTab(uint32_t browserKind, Json::Value& message) {
  return RunTabOperation(browserKind, message, "setActiveTab", &PluginManager::SetActiveTab);
}

bool ScriptManager::HandleTabAttached(uint32_t browserKind, Json::Value& message) {
  // Moves the tab to the window and makes it the active tab there.
  return RunTabOperation(browserKind, message, "tabAttached", &PluginManager::AttachTab);
}

// Reads the window id alone, since ReadWindowAndTab would refuse a message that has no tabId.
bool ScriptManager::HandleWindowClosed(uint32_t browserKind, Json::Value& message) {
  return GuardedHandler([&] {
    RequestParam<uint32_t> windowId{"windowId"};
    if (!ReadUIntParam(windowId, message)) {
      QV_TRACE_ERROR(626, TEXT("windowClosed: no windowId"));
      return false;
    }
    qv::CObjectPtr<PluginManager> manager;
    manager.Attach(GetPluginManager(browserKind));
    if (!manager) return false;
    const HRESULT hr = manager->CloseBrowser(static_cast<int32_t>(windowId.value));
    if (FAILED(hr)) {
      QV_TRACE_ERROR(627, TEXT("windowClosed: window %u: 0x%08X"), windowId.value, hr);
      return false;
    }
    return true;
  });
}

// Does two separate clean-ups, the tab model's and then the proxy's. Only the second decides the
// result: if RemoveTab fails and the listener is unregistered, the answer is true.
bool ScriptManager::HandleTabRemoved(uint32_t browserKind, Json::Value& message) {
  return GuardedHandler([&] {
    RequestParam<uint32_t> windowId{"windowId"};
    RequestParam<uint32_t> tabId{"tabId"};
    if (!ReadWindowAndTab(message, "tabRemoved", windowId, tabId)) return false;
    qv::CObjectPtr<PluginManager> manager;
    manager.Attach(GetPluginManager(browserKind));
    // A missing manager or a failed removal must not return early, or the tab's DOM event listener
    // would stay registered.
    if (manager) {
      const HRESULT hr = manager->RemoveTab(static_cast<int32_t>(windowId.value), tabId.value);
      if (FAILED(hr)) {
        QV_TRACE_WARNING(628, TEXT("tabRemoved: tab %u: 0x%08X"), tabId.value, hr);
      }
    }
    if (!m_proxy) return false;
    // The tab comes first here, the reverse of the manager's calls. Both ids are uint32_t, so the
    // compiler would not notice a swap.
    return SUCCEEDED(m_proxy->UnregisterDomEventListener(tabId.value, windowId.value));
  });
}

// Swaps a tab's id in the model and then tells the window about it. The browser kind is checked
// before anything is read, so other browsers change nothing.
bool ScriptManager::HandleTabReplaced(uint32_t browserKind, Json::Value& message) {
  return GuardedHandler([&] {
    if (browserKind != BROWSER_KIND_CHROME) {
      QV_TRACE_ERROR(629, TEXT("tabReplaced: browser kind %u"), browserKind);
      return false;
    }
    RequestParam<uint32_t> windowId{"windowId"};
    RequestParam<uint32_t> tabId{"tabId"};
    RequestParam<uint32_t> newTabId{"newTabId"};
    if (!ReadWindowAndTab(message, "tabReplaced", windowId, tabId) || !ReadUIntParam(newTabId, message)) {
      QV_TRACE_ERROR(630, TEXT("tabReplaced: a member is missing or unreadable"));
      return false;
    }
    qv::CObjectPtr<PluginManager> manager;
    manager.Attach(GetPluginManager(BROWSER_KIND_CHROME));
    if (!manager) return false;
    HRESULT hr = manager->ReplaceTab(static_cast<int32_t>(windowId.value), tabId.value, newTabId.value);
    if (FAILED(hr)) {
      QV_TRACE_ERROR(631, TEXT("tabReplaced: new tab %u: 0x%08X"), newTabId.value, hr);
      return false;
    }
    // The answer is built afresh, not from the request, and carries the new id as its tabId.
    // Window 3 with tab 12 replaced by 15 is answered with windowId 3 and tabId 15.
    Json::Value answer(Json::objectValue);
    answer["callerId"] = "TabReplaced";
    answer["windowId"] = Json::UInt(windowId.value);
    answer["tabId"] = Json::UInt(newTabId.value);
    hr = SendReply(BROWSER_KIND_CHROME, windowId.value, answer);
    // The replacement is already made by now and is not undone, so false from here does not mean
    // that the model is unchanged.
    if (FAILED(hr)) {
      QV_TRACE_ERROR(632, TEXT("tabReplaced: answer not sent: 0x%08X"), hr);
      return false;
    }
    return true;
  });
}
