// The process-wide module host: loads each module once, optionally checked first, counts the locks
// of its live objects and unloads modules that have been idle for ten minutes.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "qvCriticalSection.h"
#include "qvModuleEntry.h"
#include "qvModuleLifetimeMgr.h"
#include "qvReadWriteLock.h"
#include "qvTrustVerifierHolder.h"
#include "qvWString.h"

namespace qv {

class IDllLifetimeMgr {
 public:
  virtual ~IDllLifetimeMgr() = default;
  virtual Result CreateInstanceFromModule(HMODULE module, const GUID& objectId, const GUID& interfaceId, bool verify,
                                          bool verifierOption, IModuleLifetimeMgr* host, void** out) = 0;
  virtual Result CreateInstanceFromPath(const WCHAR* path, const GUID& objectId, const GUID& interfaceId, bool verify,
                                        bool verifierOption, IModuleLifetimeMgr* host, void** out) = 0;
  virtual Result UnlockModule(HMODULE module) = 0;
  virtual Result LockModule(HMODULE module) = 0;
  // Ok when a module was freed, False when none was.
  virtual Result UnloadUnusedModules(HMODULE skip) = 0;
};

class CDllLifetimeMgrLocal : public IDllLifetimeMgr {
 public:
  // How long a module stays loaded once its last lock is given back.
  static constexpr DWORD IDLE_UNLOAD_MS = 600000;

  CDllLifetimeMgrLocal() = default;
  // Frees the modules that are idle long enough; every other module stays loaded.
  ~CDllLifetimeMgrLocal() override;
  CDllLifetimeMgrLocal(const CDllLifetimeMgrLocal&) = delete;
  CDllLifetimeMgrLocal& operator=(const CDllLifetimeMgrLocal&) = delete;

  Result CreateInstanceFromModule(HMODULE module, const GUID& objectId, const GUID& interfaceId, bool verify,
                                  bool verifierOption, IModuleLifetimeMgr* host, void** out) override;
  Result CreateInstanceFromPath(const WCHAR* path, const GUID& objectId, const GUID& interfaceId, bool verify,
                                bool verifierOption, IModuleLifetimeMgr* host, void** out) override;
  Result UnlockModule(HMODULE module) override;
  Result LockModule(HMODULE module) override;
  Result UnloadUnusedModules(HMODULE skip) override;

  // For tests: the lock count of a known module, -1 for an unknown one.
  int32_t GetUseCountForTest(HMODULE module);
  // For tests that move the installation: the verifier held from the old one goes.
  void ForgetVerifierForTest();

 private:
  Result FindOrLoad(const WCHAR* path, bool verify, bool verifierOption, CModuleEntry** entry);
  // The verifier, held and given the option; the caller holds m_verifierLock.
  bool PrepareVerifier(const WCHAR* path, bool verifierOption);
  bool IsTrusted(const WCHAR* path, bool verifierOption);
  // Loads the module, checked by the verifier on the one open file it loads when `verify`.
  Result LoadModule(const WCHAR* path, bool verify, bool verifierOption, HMODULE* module);
  // Lock or Unlock of a known module under the shared lock; InvalidArgument for an unknown one.
  Result ChangeLock(HMODULE module, bool lock);

  std::map<HMODULE, std::unique_ptr<CModuleEntry>> m_modules;
  std::map<qv::WString, HMODULE> m_paths;
  CReadWriteLock m_lock;
  CCriticalSection m_verifierLock;
  std::atomic<int32_t> m_creations{0};
  CTrustVerifierHolder m_verifier;
};

// The process-wide manager, made on first use; null when it cannot be made.
CDllLifetimeMgrLocal* GetDllLifetimeMgrLocal();

}  // namespace qv
