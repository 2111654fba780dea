// A second process for the registry tests: changes the hives of a registry folder.
//   qv_hive_writer FOLDER OP...
//   set:KEY:NAME:NUMBER    sets a DWORD value under HKEY_CURRENT_USER\KEY
//   many:KEY:PREFIX:COUNT  sets PREFIX0 .. PREFIX(COUNT-1), each its own change, and a sub-key for every tenth
//   delete:KEY             deletes the key and its sub-keys
// Exits 0 when every change succeeded.
#include <qvplatform/config.h>
#include <qvplatform/registry.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t cut = text.find(':', start);
    parts.push_back(text.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
    if (cut == std::string::npos) return parts;
    start = cut + 1;
  }
}

std::basic_string<WCHAR> Wide(const std::string& text) { return std::basic_string<WCHAR>(text.begin(), text.end()); }

bool SetNumber(const std::basic_string<WCHAR>& path, const std::basic_string<WCHAR>& name, DWORD number) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  bool ok = RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

bool Run(const std::vector<std::string>& op) {
  if (op[0] == "set" && op.size() == 4) return SetNumber(Wide(op[1]), Wide(op[2]), std::stoul(op[3]));
  if (op[0] == "delete" && op.size() == 2) return SHDeleteKeyW(HKEY_CURRENT_USER, Wide(op[1]).c_str()) == ERROR_SUCCESS;
  if (op[0] == "many" && op.size() == 4) {
    int count = std::stoi(op[3]);
    for (int i = 0; i < count; ++i) {
      std::basic_string<WCHAR> name = Wide(op[2] + std::to_string(i));
      if (!SetNumber(Wide(op[1]), name, static_cast<DWORD>(i))) return false;
      if (i % 10 == 0) {
        HKEY key = nullptr;
        std::basic_string<WCHAR> path = Wide(op[1]) + TEXT("\\") + name;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
            ERROR_SUCCESS)
          return false;
        RegCloseKey(key);
      }
    }
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  qvp::SetConfigFolder(qvp::ConfigKey::RegistryDir, argv[1]);
  for (int k = 2; k < argc; ++k) {
    if (!Run(Split(argv[k]))) {
      fprintf(stderr, "qv_hive_writer: %s failed\n", argv[k]);
      return 1;
    }
  }
  return 0;
}
