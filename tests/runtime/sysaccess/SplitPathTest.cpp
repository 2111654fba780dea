#include "qvSplitPath.h"

#include <gtest/gtest.h>

namespace {
std::u16string S(const CStringW& text) { return text.GetString(); }
}  // namespace

TEST(SplitPath, PartsOfDrivePrefixedAndUncPaths) {
  struct Case {
    const char16_t* path;
    const char16_t *prefix, *drive, *directory, *name, *extension, *server, *share, *root;
  } cases[] = {
      {u"C:\\dir\\file.txt", u"", u"C:", u"\\dir\\", u"file", u".txt", u"", u"", u""},
      {u"file.txt", u"", u"", u"", u"file", u".txt", u"", u"", u""},
      {u"C:", u"", u"C:", u"", u"", u"", u"", u"", u""},
      {u"\\\\server\\share\\dir\\f.txt", u"", u"", u"\\\\server\\share\\dir\\", u"f", u".txt", u"server", u"share",
       u"\\\\server\\share"},
      {u"\\\\?\\C:\\d\\f.dll", u"\\\\?\\", u"", u"\\\\?\\C:\\d\\", u"f", u".dll", u"", u"", u""},
      {u"\\\\?\\UNC\\srv\\shr\\f.x", u"\\\\?\\UNC", u"", u"\\\\?\\UNC\\srv\\shr\\", u"f", u".x", u"srv", u"shr",
       u"\\\\?\\UNC\\srv\\shr"},
      {u"\\\\.\\pipe\\name", u"\\\\.\\", u"", u"\\\\.\\pipe\\", u"name", u"", u"", u"", u""},
      {u"\\??\\C:\\x.y", u"\\??\\", u"", u"\\??\\C:\\", u"x", u".y", u"", u"", u""},
  };
  for (const Case& c : cases) {
    qv::CSplitPath split;
    ASSERT_TRUE(split.Split(c.path)) << std::string(c.path, c.path + 4);
    EXPECT_EQ(S(split.GetFullPath()), c.path);
    EXPECT_EQ(S(split.GetPrefix()), c.prefix);
    EXPECT_EQ(S(split.GetDrive()), c.drive);
    EXPECT_EQ(S(split.GetDirectory()), c.directory);
    EXPECT_EQ(S(split.GetFolder()), std::u16string(c.drive) + c.directory);
    EXPECT_EQ(S(split.GetFileName()), c.name);
    EXPECT_EQ(S(split.GetExtension()), c.extension);
    EXPECT_EQ(S(split.GetFileNameWithExtension()), std::u16string(c.name) + c.extension);
    EXPECT_EQ(S(split.GetUncServer()), c.server);
    EXPECT_EQ(S(split.GetUncShare()), c.share);
    EXPECT_EQ(S(split.GetUncRoot()), c.root);
  }
}

TEST(SplitPath, UncRootsAloneAndMalformedPrefixes) {
  qv::CSplitPath split;
  ASSERT_TRUE(split.Split(u"\\\\server"));
  EXPECT_EQ(S(split.GetUncServer()), u"server");
  EXPECT_EQ(S(split.GetUncRoot()), u"\\\\server");
  EXPECT_TRUE(split.GetDirectory().IsEmpty());
  ASSERT_TRUE(split.Split(u"\\\\server\\share"));
  EXPECT_EQ(S(split.GetUncShare()), u"share");
  EXPECT_EQ(S(split.GetUncRoot()), u"\\\\server\\share");
  EXPECT_TRUE(split.GetFileName().IsEmpty());
  for (const char16_t* bad : {u"\\?x\\y", u"\\\\", u"\\\\.", u"\\\\.x", u"\\\\?", u"\\\\?x"})
    EXPECT_FALSE(split.Split(bad)) << std::string(bad, bad + 3);
}

TEST(SplitPath, EmptyPathSplitsTheExecutable) {
  qv::CSplitPath split;
  ASSERT_TRUE(split.Split(u""));
  EXPECT_EQ(S(split.GetFileName()), u"test_runtime_sysaccess");
  EXPECT_FALSE(split.GetDirectory().IsEmpty());
  CStringW system;
  ASSERT_TRUE(qv::CSplitPath::GetSystemDirectory(system));
  EXPECT_FALSE(system.IsEmpty());
}
