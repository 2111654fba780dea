// A test process's registry on Windows: private, empty on each reset, shared by its threads.
#include <windows.h>
#include <qvplatform/registry.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

// Checks that qvp::ResetRegistry gives the process empty private hives for both roots, and that
// keys made there stay out of the real ones. RegOverridePredefKey with a null key maps a root back
// to its real hive, and ResetRegistry puts a private one in its place. That mapping belongs to the
// whole process, so the order of these calls decides which hive Open and Create reach. Both close
// their key at once, so no handle outlives a probe.
LSTATUS Open(HKEY root, const WCHAR* path) {
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(root, path, 0, KEY_READ, &key);
  if (key != nullptr) RegCloseKey(key);
  return status;
}

// Missing keys along the path are made too, so this works in an empty hive; a key that already
// exists also gives ERROR_SUCCESS.
LSTATUS Create(HKEY root, const WCHAR* path) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (key != nullptr) RegCloseKey(key);
  return status;
}

TEST(PrivateRegistry, EachResetStartsBothHivesEmptyAndApart) {
  // The system's own keys are in the real hives, and not in the private ones.
  ASSERT_EQ(RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, TEXT("System\\CurrentControlSet")), ERROR_SUCCESS);
  ASSERT_EQ(Open(HKEY_CURRENT_USER, TEXT("Control Panel")), ERROR_SUCCESS);
  qvp::ResetRegistry();
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, TEXT("System\\CurrentControlSet")), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Open(HKEY_CURRENT_USER, TEXT("Control Panel")), ERROR_FILE_NOT_FOUND);

  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, TEXT("Software\\Probe\\Machine")), ERROR_SUCCESS);
  ASSERT_EQ(Create(HKEY_CURRENT_USER, TEXT("Software\\Probe\\User")), ERROR_SUCCESS);
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, TEXT("Software\\Probe\\Machine")), ERROR_SUCCESS);
  EXPECT_EQ(Open(HKEY_CURRENT_USER, TEXT("Software\\Probe\\Machine")), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, TEXT("Software\\Probe\\User")), ERROR_FILE_NOT_FOUND);

  // Another thread sees the same private hives.
  LSTATUS seen = ERROR_SUCCESS - 1;
  // The join comes before seen is read. Its start value of -1 is no success, so only the thread's
  // own Open can satisfy the check.
  std::thread([&] { seen = Open(HKEY_CURRENT_USER, TEXT("Software\\Probe\\User")); }).join();
  EXPECT_EQ(seen, ERROR_SUCCESS);

  qvp::ResetRegistry();
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, TEXT("Software\\Probe")), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Open(HKEY_CURRENT_USER, TEXT("Software\\Probe")), ERROR_FILE_NOT_FOUND);
}

// What a test process writes never reaches the real hives.
TEST(PrivateRegistry, WhatAChildWritesStaysOutOfTheRealHives) {
  // The exit code carries the child's result: 0 only when both keys were created. Without it, the
  // checks below could pass because nothing had been written.
  EXPECT_EXIT(
      {
        qvp::ResetRegistry();
        bool written = Create(HKEY_LOCAL_MACHINE, TEXT("Software\\qvProbeOfAChild")) == ERROR_SUCCESS &&
                       Create(HKEY_CURRENT_USER, TEXT("Software\\qvProbeOfAChild")) == ERROR_SUCCESS;
        exit(written ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  qvp::ResetRegistry();
  // The real hives, for a look.
  ASSERT_EQ(RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, TEXT("Software\\qvProbeOfAChild")), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Open(HKEY_CURRENT_USER, TEXT("Software\\qvProbeOfAChild")), ERROR_FILE_NOT_FOUND);
  // Removes what a failed run would leave in the real hives; normally there is nothing to delete,
  // so the results are ignored.
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, TEXT("Software\\qvProbeOfAChild"));
  RegDeleteKeyW(HKEY_CURRENT_USER, TEXT("Software\\qvProbeOfAChild"));
  qvp::ResetRegistry();
}

}  // namespace
