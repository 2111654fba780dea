#include "EventImpl.h"

HRESULT EventImpl::IsHandled(bool* handled) {
  qv::CExceptionInfo info;
  try {
    qv::CLockGuard guard(m_lock);
    *handled = m_handled;
    return S_OK;
  }
  QV_CATCH_ATL(info)
  QV_TRACE_EXCEPTION(info);
  return E_FAIL;
}

HRESULT EventImpl::SetHandled() {
  qv::CExceptionInfo info;
  try {
    qv::CLockGuard guard(m_lock);
    m_handled = true;
    return S_OK;
  }
  QV_CATCH_ATL(info)
  QV_TRACE_EXCEPTION(info);
  return E_FAIL;
}

namespace framework {

HRESULT CopyBstr(BSTR text, BSTR* out) {
  if (text == nullptr) {
    *out = nullptr;
    return S_OK;
  }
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
