// Text conversion and the mapping between Windows and POSIX paths for the loader.
#include "LoaderInternal.h"
#include "Utf16.h"

#include <qvplatform/config.h>

#include <dirent.h>
#include <sys/stat.h>

namespace qvp::loader {

namespace {

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

char16_t FoldCase(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string ToUtf8(const WCHAR* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const WCHAR* p = text; *p; ++p) {
    uint32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::string ToUtf8(const std::u16string& text) { return ToUtf8(text.c_str()); }

std::u16string ToUtf16(const std::string& text) { return Utf8ToUtf16(text); }

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldCase(static_cast<unsigned char>(a[i])) != FoldCase(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

std::string MapToPosix(const std::string& windowsPath) {
  std::string path = windowsPath;
  if (path.rfind("\\\\?\\", 0) == 0) path.erase(0, 4);
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return {};  // network share
  std::string out;
  if (path.size() >= 2 && path[1] == ':' && isalpha(static_cast<unsigned char>(path[0]))) {
    out = qvp::GetDriveFolder(path[0]);
    if (out.empty()) return {};
    path.erase(0, 2);
    if (!path.empty() && !IsSeparator(path[0])) out += '/';
  }
  for (char c : path) out += (c == '\\') ? '/' : c;
  return out;
}

std::u16string MapFromPosix(const std::string& posixPath) {
  std::string best;
  char bestDrive = 0;
  for (char drive = 'A'; drive <= 'Z'; ++drive) {
    std::string folder = qvp::GetDriveFolder(drive);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty() || folder.size() <= best.size()) continue;
    if (posixPath.compare(0, folder.size(), folder) == 0 &&
        (posixPath.size() == folder.size() || posixPath[folder.size()] == '/' || folder == "/")) {
      best = folder;
      bestDrive = drive;
    }
  }
  if (bestDrive == 0) return ToUtf16(posixPath);
  std::string rest = posixPath.substr(best == "/" ? 0 : best.size());
  std::string out = std::string(1, bestDrive) + ":";
  for (char c : rest) out += (c == '/') ? '\\' : c;
  if (out.size() == 2) out += '\\';
  return ToUtf16(out);
}

std::string FindFileNoCase(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return {};
  std::string found;
  while (dirent* entry = readdir(dir)) {
    if (EqualNoCase(std::string(entry->d_name), name)) {
      std::string candidate = (folder == "/" ? "" : folder) + "/" + entry->d_name;
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        found = candidate;
        break;
      }
    }
  }
  closedir(dir);
  return found;
}

}  // namespace qvp::loader
