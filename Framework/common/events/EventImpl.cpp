/*
 * Allocates the BSTR copies that events keep and hand out.
 */
#include "EventImpl.h"

namespace framework {

HRESULT CopyBstr(BSTR text, BSTR* out) {
  if (text == nullptr) {
    *out = nullptr;
    return S_OK;
  }
  // Copying by stored length keeps embedded null characters, which SysAllocString would cut at.
  BSTR copy = SysAllocStringLen(text, SysStringLen(text));
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  *out = copy;
  return S_OK;
}

bool CBstr::Assign(const WCHAR* text) {
  SysFreeString(m_text);
  m_text = nullptr;
  if (text == nullptr) {
    return true;
  }
  m_text = SysAllocString(text);
  return m_text != nullptr;
}

}  // namespace framework
