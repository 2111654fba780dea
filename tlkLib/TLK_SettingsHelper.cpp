/*
 * Reads settings through a settings manager and strings straight from the HKLM registry. Open gets
 * the manager, then its extended interface, then the key, and keeps all three in the object;
 * GetDisableExtensionFeedback reads only through that key, so Open has to come first. The free
 * functions share no state with the class: GetMachineId builds a path under the silo's root and
 * hands it to ReadHklmString.
 */
#include "TLK_SettingsHelper.h"

#include "TLK_FeatureManager.h"
#include "qvExceptionInfo.h"
#include "TLK_ErrorReport.h"
#include "qvRegistry.h"
#include "qvSiloInfo.h"
#include "qvStringConvert.h"
#include "qvTrace.h"

namespace tlk {

namespace {

constexpr WCHAR INSTALL_OPTIONS_KEY[] = TEXT("Dynamic\\QEL\\Settings\\InstOps");

}  // namespace

HRESULT CSettingsHelper::Open() {
  int32_t result = static_cast<int32_t>(qv::Result::Ok);
  qv::CExceptionInfo info;
  try {
    if (!m_manager) {
      HRESULT hr = CreateProductObject(qv::CLSID_SettingsManager, qv::IID_ISettingsManager, m_manager.ReceiveVoid());
      if (FAILED(hr)) {
        result = qv::HResultToResult(hr);
      } else if (qv::Failed(m_managerEx.QueryFrom(m_manager, qv::IID_ISettingsManagerEx))) {
        // The result stays Ok here, so the caller sees success while m_key stays null.
        ReportLogicalFailure(0);
      }
    }
    if (qv::Succeeded(static_cast<qv::Result>(result)) && m_managerEx) {
      // The remembered path marks the key as open, so a repeated call does not open it again.
      if (m_keyPath.CompareNoCase(INSTALL_OPTIONS_KEY) != 0) {
        m_keyPath = INSTALL_OPTIONS_KEY;
        m_key.Release();
        qv::Result opened = m_managerEx->OpenKey(INSTALL_OPTIONS_KEY, m_key.Receive());
        if (qv::Failed(opened)) {
          // Forgetting the path lets the next call try again.
          m_keyPath.Empty();
          result = static_cast<int32_t>(opened);
        }
      }
    }
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    // Any caught exception ends here, whatever its kind, and leaves m_lastResult as it was.
    return E_OUTOFMEMORY;
  }
  m_lastResult = result;
  return qv::ResultToHResult(result);
}

HRESULT CSettingsHelper::GetDisableExtensionFeedback(uint32_t* value) {
  if (value == nullptr) return E_POINTER;
  qv::Result result;
  if (!m_key) {
    result = qv::Result::NoInterface;
    QV_TRACE_ERROR(1, TEXT("the install options are not open"));
  } else {
    result = m_key->GetDWORD(TEXT("DisableExtensionFeedback"), value);
    // An absent value is not traced as an error, but its code still goes back to the caller.
    if (qv::Succeeded(result)) {
      QV_TRACE_INFO(2, TEXT("DisableExtensionFeedback = %u"), *value);
    } else if (result != qv::SettingsResult::NotFound) {
      QV_TRACE_ERROR(3, TEXT("DisableExtensionFeedback cannot be read: 0x%08X"), static_cast<uint32_t>(result));
    }
  }
  m_lastResult = static_cast<int32_t>(result);
  return qv::ResultToHResult(result);
}

bool ReadHklmString(const WCHAR* keyPath, const WCHAR* valueName, CStringW& out) {
  qv::CRegistry key;
  if (!key.Open(HKEY_LOCAL_MACHINE, keyPath, KEY_READ | qv::CSiloInfo::GetRegistryView())) {
    QV_TRACE_ERROR(10, TEXT("key %s cannot be opened: %d"), keyPath, static_cast<int>(key.GetLastError()));
    return false;
  }
  if (!key.QueryStringValue(valueName, out)) {
    QV_TRACE_ERROR(11, TEXT("value %s of %s cannot be read: %d"), valueName, keyPath,
                   static_cast<int>(key.GetLastError()));
    return false;
  }
  return true;
}

bool GetMachineId(CStringW& out) {
  qv::CExceptionInfo info;
  try {
    const WCHAR* root = qv::CSiloInfo::GetRegistryRoot();
    if (root == nullptr) return false;
    CStringW path;
    path.Format(TEXT("%s\\Identifiers"), root);
    return ReadHklmString(path, TEXT("MID"), out);
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  // Reached only after an exception, since every path through the try block returns.
  return false;
}

}  // namespace tlk
