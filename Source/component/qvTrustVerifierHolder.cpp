/*
 * Obtains the code-signature verifier from its library and lets a module file load only after the
 * verifier has approved it. Acquire must succeed first; until then every check and load is
 * refused. The held verifier pointer is the state the other methods rely on, and Release clears it
 * together with the library.
 */
#include "qvTrustVerifierHolder.h"

#include "qvStringConvert.h"
#include "qvSynchronize.h"
#include "qvTrace.h"

namespace qv {

bool CTrustVerifierHolder::Acquire() {
  if (IsHeld()) return true;
  // A failure further down leaves the library loaded, so a repeated Acquire skips this step and
  // only tries the objects again.
  if (!m_library.IsLoaded()) {
    Result result = m_library.LoadTrustLibrary();
    if (Failed(result)) {
      QV_TRACE_ERROR(1, TEXT("the code-signature verifier does not load: 0x%08x"), static_cast<uint32_t>(result));
      return false;
    }
  }
  CObjectPtr<ITrustObject> object;
  CObjectPtr<ITrustVerifier> verifier;
  Result result = m_library.CreateObject(CLSID_TrustObject, IID_ITrustObject, object.ReceiveVoid());
  if (Succeeded(result) && object) result = verifier.QueryFrom(object, IID_ITrustVerifier);
  if (Failed(result) || !object || !verifier) {
    QV_TRACE_ERROR(2, TEXT("the code-signature verifier gives no verifier: 0x%08x"), static_cast<uint32_t>(result));
    return false;
  }
  uint32_t ready = verifier->Ready(TRUST_READY_QUERY);
  if (ready != TRUST_TRUSTED) {
    QV_TRACE_ERROR(3, TEXT("the code-signature verifier is not ready: %u"), ready);
    return false;
  }
  // The members are set only after every check has passed, so IsHeld never reports a verifier that
  // was not ready.
  m_object = object;
  m_verifier = verifier;
  return true;
}

void CTrustVerifierHolder::Release() {
  // Both objects run code inside the library, so they go before it is freed; the other order would
  // call into unloaded code.
  m_verifier.Release();
  m_object.Release();
  m_library.Free();
}

// Without a held object the option is dropped, not remembered. Each successful Acquire after a
// Release brings a new object, so the option must be set again.
void CTrustVerifierHolder::SetOption(bool option) {
  if (m_object) m_object->SetOption(option);
}

bool CTrustVerifierHolder::IsTrusted(const WCHAR* path) {
  if (!m_verifier) return false;
  uint32_t answer = m_verifier->VerifyFile(path, TRUST_CHECK_MODULE);
  if (answer != TRUST_TRUSTED) {
    QV_TRACE_ERROR(4, TEXT("%s is not trusted: %u"), path != nullptr ? path : TEXT("NULL"), answer);
    return false;
  }
  return true;
}

Result CTrustVerifierHolder::LoadTrusted(const WCHAR* path, DWORD flags, HMODULE* module) {
  *module = nullptr;
  if (path == nullptr || !m_verifier) return Result::ModuleNotTrusted;
#ifdef _WIN32
  // Held open without sharing for writing or deletion, the file cannot change until it is loaded.
  CHandle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  // The handle lives until the function returns and so spans both check and load, while
  // FILE_SHARE_READ still lets others read. A file that someone already has open for writing fails
  // here.
  if (!file.IsValid()) {
    QV_TRACE_ERROR(5, TEXT("%s cannot be opened: %u"), path, GetLastError());
    return Result::ModuleNotTrusted;
  }
  if (!IsTrusted(path)) return Result::ModuleNotTrusted;
  *module = LoadLibraryExW(path, nullptr, flags);
#else
  // The verifier reads the file this thread holds open under the resolved path, and that same
  // open file is loaded.
  (void)flags;
  qvp::CModuleFile file;
  CStringW resolved;
  if (!file.Open(path) || !CStringConvert::ToWide(file.GetPath().c_str(), resolved)) {
    QV_TRACE_ERROR(5, TEXT("%s cannot be opened: %u"), path, GetLastError());
    return Result::ModuleNotTrusted;
  }
  if (!IsTrusted(resolved.GetString())) return Result::ModuleNotTrusted;
  *module = file.Load();
#endif
  // The file has passed the check by now, so this failure concerns loading alone, for example a
  // dependency that cannot be found.
  if (*module == nullptr) {
    QV_TRACE_ERROR(6, TEXT("%s does not load: %u"), path, GetLastError());
    return Result::ModuleNotFound;
  }
  // A check reads the whole file: this shows a path that checks one module again and again.
  QV_TRACE_INFO(7, TEXT("%s checked and loaded"), path);
  return Result::Ok;
}

}  // namespace qv
