// The facts about the installed product that the extension's product requests ask for.
#pragma once

#include <windows.h>
#include <atlstr.h>

#include "KorResourceModule.h"
#include "TLK_FeatureManager.h"
#include "qvCriticalSection.h"
#include "qvLibrary.h"
#include "qvMemoryObject.h"
#include "qvObject.h"
#include "qvStringObject.h"

class CProductInfo {
 public:
  CProductInfo() = default;
  virtual ~CProductInfo();
  CProductInfo(const CProductInfo&) = delete;
  CProductInfo& operator=(const CProductInfo&) = delete;

  HRESULT Load();
  static bool GetProductID(CStringW& out);
  // The stamped identifier as 128 lower-case hexadecimal digits.
  HRESULT GetCatId(CStringA& out);
  uint32_t GetMajorVersion();
  CStringW GetProductCode();
  CStringW GetUILanguageCode();
  CStringW GetInstallCacheName();
  HRESULT GetLayoutCode(CStringW& out);
  HRESULT GetSearchPartnerInfo(uint32_t geoId, CStringW& layout, CStringW& cacheName, CStringW& country,
                               CStringW& locale, CStringW& channel);
  static bool IsKTRDProduct();
  static bool IsLKWSLBLayout();
  static bool IsPartnerEdition();
  static bool IsDRLLayout();

  // Filled beside the full product code by GetProductCode; copies taken under the lock.
  CStringW GetProductCodeShort();
  CStringW GetProductYear();
  CStringW GetProductName();
  CStringW GetHelpFile();
  int32_t GetProductIdValue();
  HICON GetIcon();

  // The process-wide instance, made when the module loads.
  static CProductInfo& Instance();

 private:
  HRESULT LoadSteps();
  HRESULT ReadIdentifier();

  CStringW m_helpFile;
  uint32_t m_nameResourceId = 0;
  uint32_t m_iconResourceId = 0;
  CStringW m_productName;
  HICON m_icon = nullptr;
  bool m_loaded = false;
  int32_t m_productId = -1;
  CStringW m_versionText;
  CStringW m_productCode;
  CStringW m_productYear;
  CStringW m_fullProductCode;
  qv::CLibrary m_brandingModule;
  CStringW m_uiLanguageCode;
  CStringW m_installCacheName;
  CStringW m_layoutCode;
  CStringW m_locale;
  qv::CCriticalSection m_lock;
  qv::CObjectPtr<qv::IMemory> m_identifier;
  bool m_identifierRead = false;
};

// Properties of a feature: 0x80070490 for an absent key or one of another type, E_POINTER for
// no collection, else the wrapper's failure. Inline: it only passes the wrapper's read on.
inline HRESULT GetFeaturePropertyDword(tlk::CFeatureWrapper& feature, uint64_t key, DWORD* out) {
  uint32_t value = 0;
  HRESULT hr = feature.GetPropertyDword(key, &value);
  if (FAILED(hr)) return hr;
  *out = value;
  return S_OK;
}
// Property 68 as a string object the caller releases.
HRESULT GetFeaturePartnerId(tlk::CFeatureWrapper& feature, qv::IString** out);
HRESULT GetFeatureLayoutFlag(tlk::CFeatureWrapper& feature, bool* out);
