// The settings bridge: the extension reads, writes and increments product settings through it,
// confined to a few roots of the product's settings store, optionally below the user's SID.
#pragma once

#include <windows.h>

#include <json/json.h>

#include <string>

#include "qvCriticalSection.h"
#include "qvObject.h"
#include "qvSettingsManager.h"
#include "qvTrustedModuleLoader.h"
#include "qvWString.h"

class ScriptHost_Settings {
 public:
  ScriptHost_Settings() = default;
  ScriptHost_Settings(const ScriptHost_Settings&) = delete;
  ScriptHost_Settings& operator=(const ScriptHost_Settings&) = delete;

  // Loads the settings library and makes the manager; E_POINTER when that fails.
  HRESULT Connect();
  // Hands the bridge a manager made elsewhere (a reference is added).
  void SetSettingsManager(qv::ISettingsManager* manager);

  // Each writes "error_code" (and Get/Set "result") into an object reply and returns the outcome.
  // An element of "values" that is neither an object nor null raises jsoncpp's error, which the
  // calling handler catches; the lock is released and Set commits nothing then.
  HRESULT Get(const Json::Value& request, Json::Value& reply);
  HRESULT Set(const Json::Value& request, Json::Value& reply);
  HRESULT Increment(const Json::Value& request, Json::Value& reply);
  // Releases the manager; every operation answers E_POINTER afterwards.
  void Uninitialize();

  // The key as received lies in a root the extension may use.
  static bool IsAllowedRoot(const qv::WString& key);
  // The SID of the thread's user in its string form; empty on failure.
  static qv::WString GetUserSid();
  // Not null, and not an empty array or object.
  static bool IsUsableJsonValue(const Json::Value& value);

 private:
  enum class PathPart { Key, AppendKey };
  // The key path of a request: "key", then the SID and "append_key" when asked. S_OK with the
  // path, or the failure the operation answers.
  HRESULT BuildPath(const Json::Value& request, bool readAppendKey, qv::WString& path);
  // Path segments a caller hands in: canonical, and a SID-form segment only the user's own.
  static HRESULT CheckPathPart(const qv::WString& part, PathPart kind, qv::WString& sid);

  Json::Value GetValues(qv::ISettingsKey* key, const Json::Value& values);
  void GetValue(qv::ISettingsKey* key, const Json::Value& element, Json::Value& result);
  HRESULT PutValue(qv::ISettingsKey* key, const Json::Value& element);
  static void SetResult(Json::Value& reply, const Json::Value& value);

  qv::CCriticalSection m_lock;
  qv::CSettingsManagerLoader m_loader;
  qv::CObjectPtr<qv::ISettingsManager> m_manager;
};
