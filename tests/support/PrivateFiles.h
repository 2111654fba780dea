// Folders and files that only their owner may open: a folder made so, and whether a file is so.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>
#else
#include <sys/stat.h>
#endif

namespace testsupport {

#if defined(_WIN32)

// The user's own and the system's: an access list of those two alone, protected from the parent's,
// which the folder's new files take on.
inline bool MakeOwnersFolder(const std::string& folder) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  const bool known = size != 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  LPWSTR sid = nullptr;
  if (!known || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) return false;
  const std::wstring sddl = std::wstring(TEXT("D:P(A;OICI;FA;;;")) + sid + TEXT(")(A;OICI;FA;;;SY)");
  LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return false;
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  const std::wstring wide = std::filesystem::path(folder).wstring();
  const bool made = CreateDirectoryW(wide.c_str(), &attributes) != FALSE;
  LocalFree(descriptor);
  return made;
}

// No entry of the file's access list lets anybody but its owner and the system in. (Wine answers
// an access list made from the file's Unix mode.)
inline bool IsOwnersOnly(const std::string& file) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring wide = std::filesystem::path(file).wstring();
  if (GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                            nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  BYTE system[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof(system);
  bool only = dacl != nullptr && CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize);
  for (DWORD i = 0; only && i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) only = false;
    if (!only || header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(header)->SidStart;
    only = EqualSid(sid, owner) || EqualSid(sid, system);
  }
  LocalFree(descriptor);
  return only;
}

#else

// Mode 0700.
inline bool MakeOwnersFolder(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  return !error && chmod(folder.c_str(), 0700) == 0;
}

// Mode 0600.
inline bool IsOwnersOnly(const std::string& file) {
  struct stat st {};
  return stat(file.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
}

#endif

}  // namespace testsupport
