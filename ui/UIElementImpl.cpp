/*
 * Carries UI element calls over to one live HTML element: arguments are checked, wide names are
 * converted to the narrow text the element takes, and results come back as new BSTRs that the
 * caller frees. Create makes and fills an object, and Wrap sends elements found by GetElementById
 * and GetParent through Create again, so they share the owner, ids and window of the element they
 * came from. Id lookups and GetRect try the window's list before the element itself. GetText picks
 * its source by the tag name, which is read once and shared between threads under m_tagLock.
 */
#include "UIElementImpl.h"

#include <new>
#include <string>

#include "HTMLWindow.h"
#include "dom/IHTMLElement.h"
#include "qvExceptionInfo.h"
#include "qvStringObject.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace {

constexpr uint32_t LOCATION_OF_ELEMENT = 1;

// Wide text in a narrow code page; false when it cannot be converted.
bool ToNarrow(const WCHAR* text, UINT codePage, std::string& out) {
  out.clear();
  // Null and empty text both give an empty string and true, so a caller that must tell them apart
  // has to test for null first.
  if (text == nullptr || *text == 0) {
    return true;
  }
  // With a length of -1 the count includes the terminating null: "abc" needs 4 bytes.
  const int needed = WideCharToMultiByte(codePage, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) {
    return false;
  }
  out.resize(static_cast<size_t>(needed));
  const int written = WideCharToMultiByte(codePage, 0, text, -1, out.data(), needed, nullptr, nullptr);
  if (written <= 0) {
    return false;
  }
  // Cuts the terminator off the size again: 4 bytes written for "abc" leave a string of size 3.
  out.resize(static_cast<size_t>(written - 1));
  return true;
}

// Folds only A to Z, so the result does not depend on the locale. "INPUT" equals "input"; "inputs"
// does not, because the loop stops at index 5 while the first string has 6 characters.
bool EqualsNoCaseW(const qv::WString& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != 0; ++i) {
    WCHAR x = a[i];
    char y = b[i];
    if (x >= TEXT('A') && x <= TEXT('Z')) x = static_cast<WCHAR>(x - TEXT('A') + TEXT('a'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    // The step through unsigned char keeps a byte above 0x7F from being sign-extended: 0xE9
    // compares as 0x00E9, not 0xFFE9.
    if (x != static_cast<WCHAR>(static_cast<unsigned char>(y))) return false;
  }
  return i == a.size() && b[i] == 0;
}

// A new BSTR of the string object's wide text; E_FAIL when it has none, E_OUTOFMEMORY.
HRESULT WideOut(qv::IString* text, BSTR* out) {
  const WCHAR* wide = text != nullptr ? text->GetStringW() : nullptr;
  if (wide == nullptr) {
    return E_FAIL;
  }
  // The copy is independent of the string object, which the callers release on return. On failure
  // *out is left as it was.
  BSTR copy = SysAllocString(wide);
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  *out = copy;
  return S_OK;
}

}  // namespace

// The window pointer is read once, here; a window put into the surface's field later is not seen
// by this element.
HRESULT UIElementImpl::Create(IUIElementOwner* owner, IHTMLElement* element, const uint32_t* tabId,
                              const uint32_t* windowId, HTMLWindow** window, IUIElement** out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = nullptr;
  auto* object = new (std::nothrow) UIElementImpl();
  if (object == nullptr) {
    QV_TRACE_ERROR(1, TEXT("UIElementImpl: out of memory"));
    return E_OUTOFMEMORY;
  }
  // The reference is taken before Initialize so that the Release on failure is the last one and
  // destroys the object.
  object->AddRef();
  const HRESULT hr = object->Initialize(owner, element, tabId, windowId, window != nullptr ? *window : nullptr);
  if (FAILED(hr)) {
    object->Release();
    return hr;
  }
  *out = object;
  return S_OK;
}

HRESULT UIElementImpl::Initialize(IUIElementOwner* owner, IHTMLElement* element, const uint32_t* tabId,
                                  const uint32_t* windowId, HTMLWindow* window) {
  // Rejected before anything is stored, so the destructor then finds null pointers and releases
  // nothing.
  if (owner == nullptr || element == nullptr) {
    QV_TRACE_ERROR(2, TEXT("UIElementImpl: no owner or no element"));
    return E_INVALIDARG;
  }
  // Kept without AddRef: a host that stores an element and is also its owner does not keep itself
  // alive through it. The owner therefore has to outlive its use by the element.
  m_owner = owner;
  m_element = element;
  m_element->AddRef();
  // A missing id pointer is recorded as 0.
  m_tabId = tabId != nullptr ? *tabId : 0;
  m_windowId = windowId != nullptr ? *windowId : 0;
  if (window != nullptr) {
    m_window = window;
    m_window->AddRef();
  }
  return S_OK;
}

UIElementImpl::~UIElementImpl() {
  if (m_window != nullptr) {
    m_window->Release();
  }
  if (m_element != nullptr) {
    m_element->Release();
  }
}

void UIElementImpl::Uninitialize() {
  // Waits for a tag name read in progress, which would otherwise set the mark again after it was
  // cleared.
  std::lock_guard<std::mutex> hold(m_tagLock);
  m_tagNameCached.store(false, std::memory_order_release);
}

qv::Result UIElementImpl::QueryInterface(const GUID& id, void** out) {
  if (out == nullptr) {
    return qv::Result::InvalidArgument;
  }
  // Both ids are answered with the same IUIElement pointer.
  if (id == qv::PRIMARY_INTERFACE_ID || id == IID_IUIElement) {
    return qv::AnswerInterface(static_cast<IUIElement*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

HRESULT UIElementImpl::EnsureTagName() {
  // The acquire pairs with the release store below: a thread that sees true here also sees the
  // finished m_tagName and may read it without the lock.
  if (m_tagNameCached.load(std::memory_order_acquire)) {
    return S_OK;
  }
  // Elements of a shared root are used from several threads: one reads the name, the others wait,
  // and the mark is set only once the name is in place.
  std::lock_guard<std::mutex> hold(m_tagLock);
  // A thread that waited for the lock finds the name already read. Relaxed order is enough, since
  // the mutex orders the two threads.
  if (m_tagNameCached.load(std::memory_order_relaxed)) {
    return S_OK;
  }
  qv::WString name;
  const HRESULT hr = ReadTagName(&name);
  m_tagName = std::move(name);
  // Set whatever ReadTagName returned, so the element is asked once. A name that was not read
  // stays empty, and GetText then takes the HTML branch.
  m_tagNameCached.store(true, std::memory_order_release);
  return hr;
}

HRESULT UIElementImpl::ReadTagName(qv::WString* out) {
  qv::CObjectPtr<qv::IString> type;
  const HRESULT hr = m_element->GetType(type.Receive());
  // A type that cannot be read is traced but is no error; the caller goes on with an empty name.
  if (FAILED(hr) || !type) {
    QV_TRACE_ERROR(3, TEXT("UIElementImpl: element type not read (0x%08X)"), static_cast<unsigned>(hr));
    return S_OK;
  }
  const char* narrow = type->GetStringA();
  if (narrow == nullptr || *narrow == 0) {
    return S_OK;
  }
  // The count includes the terminator: "DIV" gives 4, the buffer gets 4 characters and is cut to
  // 3, and the loop below makes it "div".
  const int needed = MultiByteToWideChar(CP_THREAD_ACP, 0, narrow, -1, nullptr, 0);
  if (needed <= 0) {
    return E_FAIL;
  }
  qv::WString wide(static_cast<size_t>(needed), TEXT('\0'));
  if (MultiByteToWideChar(CP_THREAD_ACP, 0, narrow, -1, wide.data(), needed) <= 0) {
    return E_FAIL;
  }
  wide.resize(static_cast<size_t>(needed - 1));
  for (WCHAR& c : wide) {
    if (c >= TEXT('A') && c <= TEXT('Z')) c = static_cast<WCHAR>(c - TEXT('A') + TEXT('a'));
  }
  *out = std::move(wide);
  return S_OK;
}

HRESULT UIElementImpl::FindListedElement(const std::string& id, IHTMLElement** out) {
  *out = nullptr;
  if (m_window == nullptr) {
    QV_TRACE_INFO(4, TEXT("UIElementImpl: no window to look %hs up in"), id.c_str());
    return S_FALSE;
  }
  const HRESULT hr = m_window->FindListedElement(id.c_str(), out);
  // Failures and a success without an element all become S_FALSE, so callers need to test for S_OK
  // only before falling back.
  return hr == S_OK && *out != nullptr ? S_OK : S_FALSE;
}

HRESULT UIElementImpl::Wrap(IHTMLElement* element, IUIElement** out) {
  // Create wants the address of a window pointer; a local copy serves, because the new element
  // takes its own reference.
  HTMLWindow* window = m_window;
  qv::CObjectPtr<IUIElement> wrapped;
  if (FAILED(Create(m_owner, element, &m_tabId, &m_windowId, &window, wrapped.Receive())) || !wrapped) {
    return E_FAIL;
  }
  *out = wrapped.Detach();
  return S_OK;
}

HRESULT UIElementImpl::GetElementById(const WCHAR* id, IUIElement** out) {
  QV_TRACE_INFO(5, TEXT("UIElementImpl::GetElementById"));
  if (id == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  if (m_element == nullptr) {
    return E_FAIL;
  }
  qv::CExceptionInfo info;
  // Building the narrow copy can throw when memory runs out. The exception is caught in this
  // method, so that it does not leave through the interface call, and ends as E_OUTOFMEMORY.
  try {
    std::string narrow;
    if (!ToNarrow(id, CP_THREAD_ACP, narrow)) {
      return E_FAIL;
    }
    qv::CObjectPtr<IHTMLElement> found;
    // The window's list answers first; the element is asked only when the list has no match.
    if (FindListedElement(narrow, found.Receive()) != S_OK) {
      const HRESULT hr = m_element->GetElementById(narrow.c_str(), found.Receive());
      if (FAILED(hr) || !found) {
        QV_TRACE_ERROR(6, TEXT("UIElementImpl: no element %s (0x%08X)"), id, static_cast<unsigned>(hr));
        // Empties the pointer in case the failed call left something in it, so that the test below
        // turns the failure into E_FAIL.
        found.Release();
      }
    }
    if (!found) {
      return E_FAIL;
    }
    return Wrap(found, out);
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

HRESULT UIElementImpl::GetParent(IUIElement** out) {
  QV_TRACE_INFO(7, TEXT("UIElementImpl::GetParent"));
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  if (m_element == nullptr) {
    return E_FAIL;
  }
  qv::CObjectPtr<IHTMLElement> parent;
  const HRESULT hr = m_element->GetParentElement(parent.Receive());
  if (FAILED(hr) || !parent) {
    QV_TRACE_ERROR(8, TEXT("UIElementImpl: no parent (0x%08X)"), static_cast<unsigned>(hr));
    return E_FAIL;
  }
  return Wrap(parent, out);
}

HRESULT UIElementImpl::GetText(BSTR* out, bool outerHtml, bool encrypted) {
  QV_TRACE_INFO(9, TEXT("UIElementImpl::GetText"));
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  if (m_element == nullptr) {
    return E_FAIL;
  }
  qv::CExceptionInfo info;
  try {
    if (FAILED(EnsureTagName())) {
      return E_FAIL;
    }
    qv::CObjectPtr<qv::IString> text;
    HRESULT hr = S_OK;
    // Input and select elements are read through their text, all others through their HTML. Hence
    // `encrypted` matters only in this branch and `outerHtml` only in the other: a div with
    // outerHtml set asks for its HTML with 1, without it with 0.
    if (EqualsNoCaseW(m_tagName, "input") || EqualsNoCaseW(m_tagName, "select")) {
      hr = m_element->GetElementText(text.Receive(), encrypted);
    } else {
      hr = m_element->GetElementHtml(text.Receive(), outerHtml ? 1u : 0u);
    }
    // A success code without a text is passed on as it is and *out is not written, so callers
    // should set it to null beforehand.
    if (FAILED(hr) || !text) {
      QV_TRACE_ERROR(10, TEXT("UIElementImpl::GetText of <%s>: 0x%08X"), m_tagName.c_str(), static_cast<unsigned>(hr));
      return hr;
    }
    const HRESULT copied = WideOut(text, out);
    // Only running out of memory replaces the element's own result; a text object without wide
    // text also returns hr and leaves *out alone.
    return copied == E_OUTOFMEMORY ? copied : hr;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

HRESULT UIElementImpl::SetText(const WCHAR* text) {
  QV_TRACE_INFO(11, TEXT("UIElementImpl::SetText"));
  if (m_element == nullptr) {
    return E_FAIL;
  }
  // Null clears the text just as an empty string does. The length passed on counts WCHARs without
  // the terminator, 3 for "abc".
  const WCHAR* value = text != nullptr ? text : TEXT("");
  const HRESULT hr = m_element->SetElementText(value, static_cast<uint32_t>(std::char_traits<WCHAR>::length(value)));
  if (FAILED(hr)) {
    QV_TRACE_ERROR(12, TEXT("UIElementImpl::SetText: 0x%08X"), static_cast<unsigned>(hr));
  }
  return hr;
}

// The id is read as an ordinary attribute, so the results and the handling of *out are those of
// GetAttribute.
HRESULT UIElementImpl::GetId(BSTR* out) { return GetAttribute(TEXT("id"), out); }

HRESULT UIElementImpl::GetAttribute(const WCHAR* name, BSTR* out) {
  QV_TRACE_INFO(13, TEXT("UIElementImpl::GetAttribute"));
  if (name == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  if (m_element == nullptr) {
    return E_FAIL;
  }
  qv::CExceptionInfo info;
  try {
    std::string narrow;
    if (!ToNarrow(name, CP_THREAD_ACP, narrow)) {
      return E_FAIL;
    }
    qv::CObjectPtr<qv::IString> value;
    const HRESULT hr = m_element->GetAttributeByName(narrow.c_str(), value.Receive());
    // As in GetText, a success code without a value reaches the caller with *out untouched.
    if (FAILED(hr) || !value) {
      return hr;
    }
    const HRESULT copied = WideOut(value, out);
    return copied == E_OUTOFMEMORY ? E_OUTOFMEMORY : S_OK;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

HRESULT UIElementImpl::SetAttribute(const WCHAR* name, const WCHAR* value) {
  QV_TRACE_INFO(14, TEXT("UIElementImpl::SetAttribute"));
  if (m_element == nullptr) {
    return E_FAIL;
  }
  if (name == nullptr) {
    return E_INVALIDARG;
  }
  qv::CExceptionInfo info;
  try {
    std::string utf8;
    if (!ToNarrow(name, CP_UTF8, utf8)) {
      return E_FAIL;
    }
    // The name goes out as UTF-8, unlike in GetAttribute, which uses the thread's code page. The
    // value stays wide and is passed on unchecked, null included.
    const HRESULT hr = m_element->SetAttributeByName(utf8.c_str(), value);
    if (FAILED(hr)) {
      QV_TRACE_ERROR(15, TEXT("UIElementImpl::SetAttribute: 0x%08X"), static_cast<unsigned>(hr));
      return hr;
    }
    return S_OK;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

// Has nothing to send, because the setters call the element directly; it only reports whether
// there is an owner and an element.
HRESULT UIElementImpl::Update() {
  if (m_owner == nullptr || m_element == nullptr) {
    QV_TRACE_ERROR(16, TEXT("UIElementImpl::Update: no owner or element"));
    return E_FAIL;
  }
  return S_OK;
}

HRESULT UIElementImpl::GetRect(RECT* out) {
  QV_TRACE_INFO(17, TEXT("UIElementImpl::GetRect"));
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  *out = RECT{0, 0, 0, 0};
  if (m_owner == nullptr || m_element == nullptr) {
    return E_FAIL;
  }
  qv::CExceptionInfo info;
  try {
    qv::CObjectPtr<IHTMLElement> listed;
    qv::CObjectPtr<qv::IString> id;
    // An element without a readable id skips the list and is measured itself.
    if (SUCCEEDED(m_element->GetId(id.Receive())) && id && id->GetStringA() != nullptr) {
      FindListedElement(id->GetStringA(), listed.Receive());
    }
    // The listed element with the same id is preferred. `listed` stays empty when there was no
    // match, which is why the result of the lookup above is not needed.
    IHTMLElement* source = listed ? listed.Get() : m_element;
    // Filled locally first, so a failed call leaves the caller with the zero rectangle set above.
    RECT location{0, 0, 0, 0};
    const HRESULT hr = source->GetElementLocation(&location, LOCATION_OF_ELEMENT);
    if (FAILED(hr)) {
      QV_TRACE_ERROR(18, TEXT("UIElementImpl::GetRect: 0x%08X"), static_cast<unsigned>(hr));
      return hr;
    }
    *out = location;
    QV_TRACE_INFO(19, TEXT("UIElementImpl::GetRect: %d,%d,%d,%d"), location.left, location.top, location.right,
                  location.bottom);
    return hr;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

HRESULT UIElementImpl::GetHtml(BSTR* out, bool outerHtml) {
  QV_TRACE_INFO(20, TEXT("UIElementImpl::GetHtml"));
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  if (m_element == nullptr) {
    return E_FAIL;
  }
  qv::CExceptionInfo info;
  try {
    if (FAILED(EnsureTagName())) {
      return E_FAIL;
    }
    qv::CObjectPtr<qv::IString> html;
    const HRESULT hr = m_element->GetElementHtml(html.Receive(), outerHtml ? 1u : 0u);
    // Stricter than GetText: HTML that is missing despite a success code is E_FAIL here, so S_OK
    // means that *out was written.
    if (FAILED(hr) || !html || html->GetStringW() == nullptr) {
      QV_TRACE_ERROR(21, TEXT("UIElementImpl::GetHtml of <%s>: 0x%08X"), m_tagName.c_str(), static_cast<unsigned>(hr));
      return E_FAIL;
    }
    return WideOut(html, out);
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

HRESULT UIElementImpl::SetHtml(const WCHAR* html) {
  QV_TRACE_INFO(22, TEXT("UIElementImpl::SetHtml"));
  if (m_element == nullptr) {
    return E_FAIL;
  }
  // Null is refused here, whereas SetText takes it as empty; an empty string is passed on with
  // size 0.
  if (html == nullptr) {
    return E_INVALIDARG;
  }
  qv::CExceptionInfo info;
  try {
    std::string utf8;
    if (!ToNarrow(html, CP_UTF8, utf8)) {
      return E_FAIL;
    }
    // The size is in UTF-8 bytes, not characters: a single U+00E9 counts as 2.
    const HRESULT hr = m_element->ReplaceElementHtml(utf8.c_str(), static_cast<uint32_t>(utf8.size()));
    if (FAILED(hr)) {
      QV_TRACE_ERROR(23, TEXT("UIElementImpl::SetHtml: 0x%08X"), static_cast<unsigned>(hr));
    }
    return hr;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

HRESULT UIElementImpl::Reserved() {
  QV_TRACE_INFO(24, TEXT("UIElementImpl::Reserved"));
  return E_NOTIMPL;
}

HRESULT UIElementImpl::ForwardToElement(uint32_t first, uint32_t second, bool flag) {
  if (m_element == nullptr) {
    return E_FAIL;
  }
  const HRESULT hr = m_element->Reserved4(first, second, flag);
  if (FAILED(hr)) {
    QV_TRACE_ERROR(25, TEXT("UIElementImpl::ForwardToElement: 0x%08X"), static_cast<unsigned>(hr));
  }
  return hr;
}
