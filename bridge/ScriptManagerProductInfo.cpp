// "productInfo": the installed product's facts, gathered afresh for every request.
#include "ScriptManager.h"

#include "RequestParam.h"
#include "Utf8Text.h"
#include "product/KorResourceModule.h"
#include "NativeHostMessage.h"
#include "product/ProductInfo.h"
#include "product/UsageStats.h"
#include "product/WNVersion.h"
#include "qvExceptionInfo.h"
#include "qvSiloInfo.h"
#include "qvStringObject.h"
#include "TLK_SettingsHelper.h"
#include "qvWString.h"

namespace {

// An empty text adds no member, so the receiver sees a missing fact as an absent name, not as "".
// If the reply already has a member of that name, it stays as it was.
void SetText(Json::Value& reply, const char* name, const CStringW& text) {
  if (!text.IsEmpty()) {
    reply[name] = Utf8Text::FromWide(qv::WStringView(text.GetString(), text.GetLength()));
  }
}

// Gives the number 1 or 0, not a JSON boolean, so the receiver has to test for a number.
Json::Value Flag(bool value) { return Json::Value(value ? 1 : 0); }

// "PRODUCTVERSION" of the product-silo registry root; empty when it cannot be read.
CStringW ReadProductVersion() {
  CStringW version;
  const WCHAR* root = qv::CSiloInfo::GetRegistryRoot();
  // The null test comes first, so the registry is not read without a root. Whatever a failed read
  // may have left in the text is cleared.
  if (root == nullptr || !tlk::ReadHklmString(root, TEXT("PRODUCTVERSION"), version)) version.Empty();
  return version;
}

// Both ids must be readable, but only the window id is handed back; the tab id is merely checked
// for. The output is written on success only.
bool ReadWindowAndTab(const Json::Value& request, uint32_t& window, const WCHAR* handler) {
  RequestParam<uint32_t> windowId{"windowId"};
  RequestParam<uint32_t> tabId{"tabId"};
  if (!ReadUIntParam(windowId, request) || !ReadUIntParam(tabId, request)) {
    QV_TRACE_ERROR(1821, TEXT("%s: no windowId or tabId"), handler);
    return false;
  }
  window = windowId.value;
  return true;
}

// The start of the two small answers: Chrome only, a new reply named by the message, the window.
HRESULT BeginNamedReply(uint32_t browserKind, const Json::Value& request, const char* callerId, const WCHAR* handler,
                        Json::Value& reply, uint32_t& windowId) {
  // The browser kind is checked before anything is read, so a request from another browser gets
  // E_FAIL even if its ids are missing too.
  if (browserKind != BROWSER_KIND_CHROME) {
    QV_TRACE_ERROR(1831, TEXT("%s: browser kind %u"), handler, browserKind);
    return E_FAIL;
  }
  // The reply starts empty and not as a copy of the request, so nothing the request contained is
  // echoed. On a failure it may already hold callerId, but the callers return without sending it.
  reply = Json::Value(Json::objectValue);
  reply["callerId"] = callerId;
  return ReadWindowAndTab(request, windowId, handler) ? S_OK : E_INVALIDARG;
}

// Sending goes through the manager's SendReply; this wrapper adds the trace and passes the result
// on unchanged.
HRESULT Send(ScriptManager& manager, uint32_t browserKind, uint32_t windowId, const Json::Value& reply,
             const WCHAR* handler) {
  const HRESULT hr = manager.SendReply(browserKind, windowId, reply);
  if (FAILED(hr)) {
    QV_TRACE_ERROR(1830, TEXT("%s: the reply cannot be sent: 0x%08X"), handler, static_cast<uint32_t>(hr));
  }
  return hr;
}

}  // namespace

// Attaches a wrapper on first use; later requests find it attached and return at once. The
// wrappers passed in are members of the manager, which is why requests can race here.
HRESULT ScriptManager::AttachFeature(const GUID& featureId, tlk::CFeatureWrapper& wrapper) {
  if (wrapper.IsAttached()) return S_OK;
  qv::CObjectPtr<qv::IFeatureManager> manager;
  HRESULT hr = m_featureManager.GetManager(manager.Receive());
  if (SUCCEEDED(hr)) {
    qv::CObjectPtr<qv::IObject> object;
    // The framework reports in its own result type. It is carried through both steps, so that the
    // interface query runs only after the feature was found, and is converted to an HRESULT at the
    // end.
    qv::Result result = manager->GetFeature(featureId, object.Receive());
    qv::CObjectPtr<qv::IFeature> feature;
    if (qv::Succeeded(result)) result = feature.QueryFrom(object, qv::IID_IFeature);
    hr = qv::Succeeded(result) ? wrapper.Attach(feature, manager) : qv::ResultToHResult(result);
    // A racing request attached the same feature first; the attach itself is one locked step, so
    // neither detaches the other's.
    if (hr == static_cast<HRESULT>(0x800704DFu)) hr = S_OK;
  }
  // The wrapper's state is checked as well as the code, because callers read from the wrapper
  // right after S_OK. A success code without an attached feature becomes E_FAIL.
  if (FAILED(hr) || !wrapper.IsAttached()) {
    QV_TRACE_ERROR(1820, TEXT("feature %08X cannot be attached: 0x%08X"), featureId.Data1, static_cast<uint32_t>(hr));
    return FAILED(hr) ? hr : E_FAIL;
  }
  return S_OK;
}

// Facts are collected first and put into the reply afterwards. A fact that cannot be read is
// usually left out and the reply still goes out. Unreadable ids, a feature that cannot be
// attached, a catalogue id that cannot be widened or an exception end the request without a reply.
HRESULT ScriptManager::HandleProductInfo(uint32_t browserKind, Json::Value& request) {
  uint32_t windowId = 0;
  if (!ReadWindowAndTab(request, windowId, TEXT("productInfo"))) return E_INVALIDARG;

  CStringW machineId;
  tlk::GetMachineId(machineId);
  CProductInfo product;
  CStringA catId;
  if (FAILED(product.GetCatId(catId))) {
    QV_TRACE_ERROR(1822, TEXT("productInfo: no catalogue id"));
    catId.Empty();
  }
  const CStringW version = ReadProductVersion();
  CStringW productId;
  if (!CProductInfo::GetProductID(productId)) productId.Empty();
  // A geo id of 0 means there is no valid search setting; any other value makes FynSearchValid 1.
  const bool searchValid = GetSearchGeoId() != 0;
  CStringW layout, cacheName, country, locale, channel;
  product.GetSearchPartnerInfo(GetSearchGeoId(), layout, cacheName, country, locale, channel);
  const CStringW language = product.GetUILanguageCode();
  if (language.IsEmpty()) QV_TRACE_ERROR(1823, TEXT("productInfo: no UI language code"));

  // Both wrappers must be attached before the property reads below, which take them as their
  // source.
  HRESULT hr = AttachFeature(tlk::FeatureId_SitelumeSettings, m_sitelumeFeature);
  if (FAILED(hr)) return hr;
  hr = AttachFeature(tlk::FeatureId_ProductAttributes, m_productAttributes);
  if (FAILED(hr)) return hr;

  bool sitelume = false, markup = false, antiphishing = false;
  // Each flag is reset when its own read fails, so an unreadable setting is reported as off and
  // does not affect the other two.
  if (FAILED(tlk::GetFeatureBool(m_sitelumeFeature, 2, &sitelume))) sitelume = false;
  if (FAILED(tlk::GetFeatureBool(m_sitelumeFeature, 3, &markup))) markup = false;
  if (FAILED(tlk::GetFeatureBool(m_sitelumeFeature, 4, &antiphishing))) antiphishing = false;

  // Starts as true, so a configuration read that does not set it leaves wrshttps on.
  bool secure = true;
  CStringW server, reportServer;
  if (FAILED(ReadPellickConfig(server, reportServer, secure))) {
    QV_TRACE_ERROR(1824, TEXT("productInfo: page-analysis configuration incomplete"));
  }
  CStringW searchSettings, homePage;
  if (FAILED(GetDefaultSearchSettingsUrl(searchSettings))) QV_TRACE_ERROR(1825, TEXT("productInfo: no search page"));
  if (FAILED(GetHomePageUrl(homePage))) QV_TRACE_ERROR(1826, TEXT("productInfo: no home page"));
  qv::CObjectPtr<qv::IString> partnerId;
  if (FAILED(GetFeaturePartnerId(m_productAttributes, partnerId.Receive()))) {
    QV_TRACE_ERROR(1827, TEXT("productInfo: no partner id"));
  }

  qv::CExceptionInfo info;
  try {
    // GetCollection works on a copy of the request and leaves its outcome there. This keeps its
    // changes out of the reply, which is copied from the untouched request.
    Json::Value scratch(request);
    if (FAILED(m_formData.GetCollection(0, scratch))) QV_TRACE_ERROR(1828, TEXT("productInfo: no safe-search list"));
    // The request's own members, windowId and tabId among them, go back with the answer, and the
    // facts are added on top.
    Json::Value reply(request);
    SetText(reply, "productId", productId);
    SetText(reply, "productVersion", version);
    SetText(reply, "lang", language);
    SetText(reply, "mid", machineId);
    SetText(reply, "FynProdName", layout);
    SetText(reply, "FynVer", cacheName);
    SetText(reply, "FynGeo", country);
    SetText(reply, "FynLocale", locale);
    SetText(reply, "FynChannel", channel);
    SetText(reply, "DSSettingsURL", searchSettings);
    SetText(reply, "TavrelHomePageUrl", homePage);
    if (!catId.IsEmpty()) {
      CStringW wideCatId;
      if (!AnsiToWide(catId, wideCatId)) {
        QV_TRACE_ERROR(1829, TEXT("productInfo: the catalogue id cannot be widened"));
        return E_FAIL;
      }
      SetText(reply, "catId", wideCatId);
    }
    SetText(reply, "wrsserver", server);
    SetText(reply, "wrsreportserver", reportServer);
    // Sent as a JSON boolean, unlike the 1 or 0 of the flags further down.
    reply["wrshttps"] = secure;
    if (partnerId && partnerId->GetLength() != 0) {
      reply["partnerId"] = Utf8Text::FromWide(partnerId->GetStringW());
    }
    // The type is tested first because jsoncpp's isMember expects an object. The list can be moved
    // out, since the copy is not used again.
    if (scratch.isObject() && scratch.isMember("result")) {
      reply["safeSearchUrls"] = std::move(scratch["result"]);
    }
    reply["sitelumeEnabled"] = Flag(sitelume);
    reply["sitelumeMarkupEnabled"] = Flag(markup);
    reply["FynSearchValid"] = Flag(searchValid);
    reply["antiphishingEnabled"] = Flag(antiphishing);
    reply["DRLLayout"] = Flag(CProductInfo::IsDRLLayout());
    hr = Send(*this, browserKind, windowId, reply, TEXT("productInfo"));
    // Other success codes, such as S_FALSE, are reduced to S_OK, so callers see S_OK or a failure.
    return FAILED(hr) ? hr : S_OK;
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

// The amount of data depends on one setting: when feedback is enabled the reply carries the
// product facts, otherwise just callerId and a 0 flag. The receiver thus gets an answer in both
// cases.
HRESULT ScriptManager::HandleGetExtensionFeedbackParams(uint32_t browserKind, Json::Value& request) {
  const WCHAR* handler = TEXT("getExtensionFeedbackParams");
  Json::Value reply;
  uint32_t windowId = 0;
  const HRESULT begun = BeginNamedReply(browserKind, request, "getExtensionFeedbackParams", handler, reply, windowId);
  if (FAILED(begun)) return begun;

  // Disabled until a read proves otherwise. Settings that cannot be opened end the request, while
  // a value that cannot be read counts as disabled and is still answered.
  uint32_t disabled = 1;
  qv::CExceptionInfo info;
  try {
    tlk::CSettingsHelper settings;
    if (FAILED(settings.Open())) {
      QV_TRACE_ERROR(1832, TEXT("%s: the settings cannot be opened"), handler);
      return E_FAIL;
    }
    const HRESULT read = settings.GetDisableExtensionFeedback(&disabled);
    if (FAILED(read)) {
      QV_TRACE_ERROR(1833, TEXT("%s: DisableExtensionFeedback: 0x%08X"), handler, static_cast<uint32_t>(read));
      // Set again because the failed call was given the variable's address and may have changed
      // it.
      disabled = 1;
    }
    if (disabled == 0) {
      CStringW machineId;
      tlk::GetMachineId(machineId);
      CProductInfo product;
      const CStringW version = ReadProductVersion();
      CStringW productId;
      if (!CProductInfo::GetProductID(productId)) productId.Empty();
      const CStringW language = product.GetUILanguageCode();
      if (language.IsEmpty()) QV_TRACE_ERROR(1823, TEXT("%s: no UI language code"), handler);
      CStringW bornDate;
      if (FAILED(GetSearchBoxBornDate(BROWSER_KIND_CHROME, bornDate))) {
        QV_TRACE_ERROR(1834, TEXT("%s: no search-box date"), handler);
      }
      HRESULT hr = AttachFeature(tlk::FeatureId_ProductAttributes, m_productAttributes);
      // Leaves without a reply, although a missing partner id alone would only be traced.
      if (FAILED(hr)) return hr;
      qv::CObjectPtr<qv::IString> partnerId;
      if (FAILED(GetFeaturePartnerId(m_productAttributes, partnerId.Receive()))) {
        QV_TRACE_ERROR(1827, TEXT("%s: no partner id"), handler);
      }
      SetText(reply, "productId", productId);
      SetText(reply, "productVersion", version);
      SetText(reply, "lang", language);
      SetText(reply, "mid", machineId);
      if (partnerId && partnerId->GetLength() != 0) {
        reply["partnerId"] = Utf8Text::FromWide(partnerId->GetStringW());
      }
      SetText(reply, "doi", bornDate);
      reply["DRLLayout"] = Flag(CProductInfo::IsDRLLayout());
    }
    // Only a stored 0 gives 1 here; 1, or any other number, gives 0. The test is the same as the
    // one that guards the product facts, so flag and facts agree.
    reply["ShowUninstallSurveyZKW"] = Flag(disabled == 0);
    const HRESULT hr = Send(*this, BROWSER_KIND_CHROME, windowId, reply, handler);
    return FAILED(hr) ? hr : S_OK;
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

// Every fact except the layout type is optional in the reply. The product-attributes wrapper is
// the one shared with the other two handlers, so it may already be attached.
HRESULT ScriptManager::HandleGetLandingPageParams(uint32_t browserKind, Json::Value& request) {
  const WCHAR* handler = TEXT("getLandingPageParams");
  Json::Value reply;
  uint32_t windowId = 0;
  const HRESULT begun = BeginNamedReply(browserKind, request, "getLandingPageParams", handler, reply, windowId);
  if (FAILED(begun)) return begun;

  qv::CExceptionInfo info;
  try {
    CStringW machineId;
    tlk::GetMachineId(machineId);
    CProductInfo product;
    product.GetProductCode();
    CStringW code = product.GetProductCodeShort();
    CStringW year = product.GetProductYear();
    // Code and year are only useful as a pair. If either is missing both are cleared, and SetText
    // then leaves out "product" as well as "year".
    if (code.IsEmpty() || year.IsEmpty()) {
      QV_TRACE_ERROR(1835, TEXT("%s: no product code"), handler);
      code.Empty();
      year.Empty();
    }
    const CStringW version = ReadProductVersion();
    // This value marks "no id": it is what remains when the read sets nothing, and it keeps "puid"
    // out of the reply. Any other number, 0 included, is sent.
    DWORD landingPage = 0xFFFFFFFF;
    HRESULT hr = AttachFeature(tlk::FeatureId_ProductAttributes, m_productAttributes);
    if (FAILED(hr)) return hr;
    CStringW partner;
    {
      qv::CObjectPtr<qv::IString> partnerId;
      if (SUCCEEDED(GetFeaturePartnerId(m_productAttributes, partnerId.Receive())) && partnerId &&
          partnerId->GetLength() != 0) {
        // The text is copied into a string of its own, because the partner object is released at
        // the end of this block and the reply is filled later.
        if (!qv::ReadStringObject(partnerId, partner)) QV_TRACE_ERROR(1836, TEXT("%s: partner id not copied"), handler);
      } else {
        QV_TRACE_ERROR(1827, TEXT("%s: no partner id"), handler);
      }
    }
    if (FAILED(GetFeaturePropertyDword(m_productAttributes, 135, &landingPage)) || landingPage == 0xFFFFFFFF) {
      QV_TRACE_ERROR(1837, TEXT("%s: no landing-page id"), handler);
    }
    SetText(reply, "partnerid", partner);
    if (landingPage != 0xFFFFFFFF) reply["puid"] = Json::UInt(landingPage);
    SetText(reply, "guid", machineId);
    SetText(reply, "product", code);
    SetText(reply, "version", version);
    SetText(reply, "year", year);
    // Comes before the layout query, which relies on the version data being set up.
    WNVersion::Initialize();
    const CStringW layout = WNVersion::GetLayoutType();
    // Assigned directly and not through SetText, so the member is present even when the layout
    // type is empty.
    reply["layouttype"] = Utf8Text::FromWide(qv::WStringView(layout.GetString(), layout.GetLength()));
    hr = Send(*this, BROWSER_KIND_CHROME, windowId, reply, handler);
    return FAILED(hr) ? hr : S_OK;
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}
