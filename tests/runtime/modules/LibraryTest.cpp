/*
 * Tests the owners of loaded modules: how failures are traced, who frees a module, and what the
 * wrappers for two system libraries offer once loaded. A small test module stands for the library
 * where its exports or its unloading matter.
 */
#include "qvLibrary.h"
#include <qvplatform/trace.h>

#include <gtest/gtest.h>

#include <string>
#include "qvWString.h"

namespace {

qv::WString Wide(const char* s) { return qv::WString(s, s + strlen(s)); }

// The two failures are told apart by trace level: a null name counts as an error, a name the
// module lacks as a warning. The final count of one warning also shows that the null name did not
// add one.
TEST(Library, GetProcAddressOfNullNameFailsAndTraces) {
  qv::CLibrary library;
  ASSERT_TRUE(library.Load(Wide(QV_TEST_MODULE).c_str()));
  qvp::CTraceCapture capture(TRACE_LEVEL_WARNING);
  EXPECT_EQ(library.GetProcAddress(nullptr), nullptr);
  EXPECT_EQ(capture.Count(TRACE_LEVEL_ERROR), 1u);
  EXPECT_NE(library.GetProcAddress("QvTestAdd"), nullptr);
  EXPECT_EQ(library.GetProcAddress("Missing"), nullptr);
  EXPECT_EQ(capture.Count(TRACE_LEVEL_WARNING), 1u);
}

// After Detach the first object's destructor must not free the module. The second object takes
// that same reference, and its end unloads the module, provided nothing else in the process holds
// it.
TEST(Library, DetachLeavesTheModuleLoadedAndFreeUnloadsIt) {
  HMODULE module = nullptr;
  {
    qv::CLibrary library;
    ASSERT_TRUE(library.LoadEx(Wide(QV_TEST_MODULE).c_str(), LOAD_WITH_ALTERED_SEARCH_PATH));
    module = library.Detach();
    EXPECT_FALSE(library.IsLoaded());
  }
  EXPECT_EQ(GetModuleHandleW(TEXT("QvTestMod.dll")), module);
  {
    qv::CLibrary owner(module);  // takes the reference over
  }
  EXPECT_EQ(GetModuleHandleW(TEXT("QvTestMod.dll")), nullptr);
}

TEST(Library, LoadFailureIsTracedWithTheError) {
  qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
  qv::CLibrary library;
  EXPECT_FALSE(library.Load(TEXT("C:\\no\\such\\module.dll")));
  EXPECT_FALSE(library.IsLoaded());
  // 126 is ERROR_MOD_NOT_FOUND, expected as a decimal number in the trace text.
  EXPECT_TRUE(capture.Contains("126"));
}

TEST(Library, PsapiFromTheSystemFolderLoadsEvenWithExportsMissing) {
  qv::CPsapiLibrary psapi;
  ASSERT_TRUE(psapi.LoadFromSystemDirectory());
  EXPECT_NE(psapi.GetEnumProcessModules(), nullptr);
  EXPECT_NE(psapi.GetGetModuleInformation(), nullptr);
  EXPECT_NE(psapi.GetEnumProcessModulesEx(), nullptr);
  EXPECT_EQ(psapi.Get(qv::CPsapiLibrary::EnumDeviceDrivers), nullptr) << "the stand-in lists modules only";
  // False because an export is missing, but a failed resolve must not clear the pointers already
  // found. Unload does clear them, so that none points into a module that is gone.
  EXPECT_FALSE(psapi.ResolveExports(true));
  EXPECT_NE(psapi.GetEnumProcessModules(), nullptr) << "the found ones stay set";
  psapi.Unload();
  EXPECT_FALSE(psapi.IsLoaded());
  EXPECT_EQ(psapi.GetEnumProcessModules(), nullptr);
  EXPECT_FALSE(psapi.ResolveExports(true)) << "nothing loaded";
}

}  // namespace

namespace {

TEST(Library, InputMethodLibraryFromTheSystemFolder) {
  qv::CImm32Library imm;
  ASSERT_TRUE(imm.LoadFromSystemDirectory());
  ASSERT_NE(imm.ImmDisableIME(), nullptr);
  // The first call only hands out the function's pointer and the second runs it, which is why a
  // null pointer has to end the test before this. Thread id 0 means the calling thread.
  EXPECT_TRUE(imm.ImmDisableIME()(0));
}

}  // namespace
