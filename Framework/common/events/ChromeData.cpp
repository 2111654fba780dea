/*
 * Keeps named VARIANT values, each a deep copy owned by the map until the destructor clears it.
 * SetData adds a name once and GetProperty returns a separate copy, so callers clear their own.
 */
#include "ChromeData.h"

#include "qvExceptionInfo.h"
#include "qvWString.h"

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
    qv::WString key(name);
    // Checked before copying because emplace would not take over the copy for a name already
    // present.
    if (m_values.count(key) != 0) {
      return E_INVALIDARG;
    }
    VARIANT copy;
    VariantInit(&copy);
    if (FAILED(VariantCopy(&copy, value))) {
      return E_OUTOFMEMORY;
    }
    try {
      // The map stores the VARIANT's raw bytes, so ownership moves with them; if emplace throws,
      // the copy is still ours to clear.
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
  if (out == nullptr) {
    return E_POINTER;
  }
  VariantInit(out);
  if (name == nullptr || *name == 0) {
    return E_INVALIDARG;
  }
  if (m_values.empty()) {
    return E_FAIL;
  }
  auto it = m_values.find(name);
  if (it == m_values.end()) {
    return E_INVALIDARG;
  }
  const HRESULT hr = VariantCopy(out, &it->second);
  if (FAILED(hr)) {
    out->vt = VT_ERROR;
    out->scode = hr;
    QV_TRACE_ERROR(40, TEXT("ChromeData: copy of a value failed: 0x%08X"), hr);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}
