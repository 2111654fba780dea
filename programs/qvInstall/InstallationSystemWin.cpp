// The installation on Windows: the system's registry and the user's known folders serve, the
// registry names the installation's folders by their full paths, each installation has a silo of
// its own in that one registry, and Chrome finds the host manifest through the user's key.
#include "InstallationSystem.h"

#include <aclapi.h>
#include <objbase.h>

#include <cctype>
#include <cstdio>
#include <fstream>

#include "Installation.h"

namespace fs = std::filesystem;

namespace qvinstall {
namespace {

// Takes the braced form alone: 38 characters are 32 hex digits, 4 dashes and 2 braces. With '{' at
// index 0, the groups of 8, 4, 4, 4 and 12 digits put the dashes at 9, 14, 19 and 24.
bool IsGuidText(const std::string& text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (size_t k = 1; k + 1 < text.size(); ++k) {
    const char c = text[k];
    const bool dash = k == 9 || k == 14 || k == 19 || k == 24;
    // isxdigit is undefined for negative values, which a plain char above 0x7F can be, hence the
    // cast.
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The silo an installation made earlier wrote into its isolate.ini, or "".
std::string EarlierSilo(const fs::path& root) {
  // A first installation has no such file: the stream does not open, the loop reads nothing and
  // the result is "".
  std::ifstream in(root / "bin" / "isolate.ini", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // Binary mode leaves the '\r' of a CRLF line in place, and with it the GUID would be 39
    // characters long and refused.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A silo= line with a malformed GUID is passed over and the search goes on; the first
    // well-formed one wins.
    if (line.rfind("silo=", 0) == 0 && IsGuidText(line.substr(5))) return line.substr(5);
  }
  return {};
}

}  // namespace

fs::path ProgramFolder() {
  WCHAR path[MAX_PATH * 4];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  // A path that does not fit comes back cut off with the buffer's size as its length, so that
  // counts as a failure too.
  if (length == 0 || length >= MAX_PATH * 4) return {};
  return fs::path(qv::WString(path, length)).parent_path();
}

std::string ProgramFileName(const std::string& name) { return name + ".exe"; }

bool UseInstallationRegistry(const fs::path&) { return true; }

void UseInstallationDataFolder(const fs::path&) {}

// With the root D:\QV, "bin\Lang" becomes "D:\QV\bin\Lang". The values hold the root as it was
// when they were written, so a moved folder needs its registry values written again.
qv::WString RegistryFolderPath(const fs::path& root, const qv::WString& relative) {
  return root.wstring() + TEXT("\\") + relative;
}

// Looks for the earlier silo first, as a new GUID would leave the values below the old one behind.
// Returns an empty string when no GUID can be made.
qv::WString InstallationSilo(const fs::path& root) {
  const std::string earlier = EarlierSilo(root);
  // Widening character by character is right here because IsGuidText lets only ASCII through.
  if (!earlier.empty()) return qv::WString(earlier.begin(), earlier.end());
  GUID silo{};
  // Room for the 38 characters and the terminating null.
  WCHAR text[40] = {};
  if (FAILED(CoCreateGuid(&silo)) || StringFromGUID2(silo, text, 40) == 0) return {};
  return text;
}

// Builds a new access list from the process's user and, for Shared, Everyone, and puts it in place
// of the old one.
bool SetAccess(const fs::path& path, Access access) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // TOKEN_USER only points to the SID, which the system writes behind it in the same buffer; the
  // extra bytes make room for the longest one.
  BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  const BOOL read = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  CloseHandle(token);
  if (!read) return false;
  // Points into buffer, so buffer has to live until the security info is set.
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
  BYTE everyoneSid[SECURITY_MAX_SID_SIZE];
  DWORD everyoneSize = sizeof everyoneSid;
  if (!CreateWellKnownSid(WinWorldSid, nullptr, everyoneSid, &everyoneSize)) return false;
  // The entries of its own alone, none inherited from the folder above.
  const DWORD inherit = fs::is_directory(path) ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
  EXPLICIT_ACCESSW entries[2] = {};
  entries[0].grfAccessPermissions = GENERIC_ALL;
  entries[0].grfAccessMode = SET_ACCESS;
  entries[0].grfInheritance = inherit;
  entries[0].Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entries[0].Trustee.TrusteeType = TRUSTEE_IS_USER;
  entries[0].Trustee.ptstrName = static_cast<LPWSTR>(user);
  entries[1].grfAccessPermissions = GENERIC_READ | GENERIC_EXECUTE;
  entries[1].grfAccessMode = SET_ACCESS;
  entries[1].grfInheritance = inherit;
  entries[1].Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entries[1].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  entries[1].Trustee.ptstrName = static_cast<LPWSTR>(static_cast<PSID>(everyoneSid));
  PACL acl = nullptr;
  // Private passes only the first entry, which leaves Everyone out. The null old list means that
  // nothing of the present access is merged in.
  if (SetEntriesInAclW(access == Access::Private ? 1 : 2, entries, nullptr, &acl) != ERROR_SUCCESS) return false;
  qv::WString name = path.wstring();
  // The protected flag keeps the parent's entries from being inherited. The owner is set as well,
  // since an owner can change the list whatever its entries say.
  const DWORD error = SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT,
      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, user, nullptr, acl,
      nullptr);
  LocalFree(acl);
  return error == ERROR_SUCCESS;
}

// Chrome reads the manifest's path from the key's default value. The key is the current user's and
// named by host alone, so the installation registered last is the one this user's browser starts.
bool RegisterHostManifest(const char* hostName, const fs::path& manifest) {
  const std::string host(hostName);
  const qv::WString key =
      TEXT("Software\\Google\\Chrome\\NativeMessagingHosts\\") + qv::WString(host.begin(), host.end());
  const qv::WString file = manifest.wstring();
  HKEY handle = nullptr;
  LSTATUS status =
      RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr);
  if (status == ERROR_SUCCESS) {
    // The size is in bytes and counts the terminating null, as REG_SZ data must.
    status = RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                            static_cast<DWORD>((file.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(handle);
  }
  if (status != ERROR_SUCCESS) {
    std::fprintf(stderr, "qvInstall: cannot register the host manifest with the browser: %ld\n",
                 static_cast<long>(status));
    return false;
  }
  return true;
}

}  // namespace qvinstall
