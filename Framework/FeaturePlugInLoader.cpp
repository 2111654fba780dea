/*
 * Turns the plug-in subkeys of the registry into records ordered by priority, creates plug-ins
 * from them when a context is first reported, and passes context events on to them. Start reads
 * the list and keeps the registry and control; OnContextCreated runs the load pass, whose results
 * per plug-in go to the control as a name map. Plug-ins hear of a new context in load order and of
 * a closing one in reverse. The methods take the same lock and call each other while holding it,
 * so it must allow re-entry by its thread.
 */
#include "FeaturePlugInLoader.h"

#include <algorithm>
#include <exception>
#include <new>

#include "qvCreateObjectFromPath.h"
#include "qvDebugOutput.h"
#include "qvKorErrorInstance.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvLockGuard.h"
#include "qvPathExpansion.h"
#include "qvRegistry.h"
#include "qvSiloInfo.h"
#include "qvTrace.h"

namespace {

constexpr WCHAR kPlugInList[] = TEXT("Browser Framework\\FeaturePlugIns");
constexpr WCHAR kDefaultClsid[] = TEXT("{D695C161-70C3-40a5-BB90-CBE1FB6192ED}");
constexpr DWORD kDefaultPriority = 50;

void ReportFailure(DWORD result) {
  void* site = nullptr;
  qv::CaptureCodeAddress(&site);
  qv::CErrorInstance().Report(nullptr, site, 0, result, 0, false, true, 1, nullptr);
}

}  // namespace

// The plug-ins were given m_registry in Initialize, so they are uninitialised while the loader
// still holds its reference to it.
CFeaturePlugInLoader::~CFeaturePlugInLoader() {
  UnloadPlugIns();
  Release();
}

void CFeaturePlugInLoader::Release() {
  qv::CLockGuard guard(m_lock);
  m_control = nullptr;
  if (m_registry != nullptr) {
    m_registry->Release();
    m_registry = nullptr;
  }
}

size_t CFeaturePlugInLoader::GetLoadedCount() {
  qv::CLockGuard guard(m_lock);
  return m_plugIns.size();
}

// The outcome of reading the list is not passed on: Start gives S_OK even when no plug-in is
// listed. The control is kept as a bare pointer without a reference, so it has to outlive its use
// here or be dropped through Release.
HRESULT CFeaturePlugInLoader::Start(IServiceRegistry* registry, IFrameworkRuntimeControl* control) {
  if (registry == nullptr) {
    QV_TRACE_ERROR(10, TEXT("plug-in loader: no registry"));
    return E_FAIL;
  }
  qv::CLockGuard guard(m_lock);
  ReadPlugInList();
  m_control = control;
  // The new reference is taken before the old one is released, so handing in the same registry
  // again cannot drop its count to zero in between.
  registry->AddRef();
  if (m_registry != nullptr) {
    m_registry->Release();
  }
  m_registry = registry;
  return S_OK;
}

HRESULT CFeaturePlugInLoader::AddRecord(uint32_t priority, const CStringW& rawPath, const CStringW& name,
                                        const CStringW& clsid) {
  FeaturePlugInRecord record;
  record.name = name;
  record.clsid = clsid;
  if (!qv::CPathExpansion::ExpandPath(rawPath.GetString(), record.path)) {
    // Fetched before the debug output is written, since that call could overwrite the thread's
    // last error.
    const DWORD error = GetLastError();
    qv::GetModuleDebugOutput().Write(qv::DebugOutputError, TEXT("Failed to expand [%ls] QV_LOGICAL_FAILURE_LOW"),
                                     rawPath.GetString());
    ReportFailure(error);
    // A path that cannot be expanded is kept in its raw form, so the record still takes part in
    // the load pass and fails there if the path is unusable.
    record.path = rawPath;
  }
  // A multimap puts an equal key behind those already present, and the reverse walk in LoadPlugIns
  // depends on that order.
  m_records.emplace(priority, record);
  return S_OK;
}

// Gives S_OK when at least one record was added and S_FALSE when the list was read before, its key
// does not open or it holds nothing usable. Records already present block a second read until
// UnloadPlugIns clears them.
HRESULT CFeaturePlugInLoader::ReadPlugInList() {
  qv::CLockGuard guard(m_lock);
  if (!m_records.empty()) {
    QV_TRACE_INFO(20, TEXT("plug-in list read already"));
    return S_FALSE;
  }
  const WCHAR* root = qv::CSiloInfo::GetRegistryRoot();
  if (root == nullptr || *root == 0) {
    const DWORD error = GetLastError();
    QV_TRACE_ERROR(21, TEXT("plug-in list: no silo root"));
    ReportFailure(error);
    return static_cast<HRESULT>(0x80070003);
  }
  CStringW path(root);
  // The separator is added only where the root lacks it: both "A\B" and "A\B\" become "A\B\Browser
  // Framework\FeaturePlugIns".
  if (!path.IsEmpty() && path[path.GetLength() - 1] != TEXT('\\')) {
    path += TEXT("\\");
  }
  path += kPlugInList;
  if (path.IsEmpty()) {
    qv::GetModuleDebugOutput().Write(qv::DebugOutputError, TEXT("Failed to append registry path"));
    return E_OUTOFMEMORY;
  }
  const REGSAM view = qv::CSiloInfo::GetRegistryView();
  qv::CRegistry list;
  // The view flags are joined to the access mask here and again for each subkey, so that both
  // opens look at the same side of the registry.
  if (!list.Open(HKEY_LOCAL_MACHINE, path.GetString(), KEY_READ | view)) {
    QV_TRACE_INFO(22, TEXT("plug-in list %s not opened: %d"), path.GetString(), list.GetLastError());
    return S_FALSE;
  }
  std::vector<CStringW> names;
  for (DWORD index = 0;; ++index) {
    WCHAR name[260] = {};
    // Passed by address and possibly changed by the call, so it is set to the full buffer size
    // again in every round.
    DWORD length = 260;
    if (list.EnumKey(index, name, &length) != ERROR_SUCCESS) {
      break;
    }
    // The name becomes the key of the load status, and the runtime service lowers a name before it
    // looks it up. Registry key names ignore case, so the lowered name still opens the subkey.
    _wcslwr_s(name, 260);
    names.emplace_back(name);
  }
  bool added = false;
  for (const CStringW& name : names) {
    // The try block sits inside the loop so that an exception costs only the plug-in it came from.
    try {
      qv::CRegistry entry;
      if (!entry.Open(list.GetKey(), name.GetString(), KEY_READ | view)) {
        QV_TRACE_ERROR(23, TEXT("plug-in %s not opened"), name.GetString());
        continue;
      }
      DWORD priority = kDefaultPriority;
      if (!entry.QueryDWORDValue(TEXT("Priority"), &priority)) {
        QV_TRACE_INFO(24, TEXT("plug-in %s: no priority"), name.GetString());
        priority = kDefaultPriority;
      }
      CStringW rawPath;
      // The path is the one value a plug-in must have. A missing priority becomes 50 and a missing
      // CLSID becomes the default one.
      if (!entry.QueryStringValue(TEXT("Path64"), rawPath)) {
        QV_TRACE_INFO(25, TEXT("plug-in %s: no Path64"), name.GetString());
        continue;
      }
      CStringW clsid;
      if (!entry.QueryStringValue(TEXT("CLSID"), clsid)) {
        clsid = kDefaultClsid;
      }
      AddRecord(priority, rawPath, name, clsid);
      added = true;
    } catch (const std::exception& e) {
      QV_TRACE_ERROR(26, TEXT("plug-in %s: %hs"), name.GetString(), e.what());
    }
  }
  return added ? S_OK : S_FALSE;
}

// An Ok result with an empty holder does not count as created, but the value returned is then
// converted from Ok. A caller therefore has to check the holder as well as the result.
HRESULT CFeaturePlugInLoader::CreatePlugIn(qv::CObjectPtr<IFeaturePlugIn>& holder, const WCHAR* path,
                                           const GUID& objectId) {
  qv::IModuleLifetimeMgr* host = qv::GetModuleLifetimeMgr();
  const qv::Result r =
      path == nullptr ? qv::Result::InvalidArgument
                      : qv::CreateObjectFromPath(path, objectId, IID_IFeaturePlugIn, 0, host, holder.ReceiveVoid());
  if (r == qv::Result::Ok && holder) {
    QV_TRACE_INFO(30, TEXT("plug-in %s created"), path);
    return S_OK;
  }
  QV_TRACE_ERROR(31, TEXT("plug-in %s not created: 0x%08X host %p"), path != nullptr ? path : TEXT("(null)"),
                 static_cast<unsigned>(r), host);
  return qv::ResultToHResult(r);
}

void CFeaturePlugInLoader::RecordLoadStatus(FeaturePlugInLoadStatus* map, const WCHAR* name, HRESULT result) {
  if (map == nullptr || name == nullptr) {
    QV_TRACE_ERROR(40, TEXT("load status without map or name"));
    return;
  }
  // emplace leaves an existing entry alone, so the first status recorded under a name stays.
  if (!map->emplace(name, static_cast<uint32_t>(result)).second) {
    QV_TRACE_INFO(41, TEXT("load status of %s kept"), name);
  }
}

// Does nothing once a plug-in is loaded. A pass that loaded none leaves m_plugIns empty, so the
// next context runs it again over the same records. The result is S_OK or S_FALSE; failures of
// single plug-ins show only in the load status and the trace.
HRESULT CFeaturePlugInLoader::LoadPlugIns() {
  qv::CLockGuard guard(m_lock);
  if (!m_plugIns.empty()) {
    return S_FALSE;
  }
  if (m_records.empty()) {
    QV_TRACE_INFO(50, TEXT("no plug-in listed"));
    return S_FALSE;
  }
  std::unique_ptr<FeaturePlugInLoadStatus> status(new (std::nothrow) FeaturePlugInLoadStatus());
  if (!status) {
    QV_TRACE_ERROR(51, TEXT("no load status"));
    return S_FALSE;
  }
  // Highest priority first; among equals the record added last.
  for (auto it = m_records.rbegin(); it != m_records.rend(); ++it) {
    // With A and B added in that order at priority 50 and C at 80, the pass visits C, B and then
    // A.
    const FeaturePlugInRecord& record = it->second;
    if (record.path.IsEmpty()) {
      QV_TRACE_ERROR(52, TEXT("plug-in %s has an empty path: the pass ends"), record.name.GetString());
      break;
    }
    GUID objectId = GUID{};
    HRESULT hr = CLSIDFromString(record.clsid.GetString(), &objectId);
    if (FAILED(hr)) {
      QV_TRACE_ERROR(53, TEXT("plug-in %s: bad CLSID %s"), record.name.GetString(), record.clsid.GetString());
      ReportFailure(static_cast<DWORD>(hr));
      // The status gets a plain E_FAIL, while the actual code goes to the failure report above.
      RecordLoadStatus(status.get(), record.name.GetString(), E_FAIL);
      continue;
    }
    qv::CObjectPtr<IFeaturePlugIn> holder;
    hr = CreatePlugIn(holder, record.path.GetString(), objectId);
    if (FAILED(hr)) {
      ReportFailure(static_cast<DWORD>(hr));
      RecordLoadStatus(status.get(), record.name.GetString(), E_FAIL);
      continue;
    }
    if (!holder) {
      QV_TRACE_ERROR(54, TEXT("plug-in %s: created nothing"), record.name.GetString());
      continue;
    }
    hr = holder->Initialize(m_registry);
    // Only S_OK accepts a plug-in; another success code such as S_FALSE counts as a refusal and is
    // recorded as it is.
    if (hr == S_OK) {
      m_plugIns.push_back(holder);
      RecordLoadStatus(status.get(), record.name.GetString(), S_OK);
      continue;
    }
    QV_TRACE_INFO(55, TEXT("plug-in %s refused: 0x%08X"), record.name.GetString(), static_cast<unsigned>(hr));
    // A refused plug-in is uninitialised too, to undo what its Initialize may have set up before
    // it gave up.
    holder->Uninitialize();
    holder.Release();
    RecordLoadStatus(status.get(), record.name.GetString(), hr);
    if (hr == E_ABORT) {
      QV_TRACE_INFO(56, TEXT("plug-in %s aborted the pass"), record.name.GetString());
      // Plug-ins loaded earlier in the pass stay loaded, while the records of lower rank are not
      // tried and get no status.
      break;
    }
  }
  // Ownership travels with the pointer: a control that takes the map sets it to null, and whatever
  // is still set afterwards is deleted here.
  NameMap* map = status.release();
  if (m_control != nullptr) {
    m_control->SetNameMap(&map);
  }
  if (map != nullptr) {
    QV_TRACE_ERROR(57, TEXT("load status not taken"));
    delete map;
  }
  return m_plugIns.empty() ? S_FALSE : S_OK;
}

HRESULT CFeaturePlugInLoader::OnContextCreated(uint32_t contextId) {
  std::vector<qv::CObjectPtr<IFeaturePlugIn>> plugIns;
  {
    qv::CLockGuard guard(m_lock);
    const HRESULT pass = LoadPlugIns();
    if (FAILED(pass)) {
      QV_TRACE_ERROR(60, TEXT("load pass failed: 0x%08X"), static_cast<unsigned>(pass));
      ReportFailure(static_cast<DWORD>(pass));
      return pass;
    }
    if (m_plugIns.empty()) {
      QV_TRACE_INFO(61, TEXT("context %u: no plug-in loaded"), contextId);
      return S_OK;
    }
    // For an id that is open already the plug-ins are not told again. The caller gets the result
    // of the pass, which is S_FALSE when the plug-ins were loaded before this call.
    if (std::find(m_contexts.begin(), m_contexts.end(), contextId) != m_contexts.end()) {
      QV_TRACE_INFO(62, TEXT("context %u is open already"), contextId);
      return pass;
    }
    m_contexts.push_back(contextId);
    // The copied pointers keep the plug-ins alive after the lock is let go, so they can be called
    // without this method holding it.
    plugIns = m_plugIns;
  }
  try {
    for (size_t i = 0; i < plugIns.size(); ++i) {
      const HRESULT hr = plugIns[i]->OnContextCreated(contextId);
      if (hr != S_OK) {
        QV_TRACE_ERROR(63, TEXT("plug-in %u: OnContextCreated %u gave 0x%08X"), static_cast<unsigned>(i), contextId,
                       static_cast<unsigned>(hr));
      }
    }
  } catch (const std::exception& e) {
    QV_TRACE_ERROR(64, TEXT("OnContextCreated: %hs"), e.what());
    return E_FAIL;
  }
  return S_OK;
}

HRESULT CFeaturePlugInLoader::OnContextDestroyed(uint32_t contextId) {
  std::vector<qv::CObjectPtr<IFeaturePlugIn>> plugIns;
  {
    qv::CLockGuard guard(m_lock);
    if (m_plugIns.empty()) {
      QV_TRACE_INFO(70, TEXT("context %u: no plug-in loaded"), contextId);
      return S_OK;
    }
    auto it = std::find(m_contexts.begin(), m_contexts.end(), contextId);
    if (it == m_contexts.end()) {
      QV_TRACE_ERROR(71, TEXT("context %u is not open"), contextId);
      return E_FAIL;
    }
    // The id goes before the plug-ins are told, so a repeated call for it ends in E_FAIL and the
    // loop in UnloadPlugIns makes progress even if a plug-in fails.
    m_contexts.erase(it);
    plugIns = m_plugIns;
  }
  try {
    // The test comes before the decrement takes effect, which suits an unsigned index: three
    // plug-ins are visited as 2, 1, 0, and an empty vector not at all.
    for (size_t i = plugIns.size(); i-- > 0;) {
      const HRESULT hr = plugIns[i]->OnContextDestroyed(contextId);
      if (hr != S_OK) {
        QV_TRACE_ERROR(72, TEXT("plug-in %u: OnContextDestroyed %u gave 0x%08X"), static_cast<unsigned>(i), contextId,
                       static_cast<unsigned>(hr));
      }
    }
  } catch (const std::exception& e) {
    QV_TRACE_ERROR(73, TEXT("OnContextDestroyed: %hs"), e.what());
    return E_FAIL;
  }
  return S_OK;
}

void CFeaturePlugInLoader::UnloadPlugIns() {
  qv::CLockGuard guard(m_lock);
  try {
    QV_TRACE_INFO(80, TEXT("%u contexts open at unload"), static_cast<unsigned>(m_contexts.size()));
    // Each call removes the front id, which ends the loop. The plug-ins hear of these closings
    // while this method holds the lock.
    while (!m_contexts.empty() && !m_plugIns.empty()) {
      QV_TRACE_INFO(81, TEXT("context %u still open"), m_contexts.front());
      OnContextDestroyed(m_contexts.front());
    }
    while (!m_plugIns.empty()) {
      // The plug-in loaded last goes first, and it leaves the vector before Uninitialize runs, so
      // nothing reached through m_plugIns finds one that is half shut down.
      qv::CObjectPtr<IFeaturePlugIn> plugIn = std::move(m_plugIns.back());
      m_plugIns.pop_back();
      plugIn->Uninitialize();
    }
    m_contexts.clear();
    // Without records the next Start reads the list from the registry again.
    m_records.clear();
  } catch (const std::exception& e) {
    QV_TRACE_ERROR(82, TEXT("UnloadPlugIns: %hs"), e.what());
  }
}
