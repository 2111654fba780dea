/*
 * Implements events for a form submission, a form-fill result and a single form element. The
 * submit event is built complete by Create and holds references to its document and form, while
 * the element event is filled through SetName and TakeElement. Getters return copies or added
 * references, and mostly E_FAIL when the value is absent.
 */
#include "FormEventImpl.h"

#include "dom/IDOMElement.h"
#include "qvWString.h"

HRESULT CFormSubmitEventImpl::Create(qv::IObject* document, qv::IObject* form, const WCHAR* text,
                                     IFormSubmitEvent** out) {
  if (document == nullptr || form == nullptr) {
    return E_INVALIDARG;
  }
  auto* event = new (std::nothrow) CFormSubmitEventImpl();
  if (event == nullptr) {
    return E_OUTOFMEMORY;
  }
  // Held across the assignments that may throw: released on failure, passed to the caller on
  // success.
  event->AddRef();
  try {
    event->m_document = document;
    event->m_form = form;
    if (text != nullptr) {
      event->m_text = text;
    }
  } catch (const std::bad_alloc&) {
    event->Release();
    return E_OUTOFMEMORY;
  }
  *out = event;
  return S_OK;
}

HRESULT CFormSubmitEventImpl::GetForm(qv::IObject** out) {
  return m_form ? framework::HandOut(m_form, out) : E_FAIL;
}

HRESULT CFormSubmitEventImpl::GetDocument(qv::IObject** out) {
  return m_document ? framework::HandOut(m_document, out) : E_FAIL;
}

HRESULT CFormSubmitEventImpl::GetText(qv::WString* out) {
  try {
    *out = m_text;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CFormFillResultEventImpl::GetVerifiedData(BSTR* out) {
  // Null and zero-length data both count as missing, and this is tested before the out pointer.
  if (m_verifiedData.Get() == nullptr || SysStringLen(m_verifiedData.Get()) == 0) {
    QV_TRACE_ERROR(1, TEXT("form-fill result without verified data"));
    return E_FAIL;
  }
  if (out == nullptr) {
    return E_POINTER;
  }
  return framework::CopyBstr(m_verifiedData.Get(), out);
}

CFormElementEventImpl::~CFormElementEventImpl() {
  if (m_element != nullptr) {
    m_element->Release();
  }
}

HRESULT CFormElementEventImpl::SetName(const WCHAR* name) {
  try {
    m_eventName = name;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_FAIL;
  }
}

// Takes over the caller's reference without adding one; the destructor releases it.
void CFormElementEventImpl::TakeElement(IDOMElement* element, uint64_t frameId) {
  m_element = element;
  m_frameId = frameId;
}

HRESULT CFormElementEventImpl::GetFrameId(uint64_t* out) {
  // NO_FRAME_ID marks an unset id, so 0 is returned as a valid one, and on failure *out stays
  // untouched.
  if (m_frameId == NO_FRAME_ID) {
    return E_FAIL;
  }
  *out = m_frameId;
  return S_OK;
}

// Case is ignored: "Click" gives EVENT_KIND_CLICK, while "submit" or an empty name gives 0.
HRESULT CFormElementEventImpl::GetEventKind(uint32_t* out) {
  *out = _wcsicmp(m_eventName.c_str(), TEXT("click")) == 0 ? EVENT_KIND_CLICK : 0;
  return S_OK;
}

HRESULT CFormElementEventImpl::GetElement(qv::IObject** out) {
  return m_element != nullptr ? framework::HandOut(m_element, out) : E_FAIL;
}
