/*
 * Checks that a qv::CPrivilege object switches on the debug privilege of the process token and
 * restores the earlier state when it is destroyed.
 */
#include "qvPrivilege.h"

#include "PrivilegeTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include "qvWString.h"

TEST(Privilege, ThreadWithoutTokenEnablesTheProcessTokenForTheObjectsLifetime) {
  // If the privilege were already on, the later checks would prove nothing.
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
