#include "FileTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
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
  EXPECT_EQ(qvp::MapPath(TEXT("Q:\\a\\b.txt"), &error), m_root + "/a/b.txt");
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(qvp::MapPath(TEXT("q:/a/./c/../b"), &error), m_root + "/a/b");
  EXPECT_EQ(qvp::MapPath(TEXT("\\\\?\\Q:\\x"), &error), m_root + "/x");
  // ".." never leaves the drive's folder, as it never leaves a drive's root on Windows.
  EXPECT_EQ(qvp::MapPath(TEXT("Q:\\..\\..\\etc\\passwd"), &error), m_root + "/etc/passwd");
  EXPECT_EQ(qvp::MapPath(TEXT("/usr/lib"), &error), "/usr/lib");
  EXPECT_EQ(qvp::MapPath(TEXT("\\\\server\\share\\f"), &error), "");
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BAD_NETPATH));
  EXPECT_EQ(qvp::MapPath(TEXT("\\\\?\\UNC\\server\\share"), &error), "");
  EXPECT_EQ(qvp::MapPath(TEXT("Y:\\x"), &error), "");  // no folder configured for Y:
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  const WCHAR lone[] = {TEXT('Q'), TEXT(':'), TEXT('\\'), 0xD800, 0};
  EXPECT_EQ(qvp::MapPath(lone, &error), "");
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_EQ(qvp::UnmapPath(m_root + "/a/b"), TEXT("Q:\\a\\b"));
  EXPECT_EQ(qvp::UnmapPath(m_root), TEXT("Q:\\"));
  EXPECT_EQ(qvp::UnmapPath("/nowhere/x"), TEXT("/nowhere\\x"));  // "\\nowhere" would be on the current drive
  EXPECT_EQ(qvp::MapPath(qvp::UnmapPath("/nowhere/x").c_str(), &error), "/nowhere/x");
}

TEST_F(FileTest, DispositionsGiveTheirResultsAndErrors) {
  SetLastError(0);
  HANDLE h = Open(TEXT("Q:\\f.bin"), GENERIC_WRITE, OPEN_EXISTING);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Open(TEXT("Q:\\missing\\f.bin"), GENERIC_WRITE, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  h = Open(TEXT("Q:\\f.bin"), GENERIC_WRITE, CREATE_NEW);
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

  EXPECT_EQ(Open(TEXT("Q:\\f.bin"), GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));

  h = Open(TEXT("Q:\\f.bin"), GENERIC_READ, OPEN_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(h);
  EXPECT_EQ(ReadAll(m_root + "/f.bin"), "hello");

  h = Open(TEXT("Q:\\f.bin"), GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(h);
  EXPECT_EQ(ReadAll(m_root + "/f.bin"), "");

  EXPECT_EQ(Open(TEXT("Q:\\f.bin"), GENERIC_READ, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Open(TEXT("Q:\\"), GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(FileTest, ShareModesRefuseConflictingOpens) {
  HANDLE writer = Open(TEXT("Q:\\s.txt"), GENERIC_WRITE, CREATE_NEW, FILE_SHARE_READ);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  // The writer lets readers in, but a reader that does not share writing cannot join it.
  HANDLE reader = Open(TEXT("Q:\\s.txt"), GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Open(TEXT("Q:\\s.txt"), GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(Open(TEXT("Q:\\s.txt"), GENERIC_WRITE, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE),
            INVALID_HANDLE_VALUE);
  CloseHandle(writer);
  CloseHandle(reader);
  HANDLE again = Open(TEXT("Q:\\s.txt"), GENERIC_WRITE, OPEN_EXISTING, 0);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
}

TEST_F(FileTest, ReadWriteSeekAndSize) {
  HANDLE h = Open(TEXT("Q:\\d.bin"), GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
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

  HANDLE ro = Open(TEXT("Q:\\d.bin"), GENERIC_READ, OPEN_EXISTING);
  EXPECT_FALSE(WriteFile(ro, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(ro);
  EXPECT_FALSE(ReadFile(ro, buffer, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(FileTest, FoldersAttributesDeleteAndMove) {
  EXPECT_TRUE(CreateDirectoryW(TEXT("Q:\\sub"), nullptr));
  EXPECT_FALSE(CreateDirectoryW(TEXT("Q:\\sub"), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(CreateDirectoryW(TEXT("Q:\\no\\sub"), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesW(TEXT("Q:\\sub")) & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(TEXT("Q:\\none")), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesW(TEXT("Q:\\none\\x")), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  std::ofstream(m_root + "/sub/a.txt") << "A";
  std::ofstream(m_root + "/b.txt") << "B";
  EXPECT_EQ(GetFileAttributesW(TEXT("Q:\\b.txt")), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_FALSE(RemoveDirectoryW(TEXT("Q:\\sub")));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  EXPECT_FALSE(DeleteFileW(TEXT("Q:\\sub")));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(DeleteFileW(TEXT("Q:\\SUB"))) << "a folder found in another case is refused as well";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  EXPECT_FALSE(MoveFileExW(TEXT("Q:\\b.txt"), TEXT("Q:\\sub\\a.txt"), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(MoveFileExW(TEXT("Q:\\b.txt"), TEXT("Q:\\sub\\a.txt"), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(ReadAll(m_root + "/sub/a.txt"), "B");
  EXPECT_TRUE(CopyFileW(TEXT("Q:\\sub\\a.txt"), TEXT("Q:\\c.txt"), TRUE));
  EXPECT_FALSE(CopyFileW(TEXT("Q:\\sub\\a.txt"), TEXT("Q:\\c.txt"), TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(ReadAll(m_root + "/c.txt"), "B");

  EXPECT_EQ(_waccess(TEXT("Q:\\c.txt"), 0), 0);
  EXPECT_EQ(_waccess(TEXT("Q:\\c.txt"), 6), 0);
  EXPECT_EQ(_waccess(TEXT("Q:\\none"), 0), -1);

  EXPECT_TRUE(DeleteFileW(TEXT("Q:\\sub\\a.txt")));
  EXPECT_FALSE(DeleteFileW(TEXT("Q:\\sub\\a.txt")));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(RemoveDirectoryW(TEXT("Q:\\sub")));
}

TEST_F(FileTest, FindMatchesWildcardsWithoutRegardToCase) {
  for (const char* name : {"Alpha.DLL", "beta.dll", "gamma.txt", "noext"}) std::ofstream(m_root + "/" + name) << "x";
  std::filesystem::create_directory(m_root + "/folder.dll");
  auto find = [](LPCWSTR pattern) {
    std::set<std::basic_string<WCHAR>> names;
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(pattern, &data);
    if (h == INVALID_HANDLE_VALUE) return names;
    do names.insert(data.cFileName);
    while (FindNextFileW(h, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(h));
    return names;
  };
  using Names = std::set<std::basic_string<WCHAR>>;
  EXPECT_EQ(find(TEXT("Q:\\*.dll")), (Names{TEXT("Alpha.DLL"), TEXT("beta.dll"), TEXT("folder.dll")}));
  EXPECT_EQ(find(TEXT("Q:\\ALPHA.dll")), (Names{TEXT("Alpha.DLL")}));
  EXPECT_EQ(find(TEXT("Q:\\?eta.*")), (Names{TEXT("beta.dll")}));
  EXPECT_EQ(find(TEXT("Q:\\noext.*")), (Names{TEXT("noext")}));  // "name.*" also finds the name without extension
  EXPECT_EQ(find(TEXT("Q:\\*.*")).size(), 7u);                   // with "." and ".."
  WIN32_FIND_DATAW data;
  EXPECT_EQ(FindFirstFileW(TEXT("Q:\\*.exe"), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(FindFirstFileW(TEXT("Q:\\none\\*.*"), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  HANDLE h = FindFirstFileW(TEXT("Q:\\folder.dll"), &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  FindClose(h);
}

TEST_F(FileTest, TemporaryNamesAndFullPaths) {
  WCHAR name[MAX_PATH];
  UINT unique = GetTempFileNameW(TEXT("Q:\\"), TEXT("qvtest"), 0, name);
  ASSERT_NE(unique, 0u);
  std::basic_string<WCHAR> text(name);
  EXPECT_EQ(text.rfind(TEXT("Q:\\qvt"), 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 4), TEXT(".TMP"));
  EXPECT_NE(GetFileAttributesW(name), INVALID_FILE_ATTRIBUTES);  // the file was created
  EXPECT_EQ(GetTempFileNameW(TEXT("Q:\\"), TEXT("ab"), 0x1F, name), 0x1Fu);
  EXPECT_EQ(std::basic_string<WCHAR>(name), TEXT("Q:\\ab1F.TMP"));

  WCHAR temp[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, temp);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(temp[n - 1], TEXT('\\'));
  EXPECT_EQ(GetTempPathW(1, temp), n + 1);  // too small: the size it needs

  WCHAR full[MAX_PATH];
  LPWSTR file = nullptr;
  EXPECT_EQ(GetFullPathNameW(TEXT("Q:\\a\\.\\b\\..\\c.txt"), MAX_PATH, full, &file), 10u);
  EXPECT_EQ(std::basic_string<WCHAR>(full), TEXT("Q:\\a\\c.txt"));
  EXPECT_EQ(std::basic_string<WCHAR>(file), TEXT("c.txt"));
}

namespace {

// Runs a test body with the current folder set to folder, and puts the old one back.
class CCurrentFolder {
 public:
  explicit CCurrentFolder(const std::string& folder) : m_old(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~CCurrentFolder() { std::filesystem::current_path(m_old); }

 private:
  std::filesystem::path m_old;
};

std::set<std::string> NamesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

std::basic_string<WCHAR> FullPath(LPCWSTR path) {
  WCHAR full[MAX_PATH];
  DWORD n = GetFullPathNameW(path, MAX_PATH, full, nullptr);
  return n == 0 || n >= MAX_PATH ? std::basic_string<WCHAR>() : std::basic_string<WCHAR>(full, n);
}

}  // namespace

TEST_F(FileTest, WindowsPathFormsReadAsWindowsReadsThem) {
  struct Case {
    const WCHAR* path;
    std::string mapped;  // after the drive's folder; "" when refused
    DWORD error;
  } cases[] = {
      {TEXT("Q:\\dir. \\file.txt . "), "/dir/file.txt", 0},  // trailing dots and spaces of every name go
      {TEXT("Q:\\a\\...\\ \\b"), "/a/b", 0},                 // and names of nothing else with them
      {TEXT("Q:\\a\\..\\..\\b"), "/b", 0},
      {TEXT("\\\\?\\Q:\\x. \\y "), "/x. /y ", 0},  // not under the long-path prefix
      {TEXT("\\\\?\\Q:"), "", 0},
      {TEXT("\\\\?\\rel\\x"), "", ERROR_INVALID_NAME},  // the prefix takes full paths only
      {TEXT("\\\\?\\\\x"), "", ERROR_INVALID_NAME},
      {TEXT("\\\\?\\Q:rel"), "", ERROR_INVALID_NAME},
      {TEXT("\\\\?\\/tmp/x"), "", ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    DWORD error = 1;
    std::string mapped = qvp::MapPath(c.path, &error);
    std::string name(c.path, c.path + std::char_traits<WCHAR>::length(c.path));
    EXPECT_EQ(error, c.error) << name;
    if (c.error == 0) {
      EXPECT_EQ(mapped, m_root + c.mapped) << name;
    }
  }
  DWORD error = 0;
  EXPECT_EQ(qvp::MapPath(TEXT("/tmp/x. /y\\z "), &error), "/tmp/x/y/z");  // POSIX paths stand, trimmed alike
  EXPECT_EQ(qvp::MapPath(TEXT("rel\\a. "), &error), "rel/a");

  // Rooted without a drive: the root of the current folder's drive.
  {
    CCurrentFolder inQ(m_root);
    EXPECT_EQ(qvp::MapPath(TEXT("\\dir\\file"), &error), m_root + "/dir/file");
    EXPECT_EQ(FullPath(TEXT("\\dir\\file. ")), TEXT("Q:\\dir\\file"));
  }
  {
    CCurrentFolder outside("/");
    EXPECT_EQ(qvp::MapPath(TEXT("\\dir"), &error), qvp::GetDriveFolder('C') + "/dir");
    EXPECT_EQ(FullPath(TEXT("\\dir")), TEXT("C:\\dir"));
  }
  EXPECT_EQ(FullPath(TEXT("Q:\\a. \\b \\.\\c..")), TEXT("Q:\\a\\b\\c"));
  EXPECT_EQ(FullPath(TEXT("\\\\?\\Q:\\a. \\b ")), TEXT("\\\\?\\Q:\\a. \\b "));
  EXPECT_EQ(FullPath(TEXT("/tmp/a/../b. ")), TEXT("/tmp\\b"));
  WCHAR full[MAX_PATH];
  LPWSTR filePart = nullptr;
  EXPECT_EQ(GetFullPathNameW(TEXT("/top"), MAX_PATH, full, &filePart), 4u);
  ASSERT_NE(filePart, nullptr);
  EXPECT_EQ(std::basic_string<WCHAR>(filePart), TEXT("top"));

  // Created under trimming, and kept as written under the prefix.
  HANDLE h = Open(TEXT("Q:\\trail.txt. ."), GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  h = Open(TEXT("\\\\?\\Q:\\keep."), GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(NamesIn(m_root), (std::set<std::string>{"trail.txt", "keep."}));
  EXPECT_EQ(Open(TEXT("\\\\?\\trail.txt"), GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
}

TEST_F(FileTest, NamesAreFoundWithoutRegardToCaseAndKeepTheCaseTheyWereMadeIn) {
  ASSERT_TRUE(CreateDirectoryW(TEXT("Q:\\Dir"), nullptr));
  HANDLE h = Open(TEXT("Q:\\Dir\\File.TXT"), GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "data", 4, &n, nullptr));
  CloseHandle(h);
  EXPECT_EQ(NamesIn(m_root + "/Dir"), (std::set<std::string>{"File.TXT"}));

  h = Open(TEXT("Q:\\dir\\file.txt"), GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buffer[8] = {};
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(std::string(buffer, n), "data");
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesW(TEXT("Q:\\DIR\\FILE.TXT")), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(_waccess(TEXT("Q:\\dIr\\fILE.txt"), 4), 0);
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(TEXT("Q:\\DIR\\*.txt"), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::basic_string<WCHAR>(data.cFileName), TEXT("File.TXT"));
  FindClose(find);

  // Making what exists in another case finds it rather than a second entry.
  EXPECT_EQ(Open(TEXT("Q:\\DIR\\FILE.txt"), GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  h = Open(TEXT("Q:\\dir\\FILE.txt"), GENERIC_WRITE, OPEN_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(h);
  EXPECT_FALSE(CreateDirectoryW(TEXT("Q:\\dIR"), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(CopyFileW(TEXT("Q:\\DIR\\file.txt"), TEXT("Q:\\dir\\Copy.txt"), TRUE));
  EXPECT_FALSE(CopyFileW(TEXT("Q:\\dir\\file.txt"), TEXT("Q:\\DIR\\COPY.TXT"), TRUE));
  EXPECT_EQ(NamesIn(m_root + "/Dir"), (std::set<std::string>{"File.TXT", "Copy.txt"}));

  // The full upper-case table serves here as for registry names.
  h = Open(TEXT("Q:\\\u03A9\u03BC\u03AD\u03B3\u03B1.txt"), GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_NE(GetFileAttributesW(TEXT("Q:\\\u03A9\u039C\u0388\u0393\u0391.TXT")), INVALID_FILE_ATTRIBUTES);

  // A move to the same name in another case changes the case; a move onto another entry in
  // another case replaces it.
  EXPECT_TRUE(MoveFileExW(TEXT("Q:\\dir\\copy.txt"), TEXT("Q:\\DIR\\COPY.txt"), 0));
  EXPECT_EQ(NamesIn(m_root + "/Dir"), (std::set<std::string>{"File.TXT", "COPY.txt"}));
  EXPECT_FALSE(MoveFileExW(TEXT("Q:\\dir\\copy.txt"), TEXT("Q:\\dir\\file.txt"), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(MoveFileExW(TEXT("Q:\\dir\\copy.txt"), TEXT("Q:\\dir\\file.txt"), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(NamesIn(m_root + "/Dir"), (std::set<std::string>{"File.TXT"}));
  EXPECT_TRUE(DeleteFileW(TEXT("Q:\\DIR\\FILE.TXT")));
  EXPECT_TRUE(RemoveDirectoryW(TEXT("Q:\\DIR")));
  EXPECT_EQ(GetFileAttributesW(TEXT("Q:\\dir")), INVALID_FILE_ATTRIBUTES);
}

TEST_F(FileTest, ANameMatchingTwoEntriesOnlyByCaseTakesTheExactOneOrNone) {
  std::ofstream(m_root + "/twin") << "lower";
  std::ofstream(m_root + "/TWIN") << "upper";
  HANDLE h = Open(TEXT("Q:\\TWIN"), GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buffer[8] = {};
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(std::string(buffer, n), "upper");
  CloseHandle(h);
  for (DWORD disposition : {OPEN_EXISTING, CREATE_ALWAYS, OPEN_ALWAYS, CREATE_NEW}) {
    EXPECT_EQ(Open(TEXT("Q:\\Twin"), GENERIC_WRITE, disposition), INVALID_HANDLE_VALUE) << disposition;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << disposition;
  }
  EXPECT_EQ(Open(TEXT("Q:\\TWIN"), GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS)) << "the exact one is there";
  EXPECT_EQ(GetFileAttributesW(TEXT("Q:\\tWIN")), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  DWORD error = 0;
  EXPECT_EQ(qvp::MapPath(TEXT("Q:\\Twin"), &error), "");
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(NamesIn(m_root), (std::set<std::string>{"twin", "TWIN"}));
}

// Two leading separators of either kind name a network path, whatever the file function: with no
// network behind them, each answers ERROR_BAD_NETPATH and nothing local is touched.
TEST_F(FileTest, NetworkPathsInEveryFormAreRefusedAsWithoutANetwork) {
  // A folder of this process's own, since suites of other builds may run this test at the same time.
  const std::string probe = "qv-netpath-probe-" + std::to_string(getpid());
  const std::string local = "/tmp/" + probe;
  std::filesystem::remove_all(local);
  ASSERT_TRUE(std::filesystem::create_directories(local + "/share"));
  const std::string forms[] = {
      "\\\\tmp\\" + probe + "\\share",
      "//tmp/" + probe + "/share",
      "\\/tmp/" + probe + "/share",
      "/\\tmp\\" + probe + "\\share",
      "\\\\?\\UNC\\tmp\\" + probe + "\\share",
  };
  for (const std::string& name : forms) {
    const std::basic_string<WCHAR> form(name.begin(), name.end());
    DWORD error = 0;
    EXPECT_EQ(qvp::MapPath(form.c_str(), &error), "") << name;
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BAD_NETPATH)) << name;
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesW(form.c_str()), INVALID_FILE_ATTRIBUTES) << name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_NETPATH)) << name;
    std::basic_string<WCHAR> file = form + TEXT("\\f.txt");
    EXPECT_EQ(Open(file.c_str(), GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE) << name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_NETPATH)) << name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(local + "/share"));
  std::filesystem::remove_all(local);
  // The full path of a network path keeps its server and share, written the Windows way.
  EXPECT_EQ(FullPath(TEXT("//server/share/a/../b")), TEXT("\\\\server\\share\\b"));
  EXPECT_EQ(FullPath(TEXT("\\/server\\share\\..\\..\\x")), TEXT("\\\\server\\share\\x"));
}

namespace {

// Sets a folder's times an hour back, so that a listing read now is kept and used again.
void SettleFolder(const std::string& folder) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
}

std::string Found(LPCWSTR path) {
  DWORD error = 0;
  std::string mapped = qvp::MapPath(path, &error);
  return error != 0 ? "error " + std::to_string(error) : mapped;
}

}  // namespace

// Names found without regard to case follow every change of their folder, whether made through
// the file functions or behind them, even when the folder's listing was read and kept before.
TEST_F(FileTest, CaseLookupsFollowEveryChangeOfTheFolder) {
  const std::string dir = m_root + "/Dir";
  std::filesystem::create_directory(dir);
  std::ofstream(dir + "/Alpha.txt") << "a";
  SettleFolder(dir);
  EXPECT_EQ(Found(TEXT("Q:\\DIR\\ALPHA.TXT")), dir + "/Alpha.txt");  // read and kept
  EXPECT_EQ(Found(TEXT("Q:\\dir\\alpha.txt")), dir + "/Alpha.txt");  // from the kept listing

  std::ofstream(dir + "/Beta.txt") << "b";  // behind the file functions
  EXPECT_EQ(Found(TEXT("Q:\\Dir\\BETA.TXT")), dir + "/Beta.txt");
  SettleFolder(dir);
  EXPECT_EQ(Found(TEXT("Q:\\Dir\\BETA.TXT")), dir + "/Beta.txt");
  std::ofstream(dir + "/BETA.txt") << "c";  // a second match by case alone: not found
  SettleFolder(dir);                        // times put back as they were do not hide it: the change time moved on
  EXPECT_EQ(Found(TEXT("Q:\\Dir\\beta.TXT")), "error " + std::to_string(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Found(TEXT("Q:\\Dir\\BETA.txt")), dir + "/BETA.txt");  // the exact one stands

  ASSERT_TRUE(DeleteFileW(TEXT("Q:\\Dir\\Beta.txt")));
  EXPECT_EQ(Found(TEXT("Q:\\Dir\\beta.TXT")), dir + "/BETA.txt");
  std::filesystem::rename(dir + "/Alpha.txt", dir + "/Gamma.txt");
  EXPECT_EQ(Found(TEXT("Q:\\Dir\\ALPHA.TXT")), dir + "/ALPHA.TXT");  // gone: kept as written
  EXPECT_EQ(Found(TEXT("Q:\\Dir\\GAMMA.TXT")), dir + "/Gamma.txt");

  // A folder replaced by another of the same name and times is listed anew.
  SettleFolder(dir);
  EXPECT_EQ(Found(TEXT("Q:\\Dir\\gamma.txt")), dir + "/Gamma.txt");
  std::filesystem::rename(dir, m_root + "/Old");
  std::filesystem::create_directory(dir);
  std::ofstream(dir + "/Delta.txt") << "d";
  SettleFolder(dir);
  EXPECT_EQ(Found(TEXT("Q:\\Dir\\gamma.txt")), dir + "/gamma.txt");
  EXPECT_EQ(Found(TEXT("Q:\\Dir\\DELTA.txt")), dir + "/Delta.txt");
}

// A folder that keeps changing (its times never settle) is answered from a kept listing that
// follows each change at once, in whichever way and by whichever process it is made.
TEST_F(FileTest, CaseLookupsFollowChangesMadeWithinTheSameClockTick) {
  const std::string dir = m_root + "/Busy";
  const std::string elsewhere = m_root + "/Elsewhere";
  std::filesystem::create_directory(dir);
  std::filesystem::create_directory(elsewhere);
  std::ofstream(dir + "/Alpha.txt") << "a";
  std::ofstream(elsewhere + "/Moved.txt") << "m";
  const std::string missing = "error " + std::to_string(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Found(TEXT("Q:\\Busy\\ALPHA.TXT")), dir + "/Alpha.txt");

  struct Change {
    const char* what;
    std::function<void()> make;
    LPCWSTR lookup;
    std::string expected;
  } changes[] = {
      {"made here", [&] { std::ofstream(dir + "/Beta.txt") << "b"; }, TEXT("Q:\\Busy\\BETA.TXT"), dir + "/Beta.txt"},
      {"made by another process", [&] { ASSERT_EQ(std::system(("touch '" + dir + "/Gamma.txt'").c_str()), 0); },
       TEXT("Q:\\Busy\\gamma.TXT"), dir + "/Gamma.txt"},
      {"second match by case", [&] { std::ofstream(dir + "/BETA.txt") << "c"; }, TEXT("Q:\\Busy\\beta.txt"), missing},
      {"deleted", [&] { std::filesystem::remove(dir + "/Beta.txt"); }, TEXT("Q:\\Busy\\beta.txt"), dir + "/BETA.txt"},
      {"renamed", [&] { std::filesystem::rename(dir + "/Alpha.txt", dir + "/Delta.txt"); }, TEXT("Q:\\Busy\\ALPHA.txt"),
       dir + "/ALPHA.txt"},
      {"rename's new name", [] {}, TEXT("Q:\\Busy\\DELTA.txt"), dir + "/Delta.txt"},
      {"moved in", [&] { std::filesystem::rename(elsewhere + "/Moved.txt", dir + "/Moved.txt"); },
       TEXT("Q:\\Busy\\MOVED.TXT"), dir + "/Moved.txt"},
      {"linked", [&] { std::filesystem::create_hard_link(dir + "/Moved.txt", dir + "/Linked.txt"); },
       TEXT("Q:\\Busy\\linked.txt"), dir + "/Linked.txt"},
      {"folder made", [&] { std::filesystem::create_directory(dir + "/Sub"); }, TEXT("Q:\\Busy\\SUB"), dir + "/Sub"},
      {"removed by another process", [&] { ASSERT_EQ(std::system(("rm '" + dir + "/Gamma.txt'").c_str()), 0); },
       TEXT("Q:\\Busy\\GAMMA.txt"), dir + "/GAMMA.txt"},
  };
  for (const Change& change : changes) {
    change.make();
    EXPECT_EQ(Found(change.lookup), change.expected) << change.what;
  }
}

// Two spellings of one folder share what keeps their listings exact: when one of them names
// another folder, the other still follows its folder's changes.
TEST_F(FileTest, CaseLookupsThroughTwoSpellingsOfAFolderStayExact) {
  const std::string dir = m_root + "/Real";
  std::filesystem::create_directory(dir);
  std::filesystem::create_directory_symlink(dir, m_root + "/Link");
  std::ofstream(dir + "/Alpha.txt") << "a";
  EXPECT_EQ(Found(TEXT("Q:\\Real\\ALPHA.TXT")), dir + "/Alpha.txt");
  EXPECT_EQ(Found(TEXT("Q:\\Link\\ALPHA.TXT")), m_root + "/Link/Alpha.txt");

  std::filesystem::remove(m_root + "/Link");
  std::filesystem::create_directory(m_root + "/Link");
  EXPECT_EQ(Found(TEXT("Q:\\Link\\ALPHA.TXT")), m_root + "/Link/ALPHA.TXT");  // the new folder has none
  std::ofstream(dir + "/Beta.txt") << "b";
  EXPECT_EQ(Found(TEXT("Q:\\Real\\BETA.TXT")), dir + "/Beta.txt");
}

// More changes than the system reports between two lookups: the listing is read again.
TEST_F(FileTest, CaseLookupsAfterMoreChangesThanAreReportedReadTheFolderAgain) {
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  if (!(limitFile >> limit) || limit > 100000) GTEST_SKIP() << "the report queue's bound is not known or too large";
  const std::string dir = m_root + "/Many";
  std::filesystem::create_directory(dir);
  EXPECT_EQ(Found(TEXT("Q:\\Many\\OMEGA.TXT")), dir + "/OMEGA.TXT");
  const std::string churn = dir + "/churn";
  for (long k = 0; k <= limit / 2; ++k) {
    close(open(churn.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    unlink(churn.c_str());
  }
  std::ofstream(dir + "/Omega.txt") << "o";
  EXPECT_EQ(Found(TEXT("Q:\\Many\\OMEGA.TXT")), dir + "/Omega.txt");
}

namespace {

// What opening path through the file functions reads, or the error.
std::string ReadThrough(const std::basic_string<WCHAR>& path) {
  HANDLE file = Open(path.c_str(), GENERIC_READ, OPEN_EXISTING);
  if (file == INVALID_HANDLE_VALUE) return "error " + std::to_string(GetLastError());
  char buffer[64];
  DWORD read = 0;
  const BOOL ok = ReadFile(file, buffer, sizeof buffer, &read, nullptr);
  CloseHandle(file);
  return ok ? std::string(buffer, read) : "read failed";
}

std::basic_string<WCHAR> Wide(const std::string& ascii) { return std::basic_string<WCHAR>(ascii.begin(), ascii.end()); }

}  // namespace

// A path opened in another case is opened again without a new search while nothing changed, and
// follows each change made before the next open to the folders it was found through, including
// the first one, which exists as written and is replaced without a change of the names inside it,
// and a folder reached through a link. A replaced folder holds the name found before beside the
// exact one, so that only a fresh search opens the right file.
TEST_F(FileTest, OpensInAnotherCaseFollowEachChangeOfTheFoldersOnTheWay) {
  using Files = std::filesystem::path;
  auto write = [](const std::string& path, const char* text) { std::ofstream(path) << text; };
  struct Case {
    const char* what;
    const char* asked;   // below the case's folder, which holds Top/Folder/File.txt ("old")
    std::string before;  // what opening it reads before the change
    std::function<void(const std::string& dir)> change;
    std::string after;  // what it reads after the change
    std::string found;  // the path it then maps to, below the case's folder
  } cases[] = {
      {"made as written", "Top\\Folder\\FILE.TXT", "old",
       [&](const std::string& d) { write(d + "/Top/Folder/FILE.TXT", "exact"); }, "exact", "Top/Folder/FILE.TXT"},
      {"folder made as written", "Top\\FOLDER\\FILE.TXT", "old",
       [&](const std::string& d) {
         std::filesystem::create_directory(d + "/Top/FOLDER");
         write(d + "/Top/FOLDER/FILE.TXT", "upper");
       },
       "upper", "Top/FOLDER/FILE.TXT"},
      {"second match by case", "Top\\Folder\\FILE.TXT", "old",
       [&](const std::string& d) { write(d + "/Top/Folder/file.TXT", "twin"); }, "error 2", "error 2"},
      {"deleted", "Top\\FOLDER\\FILE.TXT", "old",
       [](const std::string& d) { std::filesystem::remove(d + "/Top/Folder/File.txt"); }, "error 2",
       "Top/Folder/FILE.TXT"},
      {"renamed out", "Top\\FOLDER\\FILE.TXT", "old",
       [](const std::string& d) { std::filesystem::rename(d + "/Top/Folder/File.txt", d + "/File.txt"); }, "error 2",
       "Top/Folder/FILE.TXT"},
      {"renamed in", "Top\\FOLDER\\FILE.TXT", "old",
       [&](const std::string& d) {
         std::filesystem::remove(d + "/Top/Folder/File.txt");
         write(d + "/other", "moved");
         std::filesystem::rename(d + "/other", d + "/Top/Folder/file.TXT");
       },
       "moved", "Top/Folder/file.TXT"},
      {"case-only rename of the file", "Top\\FOLDER\\FILE.TXT", "old",
       [](const std::string& d) { std::filesystem::rename(d + "/Top/Folder/File.txt", d + "/Top/Folder/FiLe.txt"); },
       "old", "Top/Folder/FiLe.txt"},
      {"case-only rename of the folder", "Top\\FOLDER\\FILE.TXT", "old",
       [](const std::string& d) { std::filesystem::rename(d + "/Top/Folder", d + "/Top/FOLDEr"); }, "old",
       "Top/FOLDEr/File.txt"},
      {"folder replaced", "Top\\FOLDER\\FILE.TXT", "old",
       [&](const std::string& d) {
         std::filesystem::rename(d + "/Top/Folder", d + "/Old");
         std::filesystem::create_directory(d + "/Top/folder");
         write(d + "/Top/folder/file.txt", "new");
       },
       "new", "Top/folder/file.txt"},
      {"first folder replaced", "Top\\FOLDER\\FILE.TXT", "old",
       [&](const std::string& d) {
         std::filesystem::rename(d + "/Top", d + "/Gone");
         std::filesystem::create_directories(d + "/Top/Folder");
         write(d + "/Top/Folder/File.txt", "stale");
         std::filesystem::create_directories(d + "/Top/FOLDER");
         write(d + "/Top/FOLDER/FILE.TXT", "new");
       },
       "new", "Top/FOLDER/FILE.TXT"},
      {"folder behind a link replaced", "Top\\LINK\\FILE.TXT", "linked",
       [&](const std::string& d) {
         std::filesystem::rename(d + "/Real", d + "/Gone");
         std::filesystem::create_directory(d + "/Real");
         write(d + "/Real/File.txt", "stale");
         write(d + "/Real/FILE.TXT", "new");
       },
       "new", "Top/Link/FILE.TXT"},
      {"missing name made", "Top\\FOLDER\\NEW.TXT", "error 2",
       [&](const std::string& d) { write(d + "/Top/Folder/New.txt", "new"); }, "new", "Top/Folder/New.txt"},
  };
  int number = 0;
  for (const Case& c : cases) {
    const std::string name = "case" + std::to_string(number++);
    const std::string dir = m_root + "/" + name;
    std::filesystem::create_directories(dir + "/Top/Folder");
    write(dir + "/Top/Folder/File.txt", "old");
    std::filesystem::create_directory(dir + "/Real");
    write(dir + "/Real/File.txt", "linked");
    std::filesystem::create_directory_symlink(dir + "/Real", dir + "/Top/Link");
    const std::basic_string<WCHAR> asked = Wide("Q:\\" + name + "\\" + c.asked);
    EXPECT_EQ(ReadThrough(asked), c.before) << c.what;
    EXPECT_EQ(ReadThrough(asked), c.before) << c.what << ", again";
    c.change(dir);
    EXPECT_EQ(ReadThrough(asked), c.after) << c.what;
    const std::string found = Found(asked.c_str());
    EXPECT_EQ(found, c.found.rfind("error", 0) == 0 ? c.found : (Files(dir) / c.found).string()) << c.what;
  }
}
