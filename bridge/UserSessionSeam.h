// What the user-session plug-in uses of the browser model, the message dispatcher and the page-call
// proxy: exactly these operations, so that the plug-in's orders can be watched with recording
// stand-ins. The module's own seam holds the real classes; an absent (null) operation acts as for
// a missing object.
#pragma once

#include <windows.h>

#include <json/json.h>

#include "INativeHostSender.h"
#include "JsonObjectScan.h"
#include "NativeHostMessage.h"
#include "qvModuleLifetimeMgr.h"
#include "qvObject.h"

class JScriptProxy;

struct UserSessionSeam {
  // PluginManagerBroker::GetInstance: the broker with one reference, or null.
  qv::IObject* (*getBroker)(qv::IModuleLifetimeMgr* host) = nullptr;
  // PluginManager::Shutdown on the broker's plug-in manager.
  void (*shutdownPluginManager)(qv::IObject* broker) = nullptr;

  // CreateScriptManager: a new dispatcher with one reference, attached to `host`; null when none.
  qv::IObject* (*createScriptManager)(qv::IModuleLifetimeMgr* host) = nullptr;
  // ScriptManager::Initialize with the plug-in as its sender.
  HRESULT (*initializeScriptManager)(qv::IObject* scriptManager, INativeHostSender* sender) = nullptr;
  // ScriptManager::OnMessage.
  HRESULT (*dispatch)(qv::IObject* scriptManager, Json::Value& message) = nullptr;
  // JScriptProxy::HandlePlainChromeHtmlMessage on the dispatcher's proxy: S_FALSE when only the
  // reader's tree can tell the answer, or there is no proxy.
  HRESULT (*dispatchPlainAnswer)(qv::IObject* scriptManager, const JsonObjectScan::TopLevel& answer) = nullptr;
  // ScriptManager::GetPluginManager for the kind and PluginManager::RemoveAllBrowsers on it.
  void (*removeAllBrowsers)(qv::IObject* scriptManager, BrowserKind kind) = nullptr;
  // ScriptManager::Uninitialize: ends its own slow requests.
  void (*uninitializeScriptManager)(qv::IObject* scriptManager) = nullptr;

  // JScriptProxy::GetInstance: the proxy with one reference, or null.
  JScriptProxy* (*getScriptProxy)(qv::IModuleLifetimeMgr* host) = nullptr;
  // JScriptProxy::SetSender; a null sender returns when no send through the old one runs.
  void (*setSender)(JScriptProxy* proxy, INativeHostSender* sender, qv::IObject* uiThread) = nullptr;
  // JScriptProxy::ClearDomEventListeners.
  void (*clearDomEventListeners)(JScriptProxy* proxy) = nullptr;
};

// The module's seam: the real broker, dispatcher and proxy.
const UserSessionSeam& GetModuleUserSessionSeam();
