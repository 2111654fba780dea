// The feature plug-in list from arbitrary bytes: subkeys with values of any type and length under
// the list's key, then one read and one load pass. There is no verifier in the install folder, so
// no module is ever loaded.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FeaturePlugInLoader.h"
#include "ServiceRegistryImpl.h"
#include "qvPathExpansion.h"
#include "qvRegistry.h"
#include "qvSiloInfo.h"
#include "qvWString.h"

namespace {

// Sets up a private installation once per process, then for each input clears the plug-in list in
// the registry and rebuilds it from the bytes, which CReader hands out in order. A fresh loader is
// then started, loads and unloads over that list, and the run aborts if it counts a loaded module.
const qv::WString kList =
    TEXT("Software\\Korvane\\Isolation\\{0A1B2C3D-4E5F-6a7b-8c9d-0e1f2a3b4c5d}\\Browser Framework");

void SetUpSilo() {
  // mkdtemp writes the unique name over the X characters, so this must be a writable array.
  char pattern[] = "/tmp/qvfuzzpluginsXXXXXX";
  if (mkdtemp(pattern) == nullptr) abort();
  const std::string folder = pattern;
  qvp::SetDriveFolder('C', folder);
  qvp::SetConfigFolder(qvp::ConfigKey::Root, folder);
  qvp::SetConfigFolder(qvp::ConfigKey::DataDir, folder + "/data");
  qvp::SetConfigFolder(qvp::ConfigKey::RegistryDir, ":memory:");
  qvp::ResetRegistry();
  std::filesystem::create_directories(folder + "/Program Files/Korvane");
  std::ofstream(folder + "/Program Files/Korvane/isolate.ini")
      << "[isolation]\r\nsilo={0A1B2C3D-4E5F-6a7b-8c9d-0e1f2a3b4c5d}\r\n";
  qv::CSiloInfo::SetModulePathForTest(TEXT("C:\\Program Files\\Korvane\\bin\\module.dll"));
}

struct CReader {
  const uint8_t* data;
  size_t size;
  // Takes all or nothing: when fewer than count bytes remain, neither the position nor out
  // changes.
  bool Take(size_t count, const uint8_t** out) {
    if (count > size) return false;
    *out = data;
    data += count;
    size -= count;
    return true;
  }
  bool Byte(uint8_t* out) {
    const uint8_t* p = nullptr;
    if (!Take(1, &p)) return false;
    *out = *p;
    return true;
  }
};

const WCHAR* const kValueNames[] = {TEXT("Priority"), TEXT("Path64"), TEXT("CLSID"), TEXT("Other")};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetUpSilo();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    qv::CRegistry root;
    // The registry outlives a single call, so subkeys left by the previous input would otherwise
    // mix with this one's.
    if (root.Open(HKEY_LOCAL_MACHINE, kList.c_str(), KEY_ALL_ACCESS | KEY_WOW64_32KEY, TRUE)) {
      root.RecurseDeleteKey(TEXT("FeaturePlugIns"));
    }
  }
  CReader input{data, size};
  uint8_t keys = 0;
  input.Byte(&keys);
  // At most 15 subkeys; an empty input leaves keys at 0, and the loader still runs on an empty
  // list.
  for (uint8_t k = 0; k < keys % 16; ++k) {
    uint8_t nameLength = 0;
    const uint8_t* name = nullptr;
    if (!input.Byte(&nameLength) || !input.Take(nameLength % 64, &name)) break;
    qv::WString keyName = kList + TEXT("\\FeaturePlugIns\\");
    // A backslash would split the name into nested keys, so it becomes an underscore. Setting bit
    // 0x20 turns 'A' (0x41) into 'a' (0x61) and a zero byte into a space, so no zero cuts the name
    // short.
    for (size_t i = 0; i < nameLength % 64; ++i) keyName += static_cast<WCHAR>(name[i] == '\\' ? '_' : name[i] | 0x20);
    qv::CRegistry key;
    if (!key.Open(HKEY_LOCAL_MACHINE, keyName.c_str(), KEY_ALL_ACCESS | KEY_WOW64_32KEY, TRUE)) continue;
    uint8_t values = 0;
    input.Byte(&values);
    for (uint8_t v = 0; v < values % 4; ++v) {
      uint8_t selector = 0, type = 0, lengthByte = 0;
      const uint8_t* bytes = nullptr;
      if (!input.Byte(&selector) || !input.Byte(&type) || !input.Byte(&lengthByte)) break;
      const size_t length = static_cast<size_t>(lengthByte) * 4;  // up to 1020 bytes: past 260 characters
      // Near the end of the input a value gets what is left: with lengthByte 10 and 7 bytes
      // remaining, 7 are stored instead of 40, which is not a whole number of WCHARs.
      const size_t taken = std::min(length, input.size);
      if (!input.Take(taken, &bytes)) break;
      // The type, 0 to 11, is chosen independently of the bytes, so a string type may come without
      // a terminator.
      RegSetValueExW(key.GetKey(), kValueNames[selector % 4], 0, type % 12, bytes, static_cast<DWORD>(taken));
    }
  }
  qv::CPathExpansion::ResetForTest();
  qv::CObjectPtr<IServiceRegistry> registry;
  if (FAILED(CServiceRegistryImpl::Create(registry.Receive()))) abort();
  CFeaturePlugInLoader loader;
  loader.Start(registry, nullptr);
  loader.LoadPlugIns();
  if (loader.GetLoadedCount() != 0) abort();  // nothing can load without a verifier
  loader.UnloadPlugIns();
  return 0;
}
