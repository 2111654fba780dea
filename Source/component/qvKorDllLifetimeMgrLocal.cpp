/*
 * Creates objects from modules given by path or by handle, and frees modules loaded by path once
 * they have been idle long enough. A creation by path looks the path up or loads the file, records
 * the module by handle, and then asks its entry for the object. Unlocking a module first sweeps
 * the others and then gives the lock back. m_lock guards both maps and may be held when
 * m_verifierLock is taken, not the other way round; m_creations keeps a sweep from collecting
 * entries while a creation by path is in progress.
 */
#include "qvKorDllLifetimeMgrLocal.h"

#include <vector>

#include "qvExceptionInfo.h"
#include "qvLockGuard.h"
#include "qvTrace.h"

namespace qv {
namespace {

// The manager whose sweep this thread runs: a module's unload that calls back into it must not
// start another sweep.
thread_local const CDllLifetimeMgrLocal* t_sweeping = nullptr;

// Creations in progress keep a sweep from freeing the entry a creation is using.
class CCreationScope {
 public:
  explicit CCreationScope(std::atomic<int32_t>& count) : m_count(count) { m_count.fetch_add(1); }
  ~CCreationScope() { m_count.fetch_sub(1); }
  CCreationScope(const CCreationScope&) = delete;
  CCreationScope& operator=(const CCreationScope&) = delete;

 private:
  std::atomic<int32_t>& m_count;
};

}  // namespace

CDllLifetimeMgrLocal::~CDllLifetimeMgrLocal() {
  // A count above 0 would make the sweep below return at once and leave even long-idle modules
  // loaded.
  m_creations.store(0);
  UnloadUnusedModules(nullptr);
  for (const auto& [module, entry] : m_modules) {
    QV_TRACE_WARNING(1, TEXT("module %s stays loaded with %d locks"), entry->GetPath().c_str(), entry->GetUseCount());
  }
  m_modules.clear();
  m_paths.clear();
}

// Acquires the verifier on first need and keeps it; after a failure the next call tries again. The
// option is set each time because callers share one verifier, so the caller's lock has to cover
// the check that follows as well.
bool CDllLifetimeMgrLocal::PrepareVerifier(const WCHAR* path, bool verifierOption) {
  if (!m_verifier.IsHeld() && !m_verifier.Acquire()) {
    QV_TRACE_ERROR(2, TEXT("no code-signature verifier: %s is refused"), path != nullptr ? path : TEXT("NULL"));
    return false;
  }
  m_verifier.SetOption(verifierOption);
  return true;
}

void CDllLifetimeMgrLocal::ForgetVerifierForTest() {
  CLockGuard guard(m_verifierLock);
  m_verifier.Release();
}

bool CDllLifetimeMgrLocal::IsTrusted(const WCHAR* path, bool verifierOption) {
  CLockGuard guard(m_verifierLock);
  return PrepareVerifier(path, verifierOption) && m_verifier.IsTrusted(path);
}

// A checked load keeps m_verifierLock until the module is in, so checked loads run one at a time,
// each with its own option. The search flag makes Windows look for the module's dependencies in
// its directory first, which is defined only for an absolute path.
Result CDllLifetimeMgrLocal::LoadModule(const WCHAR* path, bool verify, bool verifierOption, HMODULE* module) {
  *module = nullptr;
  if (verify) {
    CLockGuard guard(m_verifierLock);
    if (!PrepareVerifier(path, verifierOption)) return Result::ModuleNotTrusted;
    return m_verifier.LoadTrusted(path, LOAD_WITH_ALTERED_SEARCH_PATH, module);
  }
  *module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (*module == nullptr) {
    QV_TRACE_ERROR(3, TEXT("%s does not load: %u"), path, GetLastError());
    return Result::ModuleNotFound;
  }
  return Result::Ok;
}

Result CDllLifetimeMgrLocal::FindOrLoad(const WCHAR* path, bool verify, bool verifierOption, CModuleEntry** entry) {
  *entry = nullptr;
  {
    CSharedLockGuard shared(m_lock);
    auto known = m_paths.find(path);
    if (known != m_paths.end()) {
      auto found = m_modules.find(known->second);
      // A module first loaded unchecked is checked when a caller asks for the check.
      if (found != m_modules.end() && (!verify || found->second->IsVerified())) {
        *entry = found->second.get();
        return Result::Ok;
      }
    }
  }
  // The path is not looked up again here. A thread that lost the race loads the file once more,
  // gets the same handle and ends in the branch for a known module, as does a module loaded
  // unchecked that now needs the check.
  CExclusiveLockGuard exclusive(m_lock);
  HMODULE module = nullptr;
  Result loaded = LoadModule(path, verify, verifierOption, &module);
  if (Failed(loaded)) return loaded;
  auto found = m_modules.find(module);
  // Windows counts a reference for each load. The extra one is given back so that an entry stands
  // for one reference, matching the single FreeLibrary of the sweep. Two path texts for one file
  // thus give two keys in m_paths but one entry in m_modules.
  if (found != m_modules.end()) {
    // The same file under another path text, or loaded meanwhile by another thread.
    FreeLibrary(module);
    *entry = found->second.get();
    if (verify) (*entry)->SetVerified();
  } else {
    PFN_GetFactory getFactory = nullptr;
    PFN_GetObjectCount getObjectCount = nullptr;
    Result result = ResolveModuleExports(module, &getFactory, &getObjectCount);
    if (Failed(result)) {
      QV_TRACE_ERROR(4, TEXT("%s lacks GetFactory or GetObjectCount"), path);
      FreeLibrary(module);
      return result;
    }
    auto made = std::make_unique<CModuleEntry>(module, path, getFactory, getObjectCount, verify, true);
    *entry = made.get();
    m_modules.emplace(module, std::move(made));
  }
  m_paths[path] = module;
  return Result::Ok;
}

// On entry *out must be null or point to a live object, because a non-null value is released
// before it is replaced.
Result CDllLifetimeMgrLocal::CreateInstanceFromPath(const WCHAR* path, const GUID& objectId, const GUID& interfaceId,
                                                    bool verify, bool verifierOption, IModuleLifetimeMgr* host,
                                                    void** out) {
  if (out == nullptr || path == nullptr) return Result::InvalidArgument;
  if (*out != nullptr) static_cast<IObject*>(*out)->Release();
  *out = nullptr;
  CExceptionInfo info;
  try {
    // Must span both calls: the entry pointer is still used after FindOrLoad has left m_lock.
    CCreationScope creating(m_creations);
    CModuleEntry* entry = nullptr;
    Result result = FindOrLoad(path, verify, verifierOption, &entry);
    if (Failed(result)) return result;
    if (entry == nullptr) {
      QV_TRACE_ERROR(5, TEXT("no module entry for %s"), path);
      return Result::Fail;
    }
    return entry->CreateInstance(objectId, interfaceId, host, out);
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return Result::OutOfMemory;
}

Result CDllLifetimeMgrLocal::CreateInstanceFromModule(HMODULE module, const GUID& objectId, const GUID& interfaceId,
                                                      bool verify, bool verifierOption, IModuleLifetimeMgr*,
                                                      void** out) {
  if (module == nullptr || out == nullptr) return Result::InvalidArgument;
  WCHAR name[MAX_PATH] = {};
  DWORD length = GetModuleFileNameW(module, name, MAX_PATH);
  // GetModuleFileNameW returns the buffer size when it cuts the name off, so a length of MAX_PATH
  // counts as failure. That refuses a checked creation, which has no file to check, while an
  // unchecked one goes on.
  bool haveName = length > 0 && length < MAX_PATH;
  if (!haveName) QV_TRACE_ERROR(6, TEXT("the file name of module %p cannot be read: %u"), module, GetLastError());
  if (verify && (!haveName || !IsTrusted(name, verifierOption))) return Result::ModuleNotTrusted;
  PFN_GetFactory getFactory = nullptr;
  PFN_GetObjectCount getObjectCount = nullptr;
  CExceptionInfo info;
  try {
    {
      CExclusiveLockGuard exclusive(m_lock);
      Result result = ResolveModuleExports(module, &getFactory, &getObjectCount);
      if (Failed(result)) return result;
    }
    // Not tracked: the caller keeps the module loaded, and its objects get no host.
    CModuleEntry transient(module, name, getFactory, getObjectCount, verify, false);
    return transient.CreateInstance(objectId, interfaceId, nullptr, out);
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return Result::OutOfMemory;
}

// The shared lock is enough because neither map changes, only the state of the entry found.
Result CDllLifetimeMgrLocal::ChangeLock(HMODULE module, bool lock) {
  CSharedLockGuard shared(m_lock);
  auto found = m_modules.find(module);
  if (found == m_modules.end()) {
    WCHAR name[MAX_PATH] = {};
    GetModuleFileNameW(module, name, MAX_PATH);
    QV_TRACE_ERROR(7, TEXT("%s of unknown module %s"), lock ? TEXT("lock") : TEXT("unlock"), name);
    return Result::InvalidArgument;
  }
  if (lock) {
    found->second->Lock();
  } else {
    found->second->Unlock();
  }
  return Result::Ok;
}

Result CDllLifetimeMgrLocal::LockModule(HMODULE module) { return ChangeLock(module, true); }

Result CDllLifetimeMgrLocal::UnlockModule(HMODULE module) {
  // Never frees the module this unlock makes idle: a later sweep does.
  Result swept = UnloadUnusedModules(module);
  // A failed sweep must not stop the unlock, so it is lowered to False and the lock is still given
  // back. The caller sees a failure only when the module is unknown.
  if (Failed(swept)) {
    QV_TRACE_ERROR(8, TEXT("sweep failed: 0x%08x"), static_cast<uint32_t>(swept));
    swept = Result::False;
  }
  Result result = ChangeLock(module, false);
  return Failed(result) ? result : swept;
}

Result CDllLifetimeMgrLocal::UnloadUnusedModules(HMODULE skip) {
  if (t_sweeping == this) {
    QV_TRACE_WARNING(10, TEXT("a module's unload called back into the sweep"));
    return Result::False;
  }
  if (m_creations.load() > 0) return Result::False;
  std::vector<std::unique_ptr<CModuleEntry>> collected;
  CExceptionInfo info;
  try {
    CExclusiveLockGuard exclusive(m_lock);
    // Tested under the lock: a creation that found its entry before holds the count until it is done.
    if (m_creations.load() > 0) return Result::False;
    DWORD now = GetHostTickCount();
    for (auto it = m_modules.begin(); it != m_modules.end();) {
      CModuleEntry& entry = *it->second;
      DWORD idleSince = entry.GetIdleSince();
      // Unsigned subtraction survives a wrap of the tick count: idleSince 0xFFFFFF00 and now
      // 0x00000100 give 0x200, or 512 ms, so the module stays. It also stays at exactly 600000 ms
      // and goes at 600001. An idleSince of 0 keeps it whatever the time.
      if (it->first == skip || idleSince == 0 || static_cast<DWORD>(now - idleSince) <= IDLE_UNLOAD_MS ||
          entry.GetUseCount() != 0) {
        ++it;
        continue;
      }
      for (auto path = m_paths.begin(); path != m_paths.end();) {
        path = path->second == it->first ? m_paths.erase(path) : std::next(path);
      }
      // Room is made before the entry is moved, so running out of memory leaves it in m_modules.
      // Its path texts are gone by then, but the next load of the file finds the handle and
      // records the path again.
      collected.reserve(collected.size() + 1);
      collected.push_back(std::move(it->second));
      it = m_modules.erase(it);
    }
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) QV_TRACE_EXCEPTION(info);
  // Freed after the lock is left: a module's unload may call back into the manager.
  t_sweeping = this;
  for (const auto& entry : collected) {
    QV_TRACE_INFO(11, TEXT("unloading idle module %s"), entry->GetPath().c_str());
    FreeLibrary(entry->GetModule());
  }
  t_sweeping = nullptr;
  // Modules collected before an exception have been freed all the same, so OutOfMemory is reported
  // only when there were none.
  if (info.IsSet() && collected.empty()) return Result::OutOfMemory;
  return collected.empty() ? Result::False : Result::Ok;
}

int32_t CDllLifetimeMgrLocal::GetUseCountForTest(HMODULE module) {
  CSharedLockGuard shared(m_lock);
  auto found = m_modules.find(module);
  return found == m_modules.end() ? -1 : found->second->GetUseCount();
}

}  // namespace qv
