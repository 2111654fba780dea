/*
 * Wraps the key code and four flags of a page event in an object that answers IKeyboardEvent.
 * CreateFromEvent reads them from whichever of two event interfaces the source supports, and
 * Create allocates and fills the object. The values are copies, so the source event is not needed
 * afterwards.
 */
#include "KeyboardEventImpl.h"

#include <new>

#include "IKeyEventData.h"
#include "dom/IHTMLEvents.h"
#include "qvTrace.h"

HRESULT CKeyboardEventImpl::Create(uint32_t keyCode, bool flag1, bool flag2, bool flag3, bool flag4,
                                   IKeyboardEvent** out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = nullptr;
  CKeyboardEventImpl* event = new (std::nothrow) CKeyboardEventImpl();
  if (event == nullptr) {
    QV_TRACE_ERROR(1, TEXT("CKeyboardEventImpl::Create: out of memory"));
    return E_OUTOFMEMORY;
  }
  // Counted before Initialize, so that the Release on failure destroys the object.
  event->AddRef();
  const HRESULT hr = event->Initialize(keyCode, flag1, flag2, flag3, flag4);
  if (FAILED(hr)) {
    QV_TRACE_ERROR(2, TEXT("CKeyboardEventImpl::Create: not initialized, 0x%08x"), static_cast<unsigned>(hr));
    event->Release();
    return hr;
  }
  *out = event;
  return S_OK;
}

HRESULT CKeyboardEventImpl::CreateFromEvent(qv::IObject* event, IKeyboardEvent** out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = nullptr;
  // S_FALSE passes SUCCEEDED, so callers must test the pointer and not only the result.
  if (event == nullptr) {
    return S_FALSE;
  }
  qv::CObjectPtr<IKeyEventData> keys;
  if (qv::Succeeded(keys.QueryFrom(event, IID_IKeyEventData)) && keys) {
    // Only the value 1 counts as pressed. Key code 65 with shift alone becomes Create(65, false,
    // true, false, false).
    return Create(keys->GetKeyCode(), keys->GetMetaKey() == 1, keys->GetShiftKey() == 1, keys->GetCtrlKey() == 1,
                  keys->GetAltKey() == 1, out);
  }
  qv::CObjectPtr<IHTMLKeyEvent> key;
  if (qv::Succeeded(key.QueryFrom(event, IID_IHTMLKeyEvent)) && key) {
    // The extra flag takes the place that the meta key has above.
    return Create(key->GetKeyCode(), key->GetExtraFlag(), key->GetShiftKey(), key->GetCtrlKey(), key->GetAltKey(),
                  out);
  }
  return S_FALSE;
}

HRESULT CKeyboardEventImpl::Initialize(uint32_t keyCode, bool flag1, bool flag2, bool flag3, bool flag4) {
  m_keyCode = keyCode;
  m_flag1 = flag1;
  m_flag2 = flag2;
  m_flag3 = flag3;
  m_flag4 = flag4;
  QV_TRACE_INFO(3, TEXT("CKeyboardEventImpl::Initialize"));
  return S_OK;
}

qv::Result CKeyboardEventImpl::QueryInterface(const GUID& id, void** out) {
  if (out == nullptr) {
    return qv::Result::InvalidArgument;
  }
  if (id == qv::PRIMARY_INTERFACE_ID || id == IID_IKeyboardEvent) {
    return qv::AnswerInterface(static_cast<IKeyboardEvent*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

HRESULT CKeyboardEventImpl::GetKeyCode(uint32_t* keyCode) {
  if (keyCode == nullptr) {
    return E_POINTER;
  }
  *keyCode = m_keyCode;
  return S_OK;
}

// Takes the value rather than a field, so one null check can serve several flags.
HRESULT CKeyboardEventImpl::Copy(bool value, bool* out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = value;
  return S_OK;
}
