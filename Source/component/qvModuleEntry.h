// One module known to the module host: its exports, and the locks its live objects hold on it.
#pragma once

#include <string>

#include "qvCriticalSection.h"
#include "qvModuleLoader.h"
#include "qvWString.h"

namespace qv {

// The tick count the host judges idleness by; a test may replace its source (null: the system's).
DWORD GetHostTickCount();
void SetHostTickSourceForTest(DWORD (*tickSource)());

class CModuleEntry {
 public:
  CModuleEntry(HMODULE module, const WCHAR* path, PFN_GetFactory getFactory, PFN_GetObjectCount getObjectCount,
               bool verified, bool countByLocks);
  CModuleEntry(const CModuleEntry&) = delete;
  CModuleEntry& operator=(const CModuleEntry&) = delete;

  int32_t Lock();
  // When the count falls to 0, the module is idle from now on.
  int32_t Unlock();
  // The lock count while the module is judged by locks, else its own GetObjectCount.
  int32_t GetUseCount();
  // Tick count when the module became idle; 0 while it is not.
  DWORD GetIdleSince();
  // Objects made through a hosted factory lock the module once each.
  Result CreateInstance(const GUID& objectId, const GUID& interfaceId, IModuleLifetimeMgr* host, void** out);

  HMODULE GetModule() const { return m_module; }
  const qv::WString& GetPath() const { return m_path; }
  bool IsVerified() const { return m_verified; }
  void SetVerified() { m_verified = true; }

 private:
  HMODULE m_module;
  qv::WString m_path;
  PFN_GetFactory m_getFactory;
  PFN_GetObjectCount m_getObjectCount;
  bool m_countByLocks;
  bool m_verified;
  int32_t m_lockCount = 0;
  DWORD m_idleSince = 0;
  CCriticalSection m_lock;
};

}  // namespace qv
