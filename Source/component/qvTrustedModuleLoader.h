// A module loader that has the file's code signature checked before it loads it, and the holder
// of a settings manager made through one.
#pragma once

#include "qvModuleLoader.h"
#include "qvSettingsManager.h"
#include "qvTrustVerifierHolder.h"

namespace qv {

class CTrustedModuleLoader : public CModuleLoader {
 public:
  // ModuleNotFound for a missing file; ModuleNotTrusted unless the verifier answers that the
  // file is trusted, also when no verifier can be had.
  Result VerifyModule(const WCHAR* path) override;

 protected:
  // As VerifyModule, on the one open file that is then loaded.
  Result LoadModule(const WCHAR* path, HMODULE* module) override;

 private:
  // The verifier, once, and the file's existence; Ok when the check can go on.
  Result PrepareCheck(const WCHAR* path);

  CTrustVerifierHolder m_verifier;
};

// Keeps the settings library loaded for as long as the holder lives.
class CSettingsManagerLoader {
 public:
  virtual ~CSettingsManagerLoader() = default;
  Result GetSettingsManager(ISettingsManager** out);

 private:
  CTrustedModuleLoader m_loader;
};

}  // namespace qv
