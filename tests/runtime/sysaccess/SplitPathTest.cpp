/*
 * Checks how qv::CSplitPath cuts a path into prefix, drive, directory, file name, extension and
 * the UNC server, share and root. A test calls Split first and then reads the parts through the
 * getters, where a part the path lacks is an empty string. S turns their CStringW results into
 * qv::WString for comparison with the literals.
 */
#include "qvSplitPath.h"

#include <gtest/gtest.h>
#include "qvWString.h"

namespace {
qv::WString S(const CStringW& text) { return text.GetString(); }
}  // namespace

TEST(SplitPath, PartsOfDrivePrefixedAndUncPaths) {
  struct Case {
    const WCHAR* path;
    // After a prefix the drive stays empty and the directory holds everything up to the last
    // backslash: \\?\C:\d\f.dll has the directory \\?\C:\d\.
    const WCHAR *prefix, *drive, *directory, *name, *extension, *server, *share, *root;
  } cases[] = {
      {TEXT("C:\\dir\\file.txt"), TEXT(""), TEXT("C:"), TEXT("\\dir\\"), TEXT("file"), TEXT(".txt"), TEXT(""), TEXT(""),
       TEXT("")},
      {TEXT("file.txt"), TEXT(""), TEXT(""), TEXT(""), TEXT("file"), TEXT(".txt"), TEXT(""), TEXT(""), TEXT("")},
      {TEXT("C:"), TEXT(""), TEXT("C:"), TEXT(""), TEXT(""), TEXT(""), TEXT(""), TEXT(""), TEXT("")},
      {TEXT("\\\\server\\share\\dir\\f.txt"), TEXT(""), TEXT(""), TEXT("\\\\server\\share\\dir\\"), TEXT("f"),
       TEXT(".txt"), TEXT("server"), TEXT("share"), TEXT("\\\\server\\share")},
      {TEXT("\\\\?\\C:\\d\\f.dll"), TEXT("\\\\?\\"), TEXT(""), TEXT("\\\\?\\C:\\d\\"), TEXT("f"), TEXT(".dll"),
       TEXT(""), TEXT(""), TEXT("")},
      {TEXT("\\\\?\\UNC\\srv\\shr\\f.x"), TEXT("\\\\?\\UNC"), TEXT(""), TEXT("\\\\?\\UNC\\srv\\shr\\"), TEXT("f"),
       TEXT(".x"), TEXT("srv"), TEXT("shr"), TEXT("\\\\?\\UNC\\srv\\shr")},
      {TEXT("\\\\.\\pipe\\name"), TEXT("\\\\.\\"), TEXT(""), TEXT("\\\\.\\pipe\\"), TEXT("name"), TEXT(""), TEXT(""),
       TEXT(""), TEXT("")},
      {TEXT("\\??\\C:\\x.y"), TEXT("\\??\\"), TEXT(""), TEXT("\\??\\C:\\"), TEXT("x"), TEXT(".y"), TEXT(""), TEXT(""),
       TEXT("")},
  };
  for (const Case& c : cases) {
    qv::CSplitPath split;
    ASSERT_TRUE(split.Split(c.path)) << std::string(c.path, c.path + 4);
    EXPECT_EQ(S(split.GetFullPath()), c.path);
    EXPECT_EQ(S(split.GetPrefix()), c.prefix);
    EXPECT_EQ(S(split.GetDrive()), c.drive);
    EXPECT_EQ(S(split.GetDirectory()), c.directory);
    EXPECT_EQ(S(split.GetFolder()), qv::WString(c.drive) + c.directory);
    EXPECT_EQ(S(split.GetFileName()), c.name);
    EXPECT_EQ(S(split.GetExtension()), c.extension);
    EXPECT_EQ(S(split.GetFileNameWithExtension()), qv::WString(c.name) + c.extension);
    EXPECT_EQ(S(split.GetUncServer()), c.server);
    EXPECT_EQ(S(split.GetUncShare()), c.share);
    EXPECT_EQ(S(split.GetUncRoot()), c.root);
  }
}

TEST(SplitPath, UncRootsAloneAndMalformedPrefixes) {
  qv::CSplitPath split;
  ASSERT_TRUE(split.Split(TEXT("\\\\server")));
  EXPECT_EQ(S(split.GetUncServer()), TEXT("server"));
  EXPECT_EQ(S(split.GetUncRoot()), TEXT("\\\\server"));
  EXPECT_TRUE(split.GetDirectory().IsEmpty());
  // The same object splits a second path, and the last part counts as the share, not as a file
  // name.
  ASSERT_TRUE(split.Split(TEXT("\\\\server\\share")));
  EXPECT_EQ(S(split.GetUncShare()), TEXT("share"));
  EXPECT_EQ(S(split.GetUncRoot()), TEXT("\\\\server\\share"));
  EXPECT_TRUE(split.GetFileName().IsEmpty());
  // These begin like a prefix or UNC path but break off: no server name follows the two
  // backslashes, or no backslash follows the dot or question mark.
  for (const WCHAR* bad : {TEXT("\\?x\\y"), TEXT("\\\\"), TEXT("\\\\."), TEXT("\\\\.x"), TEXT("\\\\?"), TEXT("\\\\?x")})
    EXPECT_FALSE(split.Split(bad)) << std::string(bad, bad + 3);
}

TEST(SplitPath, EmptyPathSplitsTheExecutable) {
  qv::CSplitPath split;
  ASSERT_TRUE(split.Split(TEXT("")));
  // An empty path stands for the running program, so this name must match the test binary's.
  EXPECT_EQ(S(split.GetFileName()), TEXT("test_runtime_sysaccess"));
  EXPECT_FALSE(split.GetDirectory().IsEmpty());
  CStringW system;
  ASSERT_TRUE(qv::CSplitPath::GetSystemDirectory(system));
  EXPECT_FALSE(system.IsEmpty());
}
