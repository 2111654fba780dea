// A folder in which nobody may make folders, whatever the user's rights (root included).
#pragma once

#include <string>

#if defined(_WIN32)
#include <windows.h>
#include <sddl.h>
#endif

namespace testsupport {

// The folder's path as the code spells paths ("" when none could be made), made below `parent`
// where the system needs one of its own: an access list that denies everyone the right to add a
// subfolder on Windows; the kernel's own "/sys" elsewhere, which refuses new folders even to root.
#if defined(_WIN32)
inline std::string MakeDeniedFolder(const std::string& parent) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(TEXT("D:P(D;OICI;0x4;;;WD)(A;OICI;FA;;;WD)"),
                                                            SDDL_REVISION_1, &descriptor, nullptr))
    return {};
  const std::string folder = parent + "\\denied";
  const std::wstring wide(folder.begin(), folder.end());
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  const bool made = CreateDirectoryW(wide.c_str(), &attributes) != FALSE;
  LocalFree(descriptor);
  return made ? folder : std::string();
}
#else
inline std::string MakeDeniedFolder(const std::string&) { return "/sys"; }
#endif

}  // namespace testsupport
