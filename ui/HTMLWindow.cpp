/*
 * Turns a page of HTML and CSS into a JSON message for the browser extension. RenderHtml stores
 * the page, fills a key/value collection, registers the sink and hands the collection to
 * BuildRenderMessage, which reads it back, writes the JSON and posts it. Initialize has to come
 * first because it obtains the proxy; after Close a render fails until Initialize runs again.
 * m_lock is taken in short stretches, not across a whole render, so the proxy is tested again
 * before each use. Separately, SetElementList swaps in a list and its id index, which
 * FindListedElement searches.
 */
#include "HTMLWindow.h"

#include <atlstr.h>
#include <json/json.h>

#include <cstring>
#include <new>

#include "bridge/DomCallKey.h"
#include "bridge/JScriptProxy.h"
#include "bridge/JsonText.h"
#include "bridge/NativeHostMessage.h"
#include "bridge/Utf8Text.h"
#include "browser/TabInstance.h"
#include "dom/IHTMLElement.h"
#include "qvExceptionInfo.h"
#include "qvKeyValueCollection.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvStringObject.h"
#include "qvTrace.h"
#include "qvValueCollectionConvert.h"

namespace {

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF): such text goes into the
// JSON as it is; anything else is converted, with U+FFFD for what is not UTF-8.
bool IsStrictUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    // Pages are mostly ASCII: eight bytes at a time while no high bit is set.
    while (end - p >= 8) {
      // memcpy because p may be unaligned. Byte order does not matter: the mask tests the top bit
      // of each of the eight bytes.
      uint64_t word = 0;
      std::memcpy(&word, p, sizeof(word));
      // A non-ASCII byte is somewhere in these eight. The code below steps over the ASCII bytes
      // before it one by one, then decodes the sequence.
      if ((word & 0x8080808080808080ULL) != 0) {
        break;
      }
      p += 8;
    }
    if (p == end) {
      break;
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t length = 0;
    uint32_t code = 0;
    uint32_t least = 0;
    // The lead byte gives the length and the smallest code point that needs it. 0xC0 and 0xC1 are
    // left out because they could only begin overlong forms, and a stray continuation byte ends in
    // the last branch.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      code = c & 0x1F;
      least = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      code = c & 0x0F;
      least = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      code = c & 0x07;
      least = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes would be read.
    if (static_cast<size_t>(end - p) < length) {
      return false;
    }
    for (size_t i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) {
        return false;
      }
      code = (code << 6) | (p[i] & 0x3F);
    }
    // Catches what the lead byte lets through: E0 80 80 decodes to 0, below 0x800; ED A0 80 to the
    // surrogate 0xD800; F4 90 80 80 to 0x110000.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    p += length;
  }
  return true;
}

// Consumes its argument: valid text is moved into the value without a copy, other text is repaired
// by a round trip through UTF-16.
Json::Value JsonTextValue(std::string&& utf8) {
  if (IsStrictUtf8(utf8)) {
    return Json::Value(std::move(utf8));
  }
  return Json::Value(Utf8Text::FromWide(Utf8Text::ToWide(utf8)));
}

// A narrow string of the collection; false when the key is missing.
bool ReadNarrow(qv::IKeyValueCollection* collection, uint64_t key, std::string& out) {
  // A value stored under another type goes through the converting reader; a narrow one is read
  // straight into the string.
  if (collection->GetType(key) != qv::ValueType::StringA) {
    CStringA text;
    if (!qv::GetStringValueA(collection, key, text)) {
      return false;
    }
    out.assign(text.GetString(), static_cast<size_t>(text.GetLength()));
    return true;
  }
  const uint64_t size = collection->GetSize(key);
  // One byte more than the reported size leaves room for a terminator. The string is cut at its
  // first NUL afterwards, so a buffer holding "abc" and two NULs ends up with length 3.
  out.resize(static_cast<size_t>(size) + 1);
  size_t written = 0;
  if (!collection->GetStringA(key, out.data(), out.size(), &written)) {
    return false;
  }
  out.resize(std::char_traits<char>::length(out.c_str()));
  return true;
}

// Independent of the locale, and bytes above 0x7F stay as they are, so UTF-8 sequences in an id
// survive. Index keys and lookups must both pass through here to match.
void FoldAscii(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
}

}  // namespace

HTMLWindow::HTMLWindow(TabInstance* owner) : m_owner(owner) {
  if (m_owner != nullptr) {
    m_owner->AddRef();
  }
}

// Close runs while the owner is still referenced, because it asks the owner for the bound tab id.
// Without an owner Close returns early, so proxy and sink are released here; after a full Close
// both are already null.
HTMLWindow::~HTMLWindow() {
  Close();
  m_index.clear();
  m_elements.Release();
  if (m_proxy != nullptr) {
    m_proxy->Release();
  }
  if (m_owner != nullptr) {
    m_owner->Release();
  }
  if (m_sink != nullptr) {
    m_sink->Release();
  }
}

HRESULT HTMLWindow::Create(TabInstance* owner, HTMLWindow** out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = nullptr;
  auto* window = new (std::nothrow) HTMLWindow(owner);
  if (window == nullptr) {
    QV_TRACE_ERROR(1, TEXT("HTMLWindow: out of memory"));
    return E_OUTOFMEMORY;
  }
  window->AddRef();
  *out = window;
  return S_OK;
}

HRESULT HTMLWindow::Initialize(const uint32_t& tabId, const uint32_t& windowId, uint32_t windowType,
                               IHTMLWindowEventSink* sink) {
  qv::CCriticalSectionGuard hold(m_lock);
  if (m_proxy != nullptr) {
    m_proxy->Release();
  }
  // The reference obtained here is owned by m_proxy until Close, the destructor or another
  // Initialize releases it.
  m_proxy = JScriptProxy::GetInstance(qv::GetModuleLifetimeMgr());
  if (m_proxy == nullptr) {
    QV_TRACE_ERROR(2, TEXT("HTMLWindow::Initialize: no page-call proxy"));
    return E_FAIL;
  }
  m_tabId = tabId;
  m_windowId = windowId;
  m_windowType = windowType;
  // The new sink is counted before the old one is released, so passing the sink already held
  // cannot destroy it in between.
  if (sink != nullptr) {
    sink->AddRef();
  }
  if (m_sink != nullptr) {
    m_sink->Release();
  }
  m_sink = sink;
  return S_OK;
}

// Works in separate locked steps: check and store the page, copy the ids, register the sink, then
// post. A failure after the first step leaves the new page stored, so GetPage may return a page
// that was not posted.
HRESULT HTMLWindow::RenderHtml(const char* html, const char* css, bool rtl) {
  qv::CExceptionInfo info;
  try {
    {
      qv::CCriticalSectionGuard hold(m_lock);
      if (m_proxy == nullptr || html == nullptr) {
        QV_TRACE_ERROR(3, TEXT("RenderHtml: %s"), m_proxy == nullptr ? TEXT("not initialized") : TEXT("no html"));
        return E_INVALIDARG;
      }
      if (m_owner == nullptr) {
        return E_POINTER;
      }
      // Under the lock, so that two renders never mix their pages.
      m_html = html;
      m_css = css != nullptr ? css : "";
      m_rtl = rtl;
    }
    const uint32_t boundTabId = m_owner->GetBoundTabId();
    qv::CObjectPtr<qv::IKeyValueCollection> request;
    request.Attach(qv::CKeyValueCollectionImpl::Create());
    if (!request) {
      return E_OUTOFMEMORY;
    }
    uint32_t windowId = 0;
    uint32_t windowType = 0;
    {
      qv::CCriticalSectionGuard hold(m_lock);
      // Copied together, so that an Initialize on another thread cannot pair the old window id
      // with the new type.
      windowId = m_windowId;
      windowType = m_windowType;
    }
    // The page is taken from the arguments, not from m_html and m_css, which another render may
    // have replaced since the lock was released.
    if (!request->SetStringA(DomCallKey::MethodName, "RenderHtml") || !request->SetDWORD(DomCallKey::TabId, boundTabId) ||
        !request->SetDWORD(DomCallKey::WindowId, windowId) ||
        !request->SetStringA(DomCallKey::CallerId, "HTMLFunction") ||
        !request->SetDWORD(DomCallKey::WindowType, windowType) || !request->SetStringA(DomCallKey::Html, html) ||
        !request->SetStringA(DomCallKey::Css, css != nullptr ? css : "") || !request->SetBool(DomCallKey::Rtl, rtl)) {
      QV_TRACE_ERROR(4, TEXT("RenderHtml: a key could not be stored"));
      return E_FAIL;
    }
    {
      qv::CCriticalSectionGuard hold(m_lock);
      // Registration comes before the post, so the sink is in place when the page's first events
      // arrive. Without a sink the page is rendered but nothing is registered.
      if (m_sink != nullptr) {
        if (m_proxy == nullptr) {
          return E_INVALIDARG;
        }
        const int32_t registeredId = static_cast<int32_t>(boundTabId);
        m_proxy->RegisterHtmlWindow(registeredId, static_cast<HtmlWindowType>(windowType), m_sink);
        // Example: last registered under 5 and now bound to 8, the sink is registered under 8,
        // removed from 5, and 8 is remembered. On the first render the remembered id is 0 and
        // nothing is removed.
        if (m_registeredTabId != 0 && m_registeredTabId != registeredId) {
          // The tab was re-bound: the registration under its old id would keep the sink forever.
          m_proxy->UnregisterHtmlWindow(m_registeredTabId, static_cast<HtmlWindowType>(windowType));
        }
        m_registeredTabId = registeredId;
      }
    }
    return BuildRenderMessage(request);
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

// Reads the fields back from the collection and fails if a required one is missing. The page
// fields are required and sent just for "RenderHtml"; another method name yields a message with
// the ids alone.
HRESULT HTMLWindow::BuildRenderMessage(qv::IKeyValueCollection* request) {
  if (request == nullptr) {
    return E_INVALIDARG;
  }
  qv::CExceptionInfo info;
  try {
    std::string method;
    if (!ReadNarrow(request, DomCallKey::MethodName, method)) {
      QV_TRACE_ERROR(5, TEXT("BuildRenderMessage: no method name"));
      return E_FAIL;
    }
    Json::Value message(Json::objectValue);
    message["caller_thread_id"] = static_cast<Json::Int>(static_cast<int32_t>(GetCurrentThreadId()));
    // Compared before the name is moved into the message, which leaves `method` unspecified.
    const bool render = Utf8Text::EqualsNoCase(method, "RenderHtml");
    // Allowance for the fixed members. A render adds the page size plus a quarter: 4000 bytes of
    // HTML and 800 of CSS reserve 256 + 4800 + 1200 = 6256 bytes. The sizes must be taken before
    // the strings are moved.
    size_t textBytes = 256;
    message["method_name"] = JsonTextValue(std::move(method));
    if (render) {
      std::string html;
      std::string css;
      uint32_t windowType = 0;
      bool rtl = false;
      if (!ReadNarrow(request, DomCallKey::Html, html)) {
        return E_FAIL;
      }
      if (!request->GetDWORD(DomCallKey::WindowType, &windowType)) {
        return E_INVALIDARG;
      }
      if (!ReadNarrow(request, DomCallKey::Css, css)) {
        return E_FAIL;
      }
      if (!request->GetBool(DomCallKey::Rtl, &rtl)) {
        return E_INVALIDARG;
      }
      // Room for the page with its escapes, so that the text is not regrown while it is written.
      textBytes += (html.size() + css.size()) + (html.size() + css.size()) / 4;
      message["html"] = JsonTextValue(std::move(html));
      message["css"] = JsonTextValue(std::move(css));
      message["rtl"] = rtl;
      message["window_type"] = static_cast<Json::Int>(static_cast<int32_t>(windowType));
    }
    uint32_t tabId = 0;
    uint32_t windowId = 0;
    if (!request->GetDWORD(DomCallKey::TabId, &tabId) || !request->GetDWORD(DomCallKey::WindowId, &windowId)) {
      QV_TRACE_ERROR(6, TEXT("BuildRenderMessage: no tab or window id"));
      return E_INVALIDARG;
    }
    // Ids go out as signed 32-bit numbers, so 0xFFFFFFFF is written as -1.
    message["tabId"] = static_cast<Json::Int>(static_cast<int32_t>(tabId));
    message["windowId"] = static_cast<Json::Int>(static_cast<int32_t>(windowId));
    message["messageName"] = "chromeDOMMethodCall";

    std::string text;
    text.reserve(textBytes);
    HRESULT hr = JsonText::Write(message, text);
    if (FAILED(hr)) {
      return hr;
    }
    // Frees the JSON tree with its copy of the page before the native-host message is built from
    // the text.
    message = Json::Value();
    qv::CObjectPtr<qv::IKeyValueCollection> ready;
    hr = NativeHostMessage::Create(BROWSER_KIND_CHROME, windowId, text, ready.Receive());
    if (FAILED(hr)) {
      QV_TRACE_ERROR(7, TEXT("BuildRenderMessage: no native-host message (0x%08X)"), static_cast<unsigned>(hr));
      return hr;
    }
    // Close may have dropped the proxy while the text was being written. Holding the lock through
    // Post keeps the proxy referenced until the call returns.
    qv::CCriticalSectionGuard hold(m_lock);
    if (m_proxy == nullptr) {
      return E_INVALIDARG;
    }
    return m_proxy->Post(ready);
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_UNEXPECTED;
}

// Moves proxy and sink into locals under the lock and releases them after it. A second call finds
// neither and returns S_OK. A failed unregister is reported, but both references are dropped all
// the same.
HRESULT HTMLWindow::Close() {
  IHTMLWindowEventSink* sink = nullptr;
  JScriptProxy* proxy = nullptr;
  HRESULT hr = S_OK;
  {
    qv::CCriticalSectionGuard hold(m_lock);
    if (m_owner == nullptr) {
      return E_POINTER;
    }
    if (m_proxy != nullptr) {
      const HtmlWindowType type = static_cast<HtmlWindowType>(m_windowType);
      const int32_t boundTabId = static_cast<int32_t>(m_owner->GetBoundTabId());
      hr = m_proxy->UnregisterHtmlWindow(boundTabId, type);
      if (FAILED(hr)) {
        QV_TRACE_ERROR(8, TEXT("HTMLWindow::Close: not unregistered (0x%08X)"), static_cast<unsigned>(hr));
      }
      // The tab may have been re-bound since the last render, so the id used then is unregistered
      // too. The result of this second call does not reach the caller.
      if (m_registeredTabId != 0 && m_registeredTabId != boundTabId) {
        m_proxy->UnregisterHtmlWindow(m_registeredTabId, type);
      }
      m_registeredTabId = 0;
      proxy = m_proxy;
      m_proxy = nullptr;
    }
    sink = m_sink;
    m_sink = nullptr;
  }
  // Released outside the lock: the sink's last release may tear its owner down.
  if (proxy != nullptr) {
    proxy->Release();
  }
  if (sink != nullptr) {
    sink->Release();
  }
  return hr;
}

void HTMLWindow::SetElementList(qv::IIndexValueCollection** list) {
  // Declared before the guard and therefore destroyed after it: the old list and its elements are
  // released once the lock is free, so their destructors do not run under it.
  qv::CObjectPtr<qv::IIndexValueCollection> old;
  std::unordered_map<std::string, qv::CObjectPtr<IHTMLElement>> oldIndex;
  qv::CCriticalSectionGuard hold(m_lock);
  old = std::move(m_elements);
  oldIndex.swap(m_index);
  m_elements = list != nullptr ? *list : nullptr;
  RebuildIndexLocked();
}

// Expects m_lock to be held and m_index to be empty, as SetElementList leaves it. Entries that are
// no element or have no id are skipped, and the rest are still indexed.
void HTMLWindow::RebuildIndexLocked() {
  if (!m_elements) {
    return;
  }
  qv::CExceptionInfo info;
  try {
    const uint64_t count = m_elements->GetCount();
    m_index.reserve(static_cast<size_t>(count));
    qv::CObjectPtr<qv::IString> idText;
    // One string object is reused for the ids of the whole list, which saves an allocation per
    // element.
    idText.Attach(qv::CStringImpl::Create());
    for (uint64_t position = 0; position < count; ++position) {
      qv::CObjectPtr<qv::IObject> object;
      qv::CObjectPtr<IHTMLElement> element;
      if (!m_elements->GetObject(position, object.Receive()) || !object ||
          qv::Failed(element.QueryFrom(object, IID_IHTMLElement))) {
        QV_TRACE_WARNING(9, TEXT("element list: position %I64u is no element"), position);
        continue;
      }
      qv::IString* text = idText.Get();
      if (text == nullptr || FAILED(element->GetId(&text)) || text == nullptr) {
        QV_TRACE_WARNING(10, TEXT("element list: position %I64u has no id"), position);
        continue;
      }
      text->Release();  // the reference GetId added to the object it filled
      const char* id = text->GetStringA();
      // A null id text is indexed under the empty key.
      std::string key(id != nullptr ? id : "");
      FoldAscii(key);
      // try_emplace keeps the entry already there: "Save" and "SAVE" both fold to "save", and the
      // element earlier in the list wins.
      m_index.try_emplace(std::move(key), element);
    }
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    // A partial index would miss listed elements: look them up on the page instead.
    m_index.clear();
  }
}

qv::IIndexValueCollection* HTMLWindow::GetElementList() {
  qv::CCriticalSectionGuard hold(m_lock);
  // The copy adds a reference and Detach passes it to the caller, so the list outlives a later
  // SetElementList.
  qv::CObjectPtr<qv::IIndexValueCollection> list(m_elements);
  return list.Detach();
}

HRESULT HTMLWindow::FindListedElement(const char* id, IHTMLElement** out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = nullptr;
  if (id == nullptr) {
    return E_INVALIDARG;
  }
  qv::CExceptionInfo info;
  try {
    std::string key(id);
    FoldAscii(key);
    qv::CCriticalSectionGuard hold(m_lock);
    auto found = m_index.find(key);
    if (found == m_index.end()) {
      // S_FALSE counts as success for SUCCEEDED, so a caller has to compare with S_OK or test the
      // out pointer.
      return S_FALSE;
    }
    // The reference is added while the lock is held; otherwise SetElementList on another thread
    // could release the element first.
    qv::CObjectPtr<IHTMLElement> element(found->second);
    *out = element.Detach();
    return S_OK;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

// The id given to Initialize, which may differ from the owner's bound tab id that RenderHtml
// sends.
uint32_t HTMLWindow::GetTabId() {
  qv::CCriticalSectionGuard hold(m_lock);
  return m_tabId;
}

uint32_t HTMLWindow::GetWindowId() {
  qv::CCriticalSectionGuard hold(m_lock);
  return m_windowId;
}

uint32_t HTMLWindow::GetWindowType() {
  qv::CCriticalSectionGuard hold(m_lock);
  return m_windowType;
}

// One lock covers the three reads, so they belong to the same render. Null arguments are skipped;
// before the first render the strings are empty and rtl is false.
void HTMLWindow::GetPage(std::string* html, std::string* css, bool* rtl) {
  qv::CCriticalSectionGuard hold(m_lock);
  if (html != nullptr) *html = m_html;
  if (css != nullptr) *css = m_css;
  if (rtl != nullptr) *rtl = m_rtl;
}
