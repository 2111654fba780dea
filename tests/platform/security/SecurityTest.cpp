/*
 * Checks the Windows token, privilege and file security calls against the POSIX user and
 * permission bits they are mapped to. A user appears as the SID S-1-22-1- followed by the uid, and
 * the tests build that text from getuid to compare. Tokens carry the access rights they were
 * opened with, and calls that need another right must fail with ERROR_ACCESS_DENIED. The
 * impersonated user and the set of held privileges outlive a single call, so the tests that change
 * them put them back before they end.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

TEST(Security, ProcessTokenNamesTheUserByUid) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  // The usual two-step query: a call without a buffer fails but stores the needed size, which the
  // second call then uses.
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // The result is larger than the struct because the SID it points to needs room as well. The SID
  // pointer taken below is used while the buffer is alive.
  ASSERT_GT(size, sizeof(TOKEN_USER));
  std::vector<BYTE> buffer(size);
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  ASSERT_TRUE(IsValidSid(sid));
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(sid, &text));
  std::basic_string<WCHAR> expected = TEXT("S-1-22-1-");
  // Appends the digits one by one as wide characters; uid 1000 gives S-1-22-1-1000.
  for (char c : std::to_string(getuid())) expected += static_cast<WCHAR>(c);
  EXPECT_EQ(std::basic_string<WCHAR>(text), expected);
  // The text belongs to the caller and is released with LocalFree, which returns null on success.
  EXPECT_EQ(LocalFree(text), nullptr);
  EXPECT_TRUE(CloseHandle(token));

  // This token lacks TOKEN_QUERY, so reading the user is denied although the buffer is large
  // enough.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(token);
  EXPECT_FALSE(IsValidSid(nullptr));
  EXPECT_FALSE(ConvertSidToStringSidW(nullptr, &text));
}

// A thread has a token only while it impersonates; it names the impersonated user.
TEST(Security, ThreadTokensExistOnlyWhileImpersonating) {
  // Returns the SID text of the thread's token, or an empty text with the reason in error when
  // there is no token.
  auto threadUser = [](HANDLE thread, DWORD* error) -> std::basic_string<WCHAR> {
    // Starts non-null so that the check below shows that a failed open resets the handle.
    HANDLE token = reinterpret_cast<HANDLE>(1);
    if (!OpenThreadToken(thread, TOKEN_QUERY, TRUE, &token)) {
      *error = GetLastError();
      EXPECT_EQ(token, nullptr);
      return {};
    }
    *error = 0;
    // Enough for the largest SID: 8 bytes plus 15 sub-authorities of 4 is 68, and with a 16-byte
    // TOKEN_USER 84.
    BYTE buffer[128];
    DWORD size = 0;
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
    LPWSTR text = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text));
    std::basic_string<WCHAR> user = text != nullptr ? text : TEXT("");
    LocalFree(text);
    CloseHandle(token);
    return user;
  };
  DWORD error = 0;
  EXPECT_EQ(threadUser(GetCurrentThread(), &error), TEXT(""));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_NO_TOKEN));

  qvp::ImpersonateUserForTest(4242);
  EXPECT_EQ(threadUser(GetCurrentThread(), &error), TEXT("S-1-22-1-4242"));
  // Impersonation belongs to the calling thread, so a second thread started meanwhile still has no
  // token.
  std::thread other([&] {
    DWORD otherError = 0;
    EXPECT_EQ(threadUser(GetCurrentThread(), &otherError), TEXT(""));
    EXPECT_EQ(otherError, static_cast<DWORD>(ERROR_NO_TOKEN));
  });
  other.join();
  // The process token keeps the process user.
  HANDLE process = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &process));
  BYTE buffer[128];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(process, TokenUser, buffer, sizeof buffer, &size));
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text));
  std::basic_string<WCHAR> expected = TEXT("S-1-22-1-");
  for (char c : std::to_string(getuid())) expected += static_cast<WCHAR>(c);
  EXPECT_EQ(std::basic_string<WCHAR>(text), expected);
  LocalFree(text);
  CloseHandle(process);

  // Ends the impersonation; the thread is back to having no token, as at the start of the test.
  EXPECT_TRUE(RevertToSelf());
  EXPECT_EQ(threadUser(GetCurrentThread(), &error), TEXT(""));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_NO_TOKEN));
  EXPECT_FALSE(OpenThreadToken(nullptr, TOKEN_QUERY, TRUE, &process));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Security, PrivilegesAreSwitchedAndRestored) {
  LUID luid{};
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &luid));
  EXPECT_EQ(luid.LowPart, 20u);
  EXPECT_FALSE(LookupPrivilegeValueW(nullptr, TEXT("SeNoSuchPrivilege"), &luid));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));
  // The lookup ignores case. It also fills luid again after the failed lookup, and the adjustments
  // below depend on it.
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, TEXT("sedebugprivilege"), &luid));

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  TOKEN_PRIVILEGES enable{1, {{luid, SE_PRIVILEGE_ENABLED}}};
  TOKEN_PRIVILEGES previous{};
  DWORD length = 0;
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &enable, sizeof previous, &previous, &length));
  // AdjustTokenPrivileges returns TRUE even if a privilege could not be assigned, so the last
  // error has to be checked too: 0 here, ERROR_NOT_ALL_ASSIGNED further down.
  EXPECT_EQ(GetLastError(), 0u);
  ASSERT_EQ(previous.PrivilegeCount, 1u);
  EXPECT_EQ(previous.Privileges[0].Attributes & SE_PRIVILEGE_ENABLED, 0u);
  // Enabling again changes nothing, so there is no previous state to report.
  TOKEN_PRIVILEGES again{};
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &enable, sizeof again, &again, &length));
  EXPECT_EQ(again.PrivilegeCount, 0u);
  // Applying the saved state disables the privilege again. Without this, the empty previous state
  // in the next step could also mean that it was already enabled.
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &previous, 0, nullptr, nullptr));

  qvp::SetPrivilegeHeld(SE_DEBUG_NAME, false);
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &enable, sizeof previous, &previous, &length));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
  EXPECT_EQ(previous.PrivilegeCount, 0u);
  // Gives the privilege back, since its removal is not tied to this token.
  qvp::SetPrivilegeHeld(SE_DEBUG_NAME, true);
  CloseHandle(token);

  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &enable, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(token);
}

// Mode 0640 is expected to become two entries: read and write for the owner, then read for the
// group.
TEST(Security, FileOwnerAndAccessListFollowThePermissionBits) {
  char pattern[] = "/tmp/qvsecXXXXXX";
  int fd = mkstemp(pattern);
  ASSERT_GE(fd, 0);
  close(fd);
  // mkstemp creates the file with 0600; the group's read bit is what yields the second entry.
  ASSERT_EQ(chmod(pattern, 0640), 0);
  std::basic_string<WCHAR> path;
  for (char* c = pattern; *c; ++c) path += static_cast<WCHAR>(*c);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // owner and dacl point into the returned descriptor, so both are used before the LocalFree
  // below, and neither is freed on its own.
  ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                  &owner, nullptr, &dacl, nullptr, &descriptor),
            ERROR_SUCCESS);
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(owner, &text));
  std::basic_string<WCHAR> expected = TEXT("S-1-22-1-");
  for (char c : std::to_string(getuid())) expected += static_cast<WCHAR>(c);
  EXPECT_EQ(std::basic_string<WCHAR>(text), expected);
  LocalFree(text);
  ASSERT_EQ(dacl->AceCount, 2u);  // owner and group; others have no rights
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(entry->Mask, FILE_GENERIC_READ | FILE_GENERIC_WRITE);
  // The SID is stored inside the entry, beginning at SidStart, so the address of that field serves
  // as the SID pointer.
  EXPECT_TRUE(EqualSid(&entry->SidStart, owner));
  ASSERT_TRUE(GetAce(dacl, 1, &ace));
  entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(entry->Mask, FILE_GENERIC_READ);
  // The group needs a SID of its own even where uid and gid are the same number, such as 1000 and
  // 1000.
  EXPECT_FALSE(EqualSid(&entry->SidStart, owner));
  EXPECT_FALSE(GetAce(dacl, 2, &ace));
  LocalFree(descriptor);
  unlink(pattern);
  // The error comes back as the return value here, not through GetLastError.
  EXPECT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                  nullptr, &descriptor),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}
