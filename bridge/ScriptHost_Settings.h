// The settings bridge: the extension reads, writes and increments product settings through it,
// confined to a few roots of the product's settings store, optionally below the user's SID.
#pragma once

#include <windows.h>

#include <json/json.h>

#include <set>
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
  // calling handler catches; Set commits nothing then. Reads run beside each other and beside a
  // write; writes (a commit, an increment's read, add and commit) run one at a time. `request` and
  // `reply` may be one value: everything of the request is read before the reply is written.
  HRESULT Get(const Json::Value& request, Json::Value& reply);
  HRESULT Set(const Json::Value& request, Json::Value& reply);
  HRESULT Increment(const Json::Value& request, Json::Value& reply);
  // Releases the manager; every operation answers E_POINTER afterwards.
  void Uninitialize();

  // The roots the extension may use, compared case-sensitively.
  static const std::set<qv::WString>& GetAllowedRoots();
  // The key as received is one of those roots, or lies below the open one.
  static bool IsAllowedRoot(const qv::WString& key);
  // The SID of the thread's user in its string form; empty on failure.
  static qv::WString GetUserSid();
  // Not null, and not an empty array or object.
  static bool IsUsableJsonValue(const Json::Value& value);

 private:
  enum class PathPart { Key, AppendKey };
  // The manager with a reference of the caller's own; null once uninitialized.
  qv::CObjectPtr<qv::ISettingsManager> Manager();
  // E_INVALIDARG when a value name (or, with `withStrings`, a text value) of "values" holds a NUL.
  static HRESULT CheckValueTexts(const Json::Value& values, bool withStrings);
  static bool HoldsNul(const Json::Value& value);
  // The request's "values" array read in place (the request outlives the operation, and the
  // reply's writes into it leave its other members where they are), or NoValues when it has none.
  static const Json::Value& ValuesOf(const Json::Value& request);
  static const Json::Value& NoValues();
  // CommitKey as one of this bridge's writes.
  qv::Result Commit(qv::ISettingsManager* manager, qv::ISettingsKey* key);
  // The key path of a request: "key", then the SID and "append_key" when asked. S_OK with the
  // path, or the failure the operation answers.
  HRESULT BuildPath(const Json::Value& request, bool readAppendKey, qv::WString& path);
  // Path segments a caller hands in: canonical, and a SID-form segment only the user's own.
  static HRESULT CheckPathPart(const qv::WString& part, PathPart kind, qv::WString& sid);

  Json::Value GetValues(qv::ISettingsKey* key, const Json::Value& values);
  void GetValue(qv::ISettingsKey* key, const Json::Value& element, Json::Value& result);
  HRESULT PutValue(qv::ISettingsKey* key, const Json::Value& element);
  static void SetResult(Json::Value& reply, Json::Value value);

  qv::CCriticalSection m_lock;       // the manager pointer
  qv::CCriticalSection m_writeLock;  // one write at a time
  qv::CSettingsManagerLoader m_loader;
  qv::CObjectPtr<qv::ISettingsManager> m_manager;
};
