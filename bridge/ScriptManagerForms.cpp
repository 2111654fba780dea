// Form messages: what happens in a page's forms, published as framework events on the tab. The
// extension hears nothing back.
#include "ObfuscationHelper.h"
#include "RequestParam.h"
#include "ScriptManager.h"
#include "TabInstance.h"
#include "Utf8Text.h"
#include "dom/DOMDocumentImpl.h"
#include "dom/DOMElementImpl.h"
#include "qvWString.h"

namespace {

// A publication's result as the handler's answer: true unless it failed.
bool PublicationAnswer(HRESULT hr, const char* handler, TabInstance* tab, uint32_t tabId) {
  if (SUCCEEDED(hr)) return true;
  // Closing only lowers the trace from an error to a warning; the answer is false in both cases.
  if (tab->IsClosing()) {
    QV_TRACE_WARNING(1560, TEXT("%hs: tab %u is closing; nothing published"), handler, tabId);
  } else {
    QV_TRACE_ERROR(1561, TEXT("%hs: tab %u: 0x%08X"), handler, tabId, static_cast<uint32_t>(hr));
  }
  return false;
}

// A member read straight from the message: an unsigned number, null counting as 0.
bool ReadDirectUInt(const Json::Value& message, const char* name, uint32_t& out) {
  const Json::Value* value = JsonMember::Find(message, name);
  if (value == nullptr) return false;
  // For a window or tab id this 0 is not an accepted value: GetOrCreateTab refuses it later.
  if (value->isNull()) {
    out = 0;
    return true;
  }
  // The conversion test keeps out values for which asUInt would throw: -1 and 4294967296 are
  // refused, while 7.5 passes and is cut to 7.
  if (!value->isNumeric() || !value->isConvertibleTo(Json::uintValue)) return false;
  out = value->asUInt();
  return true;
}

// A string member read straight from the message; absent is not an error, another type is.
enum class Optional { Absent, Present, WrongType };
// `out` is written only for Present. A JSON null is WrongType here, whereas ReadDirectUInt accepts
// it.
Optional ReadDirectString(const Json::Value& message, const char* name, qv::WString& out) {
  const Json::Value* value = JsonMember::Find(message, name);
  if (value == nullptr) return Optional::Absent;
  if (!value->isString()) return Optional::WrongType;
  out = Utf8Text::ToWide(value->asString());
  return Optional::Present;
}

// The submitted text in the clear, wiped however the handler ends.
struct CSubmittedText {
  CStringA utf8;
  qv::WString text;
  CSubmittedText() = default;
  CSubmittedText(const CSubmittedText&) = delete;
  CSubmittedText& operator=(const CSubmittedText&) = delete;
  ~CSubmittedText() {
    const int length = utf8.GetLength();
    if (length > 0) {
      // SecureZeroMemory is used because a compiler may drop an ordinary memset on memory that is
      // about to be freed. GetBuffer needs the matching ReleaseBuffer, which here also sets the
      // length to 0.
      SecureZeroMemory(utf8.GetBuffer(length), static_cast<size_t>(length));
      utf8.ReleaseBuffer(0);
    }
    // The size is counted in bytes: ten characters of two bytes each need 20 bytes wiped.
    SecureZeroMemory(text.data(), text.size() * sizeof(WCHAR));
  }
};

}  // namespace

bool ScriptManager::HandleFormEvent(uint32_t browserKind, Json::Value& message) {
  return GuardedHandler([&] {
    RequestParam<uint32_t> windowId{"windowId"};
    RequestParam<uint32_t> tabId{"tabId"};
    // Spelled with a small "i", unlike "windowId" and "tabId"; JSON member names are compared by
    // exact case.
    RequestParam<uint32_t> frameId{"frameid"};
    RequestParam<qv::WString> eventType{"formEventType"};
    RequestParam<qv::WString> element{"elementData"};
    // All members are read before the tab is looked up, because that look-up can create a tab: a
    // malformed message leaves no new one behind.
    if (!ReadUIntParam(windowId, message) || !ReadUIntParam(tabId, message) || !ReadUIntParam(frameId, message) ||
        !ReadStringParam(eventType, message) || !ReadStringParam(element, message)) {
      QV_TRACE_ERROR(1562, TEXT("FormEvent: a member is missing or unreadable"));
      return false;
    }
    qv::CObjectPtr<TabInstance> tab;
    // Attach takes over the returned reference, so each return below releases the tab.
    tab.Attach(GetOrCreateTab(browserKind, windowId.value, tabId.value));
    if (!tab) {
      QV_TRACE_ERROR(1563, TEXT("FormEvent: no tab %u in window %u"), tabId.value, windowId.value);
      return false;
    }
    // Under the tab's lock from the closing test to the end of the publication.
    const HRESULT hr = tab->OnFormEvent(frameId.value, eventType.value.c_str(), element.value.c_str());
    return PublicationAnswer(hr, "FormEvent", tab, tabId.value);
  });
}

// Takes the same path as HandleFormEvent, but the message names no frame and carries a single
// text.
bool ScriptManager::HandleFormFillResult(uint32_t browserKind, Json::Value& message) {
  return GuardedHandler([&] {
    RequestParam<uint32_t> windowId{"windowId"};
    RequestParam<uint32_t> tabId{"tabId"};
    RequestParam<qv::WString> verified{"verifiedData"};
    if (!ReadUIntParam(windowId, message) || !ReadUIntParam(tabId, message) || !ReadStringParam(verified, message)) {
      QV_TRACE_ERROR(1564, TEXT("FormFillResult: a member is missing or unreadable"));
      return false;
    }
    qv::CObjectPtr<TabInstance> tab;
    tab.Attach(GetOrCreateTab(browserKind, windowId.value, tabId.value));
    if (!tab) {
      QV_TRACE_ERROR(1565, TEXT("FormFillResult: no tab %u in window %u"), tabId.value, windowId.value);
      return false;
    }
    const HRESULT hr = tab->OnFormFillResult(verified.value.c_str());
    return PublicationAnswer(hr, "FormFillResult", tab, tabId.value);
  });
}

// Builds a document and a form element from the message and publishes them on the tab with the
// submitted text. The tab is fetched before the remaining members are checked, so a message
// refused later may already have created it.
bool ScriptManager::HandleOnSubmit(uint32_t browserKind, Json::Value& message) {
  return GuardedHandler([&] {
    uint32_t windowId = 0;
    uint32_t tabId = 0;
    if (!ReadDirectUInt(message, "windowId", windowId) || !ReadDirectUInt(message, "tabId", tabId)) {
      QV_TRACE_ERROR(1566, TEXT("OnSubmit: no readable windowId or tabId"));
      return false;
    }
    qv::CObjectPtr<TabInstance> tab;
    tab.Attach(GetOrCreateTab(browserKind, windowId, tabId));
    if (!tab) {
      QV_TRACE_ERROR(1567, TEXT("OnSubmit: no tab %u in window %u"), tabId, windowId);
      return false;
    }
    qv::CObjectPtr<IDOMDocument> document;
    HRESULT hr = DOMDocumentImpl::Create(browserKind, tab, document.Receive());
    if (FAILED(hr) || !document) {
      QV_TRACE_ERROR(1568, TEXT("OnSubmit: no document: 0x%08X"), static_cast<uint32_t>(hr));
      return false;
    }
    document->SetTabId(tabId);
    document->SetWindowId(windowId);
    // Pairs each optional text member with its setter, so another such member needs only one more
    // row.
    struct {
      const char* name;
      HRESULT (IDOMDocument::*set)(const WCHAR*);
    } const texts[] = {{"documentURL", &IDOMDocument::SetUrl}, {"documentTitle", &IDOMDocument::SetTitle}};
    for (const auto& member : texts) {
      qv::WString text;
      const Optional read = ReadDirectString(message, member.name, text);
      if (read == Optional::WrongType) {
        QV_TRACE_ERROR(1569, TEXT("OnSubmit: %hs is no string"), member.name);
        return false;
      }
      // The setter runs, and `hr` is assigned, only for a member that is present. An absent one
      // leaves the document's value alone, while an empty string is still set.
      if (read == Optional::Present && FAILED(hr = (document.Get()->*member.set)(text.c_str()))) {
        QV_TRACE_ERROR(1570, TEXT("OnSubmit: %hs not set: 0x%08X"), member.name, static_cast<uint32_t>(hr));
        return false;
      }
    }
    qv::WString elementText;
    // Any JSON type is accepted here, not only a string. Without the member the text stays empty
    // and CreateFromJson decides what comes of it.
    if (const Json::Value* element = JsonMember::Find(message, "elementData")) {
      elementText = JsonValueToString(*element);
    }
    const Json::Value* source = JsonMember::Find(message, "sourceData");
    if (source == nullptr || !source->isString()) {
      QV_TRACE_ERROR(1571, TEXT("OnSubmit: no sourceData"));
      return false;
    }
    qv::CObjectPtr<IDOMElement> form;
    hr = DOMElementImpl::CreateFromJson(elementText.c_str(), form.Receive());
    if (FAILED(hr) || !form) {
      QV_TRACE_ERROR(1572, TEXT("OnSubmit: no form element: 0x%08X"), static_cast<uint32_t>(hr));
      return false;
    }
    // Created only after the steps that do not need the clear text, so that text exists just for
    // the conversion and the publication. From here on each return, and an exception too, runs the
    // wiping destructor.
    CSubmittedText submitted;
    if (FAILED(ObfuscationHelper::Deobfuscate(Utf8Text::ToWide(source->asString()).c_str(), submitted.utf8))) {
      QV_TRACE_ERROR(1573, TEXT("OnSubmit: sourceData not readable"));
      return false;
    }
    // The explicit length makes the view cover all decoded bytes, even past a null character, and
    // the result goes straight into the member that is wiped.
    Utf8Text::ToWide(std::string_view(submitted.utf8.GetString(), submitted.utf8.GetLength()), submitted.text);
    // A failure is traced as an error even when the tab is closing, because PublicationAnswer is
    // not used here.
    hr = tab->OnSubmit(document, form, submitted.text.c_str());
    if (FAILED(hr)) {
      QV_TRACE_ERROR(1574, TEXT("OnSubmit: tab %u: 0x%08X"), tabId, static_cast<uint32_t>(hr));
      return false;
    }
    return true;
  });
}
