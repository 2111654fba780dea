/*
 * Build prepares security attributes for creating objects open to the process's user and the
 * system alone, while IsUsersOwn examines the owner and DACL of an object that already exists.
 * Both take the user's SID from GetProcessUser. The attributes point at the descriptor, which
 * points into the SID and ACL buffers of the same CPrivateSecurity, so that object must stay in
 * place, uncopied, while they are in use.
 */
#include "qvPrivateSecurityWin.h"

#include <aclapi.h>

namespace qvsib {

bool GetProcessUser(HANDLE process, std::vector<BYTE>& sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  // This call has no buffer and only reports the size needed; a size left at 0 counts as failure
  // below.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  bool ok = size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  // Saved at once because CloseHandle may overwrite the last error that callers are promised.
  DWORD error = GetLastError();
  CloseHandle(token);
  if (!ok) {
    SetLastError(error);
    return false;
  }
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const BYTE* bytes = static_cast<const BYTE*>(user);
  // The SID lies inside the local buffer, so its bytes are copied out before that buffer goes.
  sid.assign(bytes, bytes + GetLengthSid(user));
  return true;
}

bool CPrivateSecurity::Build() {
  DWORD systemSize = sizeof(m_system);
  if (!GetProcessUser(GetCurrentProcess(), m_user) ||
      !CreateWellKnownSid(WinLocalSystemSid, nullptr, m_system, &systemSize))
    return false;
  // Each ACE structure already includes the first DWORD of its SID, which is subtracted so it
  // isn't counted twice. With a 28-byte user SID and the 12-byte system SID this is 8 + 2 * (12 -
  // 4) + 28 + 12 = 64 bytes.
  const DWORD aclSize = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) + GetLengthSid(m_user.data()) +
                        GetLengthSid(m_system);
  m_acl.assign(aclSize, 0);
  PACL dacl = reinterpret_cast<PACL>(m_acl.data());
  // Protected: nothing inherited from a parent widens it.
  if (!InitializeAcl(dacl, aclSize, ACL_REVISION) ||
      !AddAccessAllowedAce(dacl, ACL_REVISION, FILE_ALL_ACCESS, m_user.data()) ||
      !AddAccessAllowedAce(dacl, ACL_REVISION, FILE_ALL_ACCESS, m_system) ||
      !InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorOwner(&m_descriptor, m_user.data(), FALSE) ||
      !SetSecurityDescriptorDacl(&m_descriptor, TRUE, dacl, FALSE) ||
      !SetSecurityDescriptorControl(&m_descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return false;
  m_attributes = {sizeof(m_attributes), &m_descriptor, FALSE};
  return true;
}

}  // namespace qvsib

namespace qvsib {
namespace {

// Deleting, changing the DACL and taking ownership count as changes too, since each leads to
// replacing the object or gaining the other rights. On folders the write and append bits mean
// adding files and subfolders, so one mask serves both.
constexpr ACCESS_MASK CHANGE_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                      FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                      GENERIC_ALL;

// A SID that cannot be built counts as no match.
bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE known[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(known);
  return CreateWellKnownSid(type, nullptr, known, &size) && EqualSid(sid, known);
}

}  // namespace

bool IsUsersOwn(HANDLE object, bool systemOwner) {
  std::vector<BYTE> user;
  if (!GetProcessUser(GetCurrentProcess(), user)) return false;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  // No DACL at all grants everybody everything.
  bool own =
      owner != nullptr && dacl != nullptr &&
      (EqualSid(owner, user.data()) ||
       (systemOwner && (IsWellKnown(owner, WinLocalSystemSid) || IsWellKnown(owner, WinBuiltinAdministratorsSid))));
  // The first entry that fails ends the loop; an empty DACL grants nothing and passes.
  for (DWORD i = 0; own && i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) {
      own = false;
      break;
    }
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    PSID sid = &ace->SidStart;
    // Read access for others is accepted: an entry for Everyone with only read rights is skipped,
    // while one with FILE_WRITE_DATA makes the result false.
    if ((ace->Mask & CHANGE_RIGHTS) == 0 || EqualSid(sid, user.data())) continue;
    own = IsWellKnown(sid, WinLocalSystemSid) || IsWellKnown(sid, WinBuiltinAdministratorsSid) ||
          IsWellKnown(sid, WinCreatorOwnerSid);
  }
  // The owner and DACL pointers lead into this descriptor, so it is freed only after their last
  // use.
  LocalFree(descriptor);
  return own;
}

}  // namespace qvsib
