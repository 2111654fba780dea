/*
 * Decides whether the toolbar is shown from a per-user number in the settings store, and saves
 * that number. Attach must come first, then LoadVisibilitySetting, which builds the key path from
 * the user's SID; OpenKey uses that path for reading and saving alike. The outcome goes to the
 * instance's own atomic and to the flag shared by the process. A visibility that is already known
 * is kept, and the process flag is then left alone.
 */
#include "ToolbarVisibility.h"

#include "IFrameworkRuntimeSrvc.h"
#include "TLK_ErrorReport.h"
#include "browser/PluginManager.h"
#include "qvSettingsManager.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace {

constexpr const WCHAR* TOOLBAR_KEY = TEXT("Dynamic\\QEL\\Settings\\Toolbar");
constexpr const WCHAR* VISIBLE_VALUE = TEXT("ChromeToolbarVisible");

}  // namespace

std::atomic<int16_t> CToolbarVisibilitySetting::s_processFlag{ToolbarVisibilityUnknown};

void CToolbarVisibilitySetting::Attach(PluginManager* manager, IServiceRegistry* registry) {
  m_manager = manager;
  m_registry = registry;
}

void CToolbarVisibilitySetting::Detach() {
  m_manager.Release();
  m_registry.Release();
}

HRESULT CToolbarVisibilitySetting::LoadVisibilitySetting() {
  if (!m_manager) {
    return E_FAIL;
  }
  qv::WString sid;
  if (FAILED(m_manager->GetUserSid(sid)) || sid.empty()) {
    QV_TRACE_ERROR(1, TEXT("UIHostSrvcImpl: the user's SID is not known"));
    return E_FAIL;
  }
  try {
    // Built even when the visibility is known, because a later save needs the path.
    m_keyPath = qv::WString(TOOLBAR_KEY) + TEXT("\\") + sid;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  if (m_visibility.load() == ToolbarVisibilityUnknown) {
    uint32_t value = 0;
    const HRESULT r = ReadVisibilitySetting(&value);
    // Only an absent value brings in the default, the opposite of the toolbar mode: mode on gives
    // 0, off gives 1. The default holds for this run even if saving it fails.
    if (r == 1) {
      value = m_manager->IsToolbarModeOn() ? 0 : 1;
      SaveVisibilitySetting(value);
    } else if (r < 0) {
      tlk::ReportLogicalFailure(static_cast<DWORD>(r));
      value = 0;
    }
    // Only exactly 1 shows the toolbar. Without a runtime service the read returns 0 and leaves
    // value at its initial 0, so the toolbar is hidden.
    const int16_t visibility = value == 1 ? ToolbarShown : ToolbarHidden;
    m_visibility.store(visibility);
    s_processFlag.store(visibility);
  }
  return S_OK;
}

HRESULT CToolbarVisibilitySetting::OpenKey(qv::CObjectPtr<qv::ISettingsKey>& key) {
  if (!m_registry) {
    return S_FALSE;
  }
  qv::CObjectPtr<IFrameworkRuntimeSrvc> runtime;
  if (FAILED(QueryFrameworkRuntimeSrvc(runtime, m_registry.Get())) || !runtime) {
    return S_FALSE;
  }
  HRESULT hr = runtime->GetSettings(m_keyPath.c_str(), key.Receive());
  if (SUCCEEDED(hr) && key) {
    return hr;
  }
  // The runtime service opens existing keys only, and a user's key exists only once something was
  // saved for the user: make it, so that a first run reads an absent value and saves its default.
  key.Release();
  const HRESULT created = m_manager ? m_manager->CreateSettingsKey(m_keyPath.c_str(), key.Receive()) : E_FAIL;
  if (SUCCEEDED(created) && key) {
    return S_OK;
  }
  key.Release();
  QV_TRACE_ERROR(2, TEXT("UIHostSrvcImpl: no settings key for the toolbar, 0x%08x"), static_cast<unsigned>(hr));
  // The first attempt's error is passed on rather than that of the creation; a success that
  // brought no key becomes E_FAIL.
  return FAILED(hr) ? hr : E_FAIL;
}

HRESULT CToolbarVisibilitySetting::ReadVisibilitySetting(uint32_t* value) {
  if (value == nullptr) {
    return E_POINTER;
  }
  qv::CObjectPtr<qv::ISettingsKey> key;
  const HRESULT opened = OpenKey(key);
  // Tested before FAILED, since S_FALSE is a success code and would otherwise lead to using a null
  // key.
  if (opened == S_FALSE) {
    return S_OK;  // no runtime service: nothing read
  }
  if (FAILED(opened)) {
    return opened;
  }
  uint32_t read = 0;
  const qv::Result result = key->GetDWORD(VISIBLE_VALUE, &read);
  if (qv::Succeeded(result)) {
    *value = read;
    return opened;
  }
  QV_TRACE_INFO(3, TEXT("UIHostSrvcImpl: toolbar setting not read, 0x%08x"), static_cast<unsigned>(result));
  *value = 0;
  // Only NotFound gives 1, which makes the loader write a default; another failure must not cause
  // a stored choice to be overwritten.
  return result == qv::SettingsResult::NotFound ? 1 : E_FAIL;
}

HRESULT CToolbarVisibilitySetting::SaveVisibilitySetting(uint32_t value) {
  if (!m_manager) {
    QV_TRACE_ERROR(4, TEXT("UIHostSrvcImpl: no session to save the toolbar setting"));
    return E_FAIL;
  }
  qv::CObjectPtr<qv::ISettingsKey> key;
  const HRESULT opened = OpenKey(key);
  if (opened == S_FALSE) {
    return S_OK;
  }
  if (FAILED(opened)) {
    return opened;
  }
  if (qv::Failed(key->SetDWORD(VISIBLE_VALUE, value))) {
    QV_TRACE_ERROR(5, TEXT("UIHostSrvcImpl: toolbar setting %s not written"),
                   value != 0 ? TEXT("True") : TEXT("False"));
  }
  // SetDWORD alone does not finish the save: the session commits the key, and its result is what
  // the caller gets.
  const HRESULT hr = m_manager->SaveSettings(key.Get());
  if (hr != S_OK) {
    QV_TRACE_ERROR(6, TEXT("UIHostSrvcImpl: toolbar setting not committed, 0x%08x"), static_cast<unsigned>(hr));
  }
  return hr;
}
