// Readers of the toolbar's per-user settings and of the page-analysis server configuration that
// the product answers carry. Each call makes its own connection and keeps nothing.
#include "ScriptManager.h"

#include <memory>

#include "NativeHostMessage.h"
#include "product/ProductInfo.h"
#include "qvExceptionInfo.h"
#include "qvInstanceFactory.h"
#include "qvPrivilege.h"
#include "qvSettingsManager.h"
#include "qvTrustedModuleLoader.h"

#ifndef QV_PRODUCT_WEB_SITE
// May be set by the build, but must stay a string literal: the paths below are joined to it by
// literal concatenation, which a variable would not allow.
#define QV_PRODUCT_WEB_SITE TEXT("https://www.korvane.com")
#endif

namespace {

constexpr const WCHAR* kDefaultSearchValue = TEXT("DefaultSearchSettingsUrl");
constexpr const WCHAR* kPartnerDefaultSearchValue = TEXT("DefaultSearchSettingsUrl_Cablora");
constexpr size_t kToolbarStringCharacters = 260;

const WCHAR* BuiltInDefaultSearchUrl(bool partner) {
  return partner ? QV_PRODUCT_WEB_SITE TEXT("/kdqdefaultsearch") : QV_PRODUCT_WEB_SITE TEXT("/defaultsearch");
}

// The per-user toolbar key (with `subkey` when given) of the thread's user, opened through a
// connection of its own that lives as long as this object.
class CToolbarKey {
 public:
  explicit CToolbarKey(ScriptManager& manager) : m_owner(manager) {}

  // Must succeed before any other member is used, since GetString goes through m_key without a
  // check. With subkey "DefaultSearch" the path becomes Dynamic\QEL\Settings\Toolbar\, then the
  // SID, then \DefaultSearch; with null it ends at the SID.
  HRESULT Open(const WCHAR* subkey) {
    CStringW sid;
    if (!qv::GetThreadUserSidString(sid)) {
      QV_TRACE_ERROR(1800, TEXT("toolbar settings: the user's SID cannot be read"));
      return E_FAIL;
    }
    CStringW path;
    path.Format(TEXT("%s\\%s"), TEXT("Dynamic\\QEL\\Settings\\Toolbar"), sid.GetString());
    if (subkey != nullptr) {
      // Format writes into path while it reads its arguments, so the old text has to come from a
      // separate copy.
      CStringW base(path);
      path.Format(TEXT("%s\\%s"), base.GetString(), subkey);
    }
    if (path.IsEmpty()) {
      QV_TRACE_ERROR(1801, TEXT("toolbar settings: the key path cannot be made"));
      return E_FAIL;
    }
    qv::Result result = m_owner.GetToolbarSettingsManager(m_manager.Receive());
    // A success code without an object counts as a failure too, so the pointer can be used below
    // without another test.
    if (qv::Failed(result) || !m_manager) {
      QV_TRACE_ERROR(1802, TEXT("toolbar settings: no settings manager (0x%08X)"), static_cast<uint32_t>(result));
      return E_FAIL;
    }
    result = m_manager->OpenKey(path.GetString(), m_key.Receive());
    if (qv::Failed(result) || !m_key) {
      QV_TRACE_ERROR(1803, TEXT("toolbar settings: key %s cannot be opened (0x%08X)"), path.GetString(),
                     static_cast<uint32_t>(result));
      return E_FAIL;
    }
    return S_OK;
  }

  // One read into a buffer of 260 characters; a longer value is not read.
  qv::Result GetString(const WCHAR* name, CStringW& out) {
    WCHAR buffer[kToolbarStringCharacters] = {};
    size_t characters = kToolbarStringCharacters;
    const qv::Result result = m_key->GetString(name, buffer, &characters);
    if (qv::Succeeded(result)) {
      // The last slot is forced to zero so that the copy into `out` ends inside the buffer; at
      // most 259 characters are taken. On failure `out` keeps what it had.
      buffer[kToolbarStringCharacters - 1] = 0;
      out = buffer;
    }
    return result;
  }

  qv::ISettingsManager* Manager() const { return m_manager.Get(); }
  qv::ISettingsKey* Key() const { return m_key.Get(); }

 private:
  ScriptManager& m_owner;  // holds the library, which outlives every read
  qv::CObjectPtr<qv::ISettingsManager> m_manager;
  // Declared after the manager, so it is destroyed first: the key goes before the connection it
  // was opened through.
  qv::CObjectPtr<qv::ISettingsKey> m_key;
};

// A non-empty string of the toolbar key (or its subkey) into `out`; E_FAIL otherwise.
HRESULT ReadToolbarString(ScriptManager& manager, const WCHAR* subkey, const WCHAR* name, CStringW& out) {
  CToolbarKey key(manager);
  HRESULT hr = key.Open(subkey);
  if (FAILED(hr)) return hr;
  // Read into a local first, so that the caller's string is unchanged when the value is missing or
  // empty.
  CStringW text;
  const qv::Result result = key.GetString(name, text);
  if (qv::Failed(result) || text.IsEmpty()) {
    QV_TRACE_ERROR(1804, TEXT("toolbar settings: %s has no value (0x%08X)"), name, static_cast<uint32_t>(result));
    return E_FAIL;
  }
  out = text;
  return S_OK;
}

// A string of unknown length: the size first, then the text.
HRESULT ReadSizedString(qv::ISettingsKey* key, const WCHAR* name, CStringW& out) {
  // With no buffer and a size of 0, BufferTooSmall is the expected answer and brings the length
  // needed. Any other result, even a success, gives no length to allocate by and ends the read.
  size_t characters = 0;
  qv::Result result = key->GetString(name, nullptr, &characters);
  if (result != qv::SettingsResult::BufferTooSmall) {
    QV_TRACE_ERROR(1805, TEXT("ReadPellickConfig: size of %s: 0x%08X"), name, static_cast<uint32_t>(result));
    return E_FAIL;
  }
  // One slot more than reported, all zeroed. The second read is told only the reported size, so
  // for 12 characters the 13th slot stays zero and ends the text even if the count left out the
  // terminator.
  std::unique_ptr<WCHAR[]> buffer(new WCHAR[characters + 1]());
  result = key->GetString(name, buffer.get(), &characters);
  if (qv::Failed(result)) {
    QV_TRACE_ERROR(1806, TEXT("ReadPellickConfig: %s cannot be read: 0x%08X"), name, static_cast<uint32_t>(result));
    return E_FAIL;
  }
  out = buffer.get();
  return S_OK;
}

}  // namespace

qv::Result ScriptManager::GetToolbarSettingsManager(qv::ISettingsManager** out) {
  return m_toolbarSettings.GetSettingsManager(out);
}

// Goes straight after the try block and needs a local named `info`. It ends in a return, so
// nothing may follow it in the function; what it catches reaches the caller as E_OUTOFMEMORY, not
// as an exception.
#define QV_SETTINGS_READER_GUARD_END(name)        \
  QV_CATCH_STD(info)                              \
  QV_TRACE_EXCEPTION(info);                       \
  QV_TRACE_ERROR(1807, TEXT("%hs failed"), name); \
  return E_OUTOFMEMORY;

HRESULT ScriptManager::GetDefaultSearchSettingsUrl(CStringW& url) {
  qv::CExceptionInfo info;
  try {
    // One test picks both the value name and the built-in address, which keeps the two in step.
    const bool partner = CProductInfo::IsPartnerEdition();
    url = BuiltInDefaultSearchUrl(partner);
    if (url.IsEmpty()) {
      QV_TRACE_ERROR(1808, TEXT("GetDefaultSearchSettingsUrl: the default cannot be copied"));
      return E_FAIL;
    }
    // The result is ignored on purpose: `url` already holds the built-in address, and this call
    // replaces it only when it succeeds. A missing key or value therefore still ends in S_OK with
    // a usable address.
    GetDefaultSearchUrl(partner ? kPartnerDefaultSearchValue : kDefaultSearchValue, url);
    return S_OK;
  }
  QV_SETTINGS_READER_GUARD_END("GetDefaultSearchSettingsUrl")
}

// Changes `url` only on S_OK. When the value is absent, the call stores the built-in address and
// still fails; a later call returns the stored text if that write went through.
HRESULT ScriptManager::GetDefaultSearchUrl(const WCHAR* valueName, CStringW& url) {
  qv::CExceptionInfo info;
  try {
    CToolbarKey key(*this);
    HRESULT hr = key.Open(TEXT("DefaultSearch"));
    if (FAILED(hr)) return hr;
    CStringW text;
    const qv::Result result = key.GetString(valueName, text);
    // Tested apart from other failures, so that the default is written only where no value exists
    // and never over one that merely could not be read.
    if (result == qv::SettingsResult::NotFound) {
      // Stored once, so that the next read finds it; nothing was read this time.
      const WCHAR* fallback = BuiltInDefaultSearchUrl(CProductInfo::IsPartnerEdition());
      // The fallback follows the edition and not `valueName`, so a caller has to pass the name
      // that belongs to the running edition.
      qv::Result write = key.Key()->SetString(valueName, fallback);
      // Committed only after the value was set. A failed write is just traced, because the answer
      // is E_FAIL either way.
      if (qv::Succeeded(write)) write = key.Manager()->CommitKey(key.Key());
      if (qv::Failed(write)) {
        QV_TRACE_ERROR(1809, TEXT("GetDefaultSearchUrl: the default cannot be stored: 0x%08X"),
                       static_cast<uint32_t>(write));
      }
      return E_FAIL;
    }
    if (qv::Failed(result) || text.IsEmpty()) {
      QV_TRACE_ERROR(1810, TEXT("GetDefaultSearchUrl: %s has no value (0x%08X)"), valueName,
                     static_cast<uint32_t>(result));
      return E_FAIL;
    }
    url = text;
    return S_OK;
  }
  QV_SETTINGS_READER_GUARD_END("GetDefaultSearchUrl")
}

HRESULT ScriptManager::GetHomePageUrl(CStringW& url) {
  qv::CExceptionInfo info;
  try {
    // There is no built-in home page: a missing or empty value gives E_FAIL and leaves `url`
    // alone.
    return ReadToolbarString(*this, TEXT("Homepage"), TEXT("HomePageDefaultURL"), url);
  }
  QV_SETTINGS_READER_GUARD_END("GetHomePageUrl")
}

HRESULT ScriptManager::GetSearchBoxBornDate(uint32_t browserKind, CStringW& text) {
  qv::CExceptionInfo info;
  try {
    const WCHAR* name = nullptr;
    if (browserKind == 1) {
      name = TEXT("SearchBoxBornDate_IE");
    } else if (browserKind == BROWSER_KIND_CHROME) {
      name = TEXT("SearchBoxBornDate_Chrome");
    }
    // An unknown kind is refused before any connection is made.
    if (name == nullptr) {
      QV_TRACE_ERROR(1811, TEXT("GetSearchBoxBornDate: browser kind %u"), browserKind);
      return E_INVALIDARG;
    }
    // The null subkey means that these dates lie directly in the user's key, unlike the search and
    // home page addresses.
    return ReadToolbarString(*this, nullptr, name, text);
  }
  QV_SETTINGS_READER_GUARD_END("GetSearchBoxBornDate")
}

// Fills its outputs one by one, in the order flag, server, report server, so they count only on
// success. If ReportServer cannot be read, `secureLookup` and `server` have already changed.
HRESULT ScriptManager::ReadPellickConfig(CStringW& server, CStringW& reportServer, bool& secureLookup) {
  qv::CExceptionInfo info;
  try {
    qv::IInstanceFactory* factory = qv::GetInstanceFactory();
    if (factory == nullptr) {
      QV_TRACE_ERROR(1813, TEXT("ReadPellickConfig: no instance factory"));
      return E_FAIL;
    }
    qv::CObjectPtr<qv::IPageAnalysisSettings> settings;
    qv::Result result = factory->CreateInstance(qv::CLSID_PageAnalysisSettings, qv::IID_IPageAnalysisSettings,
                                                settings.ReceiveVoid());
    if (qv::Failed(result) || !settings) {
      QV_TRACE_ERROR(1814, TEXT("ReadPellickConfig: no page-analysis settings (0x%08X)"),
                     static_cast<uint32_t>(result));
      return E_FAIL;
    }
    const WCHAR* path = TEXT("QEL\\DVRQX\\Pellick\\Config");
    qv::CObjectPtr<qv::ISettingsKey> key;
    result = settings->CreateKey(path, key.Receive());
    if (qv::Failed(result) || !key) {
      QV_TRACE_ERROR(1815, TEXT("ReadPellickConfig: key %s: 0x%08X"), path, static_cast<uint32_t>(result));
      // A real failure keeps its own code; a success without a key has none to pass on and becomes
      // E_FAIL.
      return qv::Failed(result) ? qv::ResultToHResult(result) : E_FAIL;
    }
    // The 1 is no default for the caller: a failed read ends the call before `secure` is used.
    uint32_t secure = 1;
    result = key->GetDWORD(TEXT("SecureWRSLookup"), &secure);
    if (qv::Failed(result)) {
      QV_TRACE_ERROR(1816, TEXT("ReadPellickConfig: SecureWRSLookup: 0x%08X"), static_cast<uint32_t>(result));
      return E_FAIL;
    }
    // Only exactly 1 turns secure lookup on; 0 and 2 both give false.
    secureLookup = secure == 1;
    HRESULT hr = ReadSizedString(key, TEXT("ServerIP"), server);
    if (SUCCEEDED(hr)) hr = ReadSizedString(key, TEXT("ReportServer"), reportServer);
    return hr;
  }
  QV_SETTINGS_READER_GUARD_END("ReadPellickConfig")
}
