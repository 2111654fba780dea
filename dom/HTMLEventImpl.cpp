/*
 * Creates the mouse and key event objects and hands each one out holding one reference for the
 * caller. Create fills the fields before the pointer leaves it, so later reads need no lock. The
 * exceptions are the wide name and id, which are converted on first request, each behind its own
 * once flag. Both classes answer interface queries through the shared AnswerOwn.
 */
#include "HTMLEventImpl.h"

#include <new>

#include "bridge/Utf8Text.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace {

qv::Result AnswerOwn(qv::IObject* self, const GUID& own, const GUID& id, void** out) {
  if (out == nullptr) {
    return qv::Result::InvalidArgument;
  }
  if (id == qv::PRIMARY_INTERFACE_ID || id == own) {
    return qv::AnswerInterface(self, out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

}  // namespace

HRESULT HTMLMouseEventImpl::Create(const uint32_t* kind, const char* id, const char* name, const uint32_t* tabId,
                                   const uint32_t* windowId, IHTMLMouseEvent** out) {
  HTMLMouseEventImpl* event = new (std::nothrow) HTMLMouseEventImpl();
  if (event == nullptr) {
    QV_TRACE_ERROR(1, TEXT("HTMLMouseEventImpl: out of memory"));
    return E_OUTOFMEMORY;
  }
  // This reference goes to the caller with the pointer; if copying the texts throws, Release below
  // gives it back instead.
  event->AddRef();
  try {
    event->m_id = id != nullptr ? id : "";
    event->m_name = name != nullptr ? name : "";
  } catch (...) {
    QV_TRACE_ERROR(2, TEXT("HTMLMouseEventImpl: texts not copied"));
    event->Release();
    return E_OUTOFMEMORY;
  }
  event->m_kind = kind != nullptr ? *kind : 0;
  event->m_tabId = tabId != nullptr ? *tabId : 0;
  event->m_windowId = windowId != nullptr ? *windowId : 0;
  *out = event;
  return S_OK;
}

qv::Result HTMLMouseEventImpl::QueryInterface(const GUID& id, void** out) {
  return AnswerOwn(static_cast<IHTMLMouseEvent*>(this), IID_IHTMLMouseEvent, id, out);
}

const WCHAR* HTMLMouseEventImpl::Wide(const std::string& utf8, qv::WString& wide, std::once_flag& once, bool& ok) {
  try {
    // Concurrent first callers wait here for one conversion. If it throws, the flag stays unset,
    // so this call returns null and a later one tries again. After success the text is not
    // assigned again, which keeps returned pointers valid.
    std::call_once(once, [&] {
      wide = Utf8Text::ToWide(utf8);
      ok = true;
    });
  } catch (...) {
    return nullptr;
  }
  return ok ? wide.c_str() : nullptr;
}

const WCHAR* HTMLMouseEventImpl::GetName() { return Wide(m_name, m_wideName, m_nameOnce, m_nameOk); }
const WCHAR* HTMLMouseEventImpl::GetId() { return Wide(m_id, m_wideId, m_idOnce, m_idOk); }

HRESULT HTMLKeyEventImpl::Create(uint32_t keyCode, bool alt, bool ctrl, bool shift, IHTMLKeyEvent** out) {
  HTMLKeyEventImpl* event = new (std::nothrow) HTMLKeyEventImpl();
  if (event == nullptr) {
    QV_TRACE_ERROR(3, TEXT("HTMLKeyEventImpl: out of memory"));
    return E_OUTOFMEMORY;
  }
  // m_extra is not set, so GetExtraFlag answers false and GetExtraFlagInverse true.
  event->m_keyCode = keyCode;
  event->m_alt = alt;
  event->m_ctrl = ctrl;
  event->m_shift = shift;
  event->AddRef();
  *out = event;
  return S_OK;
}

qv::Result HTMLKeyEventImpl::QueryInterface(const GUID& id, void** out) {
  return AnswerOwn(static_cast<IHTMLKeyEvent*>(this), IID_IHTMLKeyEvent, id, out);
}
