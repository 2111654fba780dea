// The debug privilege switched on for the lifetime of an object, and the process user's SID text.
#pragma once

#include <windows.h>

#include <atlstr.h>

#include <vector>

#include "qvSynchronize.h"

namespace qv {

class CPrivilege {
 public:
  CPrivilege() = default;
  // Puts the previous state back, then closes the token.
  virtual ~CPrivilege();
  CPrivilege(const CPrivilege&) = delete;
  CPrivilege& operator=(const CPrivilege&) = delete;

  // The thread's token, or the process token when the thread does not impersonate.
  bool EnableForThread(HANDLE thread);
  bool EnableForProcess(HANDLE process);
  bool EnableForCurrentThread() { return EnableForThread(GetCurrentThread()); }
  bool EnableForCurrentProcess() { return EnableForProcess(GetCurrentProcess()); }
  // Switches "SeDebugPrivilege" on in the token held and keeps what it was before.
  bool EnableDebugPrivilege();
  void Restore();

 private:
  CHandle m_token;
  std::vector<LUID_AND_ATTRIBUTES> m_previous;
};

// The SID of the process token (not of a thread's impersonation token) in its string form;
// false on any failure, out then unchanged.
bool GetProcessUserSidString(CStringW& out);
// The user of the thread's impersonation token (opened as the process itself), or of the process
// token when the thread impersonates nobody; false on any failure.
bool GetThreadUserSidString(CStringW& out);
bool GetTokenUserSidString(HANDLE token, CStringW& out);

}  // namespace qv
