/*
 * Answers which module file implements an object id, from a map read out of the settings and the
 * machine registry. The map is filled on the first lookup and read again when an id is missing.
 * Exists and GetPath take m_lock, and Find, Load and the two readers rely on it being held.
 * GetPath also expands the stored text and accepts only a full path.
 */
#include "qvKorObjectRepository.h"

#include <vector>

#include "qvExceptionInfo.h"
#include "qvLockGuard.h"
#include "qvModuleLoader.h"
#include "qvPathExpansion.h"
#include "qvRegistry.h"
#include "qvSiloInfo.h"
#include "qvTrace.h"
#include "qvTrustedModuleLoader.h"

namespace qv {
namespace {

constexpr const WCHAR* OBJID_KEY = TEXT("Quillon\\OBJID");
constexpr const WCHAR* MODULE_VALUE = TEXT("InProc64");
// Room for an id in its braced text form, 38 characters and the terminator.
constexpr size_t NAME_CHARS = 40;

bool ParseObjectId(const WCHAR* name, GUID* id) { return SUCCEEDED(CLSIDFromString(name, id)); }

}  // namespace

bool IsFullPath(const WCHAR* path) {
  if (path == nullptr) return false;
  auto separator = [](WCHAR c) { return c == TEXT('\\') || c == TEXT('/'); };
  WCHAR drive = path[0];
  // Each test guards the next read, so a short text is not read past its terminator. "C:\x"
  // passes, while "C:x" fails because it depends on the drive's current directory.
  if (((drive >= TEXT('A') && drive <= TEXT('Z')) || (drive >= TEXT('a') && drive <= TEXT('z'))) &&
      path[1] == TEXT(':') && separator(path[2])) {
    return true;
  }
  if (path[0] == TEXT('\\') && path[1] == TEXT('\\')) return true;  // UNC and "\\?\"
#ifndef _WIN32
  if (path[0] == TEXT('/')) return true;
#endif
  return false;
}

CObjectRepository& GetObjectRepository() {
  static CObjectRepository repository;
  return repository;
}

bool CObjectRepository::ReadSettings() {
  CExceptionInfo info;
  try {
    CObjectPtr<ISettingsManager> manager;
    Result result = m_settings.GetSettingsManager(manager.Receive());
    if (Failed(result) || !manager) {
      QV_TRACE_ERROR(1, TEXT("no settings manager for the object repository: 0x%08x"), static_cast<uint32_t>(result));
      return false;
    }
    CObjectPtr<ISettingsKey> list;
    if (Failed(manager->OpenKeyForEnum(OBJID_KEY, list.Receive())) || !list) {
      QV_TRACE_WARNING(2, TEXT("no settings key %s"), OBJID_KEY);
      return false;
    }
    uint32_t count = 0;
    // An unreadable count is treated as an empty list, and the settings still count as read.
    if (Failed(list->GetSubkeyCount(&count))) count = 0;
    for (uint32_t index = 0; index < count; ++index) {
      WCHAR name[NAME_CHARS] = {};
      // EnumSubkey takes the size by pointer, so it is set anew for each subkey.
      size_t size = NAME_CHARS;
      GUID id;
      if (Failed(list->EnumSubkey(index, name, &size))) {
        QV_TRACE_WARNING(3, TEXT("settings subkey %u cannot be read"), index);
        continue;
      }
      if (!ParseObjectId(name, &id)) {
        QV_TRACE_WARNING(4, TEXT("settings subkey %s is not an object id"), name);
        continue;
      }
      CStringW keyPath;
      keyPath.Format(TEXT("%s\\%s"), OBJID_KEY, name);
      CObjectPtr<ISettingsKey> key;
      if (Failed(manager->OpenKeyForRead(keyPath.GetString(), key.Receive())) || !key) {
        QV_TRACE_WARNING(5, TEXT("settings key %s does not open"), keyPath.GetString());
        continue;
      }
      WCHAR path[MAX_PATH] = {};
      size = MAX_PATH;
      if (Failed(key->GetString(MODULE_VALUE, path, &size))) {
        QV_TRACE_WARNING(6, TEXT("settings key %s has no module path"), keyPath.GetString());
        continue;
      }
      m_paths[id] = path;
    }
    return true;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return false;
}

bool CObjectRepository::ReadRegistry() {
  CExceptionInfo info;
  try {
    const WCHAR* root = CSiloInfo::GetRegistryRoot();
    if (root == nullptr || root[0] == 0) return false;
    CStringW keyPath;
    keyPath.Format(TEXT("%s\\OBJID"), root);
    const REGSAM access = KEY_READ | CSiloInfo::GetRegistryView();
    CRegistry list;
    if (!list.Open(HKEY_LOCAL_MACHINE, keyPath.GetString(), access)) {
      QV_TRACE_WARNING(7, TEXT("registry key %s does not open: %d"), keyPath.GetString(), list.GetLastError());
      return false;
    }
    DWORD count = 0;
    DWORD longest = 0;
    if (RegQueryInfoKeyW(list.GetKey(), nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr) != ERROR_SUCCESS) {
      count = 0;
    }
    // The longest name is reported without its terminator, but the enumeration needs room for it:
    // 38 gives a buffer of 39. A longer name added meanwhile fails to enumerate and is skipped.
    std::vector<WCHAR> name(longest + 1);
    for (DWORD index = 0; index < count; ++index) {
      DWORD length = static_cast<DWORD>(name.size());
      if (RegEnumKeyExW(list.GetKey(), index, name.data(), &length, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS) {
        QV_TRACE_WARNING(8, TEXT("registry subkey %u of %s cannot be read"), index, keyPath.GetString());
        continue;
      }
      GUID id;
      if (!ParseObjectId(name.data(), &id)) continue;
      CRegistry key;
      CStringW path;
      if (!key.Open(list.GetKey(), name.data(), access) || !key.QueryStringValue(MODULE_VALUE, path)) {
        QV_TRACE_WARNING(9, TEXT("registry key %s has no module path"), name.data());
        continue;
      }
      // The settings' entries win.
      bool inserted = m_paths.emplace(id, path).second;
      QV_TRACE_INFO(10, TEXT("registry entry %s %s"), name.data(),
                    inserted ? TEXT("taken") : TEXT("overridden by the settings"));
    }
    return true;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return false;
}

bool CObjectRepository::Load() {
  m_paths.clear();
  // The settings must be read first, because the registry reader does not replace an id that is
  // already present. Both results are stored before they are combined, so the registry is read
  // even when the settings succeed. One readable source is enough.
  bool settings = ReadSettings();
  bool registry = ReadRegistry();
  m_loaded = settings || registry;
  return m_loaded;
}

// The pointer leads into m_paths, so it is valid only while m_lock is held and until the next Load
// clears the map.
const CStringW* CObjectRepository::Find(const GUID& objectId) {
  if (!m_loaded && !Load()) return nullptr;
  auto found = m_paths.find(objectId);
  if (found != m_paths.end()) return &found->second;
  // A miss reads both sources again, so an id added since the last load is found without a
  // restart. The price is a full read for each lookup of an unknown id.
  m_loaded = false;
  if (!Load()) return nullptr;
  found = m_paths.find(objectId);
  if (found != m_paths.end()) return &found->second;
  QV_TRACE_WARNING(11, TEXT("object %s is not in the repository"), GuidTraceText(objectId).GetString());
  return nullptr;
}

void CObjectRepository::ResetForTest() {
  CLockGuard guard(m_lock);
  m_paths.clear();
  m_loaded = false;
  m_settings.Free();
}

// Tells only that an entry exists; GetPath can still fail for the same id.
bool CObjectRepository::Exists(const GUID& objectId) {
  CLockGuard guard(m_lock);
  return Find(objectId) != nullptr;
}

bool CObjectRepository::GetPath(const GUID& objectId, CStringW& out) {
  CExceptionInfo info;
  try {
    CLockGuard guard(m_lock);
    const CStringW* stored = Find(objectId);
    if (stored == nullptr) return false;
    // Expanded while the lock is held, because the stored text belongs to the map.
    if (!CPathExpansion::ExpandPath(stored->GetString(), out)) return false;
    // A relative path would let the current directory or the search order decide which file is
    // loaded. On this failure out still holds the refused text, so callers must go by the return
    // value.
    if (!IsFullPath(out.GetString())) {
      QV_TRACE_ERROR(12, TEXT("repository path %s of %s is not a full path"), out.GetString(),
                     GuidTraceText(objectId).GetString());
      return false;
    }
    return true;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return false;
}

}  // namespace qv
