// A test process's folders on Windows: the system's, and a data folder of its own that the
// user's known folders follow on its private registry.
#include <windows.h>
#include <shlobj.h>
#include <qvplatform/config.h>
#include <qvplatform/registry.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

fs::path Shell(int csidl) {
  WCHAR path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path))) return {};
  return fs::path(path);
}

std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

fs::path ModuleFolder() {
  WCHAR path[MAX_PATH] = {};
  GetModuleFileNameW(GetModuleHandleW(TEXT("qvplatform.dll")), path, MAX_PATH);
  return fs::path(path).parent_path();
}

TEST(TestFolders, TheSystemGivesRootSystemFolderAndDrives) {
  EXPECT_EQ(fs::path(qvp::GetPlatformLibraryFolder()), ModuleFolder());
  EXPECT_EQ(fs::path(qvp::GetConfigFolder(qvp::ConfigKey::Root)), ModuleFolder().parent_path());
  EXPECT_EQ(fs::path(qvp::GetConfigFolder(qvp::ConfigKey::SystemDir)), Shell(CSIDL_SYSTEM));
  EXPECT_EQ(qvp::GetDriveFolder('c'), "C:\\");
}

TEST(TestFolders, KnownFoldersFollowTheDataFolderOnThePrivateRegistry) {
  const fs::path real = Shell(CSIDL_LOCAL_APPDATA);
  ASSERT_FALSE(real.empty());
  const fs::path data = fs::temp_directory_path() / ("qv-data-" + std::to_string(GetCurrentProcessId()));
  const uint64_t generation = qvp::GetConfigGeneration();
  qvp::SetConfigFolder(qvp::ConfigKey::DataDir, Utf8(data));
  EXPECT_NE(qvp::GetConfigGeneration(), generation);
  qvp::ResetRegistry();
  EXPECT_EQ(Shell(CSIDL_LOCAL_APPDATA), data / "AppData" / "Local");
  EXPECT_EQ(Shell(CSIDL_APPDATA), data / "AppData" / "Roaming");
  EXPECT_EQ(Shell(CSIDL_COMMON_APPDATA), data / "ProgramData");
  EXPECT_TRUE(fs::is_directory(data / "AppData" / "Local"));

  // Replaced while the private registry is there, the data folder moves them at once.
  const fs::path other = data / "other";
  qvp::SetConfigFolder(qvp::ConfigKey::DataDir, Utf8(other));
  EXPECT_EQ(Shell(CSIDL_LOCAL_APPDATA), other / "AppData" / "Local");

  // A new private registry keeps the replaced folder; the real hives never had it.
  qvp::ResetRegistry();
  EXPECT_EQ(Shell(CSIDL_LOCAL_APPDATA), other / "AppData" / "Local");
  ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(Shell(CSIDL_LOCAL_APPDATA), real);
  qvp::ResetRegistry();
  std::error_code ignored;
  fs::remove_all(data, ignored);
}

}  // namespace
