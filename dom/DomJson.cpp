/*
 * Converts between wide text, UTF-8, JSON and BSTR for the page objects.
 */
#include "DomJson.h"

#include "bridge/JsonText.h"
#include "bridge/Utf8Text.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace dom {

HRESULT ParseWide(const WCHAR* text, Json::Value& out) {
  const std::string utf8 = Utf8Text::FromWide(text);
  const HRESULT hr = JsonText::ParseDocument(utf8, out);
  // Running out of memory stays distinct; other failures become E_FAIL, with the original code
  // only in the trace.
  if (hr == E_OUTOFMEMORY) {
    return hr;
  }
  if (FAILED(hr)) {
    QV_TRACE_ERROR(1, TEXT("page JSON refused (0x%08X, %u bytes)"), static_cast<unsigned>(hr),
                   static_cast<unsigned>(utf8.size()));
    return E_FAIL;
  }
  return S_OK;
}

HRESULT WriteJson(const Json::Value& value, std::string& out) {
  const HRESULT hr = JsonText::Write(value, out);
  // Drops one trailing newline, so {"a":1} comes back as exactly 7 characters.
  if (SUCCEEDED(hr) && !out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return hr;
}

const Json::Value* Member(const Json::Value& object, const char* name) {
  if (object.isNull()) {
    return nullptr;
  }
  if (!object.isObject()) {
    throw Json::LogicError("member of a value that is not an object");
  }
  // find never inserts. The result points into the object and lives only as long as it does.
  const Json::Value* member = object.find(name, name + strlen(name));
  return member != nullptr && !member->isNull() ? member : nullptr;
}

HRESULT AllocBstrUtf8(const std::string& text, BSTR* out) {
  const qv::WString wide = Utf8Text::ToWide(text);
  *out = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace dom
