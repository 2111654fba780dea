// Owners and access lists of files, made from their POSIX owner and permission bits.
#include <qvplatform/file.h>
#include <qvplatform/security.h>

#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace {

// A SID of authority 22 ("Unix"): S-1-22-<kind>-<id>, or S-1-1-0 for Everyone.
void AppendSid(std::vector<BYTE>& out, BYTE authority, DWORD kind, DWORD id, int subCount) {
  // The authority field is six bytes, high byte first, so a value below 256 goes in the last one.
  // The ids that follow are copied in the machine's own byte order.
  BYTE head[8] = {SID_REVISION, static_cast<BYTE>(subCount), 0, 0, 0, 0, 0, authority};
  out.insert(out.end(), head, head + 8);
  DWORD subs[2] = {kind, id};
  const BYTE* bytes = reinterpret_cast<const BYTE*>(subs);
  // With a subCount of 1 only kind is written and id is ignored: S-1-1-0 takes 8 + 4 = 12 bytes, a
  // Unix SID 8 + 8 = 16.
  out.insert(out.end(), bytes, bytes + 4 * subCount);
}

// Takes one permission triple, already shifted down to 0..7. The generic masks share some bits, so
// they are joined with OR, not added.
DWORD MaskFromBits(mode_t bits) {
  DWORD mask = 0;
  if (bits & 4) mask |= FILE_GENERIC_READ;
  if (bits & 2) mask |= FILE_GENERIC_WRITE;
  if (bits & 1) mask |= FILE_GENERIC_EXECUTE;
  return mask;
}

}  // namespace

extern "C" {

DWORD WINAPI GetNamedSecurityInfoW(LPCWSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION, PSID* owner,
                                   PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* securityDescriptor) {
  // The results are cleared before any check, so a failed call leaves null pointers; sacl stays
  // null on success too.
  if (owner) *owner = nullptr;
  if (group) *group = nullptr;
  if (dacl) *dacl = nullptr;
  if (sacl) *sacl = nullptr;
  if (objectName == nullptr || securityDescriptor == nullptr) return ERROR_INVALID_PARAMETER;
  *securityDescriptor = nullptr;
  if (objectType != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  DWORD error = 0;
  std::string path = qvp::MapPath(objectName, &error);
  if (path.empty()) return error;
  struct stat st {};
  // stat follows symbolic links, so the owner and bits are those of the link's target.
  if (stat(path.c_str(), &st) != 0) return qvp::Win32ErrorForPath(errno, path);

  // Layout: owner SID, group SID, then the ACL with its entries.
  std::vector<BYTE> owners;
  AppendSid(owners, 22, 1, st.st_uid, 2);
  const size_t groupOffset = owners.size();
  AppendSid(owners, 22, 2, st.st_gid, 2);
  const size_t aclOffset = owners.size();
  std::vector<BYTE> aces;
  WORD count = 0;
  auto addAce = [&](DWORD mask, BYTE authority, DWORD kind, DWORD id, int subCount) {
    // A class without permissions gets no entry. Mode 0640 yields two, owner and group, and none
    // for Everyone.
    if (mask == 0) return;
    std::vector<BYTE> sid;
    AppendSid(sid, authority, kind, id, subCount);
    ACE_HEADER header{ACCESS_ALLOWED_ACE_TYPE, 0, static_cast<WORD>(sizeof(ACE_HEADER) + 4 + sid.size())};
    const BYTE* h = reinterpret_cast<const BYTE*>(&header);
    aces.insert(aces.end(), h, h + sizeof header);
    const BYTE* m = reinterpret_cast<const BYTE*>(&mask);
    aces.insert(aces.end(), m, m + 4);
    aces.insert(aces.end(), sid.begin(), sid.end());
    ++count;
  };
  addAce(MaskFromBits((st.st_mode >> 6) & 7), 22, 1, st.st_uid, 2);
  addAce(MaskFromBits((st.st_mode >> 3) & 7), 22, 2, st.st_gid, 2);
  addAce(MaskFromBits(st.st_mode & 7), 1, 0, 0, 1);  // Everyone: S-1-1-0
  ACL header{ACL_REVISION, 0, static_cast<WORD>(sizeof(ACL) + aces.size()), count, 0};
  const size_t total = aclOffset + sizeof(ACL) + aces.size();
  // One block holds everything, and the pointers handed out point into it, so they live only until
  // the caller frees the descriptor. For mode 0640: 32 bytes of SIDs, an 8-byte ACL header and two
  // 24-byte entries, 88 in all.
  auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, total));
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  memcpy(block, owners.data(), owners.size());
  memcpy(block + aclOffset, &header, sizeof header);
  if (!aces.empty()) memcpy(block + aclOffset + sizeof(ACL), aces.data(), aces.size());
  if (owner) *owner = block;
  if (group) *group = block + groupOffset;
  // Mode 0 still gives a non-null ACL with no entries, which grants nothing; a null one would mean
  // full access.
  if (dacl) *dacl = reinterpret_cast<PACL>(block + aclOffset);
  *securityDescriptor = block;
  return ERROR_SUCCESS;
}

BOOL WINAPI GetAce(PACL acl, DWORD aceIndex, LPVOID* ace) {
  if (acl == nullptr || ace == nullptr || aceIndex >= acl->AceCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  BYTE* p = reinterpret_cast<BYTE*>(acl) + sizeof(ACL);
  BYTE* end = reinterpret_cast<BYTE*>(acl) + acl->AclSize;
  // Entries vary in size, so reaching one means stepping over those before it. The lower bound on
  // size keeps a zero size from stalling the walk.
  for (DWORD k = 0; k < aceIndex; ++k) {
    WORD size = reinterpret_cast<ACE_HEADER*>(p)->AceSize;
    if (size < sizeof(ACE_HEADER) || p + size > end) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    p += size;
  }
  *ace = p;
  return TRUE;
}

BOOL WINAPI EqualSid(PSID sid1, PSID sid2) {
  if (!IsValidSid(sid1) || !IsValidSid(sid2)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  DWORD length = GetLengthSid(sid1);
  // Clears the error, so that a caller can tell FALSE for different SIDs from FALSE for an invalid
  // one.
  SetLastError(ERROR_SUCCESS);
  return length == GetLengthSid(sid2) && memcmp(sid1, sid2, length) == 0;
}

}  // extern "C"
