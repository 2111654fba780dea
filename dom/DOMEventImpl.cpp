/*
 * Builds plain, mouse and key events and holds the values given to them. A Create call checks the
 * type where the class limits it, then goes through the shared Make, which hands over one
 * reference. The Init call fills the fields afterwards; until then the getters give zero and
 * false.
 */
#include "DOMEventImpl.h"

#include <new>

HRESULT DOMEventImpl::Create(uint32_t type, IDOMEvent** out) {
  return Make<DOMEventImpl>(type, out);
}

// Compares single values, not bits: 4 passes, but 12 (4 and 8 together) does not.
bool DOMMouseEventImpl::IsMouseType(uint32_t type) {
  return type == 4 || type == 8 || type == 16 || type == 32 || type == 64;
}

HRESULT DOMMouseEventImpl::Create(uint32_t type, IDOMEvent** out) {
  *out = nullptr;
  if (!IsMouseType(type)) {
    return E_INVALIDARG;
  }
  return Make<DOMMouseEventImpl>(type, out);
}

// The getters write through out unchecked, so it must not be null.
HRESULT DOMMouseEventImpl::GetCode(uint32_t* out) {
  *out = m_code;
  return S_OK;
}
HRESULT DOMMouseEventImpl::GetExtra(uint32_t* out) {
  *out = m_extra;
  return S_OK;
}
HRESULT DOMMouseEventImpl::GetSecondValue(uint64_t* out) {
  *out = m_secondValue;
  return S_OK;
}
HRESULT DOMMouseEventImpl::GetFirstValue(uint64_t* out) {
  *out = m_firstValue;
  return S_OK;
}
HRESULT DOMMouseEventImpl::GetFlag1(bool* out) {
  *out = m_flag1;
  return S_OK;
}
HRESULT DOMMouseEventImpl::GetFlag2(bool* out) {
  *out = m_flag2;
  return S_OK;
}
HRESULT DOMMouseEventImpl::GetFlag3(bool* out) {
  *out = m_flag3;
  return S_OK;
}

HRESULT DOMMouseEventImpl::InitMouseEvent(uint32_t code, bool flag1, bool flag2, bool flag3,
                                          const uint64_t* firstValue, const uint64_t* secondValue) {
  m_code = code;
  m_flag1 = flag1;
  m_flag2 = flag2;
  m_flag3 = flag3;
  // Both values are optional: a null pointer stores 0, so a second call leaves nothing from the
  // first.
  m_firstValue = firstValue != nullptr ? *firstValue : 0;
  m_secondValue = secondValue != nullptr ? *secondValue : 0;
  // Nothing else writes this field, so GetExtra answers 0 before and after the call.
  m_extra = 0;
  return S_OK;
}

bool DOMKeyEventImpl::IsKeyType(uint32_t type) {
  return type == 128 || type == 256 || type == 512;
}

HRESULT DOMKeyEventImpl::Create(uint32_t type, IDOMEvent** out) {
  *out = nullptr;
  if (!IsKeyType(type)) {
    return E_INVALIDARG;
  }
  return Make<DOMKeyEventImpl>(type, out);
}

HRESULT DOMKeyEventImpl::GetKeyCode(uint32_t* out) {
  *out = m_keyCode;
  return S_OK;
}
HRESULT DOMKeyEventImpl::GetTypeFlag(bool* out) {
  *out = m_typeFlag;
  return S_OK;
}
HRESULT DOMKeyEventImpl::GetFlag1(bool* out) {
  *out = m_flag1;
  return S_OK;
}
HRESULT DOMKeyEventImpl::GetFlag2(bool* out) {
  *out = m_flag2;
  return S_OK;
}
HRESULT DOMKeyEventImpl::GetFlag3(bool* out) {
  *out = m_flag3;
  return S_OK;
}

HRESULT DOMKeyEventImpl::InitKeyEvent(uint32_t keyCode, bool flag1, bool flag2, bool flag3) {
  m_keyCode = keyCode;
  m_flag1 = flag1;
  m_flag2 = flag2;
  m_flag3 = flag3;
  uint32_t type = 0;
  // The type is private to the base template, so it is read through its getter.
  GetType(&type);
  // Derived from the type, not passed in: 128 and 512 give true, 256 gives false.
  m_typeFlag = type != TYPE_WITHOUT_FLAG;
  return S_OK;
}
