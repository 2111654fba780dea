// A module loader that has the file's code signature checked before it loads it, and holders that
// keep a module loaded through one for their owner's life.
#pragma once

#include "qvCriticalSection.h"
#include "qvModuleLoader.h"
#include "qvSettingsManager.h"
#include "qvTrustVerifierHolder.h"

namespace qv {

class CTrustedModuleLoader : public CModuleLoader {
 public:
  // ModuleNotFound for a missing file; ModuleNotTrusted unless the verifier answers that the
  // file is trusted, also when no verifier can be had.
  Result VerifyModule(const WCHAR* path) override;
  // Frees the module, then gives the verifier back, so that the next load starts afresh.
  void FreeWithVerifier();

 protected:
  // As VerifyModule, on the one open file that is then loaded.
  Result LoadModule(const WCHAR* path, HMODULE* module) override;

 private:
  // The verifier, once, and the file's existence; Ok when the check can go on.
  Result PrepareCheck(const WCHAR* path);

  CTrustVerifierHolder m_verifier;
};

// A module checked and loaded by the first call that gets through, then kept for the holder's life;
// every call makes an object of its own from it. The check costs a read of the whole file, which
// a path that runs per request must not pay each time. A module that is refused or does not load
// is not kept: the next call tries again. Safe from any thread.
class CSharedTrustedModule {
 public:
  // `load(loader)` runs while nothing is held: the loader's Load of a path, LoadSettingsLibrary...
  template <class TLoad>
  Result CreateObject(TLoad&& load, const GUID& objectId, const GUID& interfaceId, void** out) {
    CCriticalSectionGuard guard(m_lock);
    if (!m_loader.IsLoaded()) {
      Result result = load(m_loader);
      if (Failed(result)) return result;
    }
    return m_loader.CreateObject(objectId, interfaceId, out);
  }
  // Unloads the module and its verifier; only once no object made from it is left.
  void Free();

 private:
  CCriticalSection m_lock;
  CTrustedModuleLoader m_loader;
};

// Keeps the settings library loaded for as long as the holder lives; safe from any thread.
class CSettingsManagerLoader {
 public:
  virtual ~CSettingsManagerLoader() = default;
  Result GetSettingsManager(ISettingsManager** out);
  // The library's settings file object, opened by the caller.
  Result GetSettingsFile(ISettingsManager** out);
  void Free() { m_library.Free(); }

 private:
  Result Create(const GUID& objectId, ISettingsManager** out);

  CSharedTrustedModule m_library;
};

}  // namespace qv
