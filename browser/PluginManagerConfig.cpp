// The session's configuration answers: browser version, extension id, toolbar settings, the
// user's SID, settings commits and the "CHROMEDIR" path macro.
#include <shlwapi.h>

#include <new>
#include <vector>

#include "PluginManager.h"
#include "qvModuleLoader.h"
#include "qvExceptionInfo.h"
#include "qvIpc.h"
#include "qvKeyValueCollection.h"
#include "qvPrivilege.h"
#include "qvRegistry.h"
#include "qvSiloInfo.h"
#include "qvStringConvert.h"
#include "qvModuleState.h"
#include "qvTrace.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvWString.h"

namespace {

constexpr GUID CLSID_IpcManager = {0xDD607EDE, 0xE669, 0x44B3, {0x9A, 0x23, 0xD0, 0xEA, 0xB4, 0x1A, 0x2F, 0x57}};
constexpr GUID PROXY_COMMAND = {0xEB088B21, 0xD600, 0x491D, {0xA2, 0xC5, 0xCA, 0xDD, 0xAA, 0x9D, 0xD4, 0xC4}};
constexpr WCHAR PROXY_CHANNEL[] = TEXT("g_zrVistaProxyChannel");

BSTR CopyBstr(const qv::WString& text) { return SysAllocStringLen(text.data(), static_cast<UINT>(text.size())); }

// Opens the framework's machine-wide key below the silo root for reading, or its Chrome subkey, in
// the registry view the silo names. A path that cannot be built is reported as E_OUTOFMEMORY,
// while a missing root and a key that does not open both give E_FAIL.
HRESULT OpenFrameworkKey(qv::CRegistry& key, bool chromeSubkey) {
  const WCHAR* root = qv::CSiloInfo::GetRegistryRoot();
  if (root == nullptr) return E_FAIL;
  CStringW path;
  if (!qv::CStringConvert::Copy(root, path) || !qv::CStringConvert::AppendPath(path, TEXT("Browser Framework"))) {
    return E_OUTOFMEMORY;
  }
  if (chromeSubkey && !qv::CStringConvert::AppendPath(path, TEXT("Chrome"))) return E_OUTOFMEMORY;
  if (!key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ | qv::CSiloInfo::GetRegistryView())) return E_FAIL;
  return S_OK;
}

}  // namespace

qv::WString HexText(uint64_t value, int digits) {
  static const WCHAR HEX[] = TEXT("0123456789ABCDEF");
  qv::WString text(static_cast<size_t>(digits), TEXT('0'));
  // Digits are filled from the right, lowest four bits first: 0x4B0 with four digits becomes
  // "04B0".
  for (int i = digits - 1; i >= 0; --i, value >>= 4) text[static_cast<size_t>(i)] = HEX[value & 0xF];
  return text;
}

// Splits at dots and skips empty pieces, so "120..5" gives 120 and 5. With "120" alone `*major`
// and `*haveMajor` are set, `*minor` stays untouched and the result is false. _wtol stops at the
// first character that is no digit, so a piece such as "0-beta" counts as 0.
bool ParseVersionText(const WCHAR* text, uint32_t* major, bool* haveMajor, uint32_t* minor) {
  *haveMajor = false;
  if (text == nullptr) return false;
  int piece = 0;
  const WCHAR* p = text;
  while (*p != 0 && piece < 2) {
    while (*p == TEXT('.')) ++p;
    if (*p == 0) break;
    qv::WString part;
    while (*p != 0 && *p != TEXT('.')) part.push_back(*p++);
    const uint32_t value = static_cast<uint32_t>(_wtol(part.c_str()));
    if (piece == 0) {
      *major = value;
      *haveMajor = true;
    } else {
      *minor = value;
    }
    ++piece;
  }
  return piece == 2;
}

// Reads the ProductVersion string from the version resource of the loaded chrome.dll and keeps the
// numbers for later calls. A cached major of 0 means not read yet.
HRESULT PluginManager::GetBrowserVersion(uint32_t* major, uint32_t* minor) {
  if (major == nullptr || minor == nullptr) return E_POINTER;
  const uint32_t cached = m_versionMajor.load(std::memory_order_acquire);
  if (cached != 0) {
    *major = cached;
    *minor = m_versionMinor.load(std::memory_order_acquire);
    return S_OK;
  }
  if (GetBrowserKind() != BROWSER_KIND_CHROME) return E_FAIL;
  // Only the browser's own library answers; the host program's version is no browser version.
  HMODULE module = GetModuleHandleW(TEXT("chrome.dll"));
  if (module == nullptr) return E_FAIL;
  WCHAR path[MAX_PATH] = {};
  if (GetModuleFileNameW(module, path, MAX_PATH) == 0 || !PathFileExistsW(path)) return E_FAIL;
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &handle);
  if (size == 0) return HRESULT_FROM_WIN32(GetLastError());
  std::vector<BYTE> data;
  try {
    data.assign(size, 0);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  if (!GetFileVersionInfoW(path, 0, size, data.data())) return HRESULT_FROM_WIN32(GetLastError());
  struct Translation {
    WORD language;
    WORD codePage;
  };
  // Both query results point into `data`, so they are valid only while that buffer lives.
  Translation* translation = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data.data(), TEXT("\\VarFileInfo\\Translation"), reinterpret_cast<void**>(&translation),
                      &length) ||
      translation == nullptr || length < sizeof(Translation)) {
    return E_FAIL;
  }
  // The string table is named by language and code page, four hex digits each: 0x0409 and 0x04B0
  // give "\StringFileInfo\040904B0\ProductVersion". Only the first translation listed is looked
  // at.
  qv::WString query = TEXT("\\StringFileInfo\\") + HexText(translation->language, 4) +
                      HexText(translation->codePage, 4) + TEXT("\\ProductVersion");
  WCHAR* text = nullptr;
  if (!VerQueryValueW(data.data(), query.c_str(), reinterpret_cast<void**>(&text), &length) || text == nullptr) {
    return E_FAIL;
  }
  uint32_t newMajor = 0, newMinor = 0;
  bool haveMajor = false;
  const bool both = ParseVersionText(text, &newMajor, &haveMajor, &newMinor);
  if (haveMajor) {
    // Minor goes in before major: a reader that sees a major other than 0 through its acquire load
    // then also sees the minor stored with it.
    m_versionMinor.store(both ? newMinor : 0, std::memory_order_release);
    m_versionMajor.store(newMajor, std::memory_order_release);
    *major = newMajor;
  }
  if (!both) return E_FAIL;
  *minor = newMinor;
  return S_OK;
}

// The caller owns the returned BSTR and frees it with SysFreeString.
HRESULT PluginManager::GetExtensionId(BSTR* out) {
  if (out == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> guard(m_fieldLock);
  // The flag decides, not the text, so an id that was set but is empty still succeeds.
  if (!m_extensionIdSet) return E_FAIL;
  BSTR copy = CopyBstr(m_extensionId);
  if (copy == nullptr) return E_OUTOFMEMORY;
  *out = copy;
  return S_OK;
}

qv::WString PluginManager::GetExtensionOrigin() {
  std::lock_guard<std::mutex> guard(m_fieldLock);
  return m_extensionOrigin;
}

// Off unless the whole chain from registry to runtime service to settings key answers and
// ToolbarMode is exactly 1; a value of 2 counts as off, like a missing one.
bool PluginManager::IsToolbarModeOn() {
  qv::CObjectPtr<IServiceRegistry> registry;
  if (FAILED(GetServiceRegistry(registry.Receive()))) return false;
  qv::CObjectPtr<IFrameworkRuntimeSrvc> runtime;
  if (QueryFrameworkRuntimeSrvc(runtime, registry) != S_OK || !runtime) return false;
  qv::CObjectPtr<qv::ISettingsKey> key;
  if (FAILED(runtime->GetSettings(TEXT("Dynamic\\QEL\\Settings\\InstOps"), key.Receive())) || !key) return false;
  uint32_t value = 0;
  if (qv::Failed(key->GetDWORD(TEXT("ToolbarMode"), &value))) value = 0;
  return value == 1;
}

HRESULT PluginManager::GetLayout(BSTR*) { return E_FAIL; }

// The first answer, even the fallback, is kept for the session, so a later change in the registry
// is not seen; 255 stands for not read yet. A failed read counts as visible, while a value that
// was read shows the toolbar only when it is 1.
bool PluginManager::GetToolbarVisibleSetting() {
  uint8_t cached = m_toolbarVisible.load(std::memory_order_acquire);
  if (cached == 255) {
    DWORD value = 0;
    cached = FAILED(zrSiloHelper::GetToolbarVisible(&value)) ? 1 : (value == 1 ? 1 : 0);
    m_toolbarVisible.store(cached, std::memory_order_release);
  }
  return cached != 0;
}

HRESULT PluginManager::GetUserSid(qv::WString& out) {
  try {
    std::lock_guard<std::mutex> guard(m_sidLock);
    // The first successful lookup is kept and given to later callers; a failed one stores nothing,
    // so the next call tries again.
    if (m_userSid.empty()) {
      CStringW sid;
      // The thread's impersonation token first, the process token when it impersonates nobody.
      if (!qv::GetThreadUserSidString(sid) || sid.IsEmpty()) return E_FAIL;
      m_userSid.assign(static_cast<const WCHAR*>(sid));
    }
    out = m_userSid;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// Makes the settings manager on first use and hands it out with a reference of its own, so callers
// work with it after m_settingsLock is released. A loader left from a failed attempt is used
// again.
HRESULT PluginManager::EnsureSettingsManager(qv::ISettingsManager** out) {
  std::lock_guard<std::mutex> guard(m_settingsLock);
  if (!m_settingsManager) {
    if (!m_settingsLoader) m_settingsLoader.reset(new (std::nothrow) qv::CSettingsManagerLoader());
    if (!m_settingsLoader) return E_OUTOFMEMORY;
    if (qv::Failed(m_settingsLoader->GetSettingsManager(m_settingsManager.Receive())) || !m_settingsManager) {
      return E_FAIL;
    }
  }
  *out = m_settingsManager.Get();
  (*out)->AddRef();
  return S_OK;
}

HRESULT PluginManager::SaveSettings(qv::ISettingsKey* key) {
  if (key == nullptr) return E_INVALIDARG;
  qv::CObjectPtr<qv::ISettingsManager> manager;
  if (FAILED(EnsureSettingsManager(manager.Receive()))) return E_FAIL;
  return qv::Failed(manager->CommitKey(key)) ? E_FAIL : S_OK;
}

HRESULT PluginManager::CreateSettingsKey(const WCHAR* path, qv::ISettingsKey** out) {
  if (path == nullptr || out == nullptr) return E_INVALIDARG;
  qv::CObjectPtr<qv::ISettingsManager> manager;
  if (FAILED(EnsureSettingsManager(manager.Receive()))) return E_FAIL;
  // A success that brings no key also counts as a failure.
  return qv::Failed(manager->CreateKey(path, out)) || *out == nullptr ? E_FAIL : S_OK;
}

HRESULT PluginManager::RegisterChromeDir() {
  WCHAR path[MAX_PATH] = {};
  if (GetModuleFileNameW(qv::GetCurrentModule(), path, MAX_PATH) == 0) return HRESULT_FROM_WIN32(GetLastError());
  WCHAR* slash = nullptr;
  // The loop ends with the last separator, and cutting there drops it too: a module at
  // C:\App\x.dll registers C:\App.
  for (WCHAR* p = path; *p != 0; ++p) {
    if (*p == TEXT('\\') || *p == TEXT('/')) slash = p;
  }
  if (slash == nullptr) return E_FAIL;
  *slash = 0;
  const WCHAR* root = qv::CSiloInfo::GetRegistryRoot();
  if (root == nullptr) return E_FAIL;
  CStringW mapKey;
  if (!qv::CStringConvert::Format(mapKey, TEXT("%s\\Quillon\\PathExpansionMap"), root)) return E_OUTOFMEMORY;
  qv::CObjectPtr<qv::IKeyValueCollection> command;
  command.Attach(qv::CKeyValueCollectionImpl::Create());
  if (!command) return E_OUTOFMEMORY;
  // Entry 4 names the registry key of the map, 5 the macro and 6 the folder it expands to. The
  // command goes through the proxy channel; nothing is written to the registry here.
  command->SetDWORD(0, 9);
  command->SetStringW(4, mapKey);
  command->SetStringW(5, TEXT("CHROMEDIR"));
  command->SetStringW(6, path);
  HRESULT hr = SendProxyChannelCommand(command);
  if (FAILED(hr)) QV_TRACE_WARNING(30, TEXT("\"CHROMEDIR\" not registered: 0x%08X"), static_cast<uint32_t>(hr));
  return hr;
}

HRESULT SendProxyChannelCommand(qv::IKeyValueCollection* command) {
  // The library is loaded for this one command and unloaded again when the loader goes.
  qv::CModuleLoader loader;
  if (qv::Failed(loader.LoadIpcLibrary())) return E_FAIL;
  qv::CObjectPtr<qv::IIpcManager> manager;
  if (qv::Failed(loader.CreateObject(CLSID_IpcManager, qv::IID_IIpcManager, reinterpret_cast<void**>(manager.Receive()))) ||
      !manager) {
    return E_FAIL;
  }
  qv::CObjectPtr<qv::IIpcClient> client;
  HRESULT hr = manager->Connect(PROXY_CHANNEL, client.Receive());
  if (FAILED(hr) || !client) return FAILED(hr) ? hr : E_FAIL;
  hr = client->Send(PROXY_COMMAND, command, nullptr);
  // Both objects come from the library, so they must go before the loader's destructor unloads it.
  // On the early returns the reverse order of destruction does the same.
  client.Release();
  manager.Release();
  return hr;
}

HRESULT QueryFrameworkRuntimeSrvc(qv::CObjectPtr<IFrameworkRuntimeSrvc>& out, IServiceRegistry* registry) {
  out.Release();
  if (registry == nullptr) return E_POINTER;
  qv::CObjectPtr<qv::IObject> service;
  HRESULT hr = registry->QueryService(IID_IFrameworkRuntimeSrvc, service.Receive());
  // A success code other than S_OK is passed on with `out` empty, so callers must compare with
  // S_OK instead of using SUCCEEDED.
  if (hr != S_OK) return hr;
  if (qv::Failed(out.QueryFrom(service, IID_IFrameworkRuntimeSrvc))) return E_NOINTERFACE;
  return S_OK;
}

namespace zrSiloHelper {

// A missing value gives E_FAIL, which GetToolbarVisibleSetting turns into visible.
HRESULT GetToolbarVisible(DWORD* out) {
  *out = 0;
  try {
    qv::CRegistry key;
    HRESULT hr = OpenFrameworkKey(key, false);
    if (FAILED(hr)) return hr;
    if (!key.QueryDWORDValue(TEXT("ToolbarVisible"), out)) return E_FAIL;
    return S_OK;
  } catch (const std::bad_alloc&) {
    qv::TraceCaughtException(TEXT("std::bad_alloc"), TEXT("..\\Include\\Helpers\\zrSiloHelper"));
    return E_OUTOFMEMORY;
  }
}

// `out` is cleared first and so stays empty on failure. The id is read from the Chrome subkey,
// unlike the toolbar flag, which sits one level above.
HRESULT GetExtensionId(qv::WString& out) {
  out.clear();
  try {
    qv::CRegistry key;
    HRESULT hr = OpenFrameworkKey(key, true);
    if (FAILED(hr)) return hr;
    CStringW value;
    if (!key.QueryStringValue(TEXT("EXTENSIONID"), value)) return E_FAIL;
    out.assign(static_cast<const WCHAR*>(value));
    return S_OK;
  } catch (const std::bad_alloc&) {
    qv::TraceCaughtException(TEXT("std::bad_alloc"), TEXT("..\\Include\\Helpers\\zrSiloHelper"));
    return E_OUTOFMEMORY;
  }
}

}  // namespace zrSiloHelper
