// The dispatcher's statistics member: the usage-statistics component and the process user's SID
// text, on which the "writeStats" and "sendPing" handlers run.
#pragma once

#include <windows.h>
#include <atlstr.h>

#include <json/json.h>

#include "qvCriticalSection.h"
#include "qvObject.h"
#include "qvUsageStats.h"

class ScriptHost_Stats {
 public:
  ScriptHost_Stats() = default;
  virtual ~ScriptHost_Stats() = default;
  ScriptHost_Stats(const ScriptHost_Stats&) = delete;
  ScriptHost_Stats& operator=(const ScriptHost_Stats&) = delete;

  // Creates the component once through the instance factory and reads the SID text. E_UNEXPECTED
  // when it already exists, E_FAIL without an instance factory, E_OUTOFMEMORY when the component
  // cannot be made.
  HRESULT CreateComponent();

  // "writeStats": one record {SID, "statsKey", today, "statsAction", "statsValue"} at the
  // statistics server. E_INVALIDARG for a missing member or an action other than 0 and 1.
  HRESULT WriteStats(const Json::Value& message);
  // "sendPing": one event ("pingModuleId", "pingErrorId" or 0, "pingAsync" or true) with the
  // "pingKey"/"pingValue" pairs of "pingData", in order. E_INVALIDARG for a missing module id, an
  // empty or missing "pingData", or an entry without either text; nothing is submitted then.
  HRESULT SendPing(const Json::Value& message);

  // The component, no reference added; null until created.
  qv::IUsageStats* GetComponent() const { return m_component.Get(); }
  const CStringW& GetUserSid() const { return m_userSid; }

 private:
  qv::CObjectPtr<qv::IUsageStats> m_component;
  qv::CCriticalSection m_lock;
  CStringW m_userSid;
};
