// The store lives in the user's local application data, in a folder of the product's.
#include <windows.h>
#include <shlobj.h>

#include "CompanionStore.h"

namespace companion {

std::string DataFolder() {
  WCHAR folder[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, folder))) return {};
  return Utf8(qv::WString(folder) + TEXT("\\Korvane\\qvCompanion"));
}

}  // namespace companion
