// The kit's settings helper (the install-options key of the product settings) and the machine
// identifier of the product's machine-wide registry.
#pragma once

#include <windows.h>
#include <atlstr.h>

#include "qvObject.h"
#include "qvSettingsManager.h"

namespace tlk {

class CSettingsHelper {
 public:
  CSettingsHelper() = default;
  virtual ~CSettingsHelper() = default;
  CSettingsHelper(const CSettingsHelper&) = delete;
  CSettingsHelper& operator=(const CSettingsHelper&) = delete;

  // Opens "Dynamic\QEL\Settings\InstOps" once; S_OK without the manager's {B87FD427} face (a
  // logical failure is reported and no key is opened).
  HRESULT Open();
  // The DWORD "DisableExtensionFeedback"; 0x80070490 when absent, E_NOINTERFACE without an open key.
  HRESULT GetDisableExtensionFeedback(uint32_t* value);

 private:
  qv::CObjectPtr<qv::ISettingsManager> m_managerEx;  // the {B87FD427} face
  qv::CObjectPtr<qv::ISettingsManager> m_manager;
  qv::CObjectPtr<qv::ISettingsKey> m_key;
  int32_t m_lastResult = static_cast<int32_t>(qv::Result::Ok);
  CStringW m_keyPath;
};

// A string (REG_SZ or REG_EXPAND_SZ, not expanded) of an HKLM key in the silo's registry view.
bool ReadHklmString(const WCHAR* keyPath, const WCHAR* valueName, CStringW& out);
// "MID" of "<silo root>\Identifiers".
bool GetMachineId(CStringW& out);

}  // namespace tlk
