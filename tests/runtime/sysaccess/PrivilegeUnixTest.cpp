// The privileges and the user's SID as the platform layer gives them: a token that lacks a
// privilege is its seam, and Unix users take the SID form S-1-22-1-<uid>.
#include "qvPrivilege.h"

#include "PrivilegeTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include "qvWString.h"

TEST(UnixPrivilege, ATokenWithoutThePrivilegeFailsAndChangesNothing) {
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

TEST(UnixPrivilege, ProcessUserSidTextIsTheUnixForm) {
  CStringW sid = TEXT("unchanged");
  ASSERT_TRUE(qv::GetProcessUserSidString(sid));
  qv::WString expected = TEXT("S-1-22-1-");
  for (char c : std::to_string(getuid())) expected += static_cast<WCHAR>(c);
  EXPECT_EQ(qv::WString(sid.GetString()), expected);
}
