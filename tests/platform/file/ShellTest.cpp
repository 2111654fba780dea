/*
 * Checks the path helpers from qvplatform/shell.h against literal expected results, covering
 * trimming, joining, splitting and known-folder lookup. The first three tests work purely on
 * strings in local buffers, reusing some of them from one call to the next, so the order of
 * statements matters. The last test uses the temporary drive fixture, because its answers depend
 * on a configured folder and are also looked up on disk.
 */
#include "FileTestSupport.h"

#include <qvplatform/shell.h>

#include <cerrno>

namespace {
// PathRemoveFileSpecW edits its argument in place, so the input is first copied to a writable
// buffer. The input must be shorter than MAX_PATH to leave room for the terminator.
std::basic_string<WCHAR> RemoveSpec(const std::basic_string<WCHAR>& in, BOOL* result) {
  WCHAR buffer[MAX_PATH];
  std::copy(in.begin(), in.end(), buffer);
  buffer[in.size()] = 0;
  *result = PathRemoveFileSpecW(buffer);
  return buffer;
}
}  // namespace

TEST(Shell, RemoveFileSpecWalksUpToTheRoot) {
  struct Case {
    std::basic_string<WCHAR> in, out;
    BOOL result;
  } cases[] = {
      {TEXT("C:\\a\\b.dll"), TEXT("C:\\a"), TRUE},
      {TEXT("C:\\a"), TEXT("C:\\"), TRUE},
      {TEXT("C:\\"), TEXT("C:\\"), FALSE},
      {TEXT("\\\\srv\\share\\f"), TEXT("\\\\srv\\share"), TRUE},
      {TEXT("\\\\srv\\share"), TEXT("\\\\srv"), TRUE},
      {TEXT("\\\\srv"), TEXT("\\\\srv"), FALSE},
      {TEXT("\\tmp\\x"), TEXT("\\tmp"), TRUE},
      {TEXT("\\tmp"), TEXT("\\"), TRUE},
      {TEXT("\\"), TEXT("\\"), FALSE},
      {TEXT("file"), TEXT(""), TRUE},
      {TEXT("\\\\?\\C:\\a"), TEXT("\\\\?\\C:\\"), TRUE},
      {TEXT("\\\\?\\C:\\"), TEXT("\\\\?\\C:\\"), FALSE},
  };
  for (const Case& c : cases) {
    BOOL result;
    // This call must precede the next check because it fills in result.
    EXPECT_EQ(RemoveSpec(c.in, &result), c.out) << std::string(c.in.begin(), c.in.end());
    EXPECT_EQ(result, c.result) << std::string(c.in.begin(), c.in.end());
  }
}

TEST(Shell, AppendCombineAndPredicates) {
  WCHAR buffer[MAX_PATH] = TEXT("C:\\dir");
  EXPECT_TRUE(PathAppendW(buffer, TEXT("isolate.ini")));
  EXPECT_EQ(std::basic_string<WCHAR>(buffer), TEXT("C:\\dir\\isolate.ini"));
  std::basic_string<WCHAR> root = TEXT("C:\\");
  std::copy(root.begin(), root.end() + 1, buffer);
  // The .. cancels x, so only y is added to the root.
  EXPECT_TRUE(PathAppendW(buffer, TEXT("\\x\\..\\y")));
  EXPECT_EQ(std::basic_string<WCHAR>(buffer), TEXT("C:\\y"));
  // 300 characters cannot fit in a MAX_PATH buffer of 260, so the append must fail.
  std::basic_string<WCHAR> longName(300, TEXT('a'));
  EXPECT_FALSE(PathAppendW(buffer, longName.c_str()));

  WCHAR out[MAX_PATH];
  EXPECT_EQ(std::basic_string<WCHAR>(PathCombineW(out, TEXT("C:\\a\\b"), TEXT("..\\c"))), TEXT("C:\\a\\c"));
  EXPECT_EQ(std::basic_string<WCHAR>(PathCombineW(out, TEXT("C:\\a"), TEXT("D:\\z"))), TEXT("D:\\z"));
  // A leading backslash keeps only the drive of the base, dropping \a\b.
  EXPECT_EQ(std::basic_string<WCHAR>(PathCombineW(out, TEXT("C:\\a\\b"), TEXT("\\z"))), TEXT("C:\\z"));

  EXPECT_TRUE(PathIsUNCServerW(TEXT("\\\\server")));
  EXPECT_TRUE(PathIsUNCServerW(TEXT("\\\\")));
  EXPECT_FALSE(PathIsUNCServerW(TEXT("\\\\server\\share")));
  EXPECT_FALSE(PathIsUNCServerW(TEXT("C:\\")));
  EXPECT_TRUE(PathIsRelativeW(TEXT("a\\b")));
  EXPECT_FALSE(PathIsRelativeW(TEXT("C:\\a")));
  EXPECT_FALSE(PathIsRelativeW(TEXT("\\a")));

  WCHAR slash[MAX_PATH] = TEXT("C:\\a");
  // The returned pointer is to the new terminator, hence the zero.
  EXPECT_EQ(*PathAddBackslashW(slash), 0);
  EXPECT_EQ(std::basic_string<WCHAR>(slash), TEXT("C:\\a\\"));
  PathRemoveBackslashW(slash);
  EXPECT_EQ(std::basic_string<WCHAR>(slash), TEXT("C:\\a"));
  WCHAR driveRoot[MAX_PATH] = TEXT("C:\\");
  PathRemoveBackslashW(driveRoot);
  EXPECT_EQ(std::basic_string<WCHAR>(driveRoot), TEXT("C:\\"));
  EXPECT_EQ(std::basic_string<WCHAR>(PathFindFileNameW(TEXT("C:\\a\\b.txt"))), TEXT("b.txt"));
  // The dot belongs to the folder a.d, so b has no extension.
  EXPECT_EQ(std::basic_string<WCHAR>(PathFindExtensionW(TEXT("C:\\a.d\\b"))), TEXT(""));
}

TEST(Shell, SplitPathFollowsTheRuntime) {
  WCHAR drive[3], dir[MAX_PATH], name[MAX_PATH], ext[MAX_PATH];
  ASSERT_EQ(_wsplitpath_s(TEXT("C:\\dir\\file.txt"), drive, 3, dir, MAX_PATH, name, MAX_PATH, ext, MAX_PATH), 0);
  EXPECT_EQ(std::basic_string<WCHAR>(drive), TEXT("C:"));
  EXPECT_EQ(std::basic_string<WCHAR>(dir), TEXT("\\dir\\"));
  EXPECT_EQ(std::basic_string<WCHAR>(name), TEXT("file"));
  EXPECT_EQ(std::basic_string<WCHAR>(ext), TEXT(".txt"));
  ASSERT_EQ(_wsplitpath_s(TEXT("\\\\?\\C:\\d\\f"), drive, 3, dir, MAX_PATH, name, MAX_PATH, ext, MAX_PATH), 0);
  EXPECT_EQ(std::basic_string<WCHAR>(drive), TEXT(""));
  EXPECT_EQ(std::basic_string<WCHAR>(dir), TEXT("\\\\?\\C:\\d\\"));
  EXPECT_EQ(std::basic_string<WCHAR>(name), TEXT("f"));
  WCHAR small[4];
  EXPECT_EQ(_wsplitpath_s(TEXT("C:\\dir\\file.txt"), drive, 3, small, 4, name, MAX_PATH, ext, MAX_PATH), ERANGE);
  EXPECT_EQ(name[0], 0);
  EXPECT_EQ(_wsplitpath_s(nullptr, drive, 3, dir, MAX_PATH, name, MAX_PATH, ext, MAX_PATH), EINVAL);
  // A null buffer is accepted only with size zero, so the null drive with size 3 is refused.
  EXPECT_EQ(_wsplitpath_s(TEXT("x"), nullptr, 3, nullptr, 0, nullptr, 0, nullptr, 0), EINVAL);
  WCHAR path[MAX_PATH];
  // The colon, the backslash after \d and the dot are all supplied by the call.
  ASSERT_EQ(_wmakepath_s(path, MAX_PATH, TEXT("C"), TEXT("\\d"), TEXT("f"), TEXT("txt")), 0);
  EXPECT_EQ(std::basic_string<WCHAR>(path), TEXT("C:\\d\\f.txt"));
}

using KnownFolders = CTempDrive;

TEST_F(KnownFolders, MapToConfiguredFoldersAndRefuseOthers) {
  // Q: maps to m_root, so this folder appears as Q:\data in the results below.
  qvp::SetConfigFolder(qvp::ConfigKey::DataDir, m_root + "/data");
  WCHAR path[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_DEFAULT, path), S_OK);
  EXPECT_EQ(std::basic_string<WCHAR>(path), TEXT("Q:\\data\\ProgramData"));
  // The test body creates no such folder itself, so this shows that the lookup leaves a real one
  // behind.
  EXPECT_NE(GetFileAttributesW(path), INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_LOCAL_APPDATA, FALSE));
  EXPECT_EQ(std::basic_string<WCHAR>(path), TEXT("Q:\\data\\AppData\\Local"));
  EXPECT_TRUE(PathFileExistsW(path));
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x0007 /* startup */, nullptr, 0, path), E_INVALIDARG);
  EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, path, 0x0007, FALSE));
}
