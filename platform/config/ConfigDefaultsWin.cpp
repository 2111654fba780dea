// The platform layer's folders on Windows: from the system. The install folder is where the
// platform library is, the data folder the user's profile, the system folder the system's; a
// data folder that a test gives moves the user's known folders there on its private registry.
#include "ConfigDefaults.h"

#include <shlobj.h>

#include <string>

#include "KnownFoldersWin.h"
#include "../registry/PrivateRegistryWin.h"

namespace {

std::string Utf8(const WCHAR* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // The length -1 makes the count include the terminator, so 1 means empty text and 0 a failure.
  // "abc" gives 4, and the resize below cuts the string back to 3.
  if (size <= 1) return {};
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<size_t>(size - 1));
  return out;
}

std::wstring Wide(const std::string& text) {
  // Reads up to the first NUL and counts it, as in Utf8.
  int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (size <= 1) return {};
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
  out.resize(static_cast<size_t>(size - 1));
  return out;
}

std::string Parent(const std::string& path) {
  // Takes either separator: "C:\app\bin" and "C:/app/bin" both lose "bin".
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string KnownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::string folder;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) folder = Utf8(path);
  // Runs after a failure too; CoTaskMemFree accepts null.
  CoTaskMemFree(path);
  return folder;
}

// The shell folders of one hive, each below the data folder.
struct CShellFolder {
  // The registry value's name; `below` is the path under the data folder that it is given.
  const WCHAR* name;
  const WCHAR* below;
};

// Creates the key if it is missing, and each folder before its value is written. If the key cannot
// be opened, nothing is created.
void WriteShellFolders(HKEY root, const std::wstring& data, std::initializer_list<CShellFolder> folders) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(root, TEXT("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders"), 0,
                      nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  for (const CShellFolder& folder : folders) {
    std::wstring path = data + TEXT("\\") + folder.below;
    SHCreateDirectoryExW(nullptr, path.c_str(), nullptr);
    // REG_SZ data is sized in bytes with its terminator: a path of 7 characters is written as 16
    // bytes.
    RegSetValueExW(key, folder.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>((path.size() + 1) * sizeof(WCHAR)));
  }
  RegCloseKey(key);
}

}  // namespace

namespace qvp {

std::string GetPlatformLibraryFolder() {
  static const std::string folder = [] {
    HMODULE self = nullptr;
    std::wstring path(32768, L'\0');
    // Looks the module up by the address of a function inside it, which finds this library and not
    // the program that loaded it. The reference count stays unchanged, so there is no handle to
    // free.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&GetPlatformLibraryFolder), &self)) {
      return std::string(".");
    }
    DWORD length = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
    // A path that does not fit is cut and the buffer's size returned, so a length equal to the
    // size is a failure as well.
    if (length == 0 || length >= path.size()) return std::string(".");
    path.resize(length);
    return Parent(Utf8(path.c_str()));
  }();
  return folder;
}

namespace config {

std::string DefaultFolder(ConfigKey key) {
  switch (key) {
    case ConfigKey::Root: return Parent(GetPlatformLibraryFolder());
    // The registry is the system's; the folder is only named.
    case ConfigKey::RegistryDir: return GetConfigFolder(ConfigKey::Root) + "\\registry";
    case ConfigKey::SystemDir: {
      WCHAR path[MAX_PATH] = {};
      UINT length = GetSystemDirectoryW(path, MAX_PATH);
      // When the buffer is too small the call returns the size it needs, so a result of MAX_PATH
      // or more means that the path was not written.
      return length == 0 || length >= MAX_PATH ? std::string() : Utf8(path);
    }
    case ConfigKey::DataDir: return KnownFolder(FOLDERID_Profile);
  }
  return {};
}

std::string DefaultDriveFolder(char upper) { return std::string(1, upper) + ":\\"; }

void FolderReplaced(ConfigKey key) {
  // The other keys have no counterpart among the user's known folders.
  if (key == ConfigKey::DataDir) WriteKnownFolders();
}

void WriteKnownFolders() {
  // On the real registry the writes below would redirect the user's own Documents, Desktop and
  // AppData.
  if (!registry::IsPrivate()) return;
  std::wstring data = Wide(GetConfigFolder(ConfigKey::DataDir));
  for (WCHAR& c : data) {
    // Makes the joined paths use one separator: "C:/t/data" becomes "C:\t\data" before
    // "\Documents" is added.
    if (c == L'/') c = L'\\';
  }
  // An empty data folder would turn the entries into paths such as "\Documents", at the root of
  // the current drive.
  if (data.empty()) return;
  WriteShellFolders(HKEY_CURRENT_USER, data,
                    {{TEXT("Personal"), TEXT("Documents")},
                     {TEXT("Desktop"), TEXT("Desktop")},
                     {TEXT("AppData"), TEXT("AppData\\Roaming")},
                     {TEXT("Local AppData"), TEXT("AppData\\Local")},
                     {TEXT("Cache"), TEXT("AppData\\Local\\INetCache")}});
  // The folders common to all users go below the same data folder, but are read from the machine's
  // hive.
  WriteShellFolders(
      HKEY_LOCAL_MACHINE, data,
      {{TEXT("Common AppData"), TEXT("ProgramData")}, {TEXT("Common Documents"), TEXT("Public\\Documents")}});
}

}  // namespace config
}  // namespace qvp
