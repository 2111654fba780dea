#include "FileTestSupport.h"

#include <sys/stat.h>

#include <fstream>
#include <set>

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

HANDLE Open(LPCWSTR path, DWORD access, DWORD disposition, DWORD share = FILE_SHARE_READ) {
  return CreateFileW(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

using FileTest = CTempDrive;

TEST_F(FileTest, MapPathResolvesDrivesPrefixesAndPosixPaths) {
  DWORD error = 1;
  EXPECT_EQ(qvp::MapPath(u"Q:\\a\\b.txt", &error), m_root + "/a/b.txt");
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(qvp::MapPath(u"q:/a/./c/../b", &error), m_root + "/a/b");
  EXPECT_EQ(qvp::MapPath(u"\\\\?\\Q:\\x", &error), m_root + "/x");
  // ".." never leaves the drive's folder, as it never leaves a drive's root on Windows.
  EXPECT_EQ(qvp::MapPath(u"Q:\\..\\..\\etc\\passwd", &error), m_root + "/etc/passwd");
  EXPECT_EQ(qvp::MapPath(u"/usr/lib", &error), "/usr/lib");
  EXPECT_EQ(qvp::MapPath(u"\\usr\\lib", &error), "/usr/lib");
  EXPECT_EQ(qvp::MapPath(u"\\\\server\\share\\f", &error), "");
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BAD_NETPATH));
  EXPECT_EQ(qvp::MapPath(u"\\\\?\\UNC\\server\\share", &error), "");
  EXPECT_EQ(qvp::MapPath(u"Y:\\x", &error), "");  // no folder configured for Y:
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  const char16_t lone[] = {u'Q', u':', u'\\', 0xD800, 0};
  EXPECT_EQ(qvp::MapPath(lone, &error), "");
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_EQ(qvp::UnmapPath(m_root + "/a/b"), u"Q:\\a\\b");
  EXPECT_EQ(qvp::UnmapPath(m_root), u"Q:\\");
  EXPECT_EQ(qvp::UnmapPath("/nowhere/x"), u"\\nowhere\\x");
}

TEST_F(FileTest, DispositionsGiveTheirResultsAndErrors) {
  SetLastError(0);
  HANDLE h = Open(u"Q:\\f.bin", GENERIC_WRITE, OPEN_EXISTING);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Open(u"Q:\\missing\\f.bin", GENERIC_WRITE, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  h = Open(u"Q:\\f.bin", GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 0u);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(h, "hello", 5, &written, nullptr));
  EXPECT_EQ(written, 5u);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(CloseHandle(h));
  struct stat st {};
  ASSERT_EQ(stat((m_root + "/f.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // only the user may read what the module creates

  EXPECT_EQ(Open(u"Q:\\f.bin", GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));

  h = Open(u"Q:\\f.bin", GENERIC_READ, OPEN_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(h);
  EXPECT_EQ(ReadAll(m_root + "/f.bin"), "hello");

  h = Open(u"Q:\\f.bin", GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(h);
  EXPECT_EQ(ReadAll(m_root + "/f.bin"), "");

  EXPECT_EQ(Open(u"Q:\\f.bin", GENERIC_READ, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Open(u"Q:\\", GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(FileTest, ShareModesRefuseConflictingOpens) {
  HANDLE writer = Open(u"Q:\\s.txt", GENERIC_WRITE, CREATE_NEW, FILE_SHARE_READ);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  // The writer lets readers in, but a reader that does not share writing cannot join it.
  HANDLE reader = Open(u"Q:\\s.txt", GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Open(u"Q:\\s.txt", GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(Open(u"Q:\\s.txt", GENERIC_WRITE, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE), INVALID_HANDLE_VALUE);
  CloseHandle(writer);
  CloseHandle(reader);
  HANDLE again = Open(u"Q:\\s.txt", GENERIC_WRITE, OPEN_EXISTING, 0);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
}

TEST_F(FileTest, ReadWriteSeekAndSize) {
  HANDLE h = Open(u"Q:\\d.bin", GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(h, &high), 10u);
  EXPECT_EQ(high, 0u);

  // A read across the end succeeds with the bytes that were there.
  EXPECT_EQ(SetFilePointer(h, -3, nullptr, FILE_END), 7u);
  char buffer[16] = {};
  ASSERT_TRUE(ReadFile(h, buffer, 16, &n, nullptr));
  EXPECT_EQ(n, 3u);
  EXPECT_STREQ(buffer, "789");
  ASSERT_TRUE(ReadFile(h, buffer, 16, &n, nullptr));
  EXPECT_EQ(n, 0u);

  EXPECT_EQ(SetFilePointer(h, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));

  // A position whose low part is all ones is a success, told apart by a last error of 0.
  LONG hi = 0;
  SetLastError(5);
  EXPECT_EQ(SetFilePointer(h, static_cast<LONG>(0xFFFFFFFF), &hi, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(hi, 0);
  LARGE_INTEGER pos{}, moved{};
  pos.QuadPart = 4;
  ASSERT_TRUE(SetFilePointerEx(h, pos, &moved, FILE_BEGIN));
  EXPECT_EQ(moved.QuadPart, 4);
  ASSERT_TRUE(SetEndOfFile(h));
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 4);
  EXPECT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);

  HANDLE ro = Open(u"Q:\\d.bin", GENERIC_READ, OPEN_EXISTING);
  EXPECT_FALSE(WriteFile(ro, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(ro);
  EXPECT_FALSE(ReadFile(ro, buffer, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(FileTest, FoldersAttributesDeleteAndMove) {
  EXPECT_TRUE(CreateDirectoryW(u"Q:\\sub", nullptr));
  EXPECT_FALSE(CreateDirectoryW(u"Q:\\sub", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(CreateDirectoryW(u"Q:\\no\\sub", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesW(u"Q:\\sub") & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(u"Q:\\none"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesW(u"Q:\\none\\x"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  std::ofstream(m_root + "/sub/a.txt") << "A";
  std::ofstream(m_root + "/b.txt") << "B";
  EXPECT_EQ(GetFileAttributesW(u"Q:\\b.txt"), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_FALSE(RemoveDirectoryW(u"Q:\\sub"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  EXPECT_FALSE(DeleteFileW(u"Q:\\sub"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  EXPECT_FALSE(MoveFileExW(u"Q:\\b.txt", u"Q:\\sub\\a.txt", 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(MoveFileExW(u"Q:\\b.txt", u"Q:\\sub\\a.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(ReadAll(m_root + "/sub/a.txt"), "B");
  EXPECT_TRUE(CopyFileW(u"Q:\\sub\\a.txt", u"Q:\\c.txt", TRUE));
  EXPECT_FALSE(CopyFileW(u"Q:\\sub\\a.txt", u"Q:\\c.txt", TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(ReadAll(m_root + "/c.txt"), "B");

  EXPECT_EQ(_waccess(u"Q:\\c.txt", 0), 0);
  EXPECT_EQ(_waccess(u"Q:\\c.txt", 6), 0);
  EXPECT_EQ(_waccess(u"Q:\\none", 0), -1);

  EXPECT_TRUE(DeleteFileW(u"Q:\\sub\\a.txt"));
  EXPECT_FALSE(DeleteFileW(u"Q:\\sub\\a.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(RemoveDirectoryW(u"Q:\\sub"));
}

TEST_F(FileTest, FindMatchesWildcardsWithoutRegardToCase) {
  for (const char* name : {"Alpha.DLL", "beta.dll", "gamma.txt", "noext"}) std::ofstream(m_root + "/" + name) << "x";
  std::filesystem::create_directory(m_root + "/folder.dll");
  auto find = [](LPCWSTR pattern) {
    std::set<std::u16string> names;
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(pattern, &data);
    if (h == INVALID_HANDLE_VALUE) return names;
    do names.insert(data.cFileName);
    while (FindNextFileW(h, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(h));
    return names;
  };
  using Names = std::set<std::u16string>;
  EXPECT_EQ(find(u"Q:\\*.dll"), (Names{u"Alpha.DLL", u"beta.dll", u"folder.dll"}));
  EXPECT_EQ(find(u"Q:\\ALPHA.dll"), (Names{u"Alpha.DLL"}));
  EXPECT_EQ(find(u"Q:\\?eta.*"), (Names{u"beta.dll"}));
  EXPECT_EQ(find(u"Q:\\noext.*"), (Names{u"noext"}));  // "name.*" also finds the name without extension
  EXPECT_EQ(find(u"Q:\\*.*").size(), 7u);              // with "." and ".."
  WIN32_FIND_DATAW data;
  EXPECT_EQ(FindFirstFileW(u"Q:\\*.exe", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(FindFirstFileW(u"Q:\\none\\*.*", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  HANDLE h = FindFirstFileW(u"Q:\\folder.dll", &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  FindClose(h);
}

TEST_F(FileTest, TemporaryNamesAndFullPaths) {
  WCHAR name[MAX_PATH];
  UINT unique = GetTempFileNameW(u"Q:\\", u"qvtest", 0, name);
  ASSERT_NE(unique, 0u);
  std::u16string text(name);
  EXPECT_EQ(text.rfind(u"Q:\\qvt", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 4), u".TMP");
  EXPECT_NE(GetFileAttributesW(name), INVALID_FILE_ATTRIBUTES);  // the file was created
  EXPECT_EQ(GetTempFileNameW(u"Q:\\", u"ab", 0x1F, name), 0x1Fu);
  EXPECT_EQ(std::u16string(name), u"Q:\\ab1F.TMP");

  WCHAR temp[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, temp);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(temp[n - 1], u'\\');
  EXPECT_EQ(GetTempPathW(1, temp), n + 1);  // too small: the size it needs

  WCHAR full[MAX_PATH];
  LPWSTR file = nullptr;
  EXPECT_EQ(GetFullPathNameW(u"Q:\\a\\.\\b\\..\\c.txt", MAX_PATH, full, &file), 10u);
  EXPECT_EQ(std::u16string(full), u"Q:\\a\\c.txt");
  EXPECT_EQ(std::u16string(file), u"c.txt");
}
