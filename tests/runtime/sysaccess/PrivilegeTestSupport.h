// The debug privilege of the process token, as the privilege tests read it.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

// Whether the process token has the debug privilege switched on, learnt from the previous state
// that switching it on reports (and undone again). Windows reports only the privileges it changed;
// Wine reports every one asked for, with its earlier attributes.
inline bool DebugPrivilegeEnabled() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  LUID luid{};
  EXPECT_TRUE(LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &luid));
  TOKEN_PRIVILEGES enable{1, {{luid, SE_PRIVILEGE_ENABLED}}}, previous{};
  DWORD length = 0;
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &enable, sizeof previous, &previous, &length));
  bool wasEnabled = previous.PrivilegeCount == 0 || (previous.Privileges[0].Attributes & SE_PRIVILEGE_ENABLED) != 0;
  if (!wasEnabled) AdjustTokenPrivileges(token, FALSE, &previous, 0, nullptr, nullptr);
  CloseHandle(token);
  return wasEnabled;
}
