// Attributes, directory searches, folders, deletion, moves and copies, temporary files.
#include "FileObjects.h"
#include "PathMap.h"
#include "PathText.h"
#include "Utf.h"

#include <qvplatform/config.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qvp::file;

namespace {

// Win32 file calls are carried out here with POSIX calls on mapped paths. A name goes through
// Mapped, then WithCase runs the system call and repeats it after a case-blind lookup if the name
// was missing; names to be created go through FindForCreate instead. A search reads the whole
// folder at the start into a CFindObject, which FindNextFileW walks and FindClose gives up with
// its handle. MoveFileExW falls back on CopyFileW between file systems, and GetTempFileNameW
// claims its names through CreateFileW. Calls that fill a text buffer share the length convention
// of CopyOut.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// '*' any run, '?' any one character, compared without regard to case.
bool Match(const char16_t* p, size_t pn, const char16_t* s, size_t sn) {
  // Only the latest '*' is remembered: star is its place in the pattern, mark where its run ends
  // in the text. On a mismatch the run grows by one character and matching resumes behind the
  // star. With "*ab" on "aab", the second 'a' fails against 'b', so mark becomes 1 and "ab"
  // matches from there.
  size_t pi = 0, si = 0, star = std::u16string::npos, mark = 0;
  while (si < sn) {
    if (pi < pn && (p[pi] == u'?' || qvp::path::FoldCase(p[pi]) == qvp::path::FoldCase(s[si]))) {
      ++pi, ++si;
    } else if (pi < pn && p[pi] == u'*') {
      star = pi++;
      mark = si;
    } else if (star != std::u16string::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < pn && p[pi] == u'*') ++pi;
  // The text is used up, and trailing stars may stand for empty runs; anything else left in the
  // pattern is a mismatch.
  return pi == pn;
}

// Windows also lets "name.*" match "name" without any extension.
bool MatchName(const std::u16string& pattern, const std::u16string& name) {
  if (Match(pattern.data(), pattern.size(), name.data(), name.size())) return true;
  // "*.*" fails on "README" above for want of a dot, so "README" is tried again against "*". A
  // name with a dot gets no second try.
  if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, u".*") == 0 &&
      name.find(u'.') == std::u16string::npos)
    return Match(pattern.data(), pattern.size() - 2, name.data(), name.size());
  return false;
}

bool FillFindData(const std::string& path, const std::u16string& name, WIN32_FIND_DATAW& data) {
  // cFileName holds MAX_PATH units including the terminator, so a longer name is left out rather
  // than cut short.
  if (name.size() >= MAX_PATH) return false;
  struct stat st {};
  // stat describes the target of a symbolic link; lstat steps in for a link whose target is gone,
  // so that it is still listed.
  if (stat(path.c_str(), &st) != 0 && lstat(path.c_str(), &st) != 0) return false;
  // The zeroes also provide the terminator of cFileName and the size of 0 kept for anything but a
  // regular file.
  data = WIN32_FIND_DATAW{};
  data.dwFileAttributes = AttributesFromMode(st.st_mode);
  data.ftCreationTime = ToFileTime(st.st_ctim);
  data.ftLastAccessTime = ToFileTime(st.st_atim);
  data.ftLastWriteTime = ToFileTime(st.st_mtim);
  if (S_ISREG(st.st_mode)) {
    // A size of 5 GiB, 0x140000000, is split into high 1 and low 0x40000000.
    data.nFileSizeHigh = static_cast<DWORD>(static_cast<ULONGLONG>(st.st_size) >> 32);
    data.nFileSizeLow = static_cast<DWORD>(st.st_size);
  }
  std::copy(name.begin(), name.end(), data.cFileName);
  return true;
}

// An empty result means failure with the last error already set, so callers just return. error
// must not be null.
std::string Mapped(LPCWSTR path, DWORD* error) {
  std::string mapped = MapPathText(path, error);
  if (mapped.empty()) SetLastError(*error);
  return mapped;
}

// Runs op (0, or -1 with errno) on path, and once more on the path looked up without regard to
// case when a name was missing; 0 or the errno value.
template <typename Op>
int WithCase(std::string& path, Op op) {
  // op may run twice, so it must be repeatable. path is taken by reference: after a retry it holds
  // the spelling that was looked up, which callers go on to use for later steps and error reports.
  int error = op(path.c_str()) == 0 ? 0 : errno;
  if (error != 0 && RetryWithCase(path, error)) error = op(path.c_str()) == 0 ? 0 : errno;
  return error;
}

// Looks the path of a file or folder to be made up without regard to case: an existing entry
// of that name in another case is the one meant. False (the last error set) when the name is
// ambiguous.
bool FindForCreate(std::string& path) {
  // A name that exists nowhere passes too, as it is about to be made.
  if (FindCase(path) != CaseLookup::Ambiguous) return true;
  SetLastError(ERROR_FILE_NOT_FOUND);
  return false;
}

// Returns 0 or an errno value and leaves both descriptors open for the caller to close.
int CopyContents(int from, int to) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    // write may take less than it was given, so the rest is offered again. A result of 0 counts as
    // a full disk, otherwise this loop could spin for ever.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(to, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? errno : ENOSPC;
      done += w;
    }
  }
}

// Success returns the length without the terminator; too small or null a buffer is left untouched
// and the result is the room needed with it. Four characters return 4 given room for 5, but 5
// given room for 4.
DWORD CopyOut(const std::u16string& text, DWORD bufferLength, LPWSTR buffer) {
  if (buffer == nullptr || bufferLength <= text.size()) return static_cast<DWORD>(text.size() + 1);
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return static_cast<DWORD>(text.size());
}

std::u16string CurrentDirectory() {
  // With a null buffer the C library allocates the text, hence the free below. Failure gives an
  // empty string.
  char* cwd = getcwd(nullptr, 0);
  std::u16string out = cwd ? qvp::UnmapPath(cwd) : std::u16string();
  free(cwd);
  return out;
}

}  // namespace

extern "C" {

DWORD WINAPI GetFileAttributesW(LPCWSTR fileName) {
  DWORD error = 0;
  std::string path = Mapped(fileName, &error);
  if (path.empty()) return INVALID_FILE_ATTRIBUTES;
  struct stat st {};
  // stat follows symbolic links, so the attributes are those of the target.
  if (int e = WithCase(path, [&](const char* p) { return stat(p, &st); })) {
    SetLastError(qvp::Win32ErrorForPath(e, path));
    return INVALID_FILE_ATTRIBUTES;
  }
  return AttributesFromMode(st.st_mode);
}

BOOL WINAPI GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  if (level != GetFileExInfoStandard || info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  DWORD error = 0;
  std::string path = Mapped(fileName, &error);
  if (path.empty()) return FALSE;
  struct stat st {};
  if (int e = WithCase(path, [&](const char* p) { return stat(p, &st); })) return Fail(qvp::Win32ErrorForPath(e, path));
  auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
  data->dwFileAttributes = AttributesFromMode(st.st_mode);
  data->ftCreationTime = ToFileTime(st.st_ctim);
  data->ftLastAccessTime = ToFileTime(st.st_atim);
  data->ftLastWriteTime = ToFileTime(st.st_mtim);
  // Folders and other special files report a size of 0, whatever st_size says.
  ULONGLONG size = S_ISREG(st.st_mode) ? static_cast<ULONGLONG>(st.st_size) : 0;
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
  return TRUE;
}

HANDLE WINAPI FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData) {
  if (fileName == nullptr || findData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string text(fileName);
  // Splits folder from pattern: "C:\dir\*.txt" gives "C:\dir\" and "*.txt", and a bare "*.txt"
  // searches ".". In "C:*.txt" there is no separator, so the cut falls after the colon.
  size_t cut = text.find_last_of(u"\\/");
  if (cut == std::u16string::npos && text.size() >= 2 && text[1] == u':') cut = 1;
  std::u16string folder = cut == std::u16string::npos ? std::u16string(u".") : text.substr(0, cut + 1);
  std::u16string pattern = cut == std::u16string::npos ? text : text.substr(cut + 1);
  // A path ending in a separator leaves no pattern and is refused; the folder is not listed
  // implicitly.
  if (pattern.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  DWORD error = 0;
  std::string dir = Mapped(folder.c_str(), &error);
  if (dir.empty()) return INVALID_HANDLE_VALUE;
  DIR* stream = nullptr;
  if (int e = WithCase(dir, [&](const char* p) { return (stream = opendir(p)) ? 0 : -1; })) {
    // A missing folder is told apart from a folder without matches, which gives
    // ERROR_FILE_NOT_FOUND further down.
    SetLastError(e == ENOENT || e == ENOTDIR ? ERROR_PATH_NOT_FOUND : qvp::Win32ErrorFromErrno(e));
    return INVALID_HANDLE_VALUE;
  }
  CObjectRef<CFindObject> find(new CFindObject);
  std::vector<std::pair<std::u16string, std::string>> names;
  while (dirent* entry = readdir(stream)) {
    std::u16string name;
    // A name that cannot be turned into UTF-16 could not be handed to the caller, so it is passed
    // over.
    if (!qvp::utf::ToUtf16(entry->d_name, strlen(entry->d_name), name)) continue;
    if (!MatchName(pattern, name)) continue;
    names.emplace_back(name, entry->d_name);
  }
  closedir(stream);
  // readdir promises no order; sorting makes the results repeatable. The host name stays paired
  // with the wide one because the lookup below needs its exact bytes.
  std::sort(names.begin(), names.end());
  if (dir.back() != '/') dir += '/';
  for (const auto& [wide, narrow] : names) {
    WIN32_FIND_DATAW data;
    // An entry deleted since readdir fails here and is dropped without ending the search.
    if (FillFindData(dir + narrow, wide, data)) find->m_entries.push_back(data);
  }
  // No handle is made for an empty result, which also guarantees that entry 0 exists below.
  if (find->m_entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *findData = find->m_entries[0];
  find->m_next = 1;
  HANDLE handle = qvp::InsertHandle(find.get());
  // find is released only once a handle exists; until then it remains the owner.
  if (handle == nullptr) return INVALID_HANDLE_VALUE;
  find.release();  // the handle holds it now
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL WINAPI FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW findData) {
  auto find = Lookup<CFindObject>(handle);
  if (!find) return Fail(ERROR_INVALID_HANDLE);
  if (findData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Entry 0 went out with FindFirstFileW. With three entries, m_next gives 1 and 2 here, and at 3
  // the search ends. Files created after the search began do not appear.
  if (find->m_next >= find->m_entries.size()) return Fail(ERROR_NO_MORE_FILES);
  *findData = find->m_entries[find->m_next++];
  return TRUE;
}

BOOL WINAPI FindClose(HANDLE handle) {
  // The typed lookup keeps a handle of another kind, such as a file, from being closed here.
  if (!Lookup<CFindObject>(handle)) return FALSE;
  return CloseHandle(handle);
}

BOOL WINAPI CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES) {
  DWORD error = 0;
  std::string path = Mapped(pathName, &error);
  // FindForCreate switches path to an existing entry in another case, so making "Docs" beside
  // "docs" fails as already existing.
  if (path.empty() || !FindForCreate(path)) return FALSE;
  if (mkdir(path.c_str(), 0700) != 0)
    return Fail(errno == EEXIST   ? ERROR_ALREADY_EXISTS
                : errno == ENOENT ? ERROR_PATH_NOT_FOUND
                                  : qvp::Win32ErrorFromErrno(errno));
  return TRUE;
}

BOOL WINAPI RemoveDirectoryW(LPCWSTR pathName) {
  DWORD error = 0;
  std::string path = Mapped(pathName, &error);
  if (path.empty()) return FALSE;
  // rmdir takes empty folders only. A plain file gives ENOTDIR, reported as ERROR_DIRECTORY.
  if (int e = WithCase(path, [](const char* p) { return rmdir(p); }))
    return Fail(e == ENOTDIR ? ERROR_DIRECTORY : qvp::Win32ErrorForPath(e, path));
  return TRUE;
}

BOOL WINAPI DeleteFileW(LPCWSTR fileName) {
  DWORD error = 0;
  std::string path = Mapped(fileName, &error);
  if (path.empty()) return FALSE;
  // Unlinked at once: a folder refuses it (EISDIR), which is the access denial a folder gives.
  const int e = WithCase(path, [](const char* p) { return unlink(p); });
  if (e == EISDIR) return Fail(ERROR_ACCESS_DENIED);
  if (e != 0) return Fail(qvp::Win32ErrorForPath(e, path));
  return TRUE;
}

BOOL WINAPI MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
  DWORD error = 0;
  std::string from = Mapped(existingFileName, &error);
  if (from.empty()) return FALSE;
  std::string to = Mapped(newFileName, &error);
  if (to.empty()) return FALSE;
  struct stat st {};
  // lstat, because rename moves a symbolic link itself and not its target. The device and inode
  // read here identify the source in the comparison below, and from takes on its real spelling.
  if (int e = WithCase(from, [&](const char* p) { return lstat(p, &st); }))
    return Fail(qvp::Win32ErrorForPath(e, from));
  // The target in another case is the entry it replaces, unless it is the source itself: then
  // the move only changes the case of its name.
  std::string written = to;
  if (!FindForCreate(to)) return FALSE;
  struct stat target {};
  // Moving /d/readme to /d/README: the lookup turns the target into /d/readme, the same inode as
  // the source. The last part is put back to README, while the folder part keeps the spelling
  // found. Without this the rename would be onto itself and change nothing.
  if (to != written && lstat(to.c_str(), &target) == 0 && target.st_dev == st.st_dev && target.st_ino == st.st_ino)
    to = to.substr(0, to.find_last_of('/') + 1) + written.substr(written.find_last_of('/') + 1);
  // RENAME_NOREPLACE lets the kernel refuse an existing target in the same step, leaving no gap
  // between a check and the move.
  int result = (flags & MOVEFILE_REPLACE_EXISTING)
                   ? rename(from.c_str(), to.c_str())
                   : renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  // rename cannot cross file systems. A regular file is copied instead if the caller allows it;
  // folders and links fail with the error.
  if (result != 0 && errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) && S_ISREG(st.st_mode)) {
    if (!CopyFileW(existingFileName, newFileName, (flags & MOVEFILE_REPLACE_EXISTING) ? FALSE : TRUE)) return FALSE;
    // The source goes only after the copy has fully succeeded.
    unlink(from.c_str());
    return TRUE;
  }
  if (result != 0) {
    if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    if (errno == EISDIR || errno == ENOTEMPTY) return Fail(ERROR_ACCESS_DENIED);
    return Fail(qvp::Win32ErrorForPath(errno, to));
  }
  if (flags & MOVEFILE_WRITE_THROUGH) {
    // The new name lives in the folder, so the folder is what gets synced. For "/a" the last slash
    // is at 0, and the minimum of 1 keeps "/" instead of an empty path. Failure to open or sync it
    // does not fail the move, which is already done.
    std::string folder = to.substr(0, std::max<size_t>(1, to.find_last_of('/')));
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      fsync(fd);
      close(fd);
    }
  }
  return TRUE;
}

BOOL WINAPI MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName) {
  // Without flags an existing target is refused and a move to another file system fails.
  return MoveFileExW(existingFileName, newFileName, 0);
}

BOOL WINAPI CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists) {
  DWORD error = 0;
  std::string from = Mapped(existingFileName, &error);
  if (from.empty()) return FALSE;
  std::string to = Mapped(newFileName, &error);
  if (to.empty() || !FindForCreate(to)) return FALSE;
  int in = -1;
  // The source is opened before the target is touched, so a missing source leaves no empty target
  // behind.
  if (int e = WithCase(from, [&](const char* p) { return (in = open(p, O_RDONLY | O_CLOEXEC)) >= 0 ? 0 : -1; }))
    return Fail(qvp::Win32ErrorForPath(e, from));
  struct stat st {};
  // Opening a folder for reading succeeds on POSIX, so it has to be turned away here.
  if (fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(in);
    return Fail(ERROR_ACCESS_DENIED);
  }
  // O_EXCL makes the existence check and the creation one step. A new file is open to its owner
  // alone.
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC), 0600);
  if (out < 0) {
    // Saved first, as close may change errno.
    int e = errno;
    close(in);
    return Fail(e == EEXIST ? ERROR_FILE_EXISTS : qvp::Win32ErrorForPath(e, to));
  }
  int e = CopyContents(in, out);
  close(in);
  // close can report a write error that was held back, so it counts as a failed copy unless an
  // earlier error is already known.
  if (close(out) != 0 && e == 0) e = errno;
  if (e != 0) {
    // A half-written target is not left behind to pass for a complete copy.
    unlink(to.c_str());
    return Fail(qvp::Win32ErrorFromErrno(e));
  }
  return TRUE;
}

int _waccess(const WCHAR* path, int mode) {
  DWORD error = 0;
  std::string mapped = MapPathText(path, &error);
  if (mapped.empty()) {
    // This call reports through errno, in the C library's manner, not through the last error.
    errno = error == ERROR_INVALID_PARAMETER ? EINVAL : ENOENT;
    return -1;
  }
  // Accepted modes are 0 for existence, 2 for writing, 4 for reading and 6 for both; a mode of 1
  // gives EINVAL.
  if (mode & ~6) {
    errno = EINVAL;
    return -1;
  }
  int amode = F_OK | ((mode & 2) ? W_OK : 0) | ((mode & 4) ? R_OK : 0);
  int e = WithCase(mapped, [&](const char* p) { return access(p, amode); });
  errno = e;
  return e == 0 ? 0 : -1;
}

DWORD WINAPI GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer) {
  std::u16string cwd = CurrentDirectory();
  if (cwd.empty()) {
    SetLastError(ERROR_GEN_FAILURE);
    return 0;
  }
  return CopyOut(cwd, bufferLength, buffer);
}

DWORD WINAPI GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
  std::string folder = qvp::GetConfigFolder(qvp::ConfigKey::DataDir) + "/Temp";
  // The data folder may not exist yet on a fresh installation.
  std::string data = qvp::GetConfigFolder(qvp::ConfigKey::DataDir);
  // The parent comes first, since mkdir makes one level. The results are ignored because both
  // folders normally exist already.
  mkdir(data.c_str(), 0700);
  mkdir(folder.c_str(), 0700);
  // The closing backslash belongs to the result, so a caller can append a file name directly.
  std::u16string text = qvp::UnmapPath(folder) + u"\\";
  return CopyOut(text, bufferLength, buffer);
}

UINT WINAPI GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique, LPWSTR tempFileName) {
  if (pathName == nullptr || tempFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string base(pathName);
  if (!base.empty() && !qvp::path::IsSep(base.back())) base += u'\\';
  // At most three characters of the prefix are used; a null prefix counts as empty.
  std::u16string prefix = prefixString ? std::u16string(prefixString).substr(0, 3) : std::u16string();
  auto build = [&](UINT number) {
    char hex[8];
    // The mask limits the number to four hex digits, which fit with the terminator. Folder C:\T,
    // prefix "abcd" and number 0x1A give C:\T\abc1A.TMP, without padding.
    snprintf(hex, sizeof hex, "%X", number & 0xFFFF);
    std::u16string name = base + prefix;
    for (const char* c = hex; *c; ++c) name += static_cast<char16_t>(*c);
    return name + u".TMP";
  };
  // With a number given by the caller the name is only composed: no file is made and an existing
  // one is not noticed.
  if (unique != 0) {
    std::u16string name = build(unique);
    if (name.size() >= MAX_PATH) {
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return 0;
    }
    std::copy(name.begin(), name.end(), tempFileName);
    tempFileName[name.size()] = 0;
    return unique & 0xFFFF;
  }
  // Time and process id vary the starting point, so that callers seldom compete for the same
  // numbers.
  UINT start = (static_cast<UINT>(GetTickCount()) ^ (static_cast<UINT>(getpid()) << 4)) & 0xFFFF;
  for (UINT i = 0; i < 0x10000; ++i) {
    UINT number = (start + i) & 0xFFFF;
    // 0 is skipped because as a return value it means failure. The count wraps from 0xFFFF, so all
    // other numbers get one try.
    if (number == 0) continue;
    std::u16string name = build(number);
    if (name.size() >= MAX_PATH) {
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return 0;
    }
    // CREATE_NEW claims the name by making the file, so two callers cannot get the same one. The
    // empty file stays for the caller to use.
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      std::copy(name.begin(), name.end(), tempFileName);
      tempFileName[name.size()] = 0;
      SetLastError(ERROR_SUCCESS);
      return number;
    }
    // Only a taken name is worth another number; a missing folder, say, would fail for all of
    // them.
    if (GetLastError() != ERROR_FILE_EXISTS) return 0;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

DWORD WINAPI GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
  // Cleared first, so that it is null on failure and for a path ending in a separator.
  if (filePart) *filePart = nullptr;
  if (fileName == nullptr || fileName[0] == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  std::u16string text(fileName);
  const bool verbatim = text.size() >= 4 && text.compare(0, 4, u"\\\\?\\") == 0;
  size_t root = qvp::path::RootLength(text);
  // The work is on text alone and the file need not exist. With C:\w as current folder, "a.txt"
  // becomes C:\w\a.txt, and "C:a.txt" becomes C:\a.txt.
  if (root == 0) {
    text = CurrentDirectory() + u"\\" + text;
  } else if (root == 2 && text[1] == u':') {
    // "C:name": the current folder of another drive is its root here. (Built anew: gcc 12 warns
    // falsely about an overlapping copy for an insert.)
    text = text.substr(0, 2) + u"\\" + text.substr(2);
  } else if (root == 1 && text[0] == u'\\') {
    // Rooted without a drive: on the current drive.
    text = std::u16string{static_cast<char16_t>(CurrentDrive()), u':'} + text;
  }
  std::u16string full = qvp::path::Canonicalize(text, !verbatim);
  DWORD result = CopyOut(full, bufferLength, buffer);
  // A result equal to the length proves the text was copied, as too small a buffer returns one
  // more. filePart points into the caller's buffer: in C:\w\a.txt the last separator is at 4, so
  // it is buffer + 5.
  if (result == full.size() && filePart && !full.empty() && !qvp::path::IsSep(full.back())) {
    size_t cut = full.find_last_of(u"\\/");
    *filePart = buffer + (cut == std::u16string::npos ? 0 : cut + 1);
  }
  return result;
}

}  // extern "C"
