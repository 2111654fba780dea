// Plays the dispatcher's window and tab handlers against the model, as the extension's messages
// reach them: the tab of a per-tab message is found or made first, then the operation runs with
// the message's fields.
#pragma once

#include <json/json.h>

#include <string>

#include "PluginManager.h"
#include "TabInstance.h"
#include "qvWString.h"

namespace browsertest {

// Turns one JSON message into calls on the model and returns the model's HRESULT. Play sends
// window and tab-list messages straight to the manager; the others must carry both ids and act on
// the tab that GetOrCreateTab gives. The manager and the script manager are held as plain
// pointers, so both must outlive their use here.
class CHandlerDriver {
 public:
  explicit CHandlerDriver(PluginManager* manager) : m_manager(manager) {}

  HRESULT Play(const Json::Value& message) {
    const std::string name = message["messageName"].asString();
    const int32_t windowId = message.get("windowId", 0).asInt();
    const uint32_t tabId = message.get("tabId", 0).asUInt();
    if (name == "setActiveTab" || name == "tabSelectionChanged") return m_manager->SetActiveTab(windowId, tabId);
    if (name == "tabAttached") return m_manager->AttachTab(windowId, tabId);
    if (name == "tabRemoved") return m_manager->RemoveTab(windowId, tabId);
    // A field missing from the message reads as null, which converts to 0, false or an empty
    // string; without newTabId the manager is asked to replace the tab with id 0.
    if (name == "tabReplaced") return m_manager->ReplaceTab(windowId, tabId, message["newTabId"].asUInt());
    if (name == "windowClosed") return m_manager->CloseBrowser(windowId);
    // Missing ids were read as 0, so they are refused here before a tab is made.
    if (windowId == 0 || tabId == 0) return E_INVALIDARG;
    qv::CObjectPtr<TabInstance> tab;
    HRESULT hr = m_manager->GetOrCreateTab(windowId, tabId, tab.Receive());
    if (FAILED(hr)) return hr;
    const qv::WString url = Wide(message.get("documentURL", "").asString());
    if (name == "chromeSetId") {
      tab->SetWindowType(Wide(message.get("windowType", "").asString()).c_str());
      tab->SetIncognito(message.get("incognito", false).asBool());
      return S_OK;
    }
    if (name == "chromeOnNavEvent") {
      return tab->OnNavEvent(url.c_str(), message["topLevel"].asBool(), message["beginNav"].asBool(),
                             message.get("frameid", 0).asUInt64(), static_cast<uint32_t>(windowId),
                             Wide(message.get("collectionData", "").asString()).c_str());
    }
    if (name == "chromeOnTabUpdated") {
      const std::string status = message["status"].asString();
      // Any other status, or none, passes false for both flags.
      return tab->OnTabUpdated(status == "loading", status == "complete", url.c_str(), m_scriptManager);
    }
    // A name not handled above still succeeds, and its tab has been made by then.
    return S_OK;
  }

  void SetScriptManager(IScriptManager* scriptManager) { m_scriptManager = scriptManager; }

 private:
  // Widens char by char, so the text must be ASCII.
  static qv::WString Wide(const std::string& text) { return qv::WString(text.begin(), text.end()); }

  PluginManager* m_manager;
  IScriptManager* m_scriptManager = nullptr;
};

// The text must be a JSON object, since Play looks its fields up by name.
inline Json::Value Message(const char* json) {
  Json::Value value;
  Json::Reader().parse(json, value);
  return value;
}

}  // namespace browsertest
