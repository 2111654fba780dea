/*
 * Collects what identifies the installed product and serves it from one process-wide object. The
 * sources are the product settings, the silo's registry root, the branding module and the
 * licensing feature attributes. Values are fetched on first need and kept in members under m_lock,
 * while the short getters merely return what Load or GetProductCode has stored so far. Methods
 * holding the lock call others that take it again, so it has to be recursive. Most failures are
 * traced and returned as an error, an empty text or a default.
 */
#include "ProductInfo.h"

#include "IdToken.h"
#include "qvCreateObjectFromPath.h"
#include "qvExceptionInfo.h"
#include "TLK_ErrorReport.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvKorResourceModuleLocatorBase.h"
#include "qvLockGuard.h"
#include "qvPathExpansion.h"
#include "qvRegistry.h"
#include "qvSettingsManager.h"
#include "qvSiloInfo.h"
#include "qvSplitPath.h"
#include "qvStringConvert.h"
#include "qvTrace.h"

namespace {

// The HRESULT form of the Win32 error ERROR_NOT_FOUND, 0x490.
constexpr HRESULT E_NOT_FOUND = static_cast<HRESULT>(0x80070490u);
constexpr WCHAR PRODUCT_KEY[] = TEXT("QEL\\Product");
constexpr size_t IDENTIFIER_BYTES = 64;

// The string value of the silo root below HKEY_LOCAL_MACHINE; false when it cannot be read.
bool ReadSiloString(const WCHAR* name, CStringW& out) {
  const WCHAR* root = qv::CSiloInfo::GetRegistryRoot();
  if (root == nullptr) {
    QV_TRACE_ERROR(1, TEXT("no product silo root: %u"), GetLastError());
    return false;
  }
  qv::CRegistry key;
  // The registry view comes from the silo, so that 32-bit and 64-bit callers look at the same
  // branch.
  if (!key.Open(HKEY_LOCAL_MACHINE, root, KEY_READ | qv::CSiloInfo::GetRegistryView()) ||
      !key.QueryStringValue(name, out)) {
    QV_TRACE_ERROR(2, TEXT("%s of the silo root cannot be read: %d"), name, static_cast<int>(key.GetLastError()));
    return false;
  }
  return true;
}

// Maps a Windows geographic id to a two-letter country: 94 gives DE. An id outside the table, 244
// for example, falls through to US, so the result is never null.
const WCHAR* CountryOfGeoId(uint32_t geoId) {
  static const struct {
    uint32_t id;
    const WCHAR* country;
  } kCountries[] = {{12, TEXT("AU")},  {21, TEXT("BE")},  {32, TEXT("BR")},  {39, TEXT("CA")},
                    {61, TEXT("DK")},  {77, TEXT("FI")},  {84, TEXT("FR")},  {94, TEXT("DE")},
                    {118, TEXT("IT")}, {122, TEXT("JP")}, {176, TEXT("NL")}, {177, TEXT("NO")},
                    {217, TEXT("ES")}, {221, TEXT("SE")}, {223, TEXT("CH")}, {242, TEXT("GB")}};
  for (const auto& entry : kCountries) {
    if (entry.id == geoId) return entry.country;
  }
  return TEXT("US");
}

}  // namespace

CProductInfo::~CProductInfo() {
  // The icon is a copy made by CopyIcon and belongs to this object.
  if (m_icon != nullptr) DestroyIcon(m_icon);
}

// Built on the first call; C++ guarantees that concurrent first calls construct it once.
CProductInfo& CProductInfo::Instance() {
  static CProductInfo instance;
  return instance;
}

// Cheap once it has succeeded. A failed load is not remembered, so the next call goes through all
// the steps again. Exceptions end here as E_OUTOFMEMORY.
HRESULT CProductInfo::Load() {
  qv::CLockGuard guard(m_lock);
  if (m_loaded) return S_OK;
  qv::CExceptionInfo info;
  try {
    return LoadSteps();
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

// Expects m_lock to be held by Load. Members are filled step by step, and m_loaded is set only
// after the last one; a failure halfway therefore leaves earlier values, such as m_productId,
// visible to the getters.
HRESULT CProductInfo::LoadSteps() {
  qv::CObjectPtr<qv::ISettingsReader> settings;
  qv::Result created =
      qv::CreateObjectFromInstallDir(TEXT("qvSet.dll"), qv::CLSID_SettingsManager, qv::IID_ISettingsReader,
                                     qv::GetModuleLifetimeMgr(), settings.ReceiveVoid());
  if (qv::Failed(created) || !settings) {
    QV_TRACE_ERROR(10, TEXT("the product settings cannot be had: 0x%08X"), static_cast<uint32_t>(created));
    tlk::ReportLogicalFailure(static_cast<DWORD>(created));
    return E_FAIL;
  }
  qv::CObjectPtr<qv::ISettingsReadKey> key;
  qv::Result result = settings->OpenKey(PRODUCT_KEY, key.Receive());
  if (qv::Failed(result) || !key) {
    QV_TRACE_ERROR(11, TEXT("the product key cannot be opened: 0x%08X"), static_cast<uint32_t>(result));
    tlk::ReportLogicalFailure(static_cast<DWORD>(result));
    return E_FAIL;
  }
  uint32_t productId = 0;
  result = key->GetDWORD(TEXT("ProductID"), &productId);
  if (qv::Failed(result)) {
    QV_TRACE_ERROR(12, TEXT("ProductID cannot be read: 0x%08X"), static_cast<uint32_t>(result));
    tlk::ReportLogicalFailure(static_cast<DWORD>(result));
    return E_FAIL;
  }
  m_productId = static_cast<int32_t>(productId);
  QV_TRACE_INFO(13, TEXT("ProductID = %d"), m_productId);

  qv::CObjectPtr<qv::IString> helpFile;
  result = key->GetString(TEXT("HelpFile"), helpFile.Receive());
  if (qv::Failed(result) || !qv::ReadStringObject(helpFile, m_helpFile)) {
    QV_TRACE_ERROR(14, TEXT("HelpFile cannot be read: 0x%08X"), static_cast<uint32_t>(result));
    tlk::ReportLogicalFailure(static_cast<DWORD>(result));
    return E_FAIL;
  }
  qv::CSplitPath split;
  // The help file is replaced by its language copy when one is found; otherwise the configured
  // path stays, which is not an error.
  if (split.Split(m_helpFile)) {
    CStringW folder = split.GetFolder();
    folder.TrimRight(TEXT('\\'));
    CStringW localized;
    LANGID language = 0;
    if (qv::CResourceModuleLocatorBase::FindResourceModule(folder, split.GetFileNameWithExtension(), localized,
                                                           &language))
      m_helpFile = localized;
    else
      QV_TRACE_INFO(15, TEXT("no language copy of %s"), m_helpFile);
  }

  result = key->GetDWORD(TEXT("NameResID"), &m_nameResourceId);
  // Read only when the name id was, so result keeps the first failure for the check below.
  if (qv::Succeeded(result)) result = key->GetDWORD(TEXT("IconResID"), &m_iconResourceId);
  if (qv::Failed(result)) {
    QV_TRACE_ERROR(16, TEXT("the branding resource ids cannot be read: 0x%08X"), static_cast<uint32_t>(result));
    tlk::ReportLogicalFailure(static_cast<DWORD>(result));
    return E_FAIL;
  }

  BrandingModule branding;
  KorResourceModule::GetBrandingModulePath(branding);
  // Handed over before the test, so that each later return leaves the mapping in the member's
  // care.
  m_brandingModule.Attach(branding.module);
  if (branding.module == nullptr) {
    QV_TRACE_ERROR(17, TEXT("no branding module: %u"), GetLastError());
    tlk::ReportLogicalFailure(GetLastError());
    return E_FAIL;
  }
  HMODULE module = m_brandingModule.GetModule();
  WCHAR name[MAX_PATH] = {};
  // Returns 0 for a missing string and cuts a longer one to fit the buffer.
  int length = LoadStringW(module, m_nameResourceId, name, MAX_PATH);
  if (length <= 0) {
    QV_TRACE_ERROR(18, TEXT("the branding module has no name string %u"), m_nameResourceId);
    return E_FAIL;
  }
  m_productName = name;
  QV_TRACE_INFO(19, TEXT("product name %s"), m_productName);
  HICON icon = LoadIconW(module, MAKEINTRESOURCEW(m_iconResourceId));
  HICON copy = icon != nullptr ? CopyIcon(icon) : nullptr;
  if (icon != nullptr) DestroyIcon(icon);
  if (copy == nullptr) {
    QV_TRACE_ERROR(20, TEXT("the branding module has no icon %u"), m_iconResourceId);
    return E_FAIL;
  }
  if (m_icon != nullptr) DestroyIcon(m_icon);
  m_icon = copy;
  // Must stay the last step: from here on Load returns at once and nothing is read again.
  m_loaded = true;
  return S_OK;
}

// Reads the registry on each call and keeps nothing; this text is separate from the numeric
// ProductID that Load takes from the settings.
bool CProductInfo::GetProductID(CStringW& out) {
  if (!ReadSiloString(TEXT("PRODUCTID"), out)) return false;
  QV_TRACE_INFO(30, TEXT("PRODUCTID = %s"), out);
  return true;
}

// Expects m_lock to be held. The buffer is attached before the query fills it, so after a failed
// query m_identifier exists without content; m_identifierRead alone tells whether it may be used.
HRESULT CProductInfo::ReadIdentifier() {
  const WCHAR* root = qv::CSiloInfo::GetRegistryRoot();
  CStringW path;
  if (root == nullptr || !qv::CStringConvert::Format(path, TEXT("%s\\Identifiers"), root)) return E_OUTOFMEMORY;
  qv::CRegistry key;
  if (!key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ | qv::CSiloInfo::GetRegistryView()))
    return HRESULT_FROM_WIN32(static_cast<DWORD>(key.GetLastError()));
  qv::CMemoryImpl* memory = qv::CMemoryImpl::Create();
  if (memory == nullptr) return E_OUTOFMEMORY;
  m_identifier.Attach(memory);
  if (!key.QueryBinaryValue(TEXT("CAT"), *memory->GetMemory()))
    return HRESULT_FROM_WIN32(static_cast<DWORD>(key.GetLastError()));
  m_identifierRead = true;
  return S_OK;
}

// Returns the stamped identifier as 128 lowercase hex digits. The stored bytes are read once and
// kept, while the stamp is made anew on each call, so two calls at different times give different
// texts.
HRESULT CProductInfo::GetCatId(CStringA& out) {
  qv::CLockGuard guard(m_lock);
  if (!m_identifierRead) {
    HRESULT hr = ReadIdentifier();
    if (FAILED(hr)) {
      QV_TRACE_ERROR(40, TEXT("the CAT identifier cannot be read: 0x%08X"), static_cast<uint32_t>(hr));
      return hr;
    }
  }
  if (!m_identifier) return E_OUTOFMEMORY;
  const uint8_t* stored = static_cast<const uint8_t*>(m_identifier->GetData());
  uint64_t size = m_identifier->GetSize();
  if (stored == nullptr) return E_FAIL;
  if (size < IDENTIFIER_BYTES) {
    // Stamping reads 64 bytes; a shorter value is refused rather than read past its end.
    QV_TRACE_ERROR(41, TEXT("the CAT identifier holds %I64u bytes, not 64"), size);
    // Dropping the short value makes the next call read the registry again, so a corrected value
    // is picked up without a restart.
    m_identifier.Release();
    m_identifierRead = false;
    return E_FAIL;
  }
  // A new state for each call means that the counter in the stamp is always 1; the time is what
  // varies.
  IdTokenState state;
  InitIdTokenState(&state);
  uint8_t stamped[IDENTIFIER_BYTES];
  if (StampIdTokenNow(&state, stored, stamped) != 0) return E_FAIL;
  qv::CExceptionInfo info;
  try {
    CStringA text;
    static const char DIGITS[] = "0123456789abcdef";
    // Two digits per byte, high half first: 0xA5 becomes "a5". The exact length goes to
    // ReleaseBuffer because no terminator is written here.
    char* buffer = text.GetBuffer(static_cast<int>(IDENTIFIER_BYTES * 2));
    for (size_t i = 0; i < IDENTIFIER_BYTES; ++i) {
      buffer[2 * i] = DIGITS[stamped[i] >> 4];
      buffer[2 * i + 1] = DIGITS[stamped[i] & 0x0F];
    }
    text.ReleaseBuffer(static_cast<int>(IDENTIFIER_BYTES * 2));
    out = text;
    return S_OK;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

// The number before the first dot: "22.5.1" gives 22, and a text without a dot is converted whole.
// 0 stands for a version that cannot be read or does not start with a number.
uint32_t CProductInfo::GetMajorVersion() {
  qv::CLockGuard guard(m_lock);
  qv::CExceptionInfo info;
  try {
    if (m_versionText.IsEmpty()) {
      CStringW version;
      if (!ReadSiloString(TEXT("PRODUCTVERSION"), version)) {
        tlk::ReportLogicalFailure(GetLastError());
        return 0;
      }
      if (version.GetLength() > 255) version = version.Left(255);
      // Kept for later calls. An empty text is not distinguished from one never read, so it leads
      // to another registry read.
      m_versionText = version;
    }
    CStringW copy = m_versionText;
    int dot = copy.Find(TEXT('.'));
    CStringW first = dot < 0 ? copy : copy.Left(dot);
    return static_cast<uint32_t>(_wtol(first.GetString()));
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return 0;
}

// Builds a code from the product id and the major version, and stores its parts for
// GetProductCodeShort and GetProductYear, which return empty texts until this has run.
CStringW CProductInfo::GetProductCode() {
  qv::CLockGuard guard(m_lock);
  // All three parts must be present. Where the year part is legitimately empty, as for id 3 below
  // version 4, the code is simply built again on each call.
  if (!m_productCode.IsEmpty() && !m_productYear.IsEmpty() && !m_fullProductCode.IsEmpty()) return m_fullProductCode;
  uint32_t major = GetMajorVersion();
  // -1 matches no case, so a failed load takes the default branch.
  int32_t id = SUCCEEDED(Load()) ? m_productId : -1;
  CStringW year;
  // The year is the major version plus 1993: 17 gives 2010.
  year.Format(TEXT("%lu"), static_cast<unsigned long>(major + 1993));
  const WCHAR* code = nullptr;
  switch (id) {
    case 1: code = TEXT("ktrd"); break;
    case 2: code = TEXT("ktre"); break;
    case 3: code = TEXT("ktrc"); break;
    case 4: code = TEXT("ktrf"); break;
    case 5: code = TEXT("ktrb"); break;
    case 6: code = TEXT("ktrg"); break;
    case 10: code = TEXT("ktri"); break;
    default:
      QV_TRACE_ERROR(50, TEXT("no product code for product id %d"), id);
      // Clears all three parts, so the getters cannot return a mix of old and new values.
      m_productCode.Empty();
      m_productYear.Empty();
      m_fullProductCode.Empty();
      return m_fullProductCode;
  }
  m_productCode = code;
  if (id == 2) {
    // From version 17 on the year is used, as in "ktre2010"; every earlier version gets the fixed
    // "1" and so "ktre1".
    m_productYear = major >= 17 ? year : CStringW(TEXT("1"));
    m_fullProductCode = m_productCode + m_productYear;
  } else if (id == 3) {
    m_productYear.Empty();
    m_fullProductCode = m_productCode;
    if (major >= 4) {
      // The stored year part is the bare number, whereas the full code puts a "v" before it:
      // version 5 gives "5" and "ktrcv5".
      m_productYear.Format(TEXT("%lu"), static_cast<unsigned long>(major));
      m_fullProductCode.AppendFormat(TEXT("v%lu"), static_cast<unsigned long>(major));
    }
  } else if (id == 10) {
    // Here the "v" belongs to the stored part as well: version 5 gives "v5" and "ktriv5".
    m_productYear.Format(TEXT("v%lu"), static_cast<unsigned long>(major));
    m_fullProductCode = m_productCode + m_productYear;
  } else {
    m_productYear = year;
    m_fullProductCode = m_productCode + m_productYear;
  }
  return m_fullProductCode;
}

// The language is the one for which the resource locator finds the named module, not the system
// setting. When nothing is found the text stays empty and the next call searches again.
CStringW CProductInfo::GetUILanguageCode() {
  qv::CLockGuard guard(m_lock);
  if (m_uiLanguageCode.IsEmpty()) {
    CStringW folder;
    CStringW path;
    LANGID language = 0;
    if (qv::CPathExpansion::ExpandPath(TEXT("%MUIDIR%"), folder) &&
        qv::CResourceModuleLocatorBase::FindResourceModule(folder, TEXT("zrUICtlr.loc"), path, &language)) {
      // Primary language first, then the sublanguage, each as two hex digits: 0x0409 splits into 9
      // and 1 and gives "0901".
      m_uiLanguageCode.Format(TEXT("%02X%02X"), static_cast<unsigned>(language & 0x3FF),
                              static_cast<unsigned>(language >> 10));
    }
  }
  return m_uiLanguageCode;
}

CStringW CProductInfo::GetInstallCacheName() {
  qv::CLockGuard guard(m_lock);
  if (m_installCacheName.IsEmpty()) {
    CStringW folder;
    if (!qv::CPathExpansion::ExpandPath(TEXT("%INSTALLCACHEDIR%"), folder)) {
      QV_TRACE_ERROR(60, TEXT("the install cache folder cannot be expanded"));
      tlk::ReportLogicalFailure(GetLastError());
      return m_installCacheName;
    }
    // Keeps the last component of the path: "C:\Cache\Abc" gives "Abc".
    int slash = folder.ReverseFind(TEXT('\\'));
    m_installCacheName = slash < 0 ? folder : folder.Mid(slash + 1);
  }
  return m_installCacheName;
}

// Always succeeds: an unknown id and a failed load both give "OTH". These codes are a set of their
// own and do not simply repeat GetProductCode in capitals; id 3, for instance, ends in H here and
// in c there.
HRESULT CProductInfo::GetLayoutCode(CStringW& out) {
  qv::CLockGuard guard(m_lock);
  int32_t id = SUCCEEDED(Load()) ? m_productId : -1;
  switch (id) {
    case 1: out = TEXT("KTRD"); break;
    case 2: out = TEXT("KTRE"); break;
    case 3: out = TEXT("KTRH"); break;
    case 4: out = TEXT("KTRF"); break;
    case 5: out = TEXT("KTRB"); break;
    case 6: out = TEXT("KTRG"); break;
    // The registry test goes first and wins when both tests would hold.
    case 10: out = IsKTRDProduct() ? TEXT("LKWSKTRD") : IsLKWSLBLayout() ? TEXT("LKWSLB") : TEXT("LKWS"); break;
    default: out = TEXT("OTH"); break;
  }
  return S_OK;
}

// Looks at a fixed registry key, not at the silo root that GetProductID reads. A missing key or
// value means false.
bool CProductInfo::IsKTRDProduct() {
  qv::CExceptionInfo info;
  try {
    CStringW path;
    path.Format(TEXT("SOFTWARE\\Tavrel\\%ls"), TEXT("{0C55C096-0F1D-4F28-AAA2-85EF591126E7}"));
    qv::CRegistry key;
    CStringW value;
    if (!key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ | qv::CSiloInfo::GetRegistryView()) ||
        !key.QueryStringValue(TEXT("PRODUCTID"), value))
      return false;
    return value.CompareNoCase(TEXT("KTRD")) == 0;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return false;
}

// A layout value that cannot be read is treated like one other than 11, without a trace.
bool CProductInfo::IsLKWSLBLayout() {
  qv::CObjectPtr<qv::ISettingsManager> settings;
  if (qv::Failed(qv::CreateSettingsManager(qv::GetModuleLifetimeMgr(), settings.Receive())) || !settings) return false;
  qv::CObjectPtr<qv::ISettingsKey> key;
  uint32_t layout = 0;
  if (qv::Failed(settings->OpenKey(TEXT("Dynamic\\QEL\\Settings\\InstOps"), key.Receive())) || !key ||
      qv::Failed(key->GetDWORD(TEXT("LKWSLayout"), &layout)))
    return false;
  return layout == 11;
}

// Fills the outputs in turn, so after a failure the earlier ones may already be set; callers
// should use them only on success. The layout, cache name and locale are kept between calls, while
// the channel is worked out each time.
HRESULT CProductInfo::GetSearchPartnerInfo(uint32_t geoId, CStringW& layout, CStringW& cacheName, CStringW& country,
                                           CStringW& locale, CStringW& channel) {
  qv::CExceptionInfo info;
  try {
    {
      qv::CLockGuard guard(m_lock);
      if (m_layoutCode.IsEmpty()) GetLayoutCode(m_layoutCode);
      layout = m_layoutCode;
    }
    cacheName = GetInstallCacheName();

    qv::CLockGuard guard(m_lock);
    // geoId counts only while the locale is still empty; later calls return the stored country
    // whatever id they pass.
    if (m_locale.IsEmpty()) {
      LANGID language = GetUserDefaultUILanguage();
      if (language == 0) return HRESULT_FROM_WIN32(GetLastError());
      // Drops the sublanguage, as only the language name is wanted: 0x0409 becomes 0x0009.
      LCID neutral = static_cast<LCID>(language & 0x3FF);
      int size = GetLocaleInfoW(neutral, LOCALE_SISO639LANGNAME, nullptr, 0);
      if (size <= 0) return HRESULT_FROM_WIN32(GetLastError());
      CStringW name;
      int length = GetLocaleInfoW(neutral, LOCALE_SISO639LANGNAME, name.GetBuffer(size), size);
      // The returned length includes the terminator, so "en" is reported as 3 and stored as 2. The
      // buffer is released before the failure check, which keeps the string valid on both paths.
      name.ReleaseBuffer(length > 0 ? length - 1 : 0);
      if (length <= 0) return HRESULT_FROM_WIN32(GetLastError());
      m_locale.Format(TEXT("%ls_%ls"), name.Left(2).GetString(), CountryOfGeoId(geoId));
    }
    locale = m_locale;
    // Taken from the end of the locale, so the two always agree: "de_DE" gives "DE".
    country = m_locale.Right(2);

    tlk::CFeatureManager manager;
    tlk::CFeatureWrapper attributes;
    HRESULT hr = manager.GetFeature(tlk::FeatureId_ProductAttributes, attributes);
    if (FAILED(hr)) {
      QV_TRACE_ERROR(70, TEXT("no product attributes: 0x%08X"), static_cast<uint32_t>(hr));
      return hr;
    }
    DWORD flags = 0;
    hr = GetFeaturePropertyDword(attributes, 6, &flags);
    if (FAILED(hr)) {
      QV_TRACE_ERROR(71, TEXT("no channel flags: 0x%08X"), static_cast<uint32_t>(hr));
      return hr;
    }
    CStringW text = TEXT("retail");
    // The order decides when several bits are set: 0x50 gives "drl", because 0x40 is tested before
    // 0x10. For 0x280 either of its two bits is enough.
    if ((flags & 0x40) != 0) {
      text = TEXT("drl");
    } else if ((flags & 0x280) != 0) {
      text = TEXT("oem");
    } else if ((flags & 0x10) != 0) {
      qv::CObjectPtr<qv::IString> partner;
      CStringW id;
      // When the partner id is missing, unreadable or empty, the channel stays "retail" and the
      // call still succeeds.
      if (SUCCEEDED(GetFeaturePartnerId(attributes, partner.Receive())) && qv::ReadStringObject(partner, id) &&
          !id.IsEmpty())
        text = id;
    }
    // The limit matters for partner ids, as the fixed names are shorter than 8 characters.
    channel = text.Left(8);
    return S_OK;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

// True only when the layout flag is set and the partner id equals the one compared below. Each
// failure on the way gives false.
bool CProductInfo::IsPartnerEdition() {
  qv::CExceptionInfo info;
  try {
    tlk::CFeatureManager manager;
    tlk::CFeatureWrapper attributes;
    bool flag = false;
    qv::CObjectPtr<qv::IString> partner;
    CStringW id;
    if (FAILED(manager.GetFeature(tlk::FeatureId_ProductAttributes, attributes)) ||
        FAILED(GetFeatureLayoutFlag(attributes, &flag)) || !flag ||
        FAILED(GetFeaturePartnerId(attributes, partner.Receive())) || !qv::ReadStringObject(partner, id))
      return false;
    return !id.IsEmpty() && id.CompareNoCase(TEXT("1122")) == 0;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return false;
}

// Tests the layout flag alone, without the channel bits that GetSearchPartnerInfo uses for "drl".
bool CProductInfo::IsDRLLayout() {
  tlk::CFeatureManager manager;
  tlk::CFeatureWrapper attributes;
  bool flag = false;
  return SUCCEEDED(manager.GetFeature(tlk::FeatureId_ProductAttributes, attributes)) &&
         SUCCEEDED(GetFeatureLayoutFlag(attributes, &flag)) && flag;
}

// Does not compute anything: GetProductCode must have run before.
CStringW CProductInfo::GetProductCodeShort() {
  qv::CLockGuard guard(m_lock);
  return m_productCode;
}

CStringW CProductInfo::GetProductYear() {
  qv::CLockGuard guard(m_lock);
  return m_productYear;
}

// Empty until Load has read the name from the branding module.
CStringW CProductInfo::GetProductName() {
  qv::CLockGuard guard(m_lock);
  return m_productName;
}

CStringW CProductInfo::GetHelpFile() {
  qv::CLockGuard guard(m_lock);
  return m_helpFile;
}

// Does not trigger Load; the id is meaningful once LoadSteps has stored it.
int32_t CProductInfo::GetProductIdValue() {
  qv::CLockGuard guard(m_lock);
  return m_productId;
}

// The handle stays owned by this object, so callers must not destroy it.
HICON CProductInfo::GetIcon() {
  qv::CLockGuard guard(m_lock);
  return m_icon;
}

namespace {

// Hands back the whole collection once the key is known to exist with the expected type. A wrong
// type is reported as not found, like a missing key.
HRESULT GetProperty(tlk::CFeatureWrapper& feature, uint64_t key, qv::ValueType type,
                    qv::CObjectPtr<qv::IKeyValueCollection>& properties) {
  HRESULT hr = feature.GetProperties(properties.Receive());
  if (FAILED(hr)) return hr;
  if (!properties) return E_POINTER;
  if (!properties->Exists(key) || properties->GetType(key) != type) return E_NOT_FOUND;
  return S_OK;
}

}  // namespace

HRESULT GetFeaturePartnerId(tlk::CFeatureWrapper& feature, qv::IString** out) {
  qv::CObjectPtr<qv::IKeyValueCollection> properties;
  HRESULT hr = GetProperty(feature, 68, qv::ValueType::Object, properties);
  if (FAILED(hr)) return hr;
  qv::CObjectPtr<qv::IObject> object;
  qv::CObjectPtr<qv::IString> text;
  // An object that is no string counts as not found.
  if (!properties->GetObject(68, object.Receive()) || qv::Failed(text.QueryFrom(object, qv::IID_IString)))
    return E_NOT_FOUND;
  *out = text.Detach();
  return S_OK;
}

// Skips the type check of GetProperty and leaves the reading of key 7 to GetCollectionBool, whose
// result it returns.
HRESULT GetFeatureLayoutFlag(tlk::CFeatureWrapper& feature, bool* out) {
  qv::CObjectPtr<qv::IKeyValueCollection> properties;
  HRESULT hr = feature.GetProperties(properties.Receive());
  if (FAILED(hr)) return hr;
  return tlk::GetCollectionBool(properties, 7, out);
}
