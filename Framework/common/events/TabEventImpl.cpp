/*
 * Connects the two event creators to the shared Make template and gives the tab event getters that
 * answer a missing object or text with E_FAIL instead of a null result.
 */
#include "TabEventImpl.h"

HRESULT TabEventImpl::Create(uint32_t kind, uint32_t value, qv::IObject* object, const WCHAR* text,
                             ITabEvent** out) {
  return Make<TabEventImpl>(kind, value, object, text, out);
}

HRESULT TabEventImpl::GetObject(qv::IObject** out) {
  if (!m_object) {
    return E_FAIL;
  }
  return framework::HandOut(m_object, out);
}

HRESULT TabEventImpl::GetText(BSTR* out) {
  // Tested before out, so a missing text gives E_FAIL even for a null out.
  if (m_text.Get() == nullptr) {
    return E_FAIL;
  }
  if (out == nullptr) {
    return E_POINTER;
  }
  return framework::CopyBstr(m_text.Get(), out);
}

HRESULT GuidedFlowEventImpl::Create(uint32_t kind, uint32_t value, qv::IObject* object, const WCHAR* text,
                                    IGuidedFlowEvent** out) {
  return Make<GuidedFlowEventImpl>(kind, value, object, text, out);
}
