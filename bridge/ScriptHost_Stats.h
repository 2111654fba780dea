// The dispatcher's statistics member: the usage-statistics component and the process user's SID
// text, on which the "writeStats" and "sendPing" handlers run.
#pragma once

#include <windows.h>
#include <atlstr.h>

#include "qvCriticalSection.h"
#include "qvObject.h"

// {26394572-A7A7-4B7C-AEE3-D4887A362675}
inline constexpr GUID CLSID_UsageStatistics = {
    0x26394572, 0xA7A7, 0x4B7C, {0xAE, 0xE3, 0xD4, 0x88, 0x7A, 0x36, 0x26, 0x75}};
// {A2A781FF-689D-484E-A6D6-636D296F86FA}
inline constexpr GUID IID_IUsageStatistics = {
    0xA2A781FF, 0x689D, 0x484E, {0xA6, 0xD6, 0x63, 0x6D, 0x29, 0x6F, 0x86, 0xFA}};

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

  // The component through IID_IUsageStatistics, no reference added; null until created.
  qv::IObject* GetComponent() const { return m_component.Get(); }
  const CStringW& GetUserSid() const { return m_userSid; }

 private:
  qv::CObjectPtr<qv::IObject> m_component;
  qv::CCriticalSection m_lock;
  CStringW m_userSid;
};
