/*
 * Carries one named call with its arguments and document to subscribers, and one answer back.
 * Create fills the event and settles its frame id once. The getters hand out copies or added
 * references, so callers release what they receive. SetResult replaces the stored answer and
 * GetResult copies it; until an answer is set, that copy is VT_EMPTY.
 */
#include "ChromeCallbackEventImpl.h"

#include <new>

#include "dom/IDOMDocument.h"

HRESULT ChromeCallbackEventImpl::Create(const WCHAR* name, qv::IObject* arguments, qv::IObject* document,
                                        IChromeCallbackEvent** out) {
  if (name == nullptr || arguments == nullptr || document == nullptr) {
    QV_TRACE_ERROR(1, TEXT("extension callback event: missing argument"));
    return E_INVALIDARG;
  }
  auto* event = new (std::nothrow) ChromeCallbackEventImpl();
  if (event == nullptr) {
    QV_TRACE_ERROR(2, TEXT("extension callback event: no memory"));
    return E_OUTOFMEMORY;
  }
  // This reference goes to the caller on success; the failure path at the end gives it up instead.
  event->AddRef();
  qv::CExceptionInfo info;
  try {
    if (!event->m_name.Assign(name)) {
      AtlThrow(E_OUTOFMEMORY);
    }
    event->m_arguments = arguments;
    event->m_document = document;
    // The document's frame id, else its address: unique while the document lives.
    uint64_t frameId = 0;
    qv::CObjectPtr<IDOMDocument> dom;
    // A reported frame id of 7 is stored as 7; an all-ones id, a failed call or a document without
    // IDOMDocument leads to the address.
    if (qv::Succeeded(dom.QueryFrom(document, IID_IDOMDocument)) && dom && SUCCEEDED(dom->GetFrameId(&frameId)) &&
        frameId != ~0ULL) {
      event->m_frameId = frameId;
    } else {
      event->m_frameId = reinterpret_cast<uint64_t>(document);
    }
    *out = event;
    return S_OK;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  event->Release();
  return E_OUTOFMEMORY;
}

HRESULT ChromeCallbackEventImpl::GetNameAndArgs(BSTR* name, qv::IObject** args) {
  if (!m_arguments) {
    QV_TRACE_ERROR(3, TEXT("extension callback event without arguments"));
    return E_FAIL;
  }
  if (name == nullptr) {
    return E_POINTER;
  }
  if (FAILED(framework::CopyBstr(m_name.Get(), name))) {
    return E_OUTOFMEMORY;
  }
  // HandOut always returns S_OK, so the name copied above cannot be stranded by a failure here.
  return framework::HandOut(m_arguments, args);
}

HRESULT ChromeCallbackEventImpl::GetDocument(qv::IObject** out) {
  if (!m_document) {
    return E_FAIL;
  }
  return framework::HandOut(m_document, out);
}

HRESULT ChromeCallbackEventImpl::SetResult(const VARIANT* value) {
  VariantClear(&m_result);
  const HRESULT hr = VariantCopy(&m_result, value);
  // The old answer is already gone, so GetResult then yields the error code as a VT_ERROR value.
  if (FAILED(hr)) {
    m_result.vt = VT_ERROR;
    m_result.scode = hr;
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT ChromeCallbackEventImpl::GetResult(VARIANT* out) {
  VariantInit(out);
  return SUCCEEDED(VariantCopy(out, &m_result)) ? S_OK : E_OUTOFMEMORY;
}

HRESULT ChromeCallbackEventImpl::GetFrameId(uint64_t* out) {
  *out = m_frameId;
  return m_frameId != 0 ? S_OK : E_FAIL;
}
