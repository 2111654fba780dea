#include "qvTrustedModuleLoader.h"

#include "qvTrace.h"

namespace qv {

Result CTrustedModuleLoader::PrepareCheck(const WCHAR* path) {
  if (path == nullptr) return Result::InvalidArgument;
  if (!m_verifier.IsHeld() && m_verifier.Acquire()) m_verifier.SetOption(true);
  if (!ModuleFileExists(path)) {
    QV_TRACE_ERROR(1, TEXT("module %s does not exist"), path);
    return Result::ModuleNotFound;
  }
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

Result CTrustedModuleLoader::LoadModule(const WCHAR* path, HMODULE* module) {
  Result result = PrepareCheck(path);
  if (Failed(result)) return result;
  return m_verifier.LoadTrusted(path, LOAD_WITH_ALTERED_SEARCH_PATH, module);
}

Result CSettingsManagerLoader::GetSettingsManager(ISettingsManager** out) {
  if (!m_loader.IsLoaded()) {
    Result result = m_loader.LoadSettingsLibrary();
    if (Failed(result)) return result;
  }
  return m_loader.CreateObject(CLSID_SettingsManager, IID_ISettingsManager, reinterpret_cast<void**>(out));
}

}  // namespace qv
