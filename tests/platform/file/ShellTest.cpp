#include "FileTestSupport.h"

#include <qvplatform/shell.h>

#include <cerrno>

namespace {
std::u16string RemoveSpec(const std::u16string& in, BOOL* result) {
  WCHAR buffer[MAX_PATH];
  std::copy(in.begin(), in.end(), buffer);
  buffer[in.size()] = 0;
  *result = PathRemoveFileSpecW(buffer);
  return buffer;
}
}  // namespace

TEST(Shell, RemoveFileSpecWalksUpToTheRoot) {
  struct Case {
    std::u16string in, out;
    BOOL result;
  } cases[] = {
      {u"C:\\a\\b.dll", u"C:\\a", TRUE},
      {u"C:\\a", u"C:\\", TRUE},
      {u"C:\\", u"C:\\", FALSE},
      {u"\\\\srv\\share\\f", u"\\\\srv\\share", TRUE},
      {u"\\\\srv\\share", u"\\\\srv", TRUE},
      {u"\\\\srv", u"\\\\srv", FALSE},
      {u"\\tmp\\x", u"\\tmp", TRUE},
      {u"\\tmp", u"\\", TRUE},
      {u"\\", u"\\", FALSE},
      {u"file", u"", TRUE},
      {u"\\\\?\\C:\\a", u"\\\\?\\C:\\", TRUE},
      {u"\\\\?\\C:\\", u"\\\\?\\C:\\", FALSE},
  };
  for (const Case& c : cases) {
    BOOL result;
    EXPECT_EQ(RemoveSpec(c.in, &result), c.out) << std::string(c.in.begin(), c.in.end());
    EXPECT_EQ(result, c.result) << std::string(c.in.begin(), c.in.end());
  }
}

TEST(Shell, AppendCombineAndPredicates) {
  WCHAR buffer[MAX_PATH] = u"C:\\dir";
  EXPECT_TRUE(PathAppendW(buffer, u"isolate.ini"));
  EXPECT_EQ(std::u16string(buffer), u"C:\\dir\\isolate.ini");
  std::u16string root = u"C:\\";
  std::copy(root.begin(), root.end() + 1, buffer);
  EXPECT_TRUE(PathAppendW(buffer, u"\\x\\..\\y"));
  EXPECT_EQ(std::u16string(buffer), u"C:\\y");
  std::u16string longName(300, u'a');
  EXPECT_FALSE(PathAppendW(buffer, longName.c_str()));

  WCHAR out[MAX_PATH];
  EXPECT_EQ(std::u16string(PathCombineW(out, u"C:\\a\\b", u"..\\c")), u"C:\\a\\c");
  EXPECT_EQ(std::u16string(PathCombineW(out, u"C:\\a", u"D:\\z")), u"D:\\z");
  EXPECT_EQ(std::u16string(PathCombineW(out, u"C:\\a\\b", u"\\z")), u"C:\\z");

  EXPECT_TRUE(PathIsUNCServerW(u"\\\\server"));
  EXPECT_TRUE(PathIsUNCServerW(u"\\\\"));
  EXPECT_FALSE(PathIsUNCServerW(u"\\\\server\\share"));
  EXPECT_FALSE(PathIsUNCServerW(u"C:\\"));
  EXPECT_TRUE(PathIsRelativeW(u"a\\b"));
  EXPECT_FALSE(PathIsRelativeW(u"C:\\a"));
  EXPECT_FALSE(PathIsRelativeW(u"\\a"));

  WCHAR slash[MAX_PATH] = u"C:\\a";
  EXPECT_EQ(*PathAddBackslashW(slash), 0);
  EXPECT_EQ(std::u16string(slash), u"C:\\a\\");
  PathRemoveBackslashW(slash);
  EXPECT_EQ(std::u16string(slash), u"C:\\a");
  WCHAR driveRoot[MAX_PATH] = u"C:\\";
  PathRemoveBackslashW(driveRoot);
  EXPECT_EQ(std::u16string(driveRoot), u"C:\\");
  EXPECT_EQ(std::u16string(PathFindFileNameW(u"C:\\a\\b.txt")), u"b.txt");
  EXPECT_EQ(std::u16string(PathFindExtensionW(u"C:\\a.d\\b")), u"");
}

TEST(Shell, SplitPathFollowsTheRuntime) {
  WCHAR drive[3], dir[MAX_PATH], name[MAX_PATH], ext[MAX_PATH];
  ASSERT_EQ(_wsplitpath_s(u"C:\\dir\\file.txt", drive, 3, dir, MAX_PATH, name, MAX_PATH, ext, MAX_PATH), 0);
  EXPECT_EQ(std::u16string(drive), u"C:");
  EXPECT_EQ(std::u16string(dir), u"\\dir\\");
  EXPECT_EQ(std::u16string(name), u"file");
  EXPECT_EQ(std::u16string(ext), u".txt");
  ASSERT_EQ(_wsplitpath_s(u"\\\\?\\C:\\d\\f", drive, 3, dir, MAX_PATH, name, MAX_PATH, ext, MAX_PATH), 0);
  EXPECT_EQ(std::u16string(drive), u"");
  EXPECT_EQ(std::u16string(dir), u"\\\\?\\C:\\d\\");
  EXPECT_EQ(std::u16string(name), u"f");
  WCHAR small[4];
  EXPECT_EQ(_wsplitpath_s(u"C:\\dir\\file.txt", drive, 3, small, 4, name, MAX_PATH, ext, MAX_PATH), ERANGE);
  EXPECT_EQ(name[0], 0);
  EXPECT_EQ(_wsplitpath_s(nullptr, drive, 3, dir, MAX_PATH, name, MAX_PATH, ext, MAX_PATH), EINVAL);
  EXPECT_EQ(_wsplitpath_s(u"x", nullptr, 3, nullptr, 0, nullptr, 0, nullptr, 0), EINVAL);
  WCHAR path[MAX_PATH];
  ASSERT_EQ(_wmakepath_s(path, MAX_PATH, u"C", u"\\d", u"f", u"txt"), 0);
  EXPECT_EQ(std::u16string(path), u"C:\\d\\f.txt");
}

using KnownFolders = CTempDrive;

TEST_F(KnownFolders, MapToConfiguredFoldersAndRefuseOthers) {
  qvp::SetConfigFolder(qvp::ConfigKey::DataDir, m_root + "/data");
  WCHAR path[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_DEFAULT, path), S_OK);
  EXPECT_EQ(std::u16string(path), u"Q:\\data\\ProgramData");
  EXPECT_NE(GetFileAttributesW(path), INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_LOCAL_APPDATA, FALSE));
  EXPECT_EQ(std::u16string(path), u"Q:\\data\\AppData\\Local");
  EXPECT_TRUE(PathFileExistsW(path));
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x0007 /* startup */, nullptr, 0, path), E_INVALIDARG);
  EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, path, 0x0007, FALSE));
}
