// Windows: a security descriptor that grants this process's user and the system alone, for what
// nobody else may open, and the user of a process.
#pragma once

#include <windows.h>

#include <vector>

namespace qvsib {

// The user SID of a process's token, copied; false with the last error set.
bool GetProcessUser(HANDLE process, std::vector<BYTE>& sid);

class CPrivateSecurity {
 public:
  // False with the last error set when it cannot be made.
  bool Build();
  SECURITY_ATTRIBUTES* Attributes() { return &m_attributes; }
  PSID User() { return m_user.data(); }

 private:
  std::vector<BYTE> m_user;
  std::vector<BYTE> m_acl;
  BYTE m_system[SECURITY_MAX_SID_SIZE];
  SECURITY_DESCRIPTOR m_descriptor;
  SECURITY_ATTRIBUTES m_attributes{};
};

}  // namespace qvsib

namespace qvsib {

// Whether an open file or folder (opened with READ_CONTROL) is owned by this user (or, with
// `systemOwner`, by the system or the administrators) and nobody but the user, the system and the
// administrators may change it.
bool IsUsersOwn(HANDLE object, bool systemOwner = false);

}  // namespace qvsib
