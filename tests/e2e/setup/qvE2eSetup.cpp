// qvE2eSetup: lists a feature plug-in in an installation's plug-in list, as a product installer
// would for its own plug-ins.
//
//   qvE2eSetup [--record <file>] <installation folder> <entry name> <module path> <object id> [<priority>]
//
// The module itself goes into the installation, and into its trust list, with qvInstall --module.
// --record names the file the end-to-end plug-in writes what it sees to (HKEY_CURRENT_USER's
// Software\Korvane\E2E, value Record).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <qvplatform/config.h>
#include "qvWString.h"

namespace {

// The installation's silo, below HKEY_LOCAL_MACHINE in the 32-bit view; where the registry is the
// system's, each installation has a silo of its own, which its isolate.ini names.
constexpr const WCHAR* SILOS = TEXT("Software\\Korvane\\Isolation\\");
constexpr const WCHAR* PLUGIN_LIST = TEXT("\\Browser Framework\\FeaturePlugIns\\");
// Where the end-to-end plug-in finds its record file (E2eRecord.cpp).
constexpr const WCHAR* RECORD_KEY = TEXT("Software\\Korvane\\E2E");

qv::WString Wide(const char* text) {
  qv::WString out;
  const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (length <= 1) return out;
  out.resize(static_cast<size_t>(length));
  MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), length);
  out.pop_back();
  return out;
}

std::string SiloOf(const std::string& installation) {
  std::ifstream in(installation + "/bin/isolate.ini", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("silo=", 0) == 0) return line.substr(5);
  }
  return {};
}

bool SetValue(HKEY key, const WCHAR* name, DWORD type, const void* data, DWORD size) {
  const LSTATUS status = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
  if (status != ERROR_SUCCESS) std::fprintf(stderr, "qvE2eSetup: cannot write a value: %ld\n", static_cast<long>(status));
  return status == ERROR_SUCCESS;
}

bool SetRecordFile(const qv::WString& file) {
  HKEY key = nullptr;
  const LSTATUS status =
      RegCreateKeyExW(HKEY_CURRENT_USER, RECORD_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    std::fprintf(stderr, "qvE2eSetup: cannot make the record's key: %ld\n", static_cast<long>(status));
    return false;
  }
  const bool ok =
      SetValue(key, TEXT("Record"), REG_SZ, file.c_str(), static_cast<DWORD>((file.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(key);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const char* record = nullptr;
  if (argc > 2 && std::string(argv[1]) == "--record") {
    record = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr,
                 "usage: qvE2eSetup [--record <file>] <installation folder> <entry name> <module path> <object id> "
                 "[<priority>]\n");
    return 2;
  }
  qvp::SetConfigFolder(qvp::ConfigKey::RegistryDir, std::string(argv[1]) + "/registry");
  const std::string silo = SiloOf(argv[1]);
  if (silo.empty()) {
    std::fprintf(stderr, "qvE2eSetup: %s names no silo in bin/isolate.ini\n", argv[1]);
    return 1;
  }
  const qv::WString path = qv::WString(SILOS) + Wide(silo.c_str()) + PLUGIN_LIST + Wide(argv[2]);
  const qv::WString module = Wide(argv[3]);
  const qv::WString clsid = Wide(argv[4]);
  const DWORD priority = argc == 6 ? static_cast<DWORD>(std::strtoul(argv[5], nullptr, 10)) : 50;
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                                   nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    std::fprintf(stderr, "qvE2eSetup: cannot make the plug-in's entry: %ld\n", static_cast<long>(status));
    return 1;
  }
  const bool ok =
      SetValue(key, TEXT("Path64"), REG_SZ, module.c_str(), static_cast<DWORD>((module.size() + 1) * sizeof(WCHAR))) &&
      SetValue(key, TEXT("CLSID"), REG_SZ, clsid.c_str(), static_cast<DWORD>((clsid.size() + 1) * sizeof(WCHAR))) &&
      SetValue(key, TEXT("Priority"), REG_DWORD, &priority, sizeof priority);
  RegCloseKey(key);
  return ok && (record == nullptr || SetRecordFile(Wide(record))) ? 0 : 1;
}
