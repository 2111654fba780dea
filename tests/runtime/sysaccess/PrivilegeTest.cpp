#include "qvPrivilege.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include "qvWString.h"

namespace {

// Whether the process token has the debug privilege switched on, learnt from the previous state
// that switching it on reports (and undone again).
bool DebugPrivilegeEnabled() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  LUID luid{};
  EXPECT_TRUE(LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &luid));
  TOKEN_PRIVILEGES enable{1, {{luid, SE_PRIVILEGE_ENABLED}}}, previous{};
  DWORD length = 0;
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &enable, sizeof previous, &previous, &length));
  bool wasEnabled = previous.PrivilegeCount == 0;
  if (!wasEnabled) AdjustTokenPrivileges(token, FALSE, &previous, 0, nullptr, nullptr);
  CloseHandle(token);
  return wasEnabled;
}

}  // namespace

TEST(Privilege, ThreadWithoutTokenEnablesTheProcessTokenForTheObjectsLifetime) {
  ASSERT_FALSE(DebugPrivilegeEnabled());
  {
    qv::CPrivilege privilege;
    EXPECT_TRUE(privilege.EnableForCurrentThread());
    EXPECT_TRUE(DebugPrivilegeEnabled());
    EXPECT_TRUE(privilege.EnableForCurrentProcess());  // restores first, then enables again
    EXPECT_TRUE(DebugPrivilegeEnabled());
  }
  EXPECT_FALSE(DebugPrivilegeEnabled());
  qv::CPrivilege privilege;
  EXPECT_FALSE(privilege.EnableForThread(nullptr));
  EXPECT_FALSE(privilege.EnableForProcess(nullptr));
}

TEST(Privilege, ATokenWithoutThePrivilegeFailsAndChangesNothing) {
  qvp::SetPrivilegeHeld(SE_DEBUG_NAME, false);
  {
    qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
    qv::CPrivilege privilege;
    EXPECT_FALSE(privilege.EnableForCurrentProcess());
    EXPECT_TRUE(capture.Contains("SeDebugPrivilege"));
  }
  qvp::SetPrivilegeHeld(SE_DEBUG_NAME, true);
  EXPECT_FALSE(DebugPrivilegeEnabled());
}

TEST(Privilege, ProcessUserSidText) {
  CStringW sid = TEXT("unchanged");
  ASSERT_TRUE(qv::GetProcessUserSidString(sid));
  qv::WString expected = TEXT("S-1-22-1-");
  for (char c : std::to_string(getuid())) expected += static_cast<WCHAR>(c);
  EXPECT_EQ(qv::WString(sid.GetString()), expected);
}
