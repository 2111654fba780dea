#include "ChromeData.h"

#include "qvExceptionInfo.h"

ChromeData::~ChromeData() {
  for (auto& entry : m_values) {
    VariantClear(&entry.second);
  }
}

HRESULT ChromeData::SetData(const WCHAR* name, const VARIANT* value) {
  if (name == nullptr || value == nullptr || value->vt == VT_EMPTY) {
    return E_INVALIDARG;
  }
  qv::CExceptionInfo info;
  try {
    std::u16string key(name);
    if (m_values.count(key) != 0) {
      return E_INVALIDARG;
    }
    VARIANT copy;
    VariantInit(&copy);
    if (FAILED(VariantCopy(&copy, value))) {
      return E_OUTOFMEMORY;
    }
    try {
      m_values.emplace(std::move(key), copy);
    } catch (...) {
      VariantClear(&copy);
      throw;
    }
    return S_OK;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

HRESULT ChromeData::GetProperty(const WCHAR* name, VARIANT* out) const {
  VariantInit(out);
  if (name == nullptr) {
    return E_INVALIDARG;
  }
  auto it = m_values.find(name);
  if (it == m_values.end()) {
    return E_FAIL;
  }
  return SUCCEEDED(VariantCopy(out, &it->second)) ? S_OK : E_OUTOFMEMORY;
}
