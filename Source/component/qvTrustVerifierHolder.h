// The code-signature verifier of the install folder, held once it has answered that it is ready.
#pragma once

#include "qvModuleLoader.h"
#include "qvTrustVerifier.h"

namespace qv {

class CTrustVerifierHolder {
 public:
  CTrustVerifierHolder() = default;
  // Releases the verifier, then the primary object, then frees the library (member order).
  ~CTrustVerifierHolder() = default;
  CTrustVerifierHolder(const CTrustVerifierHolder&) = delete;
  CTrustVerifierHolder& operator=(const CTrustVerifierHolder&) = delete;

  // Loads the verifier library (unchecked: it is the anchor of every check), creates its primary
  // object and keeps it only when Ready answers TRUST_TRUSTED.
  bool Acquire();
  bool IsHeld() const { return m_verifier != nullptr; }
  // Gives the verifier and its library back (member order), so that the next Acquire loads the
  // install folder's verifier again.
  void Release();
  void SetOption(bool option);
  // Only the answer TRUST_TRUSTED trusts the file; every other answer, and no verifier, refuses it.
  bool IsTrusted(const WCHAR* path);
  // Loads the module file of `path` (flags as LoadLibraryExW takes them) only when the verifier
  // trusts it, checking and loading one open file: a file put in its place between the check and
  // the load is never loaded. ModuleNotTrusted unless trusted, ModuleNotFound when it then does
  // not load.
  Result LoadTrusted(const WCHAR* path, DWORD flags, HMODULE* module);

 private:
  CModuleLoader m_library;
  CObjectPtr<ITrustObject> m_object;
  CObjectPtr<ITrustVerifier> m_verifier;
};

}  // namespace qv
