// Product silo settings.
#include "qvSiloInfo.h"

#include <aclapi.h>
#include <sddl.h>
#include <shlwapi.h>
#include <qvplatform/unicode.h>

#include "qvCriticalSection.h"
#include "qvExceptionInfo.h"
#include "qvLockGuard.h"
#include "qvPathExpansion.h"
#include "qvPrivilege.h"
#include "qvProfileReader.h"

#include <atomic>

namespace qv {
namespace {

// Walks up from the module's folder to an isolate.ini whose owner and access list pass a check,
// reads the silo GUID, the hive and the registry view from it, and keeps them in process-wide
// variables. Initialize fills these under g_lock and sets g_initialized last. The accessors for
// name, root and view call Initialize first and then read without the lock, which works because
// only ResetForTest changes the values afterwards. The data folder is expanded separately, on
// first request. The free functions cache nothing and search anew when given no file.
const WCHAR kSection[] = TEXT("isolation");
const WCHAR kDefaultHive[] = TEXT("Software\\Korvane\\Isolation");
const WCHAR kIniName[] = TEXT("isolate.ini");

std::atomic<LONG> g_initialized{0};
CCriticalSection g_lock;
CStringW g_siloName;
CStringW g_registryRoot;
REGSAM g_registryView = 0;
CStringW g_siloDataFolder;
CStringW g_modulePathForTest;

bool IsHexDigit(WCHAR c) {
  return (c >= TEXT('0') && c <= TEXT('9')) || (c >= TEXT('a') && c <= TEXT('f')) || (c >= TEXT('A') && c <= TEXT('F'));
}

// The system's administrator: root where users are Unix users; the local system account and the
// administrators on Windows, who may write every file anyway.
bool IsAdministratorSid(PSID sid) {
  LPWSTR text = nullptr;
  // A SID that cannot be turned into text counts as no administrator, so the file check fails
  // rather than passes.
  if (!ConvertSidToStringSidW(sid, &text)) return false;
  const CStringW sidText(text);
  LocalFree(text);
  return sidText == TEXT("S-1-22-1-0") || sidText == TEXT("S-1-5-18") || sidText == TEXT("S-1-5-32-544");
}

// The owner must be the user running the process or the system's administrator, and no one
// else may write the file.
bool IsTrustedFile(const WCHAR* path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // owner and dacl point into descriptor, so they are valid only until the LocalFree at the end of
  // the function.
  DWORD error = GetNamedSecurityInfoW(path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      &owner, nullptr, &dacl, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) {
    QV_TRACE_WARNING(1, TEXT("skipping %s: its owner cannot be read (%u)"), path, error);
    return false;
  }
  bool trusted = false;
  CStringW user;
  LPWSTR ownerText = nullptr;
  if (GetProcessUserSidString(user) && ConvertSidToStringSidW(owner, &ownerText)) {
    CStringW ownerSid(ownerText);
    LocalFree(ownerText);
    trusted = ownerSid == user || IsAdministratorSid(owner);
    if (!trusted) QV_TRACE_WARNING(2, TEXT("skipping %s: it belongs to %s"), path, ownerSid.GetString());
  }
  // WRITE_DAC and WRITE_OWNER count as writing because their holder could grant himself the other
  // rights.
  const DWORD writeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD k = 0; trusted && dacl && k < dacl->AceCount; ++k) {
    void* ace = nullptr;
    if (!GetAce(dacl, k, &ace)) {
      trusted = false;
      break;
    }
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    // Deny entries are passed over: they can only take rights away.
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || !(allowed->Mask & writeRights)) continue;
    // The SID is stored in place at the end of the entry; SidStart is merely its first DWORD.
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (!EqualSid(sid, owner) && !IsAdministratorSid(sid)) {
      QV_TRACE_WARNING(3, TEXT("skipping %s: others may write it"), path);
      trusted = false;
    }
  }
  LocalFree(descriptor);
  return trusted;
}

// A path set for tests wins over the real one. It may have at most MAX_PATH - 1 characters, which
// leaves room for the terminator.
DWORD ModulePath(WCHAR path[MAX_PATH]) {
  if (!g_modulePathForTest.IsEmpty()) {
    if (g_modulePathForTest.GetLength() >= MAX_PATH) return ERROR_INSUFFICIENT_BUFFER;
    std::copy(g_modulePathForTest.GetString(), g_modulePathForTest.GetString() + g_modulePathForTest.GetLength() + 1,
              path);
    return ERROR_SUCCESS;
  }
  HMODULE module = nullptr;
  // The address of a function in this code identifies the module that contains it, which may be a
  // DLL rather than the executable. The reference count is left unchanged, so there is no handle
  // to release.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&FindIsolateIni), &module))
    return GetLastError();
  if (GetModuleFileNameW(module, path, MAX_PATH) == 0) return GetLastError();
  return ERROR_SUCCESS;
}

}  // namespace

bool IsGuidString(const WCHAR* text) {
  // 38 characters are two braces, 32 hex digits and four dashes. The groups of 8, 4, 4, 4 and 12
  // digits put the dashes at indexes 9, 14, 19 and 24.
  if (text == nullptr || qvp::WideLength(text) != 38 || text[0] != TEXT('{') || text[37] != TEXT('}')) return false;
  for (int k = 1; k <= 36; ++k) {
    const bool dash = k == 9 || k == 14 || k == 19 || k == 24;
    if (dash ? text[k] != TEXT('-') : !IsHexDigit(text[k])) return false;
  }
  return true;
}

DWORD FindIsolateIni(WCHAR out[MAX_PATH]) {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  out[0] = 0;
  WCHAR folder[MAX_PATH];
  DWORD error = ModulePath(folder);
  if (error != ERROR_SUCCESS) return error;
  WCHAR candidate[MAX_PATH + 1];
  for (;;) {
    // The first pass removes the module's file name and each later one a folder: C:\a\b\m.dll
    // gives C:\a\b, then C:\a, then C:\. At the root nothing is left to remove and the search
    // ends; it also ends at a bare \\server, which has no share to hold a file.
    if (!PathRemoveFileSpecW(folder) || PathIsUNCServerW(folder)) return ERROR_FILE_NOT_FOUND;
    std::copy(folder, folder + qvp::WideLength(folder) + 1, candidate);
    if (!PathAppendW(candidate, kIniName)) return ERROR_INTERNAL_ERROR;
    // A file that fails the check does not end the search; the parent folder is tried next.
    if (GetFileAttributesW(candidate) != INVALID_FILE_ATTRIBUTES && IsTrustedFile(candidate)) break;
  }
  size_t length = qvp::WideLength(candidate);
  if (length >= MAX_PATH) return ERROR_INSUFFICIENT_BUFFER;
  std::copy(candidate, candidate + length + 1, out);
  return ERROR_SUCCESS;
}

DWORD GetIsolationRegistryView(REGSAM* out, const WCHAR* iniPath) {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  WCHAR found[MAX_PATH];
  if (iniPath == nullptr) {
    DWORD error = FindIsolateIni(found);
    // Having no file is a normal case that gives the 32-bit view. Other search errors go back to
    // the caller and leave *out untouched.
    if (error == ERROR_FILE_NOT_FOUND) {
      *out = KEY_WOW64_32KEY;
      return ERROR_SUCCESS;
    }
    if (error != ERROR_SUCCESS) return error;
    iniPath = found;
  }
  WCHAR value[2];
  // Only the single character 1 selects 0, which adds no view flag; a missing entry falls back to
  // "0" and so to the 32-bit view.
  size_t length = ReadProfileString(kSection, TEXT("Native64"), TEXT("0"), value, 2, iniPath);
  *out = (length == 1 && value[0] == TEXT('1')) ? 0 : KEY_WOW64_32KEY;
  return ERROR_SUCCESS;
}

DWORD GetIsolationRegHive(WCHAR out[100], const WCHAR* iniPath) {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  out[0] = 0;
  WCHAR found[MAX_PATH];
  if (iniPath == nullptr) {
    DWORD error = FindIsolateIni(found);
    // Without a file the default hive is returned as it is, without the registry probe below.
    if (error == ERROR_FILE_NOT_FOUND) {
      std::copy(kDefaultHive, kDefaultHive + sizeof(kDefaultHive) / sizeof(WCHAR), out);
      return ERROR_SUCCESS;
    }
    if (error != ERROR_SUCCESS) return error;
    iniPath = found;
  }
  // A result of 99, the buffer size less the terminator, is taken as a cut value, so the longest
  // hive accepted has 98 characters.
  if (ReadProfileString(kSection, TEXT("reghive"), kDefaultHive, out, 100, iniPath) == 99)
    return ERROR_INSUFFICIENT_BUFFER;
  REGSAM view = 0;
  DWORD error = GetIsolationRegistryView(&view, iniPath);
  if (error != ERROR_SUCCESS) return error;
  HKEY key = nullptr;
  // The key is opened only as a probe. A hive that does not exist yet or may not be read is still
  // accepted; any other error clears out. An empty hive name also ends as ERROR_INVALID_DATA.
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, out, 0, KEY_READ | view, &key);
  if (status == ERROR_SUCCESS)
    RegCloseKey(key);
  else if (status != ERROR_ACCESS_DENIED && status != ERROR_FILE_NOT_FOUND)
    out[0] = 0;
  return out[0] != 0 ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

bool CSiloInfo::Initialize() {
  if (g_initialized.load(std::memory_order_acquire)) return true;
  CExceptionInfo info;
  try {
    CLockGuard guard(g_lock);
    // Another thread may have finished the work while this one waited for the lock.
    if (g_initialized.load(std::memory_order_acquire)) return true;
    WCHAR ini[MAX_PATH];
    if (FindIsolateIni(ini) != ERROR_SUCCESS) return false;
    WCHAR silo[40];
    size_t length = ReadProfileString(kSection, TEXT("silo"), TEXT(""), silo, 40, ini);
    // A GUID has 38 characters and the buffer holds 39 and a terminator. The spare place makes an
    // overlong value show as length 39 instead of being cut to something that looks valid.
    if (length == 39 || !IsGuidString(silo)) {
      QV_TRACE_ERROR(4, TEXT("%s names no valid silo"), ini);
      return false;
    }
    WCHAR hive[100];
    DWORD error = GetIsolationRegHive(hive, ini);
    if (error != ERROR_SUCCESS) {
      QV_TRACE_ERROR(5, TEXT("no registry hive for the silo: %u"), error);
      return false;
    }
    REGSAM view = 0;
    if (GetIsolationRegistryView(&view, ini) != ERROR_SUCCESS) return false;
    g_siloName = silo;
    g_registryRoot.Format(TEXT("%s\\%s"), hive, silo);
    g_registryView = view;
    // Must stay after the three assignments: a thread that sees the flag set reads them without
    // taking the lock. The failure returns above leave it at 0, so the next call starts again.
    g_initialized.exchange(1, std::memory_order_acq_rel);
    return true;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return false;
}

const WCHAR* CSiloInfo::GetSiloName() {
  if (!Initialize()) {
    QV_TRACE_ERROR(6, TEXT("no product silo is known"));
    return nullptr;
  }
  // The pointer leads into the shared string and holds until ResetForTest; the caller must not
  // free it.
  return g_siloName.GetString();
}

const WCHAR* CSiloInfo::GetRegistryRoot() {
  if (!Initialize()) {
    QV_TRACE_ERROR(7, TEXT("no product silo is known, so no registry root"));
    return nullptr;
  }
  return g_registryRoot.GetString();
}

REGSAM CSiloInfo::GetRegistryView() {
  if (!Initialize()) {
    QV_TRACE_ERROR(8, TEXT("no product silo is known, so no registry view"));
    // 0 is also the answer for a silo with the native view, so the value alone does not tell the
    // two cases apart.
    return 0;
  }
  return g_registryView;
}

const WCHAR* CSiloInfo::GetSiloDataFolder() {
  if (!Initialize()) return TEXT("");
  CExceptionInfo info;
  try {
    CLockGuard guard(g_lock);
    // The folder is assigned only while empty, so pointers handed out earlier stay valid. A failed
    // expansion stores nothing and is tried again on the next call.
    if (g_siloDataFolder.IsEmpty()) {
      CStringW folder;
      if (CPathExpansion::ExpandPath(TEXT("%COMMON_SILO_DATA%"), folder)) g_siloDataFolder = folder;
    }
    return g_siloDataFolder.GetString();
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return TEXT("");
}

// Takes effect at the next search; values already cached stay until ResetForTest.
void CSiloInfo::SetModulePathForTest(const WCHAR* path) { g_modulePathForTest = path ? path : TEXT(""); }

void CSiloInfo::ResetForTest() {
  CLockGuard guard(g_lock);
  // The module path set for tests is not reset here.
  g_initialized.store(0);
  g_siloName.Empty();
  g_registryRoot.Empty();
  g_registryView = 0;
  g_siloDataFolder.Empty();
}

}  // namespace qv
