// Text conversion and the mapping between Windows and POSIX paths for the loader.
#include "LoaderInternal.h"

#include <qvplatform/file.h>
#include <qvplatform/nls.h>

#include <dirent.h>
#include <sys/stat.h>

namespace qvp::loader {

namespace {

// Folds only A to Z, so 'Q' and 'q' are equal, but accented letters that differ in case are not.
char16_t FoldCase(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

}  // namespace

std::string ToUtf8(const WCHAR* text) {
  if (text == nullptr) return {};
  size_t length = qvp::WideLength(text);
  // The first call, with no buffer, only measures; the second fills a string of exactly that size.
  std::string out(qvp::Utf16ToUtf8(text, length, nullptr, 0), '\0');
  qvp::Utf16ToUtf8(text, length, out.data(), out.size());
  return out;
}

std::string ToUtf8(const std::u16string& text) { return ToUtf8(text.c_str()); }

std::u16string ToUtf16(const std::string& text) {
  std::u16string out(qvp::Utf8ToUtf16(text.data(), text.size(), nullptr, 0), u'\0');
  qvp::Utf8ToUtf16(text.data(), text.size(), out.data(), out.size());
  return out;
}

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
  DWORD error = 0;
  return qvp::MapPath(ToUtf16(windowsPath).c_str(), &error);
}

std::u16string MapFromPosix(const std::string& posixPath) { return qvp::UnmapPath(posixPath); }

std::string FindFileNoCase(const std::string& path) {
  struct stat st {};
  // The exact name wins without reading the folder, provided it is a regular file.
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  size_t slash = path.find_last_of('/');
  // "x.so" searches ".", "/x.so" searches "/" and "/a/x.so" searches "/a". Only the last part of
  // the path is matched without regard to case; the folder must exist as spelled.
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return {};
  std::string found;
  while (dirent* entry = readdir(dir)) {
    if (EqualNoCase(std::string(entry->d_name), name)) {
      // The root folder adds nothing here, which gives "/x.so" rather than "//x.so".
      std::string candidate = (folder == "/" ? "" : folder) + "/" + entry->d_name;
      // A folder with a matching name is passed over. Among several matching files, the first one
      // that readdir returns wins.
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
