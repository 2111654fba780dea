// Page-analysis preference answers ("parseprefs", read from the DOMContentLoaded event's bag once
// its subscribers ran) and the extension's supported features.
#include "BrowserInstance.h"
#include "JsonText.h"
#include "NativeHostMessage.h"
#include "NavigationEventImpl.h"
#include "RequestParam.h"
#include "ScriptManager.h"
#include "TabInstance.h"
#include "VariantGuard.h"
#include "qvIndexValueCollection.h"

namespace {

// "prefs" of the page-analysis preferences; false when the value is no readable array of
// VARIANTs. An empty array leaves `prefs` empty.
bool ReadPreferences(const VARIANT& value, Json::Value& prefs) {
  // The type must match exactly: an array of another element type, or one passed by reference, is
  // refused, as is an array VARIANT without an array.
  if (value.vt != (VT_ARRAY | VT_VARIANT) || value.parray == nullptr) {
    return false;
  }
  LONG lower = 0;
  LONG upper = -1;
  if (FAILED(SafeArrayGetLBound(value.parray, 1, &lower)) || FAILED(SafeArrayGetUBound(value.parray, 1, &upper))) {
    return false;
  }
  // Bounds 0 and 2 give 3 elements. An empty array has an upper bound one below the lower, which
  // gives 0, so the loop is skipped and the result is an empty JSON array. The 64-bit sum cannot
  // overflow.
  const int64_t count = int64_t{upper} - lower + 1;
  prefs = Json::Value(Json::arrayValue);
  for (LONG position = 0; position < count; ++position) {
    CVariantGuard element;
    LONG index = position;
    if (FAILED(SafeArrayGetElement(value.parray, &index, &element.value))) {
      return false;
    }
    // An element of another type is sent as 0 instead of being dropped, so the entries keep their
    // positions in the list.
    uint32_t pref = 0;
    if (element.value.vt == VT_UI4) {
      pref = element.value.ulVal;
    } else if (element.value.vt == VT_I4) {
      // A negative number keeps its bit pattern: -1 goes out as 4294967295.
      pref = static_cast<uint32_t>(element.value.lVal);
    }
    prefs.append(Json::UInt(pref));
  }
  return true;
}

}  // namespace

// Builds one answer from up to two bag properties and posts it only when at least one contributed.
// True also covers the cases with nothing to send: no event, or no usable property. False means
// that something failed and nothing was posted.
bool ScriptManager::SendDomLoadedResponses(uint32_t browserKind, TabInstance* tab, int32_t frameId,
                                           IDOMContentLoadedEvent* event) {
  if (tab == nullptr) {
    QV_TRACE_ERROR(660, TEXT("SendDomLoadedResponses: no tab"));
    return false;
  }
  // The caller's raw pointers are held until the function returns, whichever path it takes.
  qv::CObjectPtr<TabInstance> heldTab(tab);
  qv::CObjectPtr<IDOMContentLoadedEvent> heldEvent(event);
  qv::CExceptionInfo info;
  try {
    if (event == nullptr) {
      return true;
    }
    // The tab fires only its own event class, whose bag the subscribers filled.
    const auto* loaded = static_cast<const DOMContentLoadedEventImpl*>(event);
    qv::CObjectPtr<BrowserInstance> browser;
    if (FAILED(tab->GetBrowserInstance(browser.Receive())) || !browser) {
      QV_TRACE_ERROR(661, TEXT("SendDomLoadedResponses: no browser window"));
      return false;
    }
    const uint32_t windowId = browser->GetWindowId();
    Json::Value answer(Json::objectValue);
    answer["callerId"] = "parseprefs";
    answer["windowId"] = Json::Int(static_cast<int32_t>(windowId));
    answer["tabId"] = Json::Int(static_cast<int32_t>(tab->GetBoundTabId()));
    answer["frameid"] = Json::Int(frameId);
    // Turns true once a property has added its arguments. For example, plmb true and qrz with 3
    // and 7 give one message with result true in PLMBArguments and prefs [3, 7] in QRZArguments.
    bool hasArguments = false;

    CVariantGuard plmb;
    // A missing plmb, or one that is not boolean, is skipped silently. A plmb that is false still
    // counts as an answer and is sent with result false.
    if (SUCCEEDED(loaded->GetProperty(TEXT("plmb"), &plmb.value)) && plmb.value.vt == VT_BOOL) {
      Json::Value arguments(Json::objectValue);
      arguments["responseType"] = "plmbDomLoadedResponse";
      arguments["result"] = plmb.value.boolVal == VARIANT_TRUE;
      answer["PLMBArguments"] = arguments;
      hasArguments = true;
    }
    CVariantGuard qrz;
    // Unlike plmb, a qrz that is present but unreadable ends the function, and an already
    // collected plmb part is not sent either.
    if (SUCCEEDED(loaded->GetProperty(TEXT("qrz"), &qrz.value))) {
      Json::Value prefs;
      if (!ReadPreferences(qrz.value, prefs)) {
        QV_TRACE_ERROR(662, TEXT("SendDomLoadedResponses: qrz is no readable array"));
        return false;
      }
      // An empty list is no error, but it adds no arguments and does not cause a post by itself.
      if (!prefs.empty()) {
        Json::Value arguments(Json::objectValue);
        arguments["prefs"] = prefs;
        arguments["responseType"] = "qrzDomLoadedResponse";
        answer["QRZArguments"] = arguments;
        hasArguments = true;
      }
    }
    if (!hasArguments) {
      return true;
    }

    std::string text;
    HRESULT hr = JsonText::Write(answer, text);
    qv::CObjectPtr<qv::IKeyValueCollection> message;
    if (SUCCEEDED(hr)) {
      // The JSON text is wrapped for the native host under the same window id that the answer
      // itself carries. A failed Write skips this step, and both failures share the trace below.
      hr = NativeHostMessage::Create(static_cast<BrowserKind>(browserKind), windowId, text, message.Receive());
    }
    if (FAILED(hr)) {
      QV_TRACE_ERROR(663, TEXT("SendDomLoadedResponses: no message (0x%08X)"), hr);
      return false;
    }
    if (!m_proxy) {
      QV_TRACE_ERROR(664, TEXT("SendDomLoadedResponses: no JScriptProxy"));
      return false;
    }
    hr = m_proxy->Post(message);
    if (FAILED(hr)) {
      QV_TRACE_ERROR(665, TEXT("SendDomLoadedResponses: post failed: 0x%08X"), hr);
      return false;
    }
    return true;
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return false;
}

// The caller owns the returned collection and must attach or release it. Null means that no
// collection could be created; a value that is no array gives an empty collection instead.
qv::IIndexValueCollection* ScriptManager::ReadFeaturesMap(const Json::Value& array) {
  qv::CObjectPtr<qv::IIndexValueCollection> features;
  features.Attach(qv::CIndexValueCollectionImpl::Create());
  if (!features) {
    QV_TRACE_ERROR(666, TEXT("ReadFeaturesMap: no collection"));
    return nullptr;
  }
  if (!array.isArray()) {
    QV_TRACE_ERROR(667, TEXT("ReadFeaturesMap: FeaturesMap is no array"));
    return features.Detach();
  }
  // The order of the array is kept, so a feature is known by its position: [true, 0, 1] is stored
  // as true, false, true.
  for (const Json::Value& element : array) {
    if (!features->AddBool(element.asBool())) {
      // Thrown so that a half-filled list cannot pass for a complete one. The smart pointer
      // releases it, and the handler's guard deals with the exception.
      throw std::bad_alloc();
    }
  }
  return features.Detach();
}

// The features belong to the browser kind's plug-in manager, not to a tab, so the message needs no
// window or tab id.
bool ScriptManager::HandleSetSupportedFeatures(uint32_t browserKind, Json::Value& message) {
  return GuardedHandler([&] {
    RequestParam<Json::Value> map{"FeaturesMap", Json::Value(Json::arrayValue)};
    if (!ReadJsonParam(map, message)) {
      QV_TRACE_ERROR(668, TEXT("SetSupportedFeatures: no FeaturesMap array"));
      return false;
    }
    qv::CObjectPtr<qv::IIndexValueCollection> features;
    features.Attach(ReadFeaturesMap(map.value));
    qv::CObjectPtr<PluginManager> manager;
    manager.Attach(GetPluginManager(browserKind));
    // Both pointers are tested together, after each has been attached, so whichever of them exists
    // is released on the failure path.
    if (!features || !manager) {
      return false;
    }
    return SUCCEEDED(manager->SetSupportedFeatures(features));
  });
}
