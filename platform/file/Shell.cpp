// The shell's path helpers and known folders.
#include "PathText.h"

#include <qvplatform/config.h>
#include <qvplatform/file.h>
#include <qvplatform/shell.h>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

using qvp::path::IsSep;
using qvp::path::RootLength;

namespace {

// Copies text with its terminator into a buffer that must hold MAX_PATH characters. At 260, the
// longest text that fits has 259; a longer one gives false and leaves dest untouched.
bool Store(LPWSTR dest, const std::u16string& text) {
  if (text.size() >= MAX_PATH) return false;
  std::copy(text.begin(), text.end(), dest);
  dest[text.size()] = 0;
  return true;
}

// Index of the file part: after the last separator or the drive colon.
size_t FileNameStart(const std::u16string& p) {
  size_t cut = p.find_last_of(u"\\/");
  size_t start = cut == std::u16string::npos ? 0 : cut + 1;
  // Without a separator the drive still has to be skipped: in "C:a.txt" the name starts at 2.
  if (cut == std::u16string::npos && p.size() >= 2 && p[1] == u':') start = 2;
  return start;
}

// Works from the deepest folder upwards: a missing parent is made by the recursive call before the
// folder itself. The test slash > 0 ends the climb below the root.
bool MakeFolders(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash))) return false;
  // EEXIST counts as success, since another process may have made the folder after the stat above.
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// Gives the folder as a file-system path, or an empty string for an id not listed, which
// SHGetFolderPathW answers with E_INVALIDARG.
std::string KnownFolder(int csidl) {
  using qvp::ConfigKey;
  std::string data = qvp::GetConfigFolder(ConfigKey::DataDir);
  std::string root = qvp::GetConfigFolder(ConfigKey::Root);
  switch (csidl) {
    case CSIDL_PROFILE: return data;
    case CSIDL_PERSONAL: return data + "/Documents";
    case CSIDL_DESKTOPDIRECTORY: return data + "/Desktop";
    case CSIDL_APPDATA: return data + "/AppData/Roaming";
    case CSIDL_LOCAL_APPDATA: return data + "/AppData/Local";
    case CSIDL_INTERNET_CACHE: return data + "/AppData/Local/INetCache";
    case CSIDL_COMMON_APPDATA: return data + "/ProgramData";
    case CSIDL_COMMON_DOCUMENTS: return data + "/Public/Documents";
    case CSIDL_WINDOWS: return root + "/Windows";
    case CSIDL_SYSTEM:
    case CSIDL_SYSTEMX86: return qvp::GetConfigFolder(ConfigKey::SystemDir);
    case CSIDL_PROGRAM_FILES: return root + "/Program Files";
    case CSIDL_PROGRAM_FILESX86: return root + "/Program Files (x86)";
    case CSIDL_PROGRAM_FILES_COMMON: return root + "/Program Files/Common Files";
    case CSIDL_PROGRAM_FILES_COMMONX86: return root + "/Program Files (x86)/Common Files";
    default: return {};
  }
}

}  // namespace

extern "C" {

// Both inputs are copied into strings before dest is written, so dest may be the same buffer as
// dir or file. It must hold MAX_PATH characters.
LPWSTR WINAPI PathCombineW(LPWSTR dest, LPCWSTR dir, LPCWSTR file) {
  if (dest == nullptr) return nullptr;
  std::u16string d = dir ? dir : u"";
  std::u16string f = file ? file : u"";
  std::u16string joined;
  if (dir == nullptr && file == nullptr) {
    dest[0] = 0;
    return nullptr;
  }
  size_t fileRoot = RootLength(f);
  if (fileRoot > 0 && !(fileRoot == 1 && IsSep(f[0]))) {
    joined = f;  // the file part is a full path of its own
  } else if (fileRoot == 1) {
    size_t dirRoot = RootLength(d);  // "\x" is relative to the root of dir
    // The separator that ends dir's root is left out because f brings its own: "C:\a" with "\x"
    // has a root of 3, keeps "C:" and gives "C:\x".
    joined = d.substr(0, dirRoot > 0 && IsSep(d[dirRoot - 1]) ? dirRoot - 1 : dirRoot) + f;
  } else if (d.empty()) {
    joined = f;
  } else if (f.empty()) {
    joined = d;
  } else {
    joined = d + (IsSep(d.back()) ? u"" : u"\\") + f;
  }
  // Resolved after joining, so ".." in the file part climbs through dir's names but stops at the
  // root: "C:\a\b" with "..\c" gives "C:\a\c".
  std::u16string out = qvp::path::Canonicalize(joined);
  if (out.empty() && !joined.empty() && IsSep(joined[0])) out = u"\\";
  if (!Store(dest, out)) {
    dest[0] = 0;
    return nullptr;
  }
  return dest;
}

BOOL WINAPI PathCanonicalizeW(LPWSTR dest, LPCWSTR src) {
  if (dest == nullptr || src == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The result is complete before dest is written, so dest and src may be one buffer. If it is too
  // long for Store, dest keeps its old text.
  std::u16string out = qvp::path::Canonicalize(src);
  if (out.empty() && src[0] != 0) out = IsSep(src[0]) ? u"\\" : u"";
  return Store(dest, out) ? TRUE : FALSE;
}

BOOL WINAPI PathAppendW(LPWSTR path, LPCWSTR more) {
  if (path == nullptr || more == nullptr) return FALSE;
  std::u16string m(more);
  // A leading backslash on the appended part does not make it rooted here.
  if (RootLength(m) == 1) m.erase(0, 1);
  // Combined in a buffer of its own because PathCombineW empties its destination when the result
  // is too long; this way path survives a failure.
  WCHAR buffer[MAX_PATH];
  if (PathCombineW(buffer, path, m.c_str()) == nullptr) return FALSE;
  size_t n = 0;
  while (buffer[n]) ++n;
  std::copy(buffer, buffer + n + 1, path);
  return TRUE;
}

// Cuts the last name in place but keeps the root: "C:\a\b" becomes "C:\a", then "C:\", and then
// the answer is FALSE. A relative name without a separator becomes empty.
BOOL WINAPI PathRemoveFileSpecW(LPWSTR path) {
  if (path == nullptr) return FALSE;
  std::u16string p(path);
  size_t root = RootLength(p);
  // A UNC path loses its share as well: "\\server\share" becomes "\\server".
  if (p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\' && p.size() > 2 && p[2] != u'?' && p[2] != u'.') {
    size_t server = p.find(u'\\', 2);
    if (server == std::u16string::npos) return FALSE;
    // The root now ends before the share, at index 8 in "\\server\share", so the cut below may
    // remove the share. "\\server" alone has already returned FALSE.
    root = server;
  }
  if (p.size() <= root) return FALSE;
  size_t cut = p.find_last_of(u"\\/");
  size_t keep;
  if (cut == std::u16string::npos || cut < root)
    keep = root;
  else
    keep = std::max(cut, root);
  if (keep == p.size()) return FALSE;
  path[keep] = 0;
  return TRUE;
}

BOOL WINAPI PathFileExistsW(LPCWSTR path) {
  return path != nullptr && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

BOOL WINAPI PathIsUNCW(LPCWSTR path) {
  if (path == nullptr) return FALSE;
  std::u16string p(path);
  // The long form of a network path counts as one, while "\\?\C:\" is turned down by the test
  // below.
  if (p.size() >= 8 && p.compare(0, 8, u"\\\\?\\UNC\\") == 0) return TRUE;
  return p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\' && !(p.size() > 2 && p[2] == u'?');
}

// True for "\\server" but not for "\\server\share": a further backslash means that more than the
// server is named.
BOOL WINAPI PathIsUNCServerW(LPCWSTR path) {
  if (path == nullptr || path[0] != u'\\' || path[1] != u'\\') return FALSE;
  if (path[2] == u'?') return FALSE;
  for (const WCHAR* p = path + 2; *p; ++p)
    if (*p == u'\\') return FALSE;
  return TRUE;
}

BOOL WINAPI PathIsRelativeW(LPCWSTR path) {
  if (path == nullptr || path[0] == 0) return TRUE;
  if (IsSep(path[0])) return FALSE;
  // "C:x" counts as not relative, although it has no separator after the drive.
  return (qvp::path::IsLetter(path[0]) && path[1] == u':') ? FALSE : TRUE;
}

// Returns the position of the terminator, so that a caller can go on writing there. The buffer
// must hold MAX_PATH characters; an empty path stays empty.
LPWSTR WINAPI PathAddBackslashW(LPWSTR path) {
  if (path == nullptr) return nullptr;
  size_t n = 0;
  while (path[n]) ++n;
  if (n > 0 && path[n - 1] == u'\\') return path + n;
  // The backslash and the terminator both need room, so 258 characters is the longest text that
  // can still grow.
  if (n + 1 >= MAX_PATH) return nullptr;
  if (n > 0) {
    path[n++] = u'\\';
    path[n] = 0;
  }
  return path + n;
}

LPWSTR WINAPI PathRemoveBackslashW(LPWSTR path) {
  if (path == nullptr) return nullptr;
  std::u16string p(path);
  size_t n = p.size();
  if (n == 0) return path;
  // A backslash that ends the root stays, since "C:" without it means something else than "C:\".
  if (p[n - 1] == u'\\' && RootLength(p) != n) {
    path[n - 1] = 0;
    return path + n - 1;
  }
  // Points at the backslash when the root kept it, otherwise at the terminator.
  return path + (p[n - 1] == u'\\' ? n - 1 : n);
}

LPWSTR WINAPI PathFindFileNameW(LPCWSTR path) {
  if (path == nullptr) return nullptr;
  std::u16string p(path);
  // A trailing separator belongs to the last element, as the shell sees it.
  size_t end = p.size();
  while (end > 1 && IsSep(p[end - 1])) --end;
  // The trailing separators are left out only for the search; the result points into the caller's
  // string and still has them: "C:\a\b\" gives "b\".
  size_t start = FileNameStart(p.substr(0, end));
  return const_cast<LPWSTR>(path + start);
}

// Without an extension the result is the end of the string, not null. The last dot must lie in the
// file name, so "C:\a.b\c" has none, and a space after the dot rules it out as well.
LPWSTR WINAPI PathFindExtensionW(LPCWSTR path) {
  if (path == nullptr) return nullptr;
  std::u16string p(path);
  size_t start = FileNameStart(p);
  size_t dot = p.find_last_of(u'.');
  if (dot == std::u16string::npos || dot < start || p.find(u' ', dot) != std::u16string::npos)
    return const_cast<LPWSTR>(path + p.size());
  return const_cast<LPWSTR>(path + dot);
}

// Splits "C:\dir\a.tar.gz" into "C:", "\dir\", "a.tar" and ".gz". Put together again, the four
// parts give the path unchanged.
errno_t _wsplitpath_s(const WCHAR* path, WCHAR* drive, size_t driveSize, WCHAR* dir, size_t dirSize, WCHAR* fname,
                      size_t fnameSize, WCHAR* ext, size_t extSize) {
  struct Part {
    WCHAR* buffer;
    size_t size;
  } parts[] = {{drive, driveSize}, {dir, dirSize}, {fname, fnameSize}, {ext, extSize}};
  auto clear = [&] {
    for (Part& part : parts)
      if (part.buffer && part.size) part.buffer[0] = 0;
  };
  for (const Part& part : parts) {
    // A part the caller does not want has a null buffer and size 0; one without the other is an
    // error.
    if ((part.buffer == nullptr) != (part.size == 0)) {
      clear();
      return EINVAL;
    }
  }
  if (path == nullptr) {
    clear();
    return EINVAL;
  }
  std::u16string p(path);
  std::u16string values[4];
  size_t pos = 0;
  if (p.size() >= 2 && p[1] == u':') {
    values[0] = p.substr(0, 2);
    pos = 2;
  }
  size_t cut = p.find_last_of(u"\\/");
  if (cut != std::u16string::npos && cut >= pos) {
    values[1] = p.substr(pos, cut + 1 - pos);
    pos = cut + 1;
  }
  std::u16string name = p.substr(pos);
  size_t dot = name.find_last_of(u'.');
  if (dot == std::u16string::npos) {
    values[2] = name;
  } else {
    values[2] = name.substr(0, dot);
    values[3] = name.substr(dot);
  }
  // Every size is checked before anything is copied, so ERANGE leaves all the buffers empty rather
  // than some of them filled.
  for (int i = 0; i < 4; ++i) {
    if (parts[i].buffer && values[i].size() >= parts[i].size) {
      clear();
      return ERANGE;
    }
  }
  for (int i = 0; i < 4; ++i) {
    if (!parts[i].buffer) continue;
    std::copy(values[i].begin(), values[i].end(), parts[i].buffer);
    parts[i].buffer[values[i].size()] = 0;
  }
  return 0;
}

// Adds the colon, the separator after dir and the dot before ext where they are missing: "C",
// "\dir", "a" and "txt" give "C:\dir\a.txt". When that does not fit, path is left empty.
errno_t _wmakepath_s(WCHAR* path, size_t size, const WCHAR* drive, const WCHAR* dir, const WCHAR* fname,
                     const WCHAR* ext) {
  if (path == nullptr || size == 0) return EINVAL;
  std::u16string out;
  if (drive && drive[0]) {
    // Only the letter is taken, so "C" and "C:" do the same.
    out += drive[0];
    out += u':';
  }
  if (dir && dir[0]) {
    out += dir;
    if (!IsSep(out.back())) out += u'\\';
  }
  if (fname) out += fname;
  if (ext && ext[0]) {
    if (ext[0] != u'.') out += u'.';
    out += ext;
  }
  if (out.size() >= size) {
    path[0] = 0;
    return ERANGE;
  }
  std::copy(out.begin(), out.end(), path);
  path[out.size()] = 0;
  return 0;
}

HRESULT WINAPI SHGetFolderPathW(HWND, int folder, HANDLE, DWORD, LPWSTR path) {
  if (path == nullptr) return E_INVALIDARG;
  // Emptied first, so that the later failures leave an empty string behind.
  path[0] = 0;
  // The flags share the number with the folder's id and must go before KnownFolder compares it.
  std::string posix = KnownFolder(folder & ~CSIDL_FLAG_MASK);
  if (posix.empty()) return E_INVALIDARG;
  // These folders always exist on a set-up system; a fresh data folder gets them on first use.
  if (!MakeFolders(posix)) return HRESULT_FROM_WIN32(qvp::Win32ErrorFromErrno(errno));
  std::u16string text = qvp::UnmapPath(posix);
  // The limit applies to the Windows form of the path, which may be shorter or longer than the
  // file-system one.
  if (!Store(path, text)) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  return S_OK;
}

BOOL WINAPI SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int folder, BOOL create) {
  // SHGetFolderPathW masks the create flag off again and makes a missing folder with or without
  // it.
  return SUCCEEDED(SHGetFolderPathW(owner, folder | (create ? CSIDL_FLAG_CREATE : 0), nullptr, 0, path)) ? TRUE : FALSE;
}

}  // extern "C"
