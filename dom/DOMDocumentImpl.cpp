/*
 * Keeps what is known of one page's document (ids, strings and a JSON snapshot) and turns calls on
 * it into local answers or requests to the live page. LoadJson replaces the snapshot from which
 * GetElementFromJson and GetElementCollection build elements, so it has to come before them.
 * Requests are JSON messages that SendRequest completes with the owner's tab id and hands to the
 * script proxy, either posted or waited for. The methods that change or look up an element by id
 * share WithElementById, which builds the element and runs one operation on it. The string fields
 * are read and replaced under one lock.
 */
#include "DOMDocumentImpl.h"

#include <cwctype>
#include <new>
#include <string>

#include "DOMElementCollectionImpl.h"
#include "DOMElementImpl.h"
#include "DOMEventImpl.h"
#include "DomJson.h"
#include "HTMLElementImpl.h"
#include "bridge/JScriptProxy.h"
#include "bridge/JsonText.h"
#include "bridge/NativeHostMessage.h"
#include "bridge/Utf8Text.h"
#include "browser/TabInstance.h"
#include "qvKeyValueCollection.h"
#include "qvKorErrorInstance.h"
#include "qvStringObject.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace {

// The one function name GetElementCollection answers, compared without case; other names get
// E_NOTIMPL.
constexpr WCHAR ELEMENT_FUNCTION[] = TEXT("qrzGetElement");
// The largest window id that keeps its value as int32_t, the type in which AddDomEventListener
// passes it on.
constexpr uint64_t MAX_WINDOW_ID = 0x7FFFFFFF;

// Only the text is lowered, so the prefix must be given in lower case. A text that ends early
// differs at its terminator, which stops the loop.
bool StartsWithNoCase(const WCHAR* text, const char* prefix) {
  for (; *prefix != '\0'; ++prefix, ++text) {
    WCHAR c = *text;
    if (c >= TEXT('A') && c <= TEXT('Z')) c = static_cast<WCHAR>(c - TEXT('A') + TEXT('a'));
    if (c != static_cast<WCHAR>(*prefix)) return false;
  }
  return true;
}

// The proxy with one reference, released on leaving.
class CProxyRef {
 public:
  explicit CProxyRef(qv::IModuleLifetimeMgr* host) : m_proxy(JScriptProxy::GetInstance(host)) {}
  ~CProxyRef() {
    if (m_proxy != nullptr) m_proxy->Release();
  }
  // A copy would release the same single reference a second time.
  CProxyRef(const CProxyRef&) = delete;
  CProxyRef& operator=(const CProxyRef&) = delete;
  JScriptProxy* operator->() const { return m_proxy; }
  explicit operator bool() const { return m_proxy != nullptr; }

 private:
  JScriptProxy* m_proxy;
};

}  // namespace

HRESULT DOMDocumentImpl::Create(uint32_t browserKind, TabInstance* owner, IDOMDocument** out) {
  DOMDocumentImpl* document = new (std::nothrow) DOMDocumentImpl(browserKind, owner);
  if (document == nullptr) {
    return E_OUTOFMEMORY;
  }
  // This reference is the caller's, who has to release it.
  document->AddRef();
  *out = document;
  return S_OK;
}

DOMDocumentImpl::DOMDocumentImpl(uint32_t browserKind, TabInstance* owner)
    : m_browserKind(browserKind), m_owner(owner) {
  // The document holds a reference on its tab for its whole life. A null owner is accepted; the
  // calls that need the owner's tab id then fail.
  if (m_owner != nullptr) {
    m_owner->AddRef();
  }
}

DOMDocumentImpl::~DOMDocumentImpl() {
  if (m_owner != nullptr) {
    m_owner->Release();
  }
  // SysFreeString ignores null, so fields that were never set need no test.
  SysFreeString(m_url);
  SysFreeString(m_title);
  SysFreeString(m_referrer);
  SysFreeString(m_readyState);
}

qv::Result DOMDocumentImpl::QueryInterface(const GUID& id, void** out) {
  if (out == nullptr) {
    return qv::Result::InvalidArgument;
  }
  if (id == qv::PRIMARY_INTERFACE_ID || id == IID_IDOMDocument) {
    return qv::AnswerInterface(static_cast<IDOMDocument*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

// Takes the field by reference and reads it only under the lock, so that SetString cannot free the
// string while it is copied. An unset field gives E_FAIL, not an empty string. The copy goes by
// byte length, so it does not stop at an embedded null character.
HRESULT DOMDocumentImpl::GetString(const BSTR& field, BSTR* out) {
  qv::CCriticalSectionGuard guard(m_stringLock);
  if (field == nullptr) {
    return E_FAIL;
  }
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = SysAllocStringByteLen(reinterpret_cast<const char*>(field), SysStringByteLen(field));
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT DOMDocumentImpl::SetString(BSTR& field, const WCHAR* value) {
  qv::CCriticalSectionGuard guard(m_stringLock);
  // The field's own pointer would be freed below before it could be copied. Null for an unset
  // field also ends here.
  if (value == field) {
    return S_OK;
  }
  SysFreeString(field);
  // Cleared before the allocation, so that a failed copy leaves the field unset instead of
  // pointing to freed memory.
  field = nullptr;
  if (value == nullptr) {
    return S_OK;
  }
  field = SysAllocString(value);
  if (field == nullptr) {
    QV_TRACE_ERROR(1, TEXT("DOMDocumentImpl: string not copied"));
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT DOMDocumentImpl::SetFrameId(uint64_t id) {
  m_frameId = id;
  return S_OK;
}

HRESULT DOMDocumentImpl::GetFrameId(uint64_t* out) {
  // Read once, so that the value tested is the value returned; 0 counts as not set.
  const uint64_t id = m_frameId;
  if (id == 0) {
    return E_FAIL;
  }
  *out = id;
  return S_OK;
}

HRESULT DOMDocumentImpl::GetWindowId(uint64_t* out) {
  *out = m_windowId;
  return S_OK;
}

HRESULT DOMDocumentImpl::SetWindowId(uint64_t id) {
  m_windowId = id;
  return S_OK;
}

// Answers with the tab id the owner is bound to, not with the one given to SetTabId, and only once
// a window id other than 0 is set. The 32-bit id is sign-extended: 5 stays 5, while 0xFFFFFFFF
// becomes 0xFFFFFFFFFFFFFFFF.
HRESULT DOMDocumentImpl::GetTabId(uint64_t* out) {
  if (m_windowId == 0 || m_owner == nullptr) {
    QV_TRACE_ERROR(2, TEXT("DOMDocumentImpl::GetTabId: no window or tab"));
    return E_FAIL;
  }
  *out = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(m_owner->GetBoundTabId())));
  return S_OK;
}

HRESULT DOMDocumentImpl::SetTabId(uint64_t id) {
  if (id == 0) {
    return E_FAIL;
  }
  m_tabId = id;
  return S_OK;
}

// Ready means a state that begins with "complete" or "interactive" in any case. A state not yet
// set is no error: the call succeeds with false.
HRESULT DOMDocumentImpl::IsReady(bool* out) {
  *out = false;
  qv::CCriticalSectionGuard guard(m_stringLock);
  if (m_readyState == nullptr) {
    return S_OK;
  }
  *out = StartsWithNoCase(m_readyState, "complete") || StartsWithNoCase(m_readyState, "interactive");
  return S_OK;
}

HRESULT DOMDocumentImpl::LoadJson(const WCHAR* json) {
  if (json == nullptr) {
    return E_INVALIDARG;
  }
  try {
    // Parsed into a local first, so that m_snapshot never holds a half-read document.
    Json::Value snapshot;
    const HRESULT hr = dom::ParseWide(json, snapshot);
    if (FAILED(hr)) {
      // The earlier snapshot is dropped on a parse failure, so that later calls do not build
      // elements from outdated content.
      m_snapshot = Json::Value();
      return hr == E_OUTOFMEMORY ? E_UNEXPECTED : E_FAIL;
    }
    m_snapshot = std::move(snapshot);
    // Only traced, the snapshot stays loaded. size() is 0 for a plain string too, which
    // GetElementFromJson accepts.
    if (m_snapshot.size() == 0) {
      QV_TRACE_INFO(3, TEXT("DOMDocumentImpl::LoadJson: empty snapshot"));
    }
    return S_OK;
  } catch (...) {
    QV_TRACE_ERROR(4, TEXT("DOMDocumentImpl::LoadJson: exception"));
    return E_UNEXPECTED;
  }
}

// Builds an element from the last entry of an array snapshot, or from the snapshot itself when it
// is a string. With ["a","b","c"] the entry is "c" and the index handed on is 2. A filled object
// gives E_UNEXPECTED; null, an empty array or an empty object ends in E_FAIL.
HRESULT DOMDocumentImpl::GetElementFromJson(IDOMElement** out) {
  try {
    const Json::Value& snapshot = m_snapshot;
    // Scalars count as 0 entries and go on to the string case below; this also keeps n - 1 from
    // wrapping.
    const Json::ArrayIndex n = snapshot.isArray() || snapshot.isObject() ? snapshot.size() : 0;
    if (n > 0) {
      if (!snapshot.isArray()) {
        return E_UNEXPECTED;
      }
      const Json::Value& entry = snapshot[n - 1];
      if (entry.isNull()) {
        return E_FAIL;
      }
      if (!entry.isString()) {
        return E_UNEXPECTED;
      }
      const std::string text = entry.asString();
      if (text.empty()) {
        return E_FAIL;
      }
      const uint32_t index = n - 1;
      const qv::WString wide = Utf8Text::ToWide(text);
      return DOMElementImpl::CreateFromDocument(&index, this, wide.c_str(), out);
    }
    if (!snapshot.isString()) {
      QV_TRACE_ERROR(5, TEXT("DOMDocumentImpl::GetElementFromJson: no element in the snapshot"));
      return E_FAIL;
    }
    const qv::WString wide = Utf8Text::ToWide(snapshot.asString());
    return DOMElementImpl::CreateFromJson(wide.c_str(), out);
  } catch (...) {
    QV_TRACE_ERROR(6, TEXT("DOMDocumentImpl::GetElementFromJson: exception"));
    return E_UNEXPECTED;
  }
}

// Looks up one snapshot entry by index and returns a collection holding the element made from its
// "prop" text. For the index 1 and [{"prop":"a"},{"prop":"b"}] that is one element made from "b".
// With a null out all checks and the creation still run, and only the result is dropped.
HRESULT DOMDocumentImpl::GetElementCollection(const WCHAR* functionName, VARIANT* args, uint32_t argCount,
                                              IDOMElementCollection** out) {
  if (functionName == nullptr) {
    return E_INVALIDARG;
  }
  // Tested before the name and the count, so two arguments without an array give E_INVALIDARG, and
  // with one E_NOTIMPL.
  if (argCount > 1 && (args == nullptr || (args->vt & VT_ARRAY) == 0)) {
    return E_INVALIDARG;
  }
  if (argCount != 1 || _wcsicmp(functionName, ELEMENT_FUNCTION) != 0) {
    return E_NOTIMPL;
  }
  if (args == nullptr || args[0].vt != VT_UI4) {
    return E_INVALIDARG;
  }
  try {
    const uint32_t index = args[0].ulVal;
    const Json::Value& snapshot = m_snapshot;
    // A null snapshot passes here and is answered below like an index past the end.
    if (!snapshot.isNull() && !snapshot.isArray()) {
      return E_UNEXPECTED;
    }
    const Json::Value& entry = snapshot.isArray() && index < snapshot.size() ? snapshot[index] : Json::Value::nullSingleton();
    // size() is 0 for null, for scalars and for empty containers, so all of these give
    // E_INVALIDARG; the object test below is left to refuse filled arrays.
    if (entry.size() == 0) {
      QV_TRACE_ERROR(7, TEXT("DOMDocumentImpl: no entry %u"), index);
      return E_INVALIDARG;
    }
    if (!entry.isObject()) {
      return E_UNEXPECTED;
    }
    const Json::Value* prop = dom::Member(entry, "prop");
    if (prop == nullptr) {
      return E_FAIL;
    }
    if (!prop->isString()) {
      return E_UNEXPECTED;
    }
    const std::string text = prop->asString();
    if (text.empty()) {
      return E_FAIL;
    }
    const qv::WString wide = Utf8Text::ToWide(text);
    qv::CObjectPtr<IDOMElement> element;
    HRESULT hr = DOMElementImpl::CreateFromDocument(&index, this, wide.c_str(), element.Receive());
    if (FAILED(hr)) {
      return hr;
    }
    qv::CObjectPtr<IDOMElementCollection> collection;
    hr = DOMElementCollectionImpl::Create(collection.Receive());
    if (FAILED(hr)) {
      return hr;
    }
    IDOMElement* raw = element.Get();
    hr = collection->Add(&raw);
    if (FAILED(hr)) {
      return hr;
    }
    // Detach passes the collection's reference to the caller; without an out pointer the holder
    // releases it on leaving.
    if (out != nullptr) {
      *out = collection.Detach();
    }
    return S_OK;
  } catch (...) {
    QV_TRACE_ERROR(8, TEXT("DOMDocumentImpl::GetElementCollection: exception"));
    return E_UNEXPECTED;
  }
}

HRESULT DOMDocumentImpl::GetElements(const WCHAR* functionName, VARIANT* args, uint32_t argCount) {
  // The null out makes this a check: the result tells whether the element could be built.
  return GetElementCollection(functionName, args, argCount, nullptr);
}

HRESULT DOMDocumentImpl::GetElementsEx(const WCHAR* functionName, VARIANT* args, uint32_t argCount,
                                       IDOMElementCollection** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return GetElementCollection(functionName, args, argCount, out);
}

// The type number picks the class: mouse types are tested first, then key types, and whatever is
// left becomes a plain event. Type 0 is refused.
HRESULT DOMDocumentImpl::CreateEvent(uint32_t type, IDOMEvent** out) {
  if (type == 0 || out == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr;
  if (DOMMouseEventImpl::IsMouseType(type)) {
    hr = DOMMouseEventImpl::Create(type, out);
  } else if (DOMKeyEventImpl::IsKeyType(type)) {
    hr = DOMKeyEventImpl::Create(type, out);
  } else {
    hr = DOMEventImpl::Create(type, out);
  }
  if (FAILED(hr)) {
    QV_TRACE_ERROR(9, TEXT("DOMDocumentImpl::CreateEvent: 0x%08X"), static_cast<unsigned>(hr));
  }
  return hr;
}

// Requests to the live page.

bool DOMDocumentImpl::OwnerTabId(uint32_t& tabId) {
  // On false tabId is left untouched, so callers must test the answer before they use it.
  if (m_owner == nullptr) {
    return false;
  }
  tabId = m_owner->GetBoundTabId();
  return true;
}

// Sends a finished request without waiting for an answer. A missing proxy and a failed post both
// come back as E_FAIL.
HRESULT DOMDocumentImpl::PostRequest(qv::IKeyValueCollection* request) {
  CProxyRef proxy(GetHost());
  if (!proxy) {
    return E_FAIL;
  }
  if (FAILED(proxy->Post(request))) {
    QV_TRACE_ERROR(20, TEXT("DOMDocumentImpl::PostRequest: not sent"));
    return E_FAIL;
  }
  return S_OK;
}

// With a timeout of 0 the message is only posted and reply is not touched; otherwise the call
// blocks until an answer or the timeout. S_OK does not prove an answer: E_FAIL from the wait is
// turned into S_OK with a null reply, so a waiting caller must test the reply.
HRESULT DOMDocumentImpl::SendRequest(const char* utf8Json, uint32_t timeoutMs, qv::IKeyValueCollection** reply) {
  try {
    CProxyRef proxy(GetHost());
    if (!proxy) {
      return E_FAIL;
    }
    qv::CObjectPtr<qv::IKeyValueCollection> request;
    request.Attach(qv::CKeyValueCollectionImpl::Create());
    if (!request) {
      return E_FAIL;
    }
    uint32_t tabId = 0;
    if (!OwnerTabId(tabId)) {
      return E_POINTER;
    }
    Json::Value message;
    // Members are set by name below, which works on a JSON object but not on an array or a string.
    if (utf8Json == nullptr || FAILED(JsonText::ParseMessage(utf8Json, message)) || !message.isObject()) {
      QV_TRACE_ERROR(21, TEXT("DOMDocumentImpl::SendRequest: not a JSON object"));
      return E_FAIL;
    }
    // Replaces a "tabId" the caller may have put into the message, so the request goes to the
    // owner's tab.
    message["tabId"] = tabId;
    if (timeoutMs > 0) {
      // Without it no answer could be routed back and the caller would wait in vain.
      message["caller_thread_id"] = static_cast<Json::UInt>(GetCurrentThreadId());
    }
    std::string text;
    if (FAILED(JsonText::Write(message, text))) {
      return E_OUTOFMEMORY;
    }
    qv::CObjectPtr<qv::IString> payload;
    payload.Attach(qv::CStringImpl::CreateA(text.c_str()));
    if (!payload || !request->SetObject(NativeHostMessageKey::Payload, payload.Get())) {
      return E_FAIL;
    }
    uint64_t windowId = 0;
    GetWindowId(&windowId);
    if (!request->SetDWORD(NativeHostMessageKey::BrowserKind, m_browserKind) ||
        !request->SetDWORD(NativeHostMessageKey::WindowId, static_cast<uint32_t>(windowId))) {
      return E_FAIL;
    }
    if (timeoutMs == 0) {
      const HRESULT hr = proxy->Post(request.Get());
      if (FAILED(hr)) {
        QV_TRACE_ERROR(22, TEXT("DOMDocumentImpl::SendRequest: not sent (0x%08X)"), static_cast<unsigned>(hr));
      }
      return hr;
    }
    const HRESULT hr = proxy->SendAndWait(m_browserKind, request.Get(), reply, timeoutMs, false);
    if (FAILED(hr) && hr != E_FAIL) {
      // E_FAIL is also the missing answer, which leaves the reply null.
      QV_TRACE_ERROR(23, TEXT("DOMDocumentImpl::SendRequest: not sent (0x%08X)"), static_cast<unsigned>(hr));
      return hr;
    }
    return S_OK;
  } catch (...) {
    QV_TRACE_ERROR(24, TEXT("DOMDocumentImpl::SendRequest: exception"));
    return E_OUTOFMEMORY;
  }
}

// Posts a message made of the caller id, the owner's tab id and the frame id. It waits for
// nothing, so S_OK means sent, not carried out.
HRESULT DOMDocumentImpl::SendFrameRequest(const char* callerId, uint64_t frameId) {
  try {
    // The stored tab id serves here only as a sign that the ids were set; the message carries the
    // owner's.
    if (m_tabId == UNSET_ID || m_windowId == UNSET_ID) {
      QV_TRACE_ERROR(25, TEXT("DOMDocumentImpl: ids never set"));
      return E_FAIL;
    }
    uint32_t tabId = 0;
    if (!OwnerTabId(tabId)) {
      return E_FAIL;
    }
    // A difference is only traced: the request still goes out with the frame id the caller gave.
    if (frameId != m_frameId) {
      QV_TRACE_INFO(26, TEXT("DOMDocumentImpl: frame id differs from the document's"));
    }
    Json::Value message(Json::objectValue);
    message["callerId"] = callerId;
    message["tabId"] = tabId;
    message["frameid"] = static_cast<uint32_t>(frameId);
    std::string text;
    if (FAILED(dom::WriteJson(message, text))) {
      return E_FAIL;
    }
    qv::CObjectPtr<qv::IKeyValueCollection> reply;
    // The timeout of 0 means no answer is awaited; the reply holder is there only to fill the
    // parameter.
    return SendRequest(text.c_str(), 0, reply.Receive());
  } catch (...) {
    return E_FAIL;
  }
}

// Lets 0x7FFFFFFF pass and refuses 0x80000000 and above, which would turn negative as int32_t.
// Methods that narrow the window id call it first and hand its error code on unchanged.
HRESULT DOMDocumentImpl::CheckWindowIdRange() {
  if (m_windowId <= MAX_WINDOW_ID) {
    return S_OK;
  }
  QV_TRACE_ERROR(27, TEXT("DOMDocumentImpl: window id out of range"));
  qv::CErrorInstance report;
  // The return address makes the report point to the method that asked for the check.
  report.Report(nullptr, __builtin_return_address(0), 0, static_cast<DWORD>(WINDOW_ID_OUT_OF_RANGE), 0, false, true, 1,
                nullptr);
  return WINDOW_ID_OUT_OF_RANGE;
}

HRESULT DOMDocumentImpl::AddDomEventListener(IDomEventListener* listener) {
  if (listener == nullptr) {
    return E_INVALIDARG;
  }
  uint32_t tabId = 0;
  if (!OwnerTabId(tabId)) {
    return E_POINTER;
  }
  CProxyRef proxy(GetHost());
  if (!proxy) {
    return E_FAIL;
  }
  const HRESULT hr = CheckWindowIdRange();
  if (FAILED(hr)) {
    return hr;
  }
  // The range check above lets the window id keep its value in this cast.
  return proxy->RegisterDomEventListener(static_cast<int32_t>(tabId), static_cast<int32_t>(m_windowId.load()),
                                         listener);
}

// Shared path of the by-id methods: checks the id and the window id range, creates the element for
// the caller's tab id and passes it to run with the UTF-8 id. A failed creation and a failed run
// both become E_FAIL, so callers cannot tell them apart; an exception, also one from run, becomes
// E_OUTOFMEMORY. With emptyId the element is created with an empty id, and only run sees the real
// one.
template <class TRun>
HRESULT DOMDocumentImpl::WithElementById(const WCHAR* id, uint32_t tabId, bool emptyId, TRun run) {
  if (id == nullptr) {
    return E_INVALIDARG;
  }
  const HRESULT range = CheckWindowIdRange();
  if (FAILED(range)) {
    return range;
  }
  try {
    const uint32_t windowId = static_cast<uint32_t>(m_windowId.load());
    const std::string narrow = Utf8Text::FromWide(id);
    qv::CObjectPtr<IHTMLElement> element;
    if (FAILED(HTMLElementImpl::CreateById(m_owner, emptyId ? "" : narrow.c_str(), "", &tabId, &windowId,
                                           element.Receive()))) {
      return E_FAIL;
    }
    return FAILED(run(element.Get(), narrow)) ? E_FAIL : S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// S_OK means found. The search starts at an element created with an empty id and looks for the
// real id from there; the found element is released at once, as only the result of the search
// counts.
HRESULT DOMDocumentImpl::HasHtmlElementById(const WCHAR* id, uint32_t tabId) {
  return WithElementById(id, tabId, true, [](IHTMLElement* root, const std::string& narrow) {
    qv::CObjectPtr<IHTMLElement> found;
    return root->GetElementById(narrow.c_str(), found.Receive());
  });
}

HRESULT DOMDocumentImpl::SetHtmlElementInnerHtml(const WCHAR* id, uint32_t tabId, const WCHAR* html) {
  // Null is refused, while an empty string is passed on as the new content.
  if (html == nullptr) {
    return E_INVALIDARG;
  }
  return WithElementById(id, tabId, false,
                         [html](IHTMLElement* element, const std::string&) { return element->SetInnerHtml(html); });
}

HRESULT DOMDocumentImpl::SetHtmlElementText(const WCHAR* id, uint32_t tabId, const WCHAR* text) {
  // Unlike SetHtmlElementInnerHtml, null is accepted here and stands for an empty text.
  const WCHAR* value = text != nullptr ? text : TEXT("");
  return WithElementById(id, tabId, false, [value](IHTMLElement* element, const std::string&) {
    // The length counts WCHARs without the terminator: 3 for "abc".
    return element->SetElementText(value, static_cast<uint32_t>(std::char_traits<WCHAR>::length(value)));
  });
}

HRESULT DOMDocumentImpl::SetHtmlElementAttribute(const WCHAR* id, uint32_t tabId, const WCHAR* name,
                                                 const WCHAR* value) {
  if (name == nullptr) {
    return E_INVALIDARG;
  }
  const std::string narrowName = Utf8Text::FromWide(name);
  // Capturing the name by reference is enough, since WithElementById calls the lambda before it
  // returns. A null value sets the attribute to an empty string.
  return WithElementById(id, tabId, false, [&narrowName, value](IHTMLElement* element, const std::string&) {
    return element->SetAttributeByName(narrowName.c_str(), value != nullptr ? value : TEXT(""));
  });
}
