// Windows paths onto the file system, and Win32 codes for errno values.
#include "PathMap.h"
#include "FolderNames.h"
#include "PathText.h"
#include "Utf.h"

#include <qvplatform/config.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool IsDriveLetter(WCHAR c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// Windows drops the dots and spaces that end a name ("file.txt. " is "file.txt").
void TrimName(std::string& part) {
  if (part == "." || part == "..") return;
  while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
}

// Joins the names of rest (separated by '/') to base. With resolve, "." and ".." are resolved
// without climbing above base; with trim, each name loses its trailing dots and spaces (a name
// of nothing else goes).
std::string JoinNames(const std::string& base, const std::string& rest, bool resolve, bool trim) {
  std::vector<std::string> parts;
  bool trailing = !rest.empty() && rest.back() == '/';
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string::npos) j = rest.size();
    std::string part = rest.substr(i, j - i);
    i = j + 1;
    if (trim) TrimName(part);
    if (part.empty()) continue;
    if (resolve && part == ".") continue;
    if (resolve && part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = base;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  for (const std::string& part : parts) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  if (resolve) return out.empty() ? std::string("/") : out;
  if (trailing && !out.empty() && out.back() != '/') out += '/';
  return out;
}

std::string Child(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

namespace qvp::file {

char CurrentDrive() {
  char* cwd = getcwd(nullptr, 0);
  std::u16string folder = cwd ? UnmapPath(cwd) : std::u16string();
  free(cwd);
  return folder.size() >= 2 && folder[1] == u':' ? static_cast<char>(folder[0]) : 'C';
}

std::string MapPathText(LPCWSTR path, DWORD* error) {
  DWORD ignored = 0;
  if (error == nullptr) error = &ignored;
  *error = ERROR_SUCCESS;
  if (path == nullptr) {
    *error = ERROR_INVALID_PARAMETER;
    return {};
  }
  std::u16string text(path);
  if (text.empty()) {
    *error = ERROR_PATH_NOT_FOUND;
    return {};
  }
  // The long-path prefix switches off Windows' own parsing (no trimming); what follows it must be
  // a full path.
  bool verbatim = false;
  if (text.size() >= 4 && text[0] == u'\\' && text[1] == u'\\' && text[2] == u'?' && text[3] == u'\\') {
    text.erase(0, 4);
    verbatim = true;
    if (text.size() >= 4 && (text[0] == u'U' || text[0] == u'u') && (text[1] == u'N' || text[1] == u'n') &&
        (text[2] == u'C' || text[2] == u'c') && text[3] == u'\\') {
      *error = ERROR_BAD_NETPATH;
      return {};
    }
    if (!(text.size() >= 2 && IsDriveLetter(text[0]) && text[1] == u':' && (text.size() == 2 || text[2] == u'\\'))) {
      *error = ERROR_INVALID_NAME;
      return {};
    }
  } else if (path::HasDoubleSeparator(text)) {
    // "\\server\share", "//server/share" and "\\.\device" have nothing behind them here.
    *error = ERROR_BAD_NETPATH;
    return {};
  }
  std::string utf8;
  if (!utf::ToUtf8(text, utf8) || utf8.find('\0') != std::string::npos) {
    *error = ERROR_INVALID_NAME;
    return {};
  }
  // "\dir" is rooted on the current drive; "/dir" is a path of this file system.
  const bool posix = utf8[0] == '/';
  char drive = 0;
  std::string rest;
  if (utf8.size() >= 2 && IsDriveLetter(text[0]) && text[1] == u':') {
    drive = static_cast<char>(text[0]);
    rest = utf8.substr(2);
  } else if (utf8[0] == '\\') {
    drive = CurrentDrive();
    rest = utf8;
  } else {
    rest = utf8;
  }
  for (char& c : rest)
    if (c == '\\') c = '/';
  if (drive == 0) {
    std::string out = JoinNames(posix ? "/" : "", rest, false, true);
    return out.empty() ? std::string(".") : out;  // only dots and spaces: the current folder
  }
  std::string folder = GetDriveFolder(drive);
  if (folder.empty()) {
    *error = ERROR_PATH_NOT_FOUND;
    return {};
  }
  return JoinNames(folder, rest, true, !verbatim);
}

namespace {

// FindCase without trying the path as written: each name is looked up in its folder.
CaseLookup FindMissingCase(std::string& path) {
  const bool absolute = path[0] == '/';
  const bool trailing = path.back() == '/';
  std::vector<std::string> parts;
  for (size_t i = 0; i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  auto prefixOf = [&](size_t count) {
    std::string out = absolute ? "/" : "";
    for (size_t k = 0; k < count; ++k) out = Child(out, parts[k]);
    return out;
  };
  // Usually only the last name is missing. The deepest folder that exists as written is found by
  // the lookups themselves, which look at the folder they search.
  size_t k = parts.size() - 1;
  std::string out;
  std::string found;
  int matches = 0;
  uint64_t serial = 0;
  std::vector<CTrailStep> trail;  // the folders looked in, for KnownCase
  for (;; --k) {
    out = prefixOf(k);
    const bool dots = parts[k] == "." || parts[k] == "..";
    serial = 0;
    matches = dots ? (Exists(out) ? 0 : NO_FOLDER) : MatchInFolder(out, parts[k], found, &serial);
    if (matches != NO_FOLDER || k == 0) break;
  }
  if (matches != NO_FOLDER) trail.push_back(CTrailStep{out, serial});
  bool changed = false;
  for (;;) {
    if (matches == 2) return CaseLookup::Ambiguous;
    if (matches != 1) {  // nothing by that name: the rest stays as written
      for (size_t r = k; r < parts.size(); ++r) out = Child(out, parts[r]);
      break;
    }
    changed = changed || found != parts[k];
    out = Child(out, found);
    if (++k == parts.size()) break;
    const bool dots = parts[k] == "." || parts[k] == "..";
    serial = 0;
    matches = dots ? 0 : MatchInFolder(out, parts[k], found, &serial);
    trail.push_back(CTrailStep{out, serial});
  }
  if (!changed) return CaseLookup::Same;
  const std::string asked = path;
  path = trailing ? out + "/" : out;
  RememberCase(asked, path, trail);
  return CaseLookup::Found;
}

}  // namespace

CaseLookup FindCase(std::string& path) {
  if (path.empty()) return CaseLookup::Same;
  if (KnownCase(path)) return CaseLookup::Found;
  if (Exists(path)) return CaseLookup::Same;
  return FindMissingCase(path);
}

CaseLookup FindCaseOfNew(std::string& path) {
  // A path of no name (the root) stands as it is; FindCase answers it.
  if (path.find_first_not_of('/') == std::string::npos) return FindCase(path);
  if (KnownCase(path)) return CaseLookup::Found;
  return FindMissingCase(path);
}

bool RetryWithCase(std::string& path, int error) {
  if (path.empty() || (error != ENOENT && error != ENOTDIR)) return false;
  return FindMissingCase(path) == CaseLookup::Found;
}

}  // namespace qvp::file

namespace qvp {

std::string MapPath(LPCWSTR path, DWORD* error) {
  DWORD ignored = 0;
  if (error == nullptr) error = &ignored;
  std::string mapped = file::MapPathText(path, error);
  if (!mapped.empty() && file::FindCase(mapped) == file::CaseLookup::Ambiguous) {
    *error = ERROR_FILE_NOT_FOUND;
    return {};
  }
  return mapped;
}

std::u16string UnmapPath(const std::string& posixPath) {
  std::string best;
  char bestLetter = 0;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    std::string folder = GetDriveFolder(letter);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty() || folder.size() <= best.size()) continue;
    if (posixPath.compare(0, folder.size(), folder) != 0) continue;
    if (posixPath.size() > folder.size() && posixPath[folder.size()] != '/' && folder != "/") continue;
    best = folder;
    bestLetter = letter;
  }
  std::string text;
  if (bestLetter != 0) {
    text = std::string(1, bestLetter) + ":";
    std::string rest = posixPath.substr(best == "/" ? 0 : best.size());
    text += rest.empty() ? std::string("/") : rest;
  } else {
    text = posixPath;
  }
  // Outside every drive the path keeps its leading '/', which marks a path of this file system
  // ("\dir" would be rooted on the current drive).
  for (size_t k = bestLetter != 0 ? 0 : 1; k < text.size(); ++k)
    if (text[k] == '/') text[k] = '\\';
  std::u16string wide;
  if (!utf::ToUtf16(text, wide)) {
    // File-system names need not be UTF-8; keep the bytes we can.
    wide.clear();
    for (unsigned char c : text) wide += static_cast<char16_t>(c < 0x80 ? c : 0xFFFD);
  }
  return wide;
}

DWORD Win32ErrorFromErrno(int error) {
  switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY: return ERROR_BUSY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ELOOP: return ERROR_CANTOPEN;
    case EIO: return ERROR_GEN_FAILURE;
    default: return ERROR_GEN_FAILURE;
  }
}

DWORD Win32ErrorForPath(int error, const std::string& posixPath) {
  if (error != ENOENT) return Win32ErrorFromErrno(error);
  size_t slash = posixPath.find_last_of('/');
  if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
  std::string parent = slash == 0 ? std::string("/") : posixPath.substr(0, slash);
  struct stat st {};
  if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  return ERROR_FILE_NOT_FOUND;
}

}  // namespace qvp
