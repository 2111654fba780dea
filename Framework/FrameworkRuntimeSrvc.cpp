/*
 * Answers small questions about the running framework, such as browser kind, primary context and
 * plug-in status, and hands out settings keys. GetSettings tries the cache, then the settings
 * manager, and for keys with the private prefix it can fall back to a temporary copy of the user's
 * private store. The cache serves only the start-up period: the first request arms a timer, and
 * its expiry empties the cache and turns caching off. Single values are atomics; the name map,
 * cache, managers and private store share m_lock, which nested calls take again.
 */
#include "FrameworkRuntimeSrvc.h"

#include <new>

#include "PlugInContextManager.h"
#include "qvCreateObjectFromPath.h"
#include "qvExceptionInfo.h"
#include "qvKorErrorInstance.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvLockGuard.h"
#include "qvPathExpansion.h"
#include "qvSiloInfo.h"
#include "qvStringConvert.h"
#include "qvTrace.h"
#include "qvWString.h"

// The timer base has a GetLastError of its own (its registration's error): the system's last
// error is ::GetLastError here.

namespace {

// 15 seconds, relative.
std::atomic<LONGLONG> g_startupPeriod{-150000000LL};

constexpr WCHAR kPrivatePrefix[] = TEXT("Dynamic\\QEL\\");
// Counts the characters of the prefix without its terminator, 7 + 1 + 3 + 1, and has to follow any
// change to the text.
constexpr size_t kPrivatePrefixLength = 12;
constexpr size_t kPrivateKeyOffset = 8;  // the key from "QEL\" on

void ReportFailure(HRESULT result) {
  void* site = nullptr;
  qv::CaptureCodeAddress(&site);
  qv::CErrorInstance().Report(nullptr, site, 0, static_cast<DWORD>(result), 0, false, true, 1, nullptr);
}

}  // namespace

void FrameworkRuntimeSrvc::SetStartupPeriodForTest(LONGLONG dueTime) {
  // Zero brings back the default. Negative due times are relative and count units of 100 ns, so
  // 150000000 of them make 15 seconds.
  g_startupPeriod.store(dueTime != 0 ? dueTime : -150000000LL);
}

HRESULT FrameworkRuntimeSrvc::Create(uint32_t browserKind, FrameworkRuntimeSrvc** out) {
  auto* service = new (std::nothrow) FrameworkRuntimeSrvc(browserKind);
  if (service == nullptr) {
    return E_OUTOFMEMORY;
  }
  service->AddRef();
  *out = service;
  return S_OK;
}

FrameworkRuntimeSrvc::~FrameworkRuntimeSrvc() {
  // Cached keys are released before the managers that opened them.
  ClearCache();
  if (m_privateStore != nullptr) {
    m_privateStore->Release();
  }
  if (m_settingsManager != nullptr) {
    m_settingsManager->Release();
  }
  delete m_nameMap;
}

qv::Result FrameworkRuntimeSrvc::QueryInterface(const GUID& id, void** out) {
  if (out == nullptr) {
    return qv::Result::InvalidArgument;
  }
  if (id == qv::PRIMARY_INTERFACE_ID || id == IID_IFrameworkRuntimeSrvc) {
    return qv::AnswerInterface(static_cast<IFrameworkRuntimeSrvc*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

HRESULT FrameworkRuntimeSrvc::GetBrowserKind(uint32_t* kind) {
  *kind = m_browserKind.load();
  return S_OK;
}

HRESULT FrameworkRuntimeSrvc::LookupName(const WCHAR* name, uint32_t* value) {
  if (name == nullptr) {
    QV_TRACE_ERROR(10, TEXT("LookupName: no name"));
    return E_INVALIDARG;
  }
  qv::WString lower(name);
  // The size passed has to include the terminating null, hence the 1 added to the length.
  _wcslwr_s(lower.data(), lower.size() + 1);
  // The two flags carry the outcome out of the locked block, so that tracing and reporting happen
  // without the lock and the two failures can be told apart.
  bool haveMap = false;
  bool found = false;
  {
    qv::CLockGuard guard(m_lock);
    if (m_nameMap != nullptr) {
      haveMap = true;
      auto it = m_nameMap->find(lower);
      if (it != m_nameMap->end()) {
        *value = it->second;
        found = true;
      }
    }
  }
  if (!haveMap) {
    QV_TRACE_ERROR(11, TEXT("LookupName: no name map"));
    return E_FAIL;
  }
  if (!found) {
    QV_TRACE_ERROR(12, TEXT("LookupName: %s unknown"), lower.c_str());
    ReportFailure(E_FAIL);
    return E_FAIL;
  }
  return S_OK;
}

HRESULT FrameworkRuntimeSrvc::IsPrimaryContext(uint32_t contextId, bool* primary) {
  *primary = contextId == m_primaryContext.load();
  return S_OK;
}

HRESULT FrameworkRuntimeSrvc::SetRuntimeValue(uint32_t value) {
  m_runtimeValue.store(value);
  return S_OK;
}

HRESULT FrameworkRuntimeSrvc::GetRuntimeValue(uint32_t* value) {
  *value = m_runtimeValue.load();
  return S_OK;
}

HRESULT FrameworkRuntimeSrvc::GetContextCount(uint32_t* count) {
  *count = 0;
  // Loaded once into a local, so the null check and the call use the same pointer even if
  // SetContextManager runs in between. Without a manager the count is 0.
  CPlugInContextManager* manager = m_contextManager.load();
  if (manager != nullptr) {
    *count = manager->GetContextCount();
  }
  return S_OK;
}

// Takes ownership of the map and sets the caller's pointer to null as the sign of it, which the
// plug-in loader checks before it deletes. The old map can be deleted outside the lock, because
// LookupName copies the value out while it holds the lock.
HRESULT FrameworkRuntimeSrvc::SetNameMap(NameMap** map) {
  NameMap* old = nullptr;
  {
    qv::CLockGuard guard(m_lock);
    old = m_nameMap;
    m_nameMap = *map;
  }
  *map = nullptr;
  delete old;
  QV_TRACE_INFO(20, TEXT("name map replaced"));
  return S_OK;
}

HRESULT FrameworkRuntimeSrvc::SetPrimaryContext(uint32_t contextId) {
  m_primaryContext.store(contextId);
  return S_OK;
}

// The pointer is kept without a reference, so it has to be set to null before the manager goes.
HRESULT FrameworkRuntimeSrvc::SetContextManager(CPlugInContextManager* manager) {
  m_contextManager.store(manager);
  return S_OK;
}

CStringW FrameworkRuntimeSrvc::GetPrivateStorePath() {
  qv::CLockGuard guard(m_lock);
  // ClosePrivateStore leaves the path text in place, so the store pointer decides whether the path
  // still means anything.
  return m_privateStore != nullptr ? m_privateStorePath : CStringW();
}

HRESULT FrameworkRuntimeSrvc::EnsureSettingsManager() {
  qv::CLockGuard guard(m_lock);
  if (m_settingsManager == nullptr) {
    const qv::Result r = qv::CreateSettingsManager(qv::GetModuleLifetimeMgr(), &m_settingsManager);
    if (qv::Failed(r) || m_settingsManager == nullptr) {
      QV_TRACE_ERROR(30, TEXT("no settings manager: 0x%08X"),
                     static_cast<unsigned>(r == qv::Result::Ok ? 1u : uint32_t(r)));
      return E_FAIL;
    }
  }
  // Arms the timer once, at the first request. If arming fails, the manager stays but the flag is
  // not set, so the next request tries again.
  if (m_cachingEnabled && m_settingsCache.empty() && !m_timerStarted) {
    LARGE_INTEGER due;
    due.QuadPart = g_startupPeriod.load();
    if (!Start() || !Set(&due)) {
      const DWORD error = ::GetLastError();
      QV_TRACE_ERROR(31, TEXT("start-up timer not armed, error %u"), error);
      return HRESULT_FROM_WIN32(error);
    }
    m_timerStarted = true;
  }
  return S_OK;
}

// On success the caller owns one reference to the key, whether it came from the cache, the manager
// or the private store.
HRESULT FrameworkRuntimeSrvc::GetSettings(const WCHAR* key, qv::ISettingsKey** settings) {
  if (key == nullptr) {
    QV_TRACE_ERROR(40, TEXT("GetSettings: no key"));
    return E_INVALIDARG;
  }
  HRESULT hr = EnsureSettingsManager();
  if (FAILED(hr)) {
    return hr;
  }
  qv::CExceptionInfo info;
  try {
    qv::CLockGuard guard(m_lock);
    const qv::WString name(key);
    auto cached = m_settingsCache.find(name);
    if (cached != m_settingsCache.end()) {
      *settings = cached->second;
      cached->second->AddRef();
      return S_OK;
    }
    *settings = nullptr;
    qv::Result r = m_settingsManager->OpenKey(key, settings);
    if (qv::Succeeded(r)) {
      // Once the regular manager opens a key, the private copy is no longer needed, and its
      // temporary file is deleted with it.
      ClosePrivateStore();
    } else {
      QV_TRACE_INFO(41, TEXT("GetSettings %s: 0x%08X"), key, static_cast<unsigned>(r));
      // The order matters: the private store is opened last, because that creates a file, and only
      // for a key with the prefix while the service cannot be reached. The prefix is compared
      // without regard to case.
      if (!IsSettingsServiceAvailable() && _wcsnicmp(key, kPrivatePrefix, kPrivatePrefixLength) == 0 &&
          SUCCEEDED(OpenPrivateStore())) {
        // Skipping 8 characters turns "Dynamic\QEL\Rules" into "QEL\Rules", which matches the key
        // name the copy was made under.
        r = m_privateStore->OpenKey(key + kPrivateKeyOffset, settings);
      }
    }
    if (qv::Failed(r)) {
      return E_FAIL;
    }
    if (m_cachingEnabled && *settings != nullptr) {
      // A new entry starts out null. The cache takes a reference of its own beside the caller's,
      // and ClearCache gives it back.
      qv::ISettingsKey*& slot = m_settingsCache[name];
      (*settings)->AddRef();
      if (slot != nullptr) {
        slot->Release();
      }
      slot = *settings;
    }
    return S_OK;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  // The paths inside the try block all return, so this is reached only after an exception,
  // whatever its kind.
  return E_OUTOFMEMORY;
}

void FrameworkRuntimeSrvc::OnSignaled(HANDLE cancelEvent, bool) {
  QV_TRACE_INFO(50, TEXT("start-up period over"));
  // A wait of zero only asks for the state: a timeout means that no cancellation was requested.
  // Any other answer, a failed wait included, leaves the cache to Uninitialize.
  if (WaitForSingleObject(cancelEvent, 0) != WAIT_TIMEOUT) {
    return;
  }
  qv::CLockGuard guard(m_lock);
  // Cleared under the same lock that GetSettings holds when it tests the flag, so no key can enter
  // the cache after it is emptied. It also keeps EnsureSettingsManager from arming the timer
  // again.
  m_cachingEnabled = false;
  ClearCache();
}

// Takes no lock itself; OnSignaled and Uninitialize hold it around the call. Entries need no null
// check because GetSettings stores only keys that exist.
void FrameworkRuntimeSrvc::ClearCache() {
  for (auto& entry : m_settingsCache) {
    entry.second->Release();
  }
  m_settingsCache.clear();
}

bool FrameworkRuntimeSrvc::IsSettingsServiceAvailable() {
  const WCHAR* silo = qv::CSiloInfo::GetSiloName();
  if (silo == nullptr || *silo == 0) {
    QV_TRACE_ERROR(60, TEXT("settings service probe: no silo"));
    return false;
  }
  CStringW pipe;
  pipe.Format(TEXT("\\\\.\\qvSet_%s"), silo);
  HANDLE handle = CreateFileW(pipe.GetString(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  // Opening is the whole test and the handle is closed at once. Any failure to open, whatever its
  // error, counts as the service not being available.
  if (handle == INVALID_HANDLE_VALUE) {
    QV_TRACE_INFO(61, TEXT("settings service %s not reached, error %u"), pipe.GetString(), ::GetLastError());
    return false;
  }
  CloseHandle(handle);
  return true;
}

HRESULT FrameworkRuntimeSrvc::CreateSettingsObject(const GUID& objectId, const GUID& interfaceId, void** out) {
  *out = nullptr;
  const qv::Result r =
      qv::CreateObjectFromInstallDir(TEXT("qvSet.dll"), objectId, interfaceId, qv::GetModuleLifetimeMgr(), out);
  return qv::Succeeded(r) && *out != nullptr ? S_OK : qv::ResultToHResult(r);
}

// Builds a working copy of the private store: it creates an empty temporary file, opens the user's
// file for reading, opens a second store on the temporary file and copies the QEL key across. With
// a store already open it returns S_OK at once.
HRESULT FrameworkRuntimeSrvc::OpenPrivateStore() {
  QV_TRACE_INFO(70, TEXT("opening the private settings store"));
  qv::CLockGuard guard(m_lock);
  if (m_privateStore != nullptr) {
    return S_OK;
  }
  qv::CExceptionInfo info;
  try {
    CStringW source;
    if (!qv::CPathExpansion::ExpandPath(TEXT("%APPDATA%"), source) ||
        !qv::CStringConvert::AppendPath(source, TEXT("product\\set-priv.dat"))) {
      QV_TRACE_ERROR(71, TEXT("private store: no source path"));
      ReportFailure(E_FAIL);
      return E_FAIL;
    }
    // The copy gets a name of its own, made exclusively in the user's temporary folder: a fixed
    // name would be shared between processes and could be planted.
    WCHAR temp[MAX_PATH + 1] = {};
    const DWORD length = GetEnvironmentVariableW(TEXT("TEMP"), temp, MAX_PATH + 1);
    // The call gives 0 on failure and the size it needs when the buffer is too small, without the
    // terminator when it fits. So up to 260 characters are accepted, and a larger number means
    // that nothing usable was stored.
    if (length == 0 || length > MAX_PATH) {
      const DWORD error = length == 0 ? ::GetLastError() : ERROR_BUFFER_OVERFLOW;
      QV_TRACE_ERROR(72, TEXT("private store: no TEMP, error %u"), error);
      ReportFailure(HRESULT_FROM_WIN32(error != 0 ? error : ERROR_ENVVAR_NOT_FOUND));
      m_privateStorePath.Empty();
      return E_FAIL;
    }
    WCHAR name[MAX_PATH + 1] = {};
    // With 0 as the number the function picks an unused name and creates the file. From here on
    // the file exists, so each failure has to delete it.
    if (GetTempFileNameW(temp, TEXT("QEL"), 0, name) == 0 || name[0] == 0) {
      const DWORD error = ::GetLastError();
      QV_TRACE_ERROR(73, TEXT("private store: no temporary file in %s, error %u"), temp, error);
      ReportFailure(HRESULT_FROM_WIN32(error));
      m_privateStorePath.Empty();
      return E_FAIL;
    }
    m_privateStorePath = name;
    // The common way out after the file exists. It releases the store before deleting, since an
    // open file may refuse deletion, and gives E_FAIL whatever code was reported.
    auto fail = [this](HRESULT result, bool report) {
      if (report) {
        ReportFailure(result);
      }
      if (m_privateStore != nullptr) {
        m_privateStore->Release();
        m_privateStore = nullptr;
      }
      if (!DeleteFileW(m_privateStorePath.GetString())) {
        QV_TRACE_ERROR(74, TEXT("%s not deleted, error %u"), m_privateStorePath.GetString(), ::GetLastError());
      }
      m_privateStorePath.Empty();
      return E_FAIL;
    };
    qv::CObjectPtr<qv::ISettingsCopier> copier;
    HRESULT hr = CreateSettingsObject(qv::CLSID_SettingsCopier, qv::IID_ISettingsCopier, copier.ReceiveVoid());
    if (FAILED(hr)) {
      QV_TRACE_ERROR(75, TEXT("private store: no copier 0x%08X"), static_cast<unsigned>(hr));
      return fail(hr, true);
    }
    qv::CObjectPtr<qv::ISettingsManager> sourceManager;
    hr = CreateSettingsObject(qv::CLSID_SettingsStoreFile, qv::IID_ISettingsManager, sourceManager.ReceiveVoid());
    if (FAILED(hr)) {
      QV_TRACE_ERROR(76, TEXT("private store: no source manager 0x%08X"), static_cast<unsigned>(hr));
      return fail(hr, true);
    }
    qv::Result r = sourceManager->OpenStoreFile(source.GetString(), qv::SETTINGS_STORE_READ, 0);
    if (qv::Failed(r)) {
      QV_TRACE_ERROR(77, TEXT("private store: %s not opened, 0x%08X"), source.GetString(), static_cast<unsigned>(r));
      return fail(qv::ResultToHResult(r), true);
    }
    // The member is set before the store is filled. Failures below must go through fail, which
    // makes it null again; otherwise the next call would take the half-made store for a finished
    // one.
    hr = CreateSettingsObject(qv::CLSID_SettingsStoreFile, qv::IID_ISettingsManager,
                              reinterpret_cast<void**>(&m_privateStore));
    if (FAILED(hr)) {
      QV_TRACE_ERROR(78, TEXT("private store: no manager 0x%08X"), static_cast<unsigned>(hr));
      return fail(hr, true);
    }
    r = m_privateStore->OpenStoreFile(m_privateStorePath.GetString(), qv::SETTINGS_STORE_WORKING_COPY, 0);
    if (qv::Failed(r)) {
      QV_TRACE_ERROR(79, TEXT("private store: %s not opened, 0x%08X"), m_privateStorePath.GetString(),
                     static_cast<unsigned>(r));
      return fail(qv::ResultToHResult(r), false);
    }
    r = copier->CopyKey(sourceManager, TEXT("QEL"), m_privateStore, TEXT("QEL"), true);
    if (qv::Failed(r)) {
      QV_TRACE_ERROR(80, TEXT("private store: copy failed 0x%08X"), static_cast<unsigned>(r));
      return fail(qv::ResultToHResult(r), true);
    }
    return S_OK;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

void FrameworkRuntimeSrvc::ClosePrivateStore() {
  qv::CLockGuard guard(m_lock);
  if (m_privateStore == nullptr) {
    return;
  }
  // The store lets go of the file before it is deleted. A failed deletion is only traced, and the
  // store counts as closed all the same.
  m_privateStore->Release();
  m_privateStore = nullptr;
  if (!m_privateStorePath.IsEmpty() && !DeleteFileW(m_privateStorePath.GetString())) {
    QV_TRACE_ERROR(90, TEXT("%s not deleted, error %u"), m_privateStorePath.GetString(), ::GetLastError());
  }
}

void FrameworkRuntimeSrvc::Uninitialize() {
  QV_TRACE_INFO(95, TEXT("runtime settings service goes"));
  {
    // This lock ends with its block, before Stop: the expiry handler takes the same lock, and
    // waiting for it while holding the lock would deadlock.
    qv::CLockGuard guard(m_lock);
    delete m_nameMap;
    m_nameMap = nullptr;
  }
  // Waits for a running expiry handler, so nothing touches the cache while it is emptied.
  Stop();
  qv::CLockGuard guard(m_lock);
  ClearCache();
  ClosePrivateStore();
}
