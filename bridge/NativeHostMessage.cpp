/*
 * Packs one JSON text, a window id and a browser kind into a new key/value collection. The public
 * overloads differ only in how they come by a zero-terminated text and its length; all of them end
 * in CreateFromTerminated, which builds and fills the collection. The out pointer is cleared first
 * and set only after the last key is in, so on S_OK the caller owns one reference and on failure
 * holds null.
 */
#include "NativeHostMessage.h"

#include <string>

#include "qvExceptionInfo.h"
#include "qvKeyValueCollection.h"
#include "qvStringObject.h"

HRESULT NativeHostMessage::Create(BrowserKind browserKind, uint32_t windowId, std::string_view utf8Json,
                                  qv::IKeyValueCollection** out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = nullptr;
  // A view need not end in a zero byte, and CreateA finds the end of its input by one, hence the
  // copy.
  std::string copy;
  qv::CExceptionInfo info;
  try {
    copy.assign(utf8Json);
  }
  QV_CATCH_STD(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    return E_OUTOFMEMORY;
  }
  return CreateFromTerminated(browserKind, windowId, copy.c_str(), copy.size(), out);
}

HRESULT NativeHostMessage::Create(BrowserKind browserKind, uint32_t windowId, const std::string& utf8Json,
                                  qv::IKeyValueCollection** out) {
  return CreateFromTerminated(browserKind, windowId, utf8Json.c_str(), utf8Json.size(), out);
}

HRESULT NativeHostMessage::Create(BrowserKind browserKind, uint32_t windowId, const char* utf8Json,
                                  qv::IKeyValueCollection** out) {
  // Null counts as an empty text: its length is 0, so the check on the string object lets the
  // empty result pass.
  if (utf8Json == nullptr) utf8Json = "";
  return CreateFromTerminated(browserKind, windowId, utf8Json, std::char_traits<char>::length(utf8Json), out);
}

HRESULT NativeHostMessage::CreateFromTerminated(BrowserKind browserKind, uint32_t windowId, const char* utf8Json,
                                                size_t length, qv::IKeyValueCollection** out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = nullptr;
  qv::CObjectPtr<qv::IKeyValueCollection> message;
  message.Attach(qv::CKeyValueCollectionImpl::Create());
  if (!message) {
    QV_TRACE_ERROR(20, TEXT("native-host message: no collection"));
    return E_OUTOFMEMORY;
  }
  qv::CObjectPtr<qv::IString> text;
  qv::CExceptionInfo info;
  try {
    // The string object copies up to the first zero byte; the JSON writer never emits one.
    text.Attach(qv::CStringImpl::CreateA(utf8Json));
  }
  QV_CATCH_STD(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    return E_OUTOFMEMORY;
  }
  // An empty string object is right only for an empty input; length 5 with GetLength() 0 means the
  // conversion failed.
  if (!text || (text->GetLength() == 0 && length != 0)) {
    QV_TRACE_ERROR(21, TEXT("native-host message: no string object"));
    return E_FAIL;
  }
  if (!message->SetDWORD(NativeHostMessageKey::WindowId, windowId) ||
      !message->SetDWORD(NativeHostMessageKey::BrowserKind, browserKind) ||
      !message->SetObject(NativeHostMessageKey::Payload, text)) {
    QV_TRACE_ERROR(22, TEXT("native-host message: a key could not be set"));
    return E_OUTOFMEMORY;
  }
  *out = message.Detach();
  return S_OK;
}
