// Windows paths onto the file system, and Win32 codes for errno values.
#include "Utf.h"

#include <qvplatform/config.h>
#include <qvplatform/file.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool IsDriveLetter(WCHAR c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// Splits on both separators and resolves "." and ".." without climbing above the start.
std::string JoinResolved(const std::string& base, const std::string& rest) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string::npos) j = rest.size();
    std::string part = rest.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = base;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  for (const std::string& part : parts) {
    if (out.empty() || out.back() != '/') out += '/';
    out += part;
  }
  return out.empty() ? std::string("/") : out;
}

}  // namespace

namespace qvp {

std::string MapPath(LPCWSTR path, DWORD* error) {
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
  // The long-path prefix only switches off Windows' own parsing; drop it.
  if (text.size() >= 4 && text[0] == u'\\' && text[1] == u'\\' && text[2] == u'?' && text[3] == u'\\') {
    text.erase(0, 4);
    if (text.size() >= 4 && (text[0] == u'U' || text[0] == u'u') && (text[1] == u'N' || text[1] == u'n') &&
        (text[2] == u'C' || text[2] == u'c') && text[3] == u'\\') {
      *error = ERROR_BAD_NETPATH;
      return {};
    }
  } else if (text.size() >= 2 && text[0] == u'\\' && text[1] == u'\\') {
    // "\\server\share" and "\\.\device" have nothing behind them here.
    *error = ERROR_BAD_NETPATH;
    return {};
  }
  std::string utf8;
  if (!utf::ToUtf8(text, utf8) || utf8.find('\0') != std::string::npos) {
    *error = ERROR_INVALID_NAME;
    return {};
  }
  for (char& c : utf8)
    if (c == '\\') c = '/';

  if (utf8.size() >= 2 && IsDriveLetter(text[0]) && text[1] == u':') {
    std::string folder = GetDriveFolder(static_cast<char>(text[0]));
    if (folder.empty()) {
      *error = ERROR_PATH_NOT_FOUND;
      return {};
    }
    return JoinResolved(folder, utf8.substr(2));
  }
  return utf8;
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
  for (char& c : text)
    if (c == '/') c = '\\';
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
