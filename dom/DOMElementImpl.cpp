/*
 * Holds one page element as JSON text plus its parsed form, answers getters from that snapshot,
 * and turns fill and listener calls into JSON messages for the page. The text is parsed when the
 * element is made, and the getters that go through ReadParsed try again while the parsed value is
 * empty. The parsed value and its attributes are shared under m_parseLock. Requests copy what they
 * need under that lock, release it, take the tab and frame ids from the document and send through
 * the document's SendRequest. An element made without a document can be read but cannot send
 * anything.
 */
#include "DOMElementImpl.h"

#include <atlstr.h>

#include <new>
#include <string>

#include "DomJson.h"
#include "IDOMDocument.h"
#include "qvIValueCollection.h"
#include "bridge/ObfuscationHelper.h"
#include "bridge/Utf8Text.h"
#include "qvTrace.h"

namespace {

// Index of an element made by CreateFromJson. It does not reach the page from there, because Fill
// refuses an element without a document before it writes referenceIndex.
constexpr uint32_t NO_INDEX = 0xFFFFFFFFu;
// The one event type that AddEventListener sends as EventType 0; other values go out as 1.
constexpr uint32_t EVENT_TYPE_WITHOUT_POSITION_EVENT = 512;

// Value of a hexadecimal digit, or -1.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Turns %XX escapes into bytes and copies other characters as they are, '+' included. For "a%41"
// it copies 'a', then reads 4 and 1 as 4 * 16 + 1 = 65 and appends 'A'. On false, `out` holds the
// part decoded so far, so callers must not use it.
bool dom::PercentDecode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%41" has size 3 and passes at i = 0 (2 < 3), while
    // "%4" has size 2 and fails.
    if (i + 2 >= text.size()) {
      return false;
    }
    const int high = HexDigit(text[i + 1]);
    const int low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) {
      return false;
    }
    const char byte = static_cast<char>(high * 16 + low);
    // %00 is refused, so an escape cannot put a terminator in the middle of the text.
    if (byte == 0) {
      return false;
    }
    out.push_back(byte);
    // Skips the two digits; the loop's own increment skips the percent sign.
    i += 2;
  }
  return true;
}

HRESULT DOMElementImpl::CreateFromJson(const WCHAR* elementJson, IDOMElement** out) {
  if (elementJson == nullptr || out == nullptr) {
    QV_TRACE_ERROR(1, TEXT("DOMElementImpl::CreateFromJson: no text"));
    return E_INVALIDARG;
  }
  // Exceptions from strings or JSON values stop here and become an HRESULT, so callers of the
  // interface see only codes.
  try {
    return DOMElementImpl::Create(NO_INDEX, nullptr, elementJson, out);
  } catch (...) {
    QV_TRACE_ERROR(2, TEXT("DOMElementImpl::CreateFromJson: exception"));
    return E_UNEXPECTED;
  }
}

HRESULT DOMElementImpl::CreateFromDocument(const uint32_t* index, IDOMDocument* document, const WCHAR* jsonText,
                                             IDOMElement** out) {
  if (index == nullptr || document == nullptr || jsonText == nullptr || out == nullptr) {
    QV_TRACE_ERROR(3, TEXT("DOMElementImpl::CreateFromDocument: missing argument"));
    return E_INVALIDARG;
  }
  try {
    return Create(*index, document, jsonText, out);
  } catch (...) {
    QV_TRACE_ERROR(4, TEXT("DOMElementImpl::CreateFromDocument: exception"));
    return E_UNEXPECTED;
  }
}

// Shared by both factories, which have checked the pointers first; `document` is null for an
// element made from text alone. The new element leaves with one reference, which belongs to the
// caller.
HRESULT DOMElementImpl::Create(uint32_t index, IDOMDocument* document, const WCHAR* jsonText, IDOMElement** out) {
  DOMElementImpl* element = new (std::nothrow) DOMElementImpl(index, document);
  if (element == nullptr) {
    return E_OUTOFMEMORY;
  }
  element->AddRef();
  try {
    element->m_jsonText = jsonText;
  } catch (...) {
    // Copying the text can throw. Releasing the only reference destroys the half-made element, and
    // *out stays untouched.
    element->Release();
    return E_OUTOFMEMORY;
  }
  {
    // ParseJson takes no lock itself, so whoever calls it must hold m_parseLock, as here and in
    // ReadParsed.
    qv::CCriticalSectionGuard guard(element->m_parseLock);
    element->ParseJson();  // an element that does not parse is still made; its getters fail
  }
  *out = element;
  return S_OK;
}

DOMElementImpl::DOMElementImpl(uint32_t index, IDOMDocument* document) : m_index(index), m_document(document) {}

qv::Result DOMElementImpl::QueryInterface(const GUID& id, void** out) {
  if (out == nullptr) {
    return qv::Result::InvalidArgument;
  }
  // Both ids give the same IDOMElement pointer; the cast picks that base out of the two this class
  // has.
  if (id == qv::PRIMARY_INTERFACE_ID || id == IID_IDOMElement) {
    return qv::AnswerInterface(static_cast<IDOMElement*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

HRESULT DOMElementImpl::ParseJson() {
  try {
    if (m_jsonText.empty()) {
      return E_FAIL;
    }
    Json::Value parsed;
    if (FAILED(dom::ParseWide(m_jsonText.c_str(), parsed))) {
      QV_TRACE_ERROR(10, TEXT("DOMElementImpl: element text does not parse"));
      return E_FAIL;
    }
    // Stored before the attributes are checked. An element whose attributes are missing therefore
    // still answers its size and text getters, and only the calls that need m_attributes fail.
    m_parsed = std::move(parsed);
    const Json::Value& element = m_parsed;
    // size() is 0 for an empty object and also for a plain value such as 5, so neither counts as
    // an element.
    if (element.size() == 0) {
      return E_INVALIDARG;
    }
    const Json::Value* attributes = dom::Member(element, "attributes");  // throws for an array
    if (attributes == nullptr) {
      QV_TRACE_ERROR(11, TEXT("DOMElementImpl: no attributes"));
      return E_FAIL;
    }
    m_attributes = *attributes;
    return m_attributes.size() == 0 ? E_INVALIDARG : S_OK;
  } catch (...) {
    QV_TRACE_ERROR(12, TEXT("DOMElementImpl::ParseJson: exception"));
    return E_UNEXPECTED;
  }
}

// Runs `read` on the parsed element with m_parseLock held, so the member pointers it looks up stay
// valid until it returns. Exceptions from `read`, such as a failed JSON conversion, become
// E_UNEXPECTED.
template <class TRead>
HRESULT DOMElementImpl::ReadParsed(TRead read) {
  qv::CCriticalSectionGuard guard(m_parseLock);
  try {
    // Size 0 means that no usable value was stored yet. A non-empty value is used as it is, even
    // if ParseJson returned a failure because of the attributes.
    if (m_parsed.size() == 0) {
      const HRESULT hr = ParseJson();
      if (FAILED(hr)) {
        return hr;
      }
    }
    const Json::Value& parsed = m_parsed;
    return read(parsed);
  } catch (...) {
    QV_TRACE_ERROR(13, TEXT("DOMElementImpl: exception reading the element"));
    return E_UNEXPECTED;
  }
}

HRESULT DOMElementImpl::GetStringMember(const char* name, BSTR* out) {
  return ReadParsed([&](const Json::Value& parsed) -> HRESULT {
    const Json::Value* member = dom::Member(parsed, name);
    if (member == nullptr || !member->isString()) {
      QV_TRACE_ERROR(14, TEXT("DOMElementImpl: no text member"));
      return E_FAIL;
    }
    return dom::AllocBstrUtf8(member->asString(), out);
  });
}

HRESULT DOMElementImpl::GetNumberMember(const char* name, uint32_t* out) {
  return ReadParsed([&](const Json::Value& parsed) -> HRESULT {
    const Json::Value* member = dom::Member(parsed, name);
    // A number written as text, such as "12", is refused and not converted.
    if (member == nullptr || !(member->isInt() || member->isUInt())) {
      QV_TRACE_ERROR(15, TEXT("DOMElementImpl: no whole-number member"));
      return E_FAIL;
    }
    *out = member->asUInt();  // a negative value throws: E_UNEXPECTED
    return S_OK;
  });
}

// Reads only the attributes stored by an earlier parse and does not parse again. A missing
// attribute and an empty one both give E_FAIL, so callers cannot tell them apart; a value that is
// not text gives E_UNEXPECTED.
HRESULT DOMElementImpl::GetAttribute(const WCHAR* name, BSTR* out) {
  if (name == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  qv::CCriticalSectionGuard guard(m_parseLock);
  try {
    const Json::Value& attributes = m_attributes;
    if (attributes.size() == 0) {
      QV_TRACE_ERROR(16, TEXT("DOMElementImpl::GetAttribute: no attributes"));
      return E_INVALIDARG;
    }
    // The JSON keys are UTF-8, so the wide name is converted before the lookup.
    const Json::Value* value = dom::Member(attributes, Utf8Text::FromWide(name).c_str());
    if (value == nullptr) {
      return E_FAIL;
    }
    if (!value->isString()) {
      return E_UNEXPECTED;
    }
    const std::string text = value->asString();
    if (text.empty()) {
      return E_FAIL;
    }
    return dom::AllocBstrUtf8(text, out);
  } catch (...) {
    QV_TRACE_ERROR(17, TEXT("DOMElementImpl::GetAttribute: exception"));
    return E_UNEXPECTED;
  }
}

HRESULT DOMElementImpl::GetHeight(uint32_t* out) { return GetNumberMember("height", out); }
HRESULT DOMElementImpl::GetWidth(uint32_t* out) { return GetNumberMember("width", out); }
HRESULT DOMElementImpl::GetNodeType(uint32_t* out) { return GetNumberMember("nodeType", out); }
HRESULT DOMElementImpl::GetSelectedIndex(uint32_t* out) { return GetNumberMember("nselectedIndex", out); }
HRESULT DOMElementImpl::GetInnerText(BSTR* out) { return GetStringMember("innerText", out); }
HRESULT DOMElementImpl::GetOuterHtml(BSTR* out) { return GetStringMember("outerHTML", out); }
HRESULT DOMElementImpl::GetTagName(BSTR* out) { return GetStringMember("tagName", out); }
HRESULT DOMElementImpl::GetValue(BSTR* out) { return GetStringMember("value", out); }
HRESULT DOMElementImpl::GetNodeName(BSTR* out) { return GetStringMember("nodeName", out); }

// Unlike the other text members, innerHTML is percent-decoded before it is returned. *out is
// cleared first, so the early failures leave null in it.
HRESULT DOMElementImpl::GetInnerHtml(BSTR* out) {
  *out = nullptr;
  return ReadParsed([&](const Json::Value& parsed) -> HRESULT {
    const Json::Value* member = dom::Member(parsed, "innerHTML");
    if (member == nullptr || !member->isString()) {
      QV_TRACE_ERROR(18, TEXT("DOMElementImpl::GetInnerHtml: no text member"));
      return E_FAIL;
    }
    std::string decoded;
    if (!dom::PercentDecode(member->asString(), decoded)) {
      // A bad escape is a failure, not an empty success.
      QV_TRACE_ERROR(19, TEXT("DOMElementImpl::GetInnerHtml: bad escape"));
      return E_FAIL;
    }
    // Conversion to wide text must follow decoding: %C3%A9 first becomes two bytes, and only
    // together do they form one UTF-8 character.
    return dom::AllocBstrUtf8(decoded, out);
  });
}

// Fills the four sides one after another. A failure part way leaves the sides already read in
// *out, so the rectangle counts only when the call succeeds.
HRESULT DOMElementImpl::GetBoundingClientRect(RECT* out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return ReadParsed([&](const Json::Value& parsed) -> HRESULT {
    const Json::Value* rect = dom::Member(parsed, "boundingClientRect");
    if (rect == nullptr || !rect->isObject()) {
      QV_TRACE_ERROR(20, TEXT("DOMElementImpl::GetBoundingClientRect: no rectangle"));
      return E_FAIL;
    }
    struct Side {
      const char* name;
      LONG* field;
    };
    const Side sides[] = {{"left", &out->left}, {"top", &out->top}, {"right", &out->right}, {"bottom", &out->bottom}};
    for (const Side& side : sides) {
      const Json::Value* value = dom::Member(*rect, side.name);
      // A missing side is no failure; its field keeps the caller's value. Callers should set the
      // rectangle beforehand if they need a known default.
      if (value == nullptr) {
        QV_TRACE_WARNING(21, TEXT("DOMElementImpl::GetBoundingClientRect: a side is missing"));
        continue;
      }
      if (!value->isNumeric() && !value->isBool()) {
        return E_UNEXPECTED;
      }
      if (value->isDouble()) {
        const double d = value->asDouble();
        // The limits leave room for truncation toward zero: 2147483647.9 becomes 2147483647 and
        // still fits in a LONG, while 2147483648.0 does not. The negated test also refuses NaN,
        // for which both comparisons are false.
        if (!(d > -2147483649.0 && d < 2147483648.0)) {
          return E_UNEXPECTED;
        }
        *side.field = static_cast<LONG>(d);
      } else {
        *side.field = value->asInt();  // out of range: throws
      }
    }
    return S_OK;
  });
}

HRESULT DOMElementImpl::GetDocument(IDOMDocument** out) {
  if (!m_document) {
    return E_FAIL;
  }
  // The reference is added for the caller, who must release it.
  m_document->AddRef();
  *out = m_document.Get();
  return S_OK;
}

HRESULT DOMElementImpl::GetAttributes(IDOMAttributeList** out) {
  if (out != nullptr) {
    *out = nullptr;
  }
  return E_FAIL;
}

// Returns the text the element was made from, whether or not it parsed. The caller frees the
// string.
HRESULT DOMElementImpl::GetElementJson(BSTR* out) {
  if (m_jsonText.empty()) {
    return E_FAIL;
  }
  *out = SysAllocStringLen(m_jsonText.data(), static_cast<UINT>(m_jsonText.size()));
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Fill and listener requests.

HRESULT DOMElementImpl::DocumentIds(uint32_t& tabId, uint32_t& frameId, bool& send) {
  send = false;
  uint64_t tab = 0;
  HRESULT hr = m_document->GetTabId(&tab);
  if (FAILED(hr)) {
    QV_TRACE_ERROR(30, TEXT("DOMElementImpl: no tab id"));
    return hr;
  }
  // Tests the low 32 bits, the part that goes into the message. A frame id of zero gets no such
  // test and is sent like any other.
  if (static_cast<uint32_t>(tab) == 0) {
    return hr;
  }
  uint64_t frame = 0;
  hr = m_document->GetFrameId(&frame);
  if (FAILED(hr)) {
    QV_TRACE_ERROR(31, TEXT("DOMElementImpl: no frame id"));
    return hr;
  }
  tabId = static_cast<uint32_t>(tab);
  frameId = static_cast<uint32_t>(frame);
  send = true;
  return S_OK;
}

HRESULT DOMElementImpl::SendToPage(const Json::Value& message) {
  std::string text;
  if (FAILED(dom::WriteJson(message, text)) || text.empty()) {
    return E_FAIL;
  }
  qv::CObjectPtr<qv::IKeyValueCollection> reply;
  // The reply is received only to be dropped. The result tells whether the request was handed
  // over, not what the page did with it.
  return m_document->SendRequest(text.c_str(), 0, reply.Receive());
}

// Builds one fillData message for the three kinds of fill. It starts from a copy of the element's
// own members, so the page gets the description along with the new value. `text`, `state` and
// `index` each count for one kind only.
HRESULT DOMElementImpl::Fill(FillKind kind, const WCHAR* text, bool state, uint32_t index) {
  if (!m_document) {
    QV_TRACE_ERROR(32, TEXT("DOMElementImpl: fill without a document"));
    return E_FAIL;
  }
  try {
    Json::Value message;
    {
      qv::CCriticalSectionGuard guard(m_parseLock);
      const Json::Value& parsed = m_parsed;
      if (!parsed.isObject()) {
        QV_TRACE_ERROR(33, TEXT("DOMElementImpl: fill of an element that did not parse"));
        return E_UNEXPECTED;
      }
      // Copying keeps the keys added below out of m_parsed, which getters and later fills still
      // read. It also lets the lock go before the calls into the document.
      message = parsed;
    }
    message["callerId"] = "fillData";
    message["referenceIndex"] = m_index;
    if (kind == FillKind::CheckState) {
      // The check state travels as the text "true" or "false", the selected index as a number.
      message["newvalue"] = state ? "true" : "false";
    } else if (kind == FillKind::SelectedIndex) {
      message["newvalue"] = index;
    }
    // These settings are read at this moment, so they must be set before the fill is called.
    message["inputType"] = m_inputType.load();
    message["fieldType"] = m_fieldType.load();
    if (kind == FillKind::Text) {
      message["loginFieldType"] = m_loginFieldType.load();
    }
    message["groupType"] = m_groupType.load();
    message["RTL"] = m_rtl.load();
    if (kind == FillKind::Text) {
      CStringW obfuscated;
      if (text == nullptr || FAILED(ObfuscationHelper::Obfuscate(text, obfuscated)) || obfuscated.IsEmpty()) {
        QV_TRACE_ERROR(34, TEXT("DOMElementImpl::FillText: the text cannot be protected"));
        return E_FAIL;
      }
      message["newvalue"] = Utf8Text::FromWide(static_cast<const WCHAR*>(obfuscated));
    }
    message["useReplay"] = m_useReplay.load();
    message["caller_thread_id"] = static_cast<Json::UInt>(GetCurrentThreadId());
    uint32_t tabId = 0;
    uint32_t frameId = 0;
    bool send = false;
    const HRESULT hr = DocumentIds(tabId, frameId, send);
    if (!send) {
      return hr;
    }
    message["tabId"] = tabId;
    message["frameid"] = frameId;
    return SendToPage(message);
  } catch (...) {
    QV_TRACE_ERROR(35, TEXT("DOMElementImpl: fill exception"));
    return E_UNEXPECTED;
  }
}

HRESULT DOMElementImpl::FillText(const WCHAR* text) { return Fill(FillKind::Text, text, false, 0); }
HRESULT DOMElementImpl::FillCheckState(bool state) { return Fill(FillKind::CheckState, nullptr, state, 0); }
HRESULT DOMElementImpl::FillSelectedIndex(uint32_t index) {
  return Fill(FillKind::SelectedIndex, nullptr, false, index);
}

// Asks the page to watch this element, described by id, name and the middle of its rectangle. It
// needs attributes from an earlier parse; an empty attributes object is enough, and then id and
// name are sent empty.
HRESULT DOMElementImpl::AddEventListener(uint32_t eventType) {
  if (!m_document) {
    return E_FAIL;
  }
  try {
    Json::Value attributes;
    {
      qv::CCriticalSectionGuard guard(m_parseLock);
      attributes = m_attributes;
    }
    if (attributes.isNull()) {
      QV_TRACE_ERROR(36, TEXT("DOMElementImpl::AddEventListener: no attributes"));
      return E_FAIL;
    }
    uint32_t tabId = 0;
    uint32_t frameId = 0;
    bool send = false;
    const HRESULT hr = DocumentIds(tabId, frameId, send);
    if (!send) {
      return hr;
    }
    const Json::Value& attrs = attributes;
    std::string id;
    if (const Json::Value* value = dom::Member(attrs, "id")) {
      if (!value->isString()) return E_UNEXPECTED;
      id = value->asString();
    }
    // The id stands in for a missing name: id "user" without a name sends "user" for both. A name
    // that is present but empty is sent empty.
    std::string name = id;
    if (const Json::Value* value = dom::Member(attrs, "name")) {
      if (!value->isString()) return E_UNEXPECTED;
      name = value->asString();
    }
    RECT rect = {0, 0, 0, 0};
    // Called after the lock scope above has ended, because this getter takes m_parseLock itself.
    if (FAILED(GetBoundingClientRect(&rect))) {
      // The failed call may have written some sides already, so all four go back to zero. The
      // listener request is still sent, with position 0, 0.
      rect = {0, 0, 0, 0};
      QV_TRACE_WARNING(37, TEXT("DOMElementImpl::AddEventListener: no rectangle"));
    }
    Json::Value message(Json::objectValue);
    message["callerId"] = "AddEventListener";
    message["tabId"] = tabId;
    message["frameid"] = frameId;
    message["id"] = id;
    message["name"] = name;
    // The sum is made in 64 bits because two large LONG values could overflow 32. Left 10 and
    // right 21 give 31 / 2 = 15.
    message["XPosition"] = static_cast<int32_t>((static_cast<int64_t>(rect.left) + rect.right) / 2);
    message["YPosition"] = static_cast<int32_t>((static_cast<int64_t>(rect.top) + rect.bottom) / 2);
    message["EventType"] = eventType == EVENT_TYPE_WITHOUT_POSITION_EVENT ? 0 : 1;
    return SendToPage(message);
  } catch (...) {
    QV_TRACE_ERROR(38, TEXT("DOMElementImpl::AddEventListener: exception"));
    return E_UNEXPECTED;
  }
}

HRESULT DOMElementImpl::SetHtmlElementInnerHtml(const WCHAR* id, const WCHAR* html) {
  if (!m_document) {
    return E_FAIL;
  }
  uint64_t tab = 0;
  const HRESULT hr = m_document->GetTabId(&tab);
  // A tab id of zero returns the success code without calling the document.
  if (FAILED(hr) || static_cast<uint32_t>(tab) == 0) {
    return hr;
  }
  // The document's own result is not passed on, so S_OK means only that the call was made.
  m_document->SetHtmlElementInnerHtml(id, static_cast<uint32_t>(tab), html);
  return S_OK;
}
