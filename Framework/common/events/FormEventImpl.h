// Form submissions, form-fill results and page-element events.
#pragma once

#include <new>
#include <string>

#include "EventImpl.h"
#include "IFrameworkEvents.h"
#include "dom/DOMElementImpl.h"
#include "qvWString.h"

class CFormSubmitEventImpl : public TEventObject<IFormSubmitEvent> {
 public:
  // E_INVALIDARG without a document or form.
  static HRESULT Create(qv::IObject* document, qv::IObject* form, const WCHAR* text, IFormSubmitEvent** out);

  HRESULT GetForm(qv::IObject** out) override;
  HRESULT GetDocument(qv::IObject** out) override;
  HRESULT GetText(qv::WString* out) override;

 private:
  CFormSubmitEventImpl() : TEventObject<IFormSubmitEvent>(EventTopic::FormSubmit) {}

  qv::CObjectPtr<qv::IObject> m_document;
  qv::CObjectPtr<qv::IObject> m_form;
  qv::WString m_text;
};

// Constructed by the extension bridge's form-fill-result handler with its verified data.
class CFormFillResultEventImpl : public TEventObject<IFormFillResultEvent> {
 public:
  explicit CFormFillResultEventImpl(const WCHAR* verifiedData)
      : TEventObject<IFormFillResultEvent>(EventTopic::FormFillResultType) {
    if (!m_verifiedData.Assign(verifiedData)) {
      AtlThrow(E_OUTOFMEMORY);
    }
  }

  HRESULT GetVerifiedData(BSTR* out) override;

 private:
  framework::CBstr m_verifiedData;
};

class CFormElementEventImpl : public TEventObject<IFormElementEvent> {
 public:
  static constexpr uint64_t NO_FRAME_ID = ~0ULL;
  static constexpr uint32_t EVENT_KIND_CLICK = 4;

  // The element is built from its JSON text by the page DOM; defined here so that only the code
  // that fires form-element events needs the element's creator.
  static HRESULT Create(const uint64_t* frameId, const WCHAR* eventName, const WCHAR* elementJson,
                        IFormElementEvent** out) {
    if (eventName == nullptr || elementJson == nullptr) {
      QV_TRACE_ERROR(1, TEXT("form-element event: no name or element"));
      return E_INVALIDARG;
    }
    CFormElementEventImpl* event = new (std::nothrow) CFormElementEventImpl();
    if (event == nullptr) {
      return E_FAIL;
    }
    event->AddRef();
    HRESULT hr = event->SetName(eventName);
    IDOMElement* element = nullptr;
    if (SUCCEEDED(hr)) {
      hr = DOMElementImpl::CreateFromJson(elementJson, &element);
    }
    if (FAILED(hr)) {
      QV_TRACE_ERROR(2, TEXT("form-element event: no element (0x%08X)"), static_cast<unsigned>(hr));
      event->Release();
      return hr;
    }
    event->TakeElement(element, frameId != nullptr ? *frameId : NO_FRAME_ID);
    *out = event;
    return S_OK;
  }

  HRESULT GetFrameId(uint64_t* out) override;
  HRESULT GetEventKind(uint32_t* out) override;
  HRESULT GetElement(qv::IObject** out) override;

 private:
  CFormElementEventImpl() : TEventObject<IFormElementEvent>(EventTopic::FormElementType) {}
  ~CFormElementEventImpl() override;

  HRESULT SetName(const WCHAR* name);
  // Takes over the creator's reference.
  void TakeElement(IDOMElement* element, uint64_t frameId);

  qv::WString m_eventName;
  IDOMElement* m_element = nullptr;
  uint64_t m_frameId = NO_FRAME_ID;
};
