// Icons from the module's own resources, clean boot and the foreground grant.
#include <windows.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace {

TEST(Icons, LoadCopyAndDestroy) {
  HMODULE self = GetModuleHandleW(nullptr);
  HICON icon = LoadIconW(self, MAKEINTRESOURCEW(200));
  ASSERT_NE(icon, nullptr);
  HICON copy = CopyIcon(icon);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, icon);
  std::vector<BYTE> a, b;
  EXPECT_TRUE(qvp::GetIconBytesForTest(icon, a));
  EXPECT_TRUE(qvp::GetIconBytesForTest(copy, b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a[2], 1);  // an icon file's type
  EXPECT_TRUE(DestroyIcon(icon));
  EXPECT_FALSE(DestroyIcon(icon));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(CopyIcon(icon), nullptr);
  EXPECT_TRUE(DestroyIcon(copy));
  // Not an icon file, or no such resource.
  EXPECT_EQ(LoadIconW(self, MAKEINTRESOURCEW(201)), nullptr);
  EXPECT_EQ(LoadIconW(self, MAKEINTRESOURCEW(999)), nullptr);
  EXPECT_EQ(LoadIconW(nullptr, MAKEINTRESOURCEW(200)), nullptr);
}

TEST(SystemMetrics, CleanBootFromTheEnvironmentOrTheSeam) {
  unsetenv("QV_CLEAN_BOOT");
  EXPECT_EQ(GetSystemMetrics(SM_CLEANBOOT), 0);
  setenv("QV_CLEAN_BOOT", "1", 1);
  EXPECT_EQ(GetSystemMetrics(SM_CLEANBOOT), 1);
  setenv("QV_CLEAN_BOOT", "yes", 1);
  EXPECT_EQ(GetSystemMetrics(SM_CLEANBOOT), 0);
  qvp::SetCleanBootForTest(2);
  EXPECT_EQ(GetSystemMetrics(SM_CLEANBOOT), 2);
  qvp::SetCleanBootForTest(-1);
  unsetenv("QV_CLEAN_BOOT");
  EXPECT_EQ(GetSystemMetrics(0), 0);
}

TEST(Foreground, GrantsAreCheckedAndRecorded) {
  EXPECT_FALSE(AllowSetForegroundWindow(0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(AllowSetForegroundWindow(0x7FFFFFF0u));
  EXPECT_TRUE(AllowSetForegroundWindow(static_cast<DWORD>(getpid())));
  EXPECT_TRUE(AllowSetForegroundWindow(ASFW_ANY));
  std::vector<DWORD> grants = qvp::GetForegroundGrantsForTest();
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[0], static_cast<DWORD>(getpid()));
}

}  // namespace
