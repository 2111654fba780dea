/*
 * Stands for one element of a live page, known by its id, and turns method calls into messages for
 * that page. Reads go through Ask, which sends a key-value request over the proxy and waits for
 * the reply. Changes go through PostChange, which posts JSON and does not wait. Both take the tab
 * id from the owner and the window id from the element. Elements found through another one share
 * its owner, tab id and window id.
 */
#include "HTMLElementImpl.h"

#include <atlstr.h>
#include <json/json.h>

#include <new>

#include "DomJson.h"
#include "bridge/DomCallKey.h"
#include "bridge/JScriptProxy.h"
#include "bridge/NativeHostMessage.h"
#include "bridge/ObfuscationHelper.h"
#include "bridge/Utf8Text.h"
#include "browser/TabInstance.h"
#include "qvKeyValueCollection.h"
#include "qvStringObject.h"
#include "qvTrace.h"
#include "qvValueCollectionConvert.h"
#include "qvWString.h"

namespace {

// The location type that lets GetElementLocation answer from the stored rectangle without asking
// the page.
constexpr uint32_t KNOWN_LOCATION = 1;
// Sent as the attribute type with every GetAttributeByName request.
constexpr uint32_t ATTRIBUTE_VALUE = 2;

bool StoreNarrow(qv::IKeyValueCollection* collection, uint64_t key, const std::string& text) {
  return qv::SetStringValueA(collection, key, CStringA(text.c_str(), static_cast<int>(text.size())));
}

// Leaves out unchanged when the collection gives no string for the key.
bool ReadNarrow(qv::IKeyValueCollection* collection, uint64_t key, std::string& out) {
  CStringA text;
  if (!qv::GetStringValueA(collection, key, text)) {
    return false;
  }
  out.assign(text.GetString(), static_cast<size_t>(text.GetLength()));
  return true;
}

// A wide string object of UTF-8 text, one reference; null when none can be made.
qv::IString* WideObject(const std::string& utf8) {
  // Only a pointer is passed on, so the text ends at its first zero character.
  return qv::CStringImpl::CreateW(Utf8Text::ToWide(utf8).c_str());
}

bool EqualsNoCase(const char* a, const char* b) { return Utf8Text::EqualsNoCase(a, b); }

}  // namespace

// Writes out only on success, with one reference for the caller. Null texts become empty, null ids
// become 0, and a null location leaves the stored rectangle as constructed. The owner may be null
// too.
HRESULT HTMLElementImpl::Create(TabInstance* owner, const char* id, const char* type, const char* name,
                                const uint32_t* tabId, const uint32_t* windowId, const RECT* location,
                                IHTMLElement** out) {
  HTMLElementImpl* element = new (std::nothrow) HTMLElementImpl();
  if (element == nullptr) {
    QV_TRACE_ERROR(1, TEXT("HTMLElementImpl: out of memory"));
    return E_OUTOFMEMORY;
  }
  // From here on a failure path needs only Release, which destroys the element and lets the
  // destructor drop what it already holds.
  element->AddRef();
  // The string copies can throw, and no exception may leave through an HRESULT method.
  try {
    element->m_id = id != nullptr ? id : "";
    element->m_type = type != nullptr ? type : "";
    element->m_name = name != nullptr ? name : "";
  } catch (...) {
    element->Release();
    return E_OUTOFMEMORY;
  }
  // The element keeps this reference until its destructor.
  element->m_proxy = JScriptProxy::GetInstance(nullptr);
  if (element->m_proxy == nullptr) {
    element->Release();
    QV_TRACE_ERROR(2, TEXT("HTMLElementImpl: no page-call proxy"));
    return E_FAIL;
  }
  element->m_tabId = tabId != nullptr ? *tabId : 0;
  element->m_windowId = windowId != nullptr ? *windowId : 0;
  if (location != nullptr) {
    element->m_location = *location;
  }
  // Stored and referenced together, with no failing step between, so the destructor's Release has
  // its matching AddRef.
  element->m_owner = owner;
  if (owner != nullptr) {
    owner->AddRef();
  }
  *out = element;
  return S_OK;
}

HRESULT HTMLElementImpl::CreateWithoutLocation(TabInstance* owner, const char* id, const char* type, const char* name,
                                               const uint32_t* tabId, const uint32_t* windowId, IHTMLElement** out) {
  return Create(owner, id, type, name, tabId, windowId, nullptr, out);
}

HRESULT HTMLElementImpl::CreateById(TabInstance* owner, const char* id, const char* type, const uint32_t* tabId,
                                    const uint32_t* windowId, IHTMLElement** out) {
  return Create(owner, id, type, "", tabId, windowId, nullptr, out);
}

// Either pointer can be null here, because Create also releases elements it has only partly set
// up.
HTMLElementImpl::~HTMLElementImpl() {
  if (m_owner != nullptr) {
    m_owner->Release();
  }
  if (m_proxy != nullptr) {
    m_proxy->Release();
  }
}

qv::Result HTMLElementImpl::QueryInterface(const GUID& id, void** out) {
  if (out == nullptr) {
    return qv::Result::InvalidArgument;
  }
  if (id == qv::PRIMARY_INTERFACE_ID || id == IID_IHTMLElement) {
    return qv::AnswerInterface(static_cast<IHTMLElement*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

// Requests use this id, asked from the owner each time, and not m_tabId, which is only handed on
// to elements made from this one. Without an owner the id is 0.
uint32_t HTMLElementImpl::OwnerTabId() const { return m_owner != nullptr ? m_owner->GetBoundTabId() : 0; }

// Fills the caller's string object when there is one, otherwise makes a new one. In both cases
// success gives the caller one more reference to release.
HRESULT HTMLElementImpl::TextInto(const std::string& text, qv::IString** inout) {
  if (inout == nullptr) {
    return E_INVALIDARG;
  }
  qv::IString* object = *inout;
  if (object == nullptr) {
    object = qv::CStringImpl::Create();
    if (object == nullptr) {
      return E_OUTOFMEMORY;
    }
  } else {
    object->AddRef();
  }
  if (!object->SetStringA(text.c_str())) {
    // Undoes the AddRef on a caller's object, or destroys a new one; inout still holds what it
    // held before.
    object->Release();
    return E_FAIL;
  }
  *inout = object;
  return S_OK;
}

// The blocking round trip behind the reads. addKeys stores what the one method needs beyond the
// common keys and returns false to stop the request. The reply is set whenever the result is S_OK,
// so callers use it without a null check.
template <class TKeys>
HRESULT HTMLElementImpl::Ask(const std::string& elementId, const char* method, uint32_t timeoutMs, TKeys addKeys,
                             qv::CObjectPtr<qv::IKeyValueCollection>& reply) {
  qv::CObjectPtr<qv::IKeyValueCollection> request;
  request.Attach(qv::CKeyValueCollectionImpl::Create());
  if (!request) {
    return E_OUTOFMEMORY;
  }
  // The first key that cannot be stored ends the chain, so an incomplete request is never sent.
  if (!StoreNarrow(request.Get(), DomCallKey::ElementId, elementId) ||
      !StoreNarrow(request.Get(), DomCallKey::MethodName, method) ||
      !request->SetDWORD(DomCallKey::TabId, OwnerTabId()) || !request->SetDWORD(DomCallKey::WindowId, m_windowId) ||
      !StoreNarrow(request.Get(), DomCallKey::CallerId, "HTMLFunction") || !addKeys(request.Get())) {
    QV_TRACE_ERROR(3, TEXT("HTMLElementImpl: request not stored"));
    return E_FAIL;
  }
  const HRESULT hr = m_proxy->SendAndWait(BROWSER_KIND_CHROME, request.Get(), reply.Receive(), timeoutMs, true);
  // A success code without a reply object counts as a failure and becomes E_FAIL.
  if (FAILED(hr) || !reply) {
    QV_TRACE_ERROR(4, TEXT("HTMLElementImpl: %hs unanswered (0x%08X)"), method, static_cast<unsigned>(hr));
    return FAILED(hr) ? hr : E_FAIL;
  }
  return S_OK;
}

// Checks and converts the id, then leaves the lookup, and the check of out, to GetElementById.
HRESULT HTMLElementImpl::GetElementByIdW(const WCHAR* id, IHTMLElement** out) {
  if (id == nullptr) {
    return E_INVALIDARG;
  }
  std::string narrow;
  try {
    const qv::WStringView wide(id);
    // A lone surrogate cannot be written in UTF-8: the id does not convert.
    for (size_t i = 0; i < wide.size(); ++i) {
      const WCHAR c = wide[i];
      // A high surrogate needs a low one right after it: D83D DE00 passes, D83D 0041 gives E_FAIL.
      if (c >= 0xD800 && c <= 0xDBFF) {
        if (i + 1 >= wide.size() || wide[i + 1] < 0xDC00 || wide[i + 1] > 0xDFFF) return E_FAIL;
        // Steps over the low half, which the next round would otherwise refuse as a lone
        // surrogate.
        ++i;
      } else if (c >= 0xDC00 && c <= 0xDFFF) {
        return E_FAIL;
      }
    }
    narrow = Utf8Text::FromWide(wide);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return GetElementById(narrow.c_str(), out);
}

// Looks up the id it is given, not one below this element, so it also works when this element's
// own id is empty.
HRESULT HTMLElementImpl::GetElementById(const char* id, IHTMLElement** out) {
  if (id == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  try {
    qv::CObjectPtr<qv::IKeyValueCollection> reply;
    HRESULT hr = Ask(id, "GetElementById", READ_TIMEOUT_MS, [](qv::IKeyValueCollection*) { return true; }, reply);
    if (FAILED(hr)) {
      return hr;
    }
    std::string type;
    if (!ReadNarrow(reply.Get(), DomCallKey::ElementType, type)) {
      return E_FAIL;
    }
    // The reply supplies only the type; the id is the one asked for. The name is left empty and no
    // location is passed.
    return CreateById(m_owner, id, type.c_str(), &m_tabId, &m_windowId, out);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// The id is all that tells the page which element is meant, so an empty one is refused before
// anything is sent.
HRESULT HTMLElementImpl::GetParentElement(IHTMLElement** out) {
  if (m_id.empty() || out == nullptr) {
    return E_INVALIDARG;
  }
  try {
    qv::CObjectPtr<qv::IKeyValueCollection> reply;
    HRESULT hr = Ask(m_id, "GetParentElement", READ_TIMEOUT_MS, [](qv::IKeyValueCollection*) { return true; }, reply);
    if (FAILED(hr)) {
      return hr;
    }
    std::string parentId;
    std::string type;
    // Unlike GetElementById, the id is news here too, so both values must be in the reply.
    if (!ReadNarrow(reply.Get(), DomCallKey::ElementId, parentId) ||
        !ReadNarrow(reply.Get(), DomCallKey::ElementType, type)) {
      return E_FAIL;
    }
    return CreateById(m_owner, parentId.c_str(), type.c_str(), &m_tabId, &m_windowId, out);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// The encrypted argument only states a wish; the flag in the reply decides whether the text is
// decoded.
HRESULT HTMLElementImpl::GetElementText(qv::IString** out, bool encrypted) {
  if (m_id.empty() || out == nullptr) {
    return E_INVALIDARG;
  }
  try {
    qv::CObjectPtr<qv::IKeyValueCollection> reply;
    HRESULT hr = Ask(
        m_id, "GetElementText", READ_TIMEOUT_MS,
        [encrypted](qv::IKeyValueCollection* request) { return request->SetBool(DomCallKey::Encrypted, encrypted); },
        reply);
    if (FAILED(hr)) {
      return hr;
    }
    std::string text;
    if (!ReadNarrow(reply.Get(), DomCallKey::ElementText, text)) {
      return E_FAIL;
    }
    bool protectedText = false;
    // A reply without the flag is taken as plain text.
    if (!reply->GetBool(DomCallKey::Encrypted, &protectedText)) {
      protectedText = false;
    }
    if (protectedText) {
      // Empty text is a valid answer when plain, but not when marked as protected.
      if (text.empty()) {
        return E_FAIL;
      }
      CStringA plain;
      // When decoding fails the call fails, so the caller never gets the protected form in place
      // of the text.
      if (FAILED(ObfuscationHelper::Deobfuscate(Utf8Text::ToWide(text).c_str(), plain))) {
        QV_TRACE_ERROR(5, TEXT("HTMLElementImpl::GetElementText: protected text not readable"));
        return E_FAIL;
      }
      text.assign(plain.GetString(), static_cast<size_t>(plain.GetLength()));
    }
    *out = WideObject(text);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;  // a string object that cannot be made is no success
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// Any non-zero outer means the outer HTML: 5 is sent as 1, and the reply is read under OuterHtml.
// The same test must pick both the request value and the reply key. Empty HTML is a failure,
// unlike empty plain text in GetElementText.
HRESULT HTMLElementImpl::GetElementHtml(qv::IString** out, uint32_t outer) {
  if (m_id.empty() || out == nullptr) {
    return E_INVALIDARG;
  }
  try {
    qv::CObjectPtr<qv::IKeyValueCollection> reply;
    HRESULT hr = Ask(
        m_id, "GetElementHtml", HTML_TIMEOUT_MS,
        [outer](qv::IKeyValueCollection* request) { return request->SetDWORD(DomCallKey::Outer, outer != 0 ? 1 : 0); },
        reply);
    if (FAILED(hr)) {
      return hr;
    }
    std::string html;
    if (!ReadNarrow(reply.Get(), outer != 0 ? DomCallKey::OuterHtml : DomCallKey::InnerHtml, html) || html.empty()) {
      return E_FAIL;
    }
    *out = WideObject(html);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT HTMLElementImpl::GetAttributeByName(const char* name, qv::IString** out) {
  if (m_id.empty() || name == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  try {
    // Points at the element's own copy for the three attributes it stores, compared without regard
    // to case; it stays null for other names.
    const std::string* own = nullptr;
    if (EqualsNoCase(name, "id")) {
      own = &m_id;
    } else if (EqualsNoCase(name, "type")) {
      own = &m_type;
    } else if (EqualsNoCase(name, "name")) {
      own = &m_name;
    }
    const std::string nameText = name;
    qv::CObjectPtr<qv::IKeyValueCollection> reply;
    HRESULT hr = Ask(
        m_id, "GetAttributeByName", READ_TIMEOUT_MS,
        [&nameText](qv::IKeyValueCollection* request) {
          return StoreNarrow(request, DomCallKey::AttName, nameText) &&
                 request->SetDWORD(DomCallKey::AttType, ATTRIBUTE_VALUE);
        },
        reply);
    std::string value;
    // A failed request does not return at once, because the stored value may still answer. With
    // the name "TYPE", a stored type of "text" and no reply, the caller gets S_OK and "text".
    if (SUCCEEDED(hr) && ReadNarrow(reply.Get(), DomCallKey::AttValue, value) && !value.empty()) {
      *out = WideObject(value);
      return *out != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    // The page's value wins; without one, the handle's own value when it knows one.
    if (own != nullptr && !own->empty()) {
      *out = qv::CStringImpl::CreateA(own->c_str());
      return *out != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    // Neither source had a value: the request's own error if it failed, E_FAIL if the page
    // answered without one.
    return FAILED(hr) ? hr : E_FAIL;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT HTMLElementImpl::GetElementLocation(RECT* out, uint32_t locationType) {
  if (m_id.empty() || out == nullptr) {
    return E_INVALIDARG;
  }
  // Four zero edges mean that no location is known, so that case asks the page even for the known
  // location. One non-zero edge is enough to use the stored rectangle.
  if (locationType == KNOWN_LOCATION &&
      (m_location.left != 0 || m_location.top != 0 || m_location.right != 0 || m_location.bottom != 0)) {
    *out = m_location;
    return S_OK;
  }
  try {
    qv::CObjectPtr<qv::IKeyValueCollection> reply;
    HRESULT hr = Ask(
        m_id, "GetElementLocation", READ_TIMEOUT_MS,
        [locationType](qv::IKeyValueCollection* request) { return request->SetDWORD(DomCallKey::LocType, locationType); },
        reply);
    if (FAILED(hr)) {
      return hr;
    }
    uint32_t left = 0, top = 0, right = 0, bottom = 0;
    // All four edges are required; a partial reply leaves out untouched. The page's answer is not
    // stored, so the next call asks again.
    if (!reply->GetDWORD(DomCallKey::LocLeft, &left) || !reply->GetDWORD(DomCallKey::LocTop, &top) ||
        !reply->GetDWORD(DomCallKey::LocRight, &right) || !reply->GetDWORD(DomCallKey::LocBottom, &bottom)) {
      return E_FAIL;
    }
    *out = {static_cast<LONG>(static_cast<int32_t>(left)), static_cast<LONG>(static_cast<int32_t>(top)),
            static_cast<LONG>(static_cast<int32_t>(right)), static_cast<LONG>(static_cast<int32_t>(bottom))};
    // The edges travel as unsigned numbers and are read back as signed: 0xFFFFFFF6 becomes -10, as
    // for an element scrolled above the view.
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// The common path of the setters. S_OK means the message was posted, not that the page has made
// the change. addMembers runs before the return, so the pointers its lambda captures need to live
// only as long as the call.
template <class TMembers>
HRESULT HTMLElementImpl::PostChange(const char* messageName, const char* method, const char* callerId,
                                    TMembers addMembers) {
  if (m_id.empty()) {
    return E_INVALIDARG;
  }
  try {
    qv::CObjectPtr<qv::IKeyValueCollection> message;
    message.Attach(qv::CKeyValueCollectionImpl::Create());
    if (!message) {
      return E_OUTOFMEMORY;
    }
    Json::Value json(Json::objectValue);
    // A null messageName leaves out both members, so method may be null as well.
    if (messageName != nullptr) {
      json["messageName"] = messageName;
      json["method_name"] = method;
    }
    json["callerId"] = callerId;
    json["id"] = m_id;
    json["windowId"] = m_windowId;
    json["tabId"] = OwnerTabId();
    // Runs after the common members are set, so a member of the same name would replace one of
    // them.
    addMembers(json);
    std::string text;
    if (FAILED(dom::WriteJson(json, text))) {
      return E_UNEXPECTED;
    }
    qv::CObjectPtr<qv::IString> payload;
    payload.Attach(qv::CStringImpl::CreateA(text.c_str()));
    // The window id goes out twice: inside the JSON text and here, beside the payload.
    if (!payload || !message->SetObject(NativeHostMessageKey::Payload, payload.Get()) ||
        !message->SetDWORD(NativeHostMessageKey::BrowserKind, BROWSER_KIND_CHROME) ||
        !message->SetDWORD(NativeHostMessageKey::WindowId, m_windowId)) {
      return E_FAIL;
    }
    const HRESULT hr = m_proxy->Post(message.Get());
    if (FAILED(hr)) {
      QV_TRACE_ERROR(6, TEXT("HTMLElementImpl: change not posted (0x%08X)"), static_cast<unsigned>(hr));
    }
    return hr;
  } catch (...) {
    // Unlike in the reads, every exception here, a failed allocation included, gives E_UNEXPECTED.
    QV_TRACE_ERROR(7, TEXT("HTMLElementImpl: change not built"));
    return E_UNEXPECTED;
  }
}

// A null text is sent as an empty string, so it clears the element's text. The second argument is
// ignored.
HRESULT HTMLElementImpl::SetElementText(const WCHAR* text, uint32_t) {
  return PostChange("chromeDOMMethodCall", "SetElementText", "SetElementText", [text](Json::Value& json) {
    json["text"] = text != nullptr ? Utf8Text::FromWide(text) : std::string();
  });
}

HRESULT HTMLElementImpl::SetAttributeByName(const char* name, const WCHAR* value) {
  if (name == nullptr) {
    return E_INVALIDARG;
  }
  // Only the name is required; a null value is sent as an empty string.
  return PostChange("chromeDOMMethodCall", "SetAttributeByName", "SetAttributeByName", [name, value](Json::Value& json) {
    json["att_name"] = name;
    json["att_value"] = value != nullptr ? Utf8Text::FromWide(value) : std::string();
  });
}

// The HTML goes into the JSON without conversion, so it must already be UTF-8. The second argument
// is ignored.
HRESULT HTMLElementImpl::ReplaceElementHtml(const char* utf8Html, uint32_t) {
  if (utf8Html == nullptr) {
    return E_INVALIDARG;
  }
  // The caller id here is the message name, not the method name as in the two setters above.
  return PostChange("chromeDOMMethodCall", "ReplaceElementHtml", "chromeDOMMethodCall",
                    [utf8Html](Json::Value& json) { json["html"] = utf8Html; });
}

HRESULT HTMLElementImpl::SetInnerHtml(const WCHAR* html) {
  if (html == nullptr) {
    return E_INVALIDARG;
  }
  // Sent without messageName and method_name, so callerId alone says which change is meant.
  return PostChange(nullptr, nullptr, "SetInnerHtml",
                    [html](Json::Value& json) { json["innerHtml"] = Utf8Text::FromWide(html); });
}
