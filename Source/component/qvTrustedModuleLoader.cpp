/*
 * Loads modules only from files the signature verifier approves, and creates settings managers
 * from a library loaded that way. Checks and loads both pass through PrepareCheck, which acquires
 * the verifier on first need and tries again on later calls while none is held.
 */
#include "qvTrustedModuleLoader.h"

#include "qvTrace.h"

namespace qv {

Result CTrustedModuleLoader::PrepareCheck(const WCHAR* path) {
  if (path == nullptr) return Result::InvalidArgument;
  // The option goes with each newly acquired verifier: a listed digest then counts only under its
  // own file name.
  if (!m_verifier.IsHeld() && m_verifier.Acquire()) m_verifier.SetOption(true);
  if (!ModuleFileExists(path)) {
    QV_TRACE_ERROR(1, TEXT("module %s does not exist"), path);
    return Result::ModuleNotFound;
  }
  // Tested after the file's existence, so a missing file gives ModuleNotFound even when no
  // verifier could be acquired.
  if (!m_verifier.IsHeld()) {
    QV_TRACE_ERROR(2, TEXT("no code-signature verifier: %s is refused"), path);
    return Result::ModuleNotTrusted;
  }
  return Result::Ok;
}

Result CTrustedModuleLoader::VerifyModule(const WCHAR* path) {
  Result result = PrepareCheck(path);
  if (Failed(result)) return result;
  return m_verifier.IsTrusted(path) ? Result::Ok : Result::ModuleNotTrusted;
}

// When PrepareCheck fails, *module is left untouched, so callers must go by the Result.
Result CTrustedModuleLoader::LoadModule(const WCHAR* path, HMODULE* module) {
  Result result = PrepareCheck(path);
  if (Failed(result)) return result;
  // With this flag the module's dependencies are searched for in its own folder first, which needs
  // an absolute path.
  return m_verifier.LoadTrusted(path, LOAD_WITH_ALTERED_SEARCH_PATH, module);
}

void CTrustedModuleLoader::FreeWithVerifier() {
  Free();
  m_verifier.Release();
}

void CSharedTrustedModule::Free() {
  CCriticalSectionGuard guard(m_lock);
  m_loader.FreeWithVerifier();
}

Result CSettingsManagerLoader::Create(const GUID& objectId, ISettingsManager** out) {
  return m_library.CreateObject([](CTrustedModuleLoader& loader) { return loader.LoadSettingsLibrary(); }, objectId,
                                IID_ISettingsManager, reinterpret_cast<void**>(out));
}

Result CSettingsManagerLoader::GetSettingsManager(ISettingsManager** out) { return Create(CLSID_SettingsManager, out); }

// This manager starts without a store: OpenStoreFile must bind it to a file before any key is
// opened.
Result CSettingsManagerLoader::GetSettingsFile(ISettingsManager** out) { return Create(CLSID_SettingsStoreFile, out); }

}  // namespace qv
