// What only the Windows build's verifier has: a list or module whose access list lets others
// change it is refused.
#include <windows.h>
#include <aclapi.h>

#include <string>

#include "TrustTestSupport.h"

namespace {

using namespace trusttest;

// Adds an entry granting everybody the right to write the file.
bool LetEverybodyWrite(const std::string& path) {
  qv::WString wide = Wide(path);
  // This will point into descriptor, so it is not freed on its own, and descriptor has to stay
  // until the new list is built.
  PACL old = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old, nullptr,
                            &descriptor) != ERROR_SUCCESS)
    return false;
  BYTE everyone[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(everyone);
  CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size);
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = FILE_GENERIC_WRITE;
  access.grfAccessMode = GRANT_ACCESS;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  // With TRUSTEE_IS_SID this field holds a pointer to the SID itself, not a name, so the buffer
  // must live until SetEntriesInAclW returns.
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
  PACL widened = nullptr;
  // The entry is merged into the old list, so the file's other entries stay. If the merge fails,
  // the file is not touched and widened stays null, which LocalFree accepts.
  bool ok = SetEntriesInAclW(1, &access, old, &widened) == ERROR_SUCCESS &&
            SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, widened,
                                  nullptr) == ERROR_SUCCESS;
  LocalFree(widened);
  LocalFree(descriptor);
  return ok;
}

TEST_F(TrustVerifierTest, AListOrModuleOthersCouldChangeTrustsNothing) {
  const std::string code = "plugin code";
  std::string plugin = AddModule("qvPlugin.so", code);
  WriteList(Line(code, "qvPlugin.so"));
  ASSERT_EQ(Verify(plugin), qv::TRUST_TRUSTED);
  ASSERT_TRUE(LetEverybodyWrite(plugin));
  EXPECT_EQ(Verify(plugin), qv::TRUST_NOT_TRUSTED);

  // A second module is needed because the first stays writable by everybody and would be refused
  // whatever the list's state. This one keeps its rights, so only the list's can turn the answer.
  std::string other = AddModule("qvOther.so", code);
  WriteList(Line(code, "qvOther.so"));
  ASSERT_EQ(Verify(other), qv::TRUST_TRUSTED);
  ASSERT_TRUE(LetEverybodyWrite(ListPath()));
  EXPECT_EQ(Verify(other), qv::TRUST_NOT_TRUSTED);
}

}  // namespace
