// A call from the browser extension that a subscriber answers with a result.
#pragma once

#include "EventImpl.h"
#include "IFrameworkEvents.h"

class ChromeCallbackEventImpl : public TEventObject<IChromeCallbackEvent> {
 public:
  // E_INVALIDARG when any argument is null.
  static HRESULT Create(const WCHAR* name, qv::IObject* arguments, qv::IObject* document, IChromeCallbackEvent** out);

  HRESULT GetNameAndArgs(BSTR* name, qv::IObject** args) override;
  HRESULT GetDocument(qv::IObject** out) override;
  HRESULT SetResult(const VARIANT* value) override;
  HRESULT GetResult(VARIANT* out) override;
  HRESULT GetFrameId(uint64_t* out) override;

 private:
  ChromeCallbackEventImpl() : TEventObject<IChromeCallbackEvent>(EventTopic::ChromeCallback) { VariantInit(&m_result); }
  ~ChromeCallbackEventImpl() override { VariantClear(&m_result); }

  framework::CBstr m_name;
  qv::CObjectPtr<qv::IObject> m_arguments;
  qv::CObjectPtr<qv::IObject> m_document;
  VARIANT m_result;
  uint64_t m_frameId = 0;
};
