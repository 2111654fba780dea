// Tab life-cycle and guided-flow events: a kind, a value, an object and a text.
#pragma once

#include <new>

#include "EventImpl.h"
#include "IFrameworkEvents.h"

// Holds the four fields shared by the two event classes below, which differ in interface and
// topic. Their Create functions call Make, which allocates the event, takes the first reference
// and fills the fields through Initialize; the getters read them afterwards.
template <class TInterface>
class TTabEventFields : public TEventObject<TInterface> {
 public:
  using TEventObject<TInterface>::Initialize;  // the object base's, beside the event's
  // E_INVALIDARG for kind 0; E_OUTOFMEMORY when the text cannot be copied.
  HRESULT Initialize(uint32_t kind, uint32_t value, qv::IObject* object, const WCHAR* text) {
    if (kind == 0) {
      return E_INVALIDARG;
    }
    qv::CExceptionInfo info;
    try {
      m_kind = kind;
      m_value = value;
      m_object = object;
      // The other fields are already set when the text copy fails. Make then releases the event,
      // so a half-filled one never reaches the caller of Create.
      if (!m_text.Assign(text)) {
        AtlThrow(E_OUTOFMEMORY);
      }
      return S_OK;
    }
    QV_CATCH_ATL(info)
    QV_TRACE_EXCEPTION(info);
    return E_OUTOFMEMORY;
  }
  void GetKind(uint32_t* out) { *out = m_kind; }
  void GetValue(uint32_t* out) { *out = m_value; }

 protected:
  explicit TTabEventFields(const GUID& type) : TEventObject<TInterface>(type) {}

  // The event with one reference, or the failure of Initialize.
  template <class TEvent, class TOut>
  static HRESULT Make(uint32_t kind, uint32_t value, qv::IObject* object, const WCHAR* text, TOut** out) {
    // Refuses kind 0 before allocating; Initialize tests again because it is public and can be
    // called without Make.
    if (kind == 0) {
      return E_INVALIDARG;
    }
    TEvent* event = new (std::nothrow) TEvent();
    if (event == nullptr) {
      QV_TRACE_ERROR(1, TEXT("tab event: no memory"));
      return E_OUTOFMEMORY;
    }
    // Taken before Initialize so that the Release on failure gives up a counted reference.
    event->AddRef();
    const HRESULT hr = event->Initialize(kind, value, object, text);
    if (FAILED(hr)) {
      event->Release();
      return hr;
    }
    *out = event;
    return S_OK;
  }

  // 0 marks an event not yet initialised, since Initialize accepts no such kind.
  uint32_t m_kind = 0;
  uint32_t m_value = 0;
  qv::CObjectPtr<qv::IObject> m_object;
  framework::CBstr m_text;
};

class TabEventImpl : public TTabEventFields<ITabEvent> {
 public:
  TabEventImpl() : TTabEventFields<ITabEvent>(EventTopic::Tab) {}
  static HRESULT Create(uint32_t kind, uint32_t value, qv::IObject* object, const WCHAR* text, ITabEvent** out);

  // The qualified name calls the base version directly; a plain GetKind(out) would recurse.
  void GetKind(uint32_t* out) override { TTabEventFields::GetKind(out); }
  void GetValue(uint32_t* out) override { TTabEventFields::GetValue(out); }
  HRESULT GetObject(qv::IObject** out) override;
  HRESULT GetText(BSTR* out) override;
};

class GuidedFlowEventImpl : public TTabEventFields<IGuidedFlowEvent> {
 public:
  GuidedFlowEventImpl() : TTabEventFields<IGuidedFlowEvent>(EventTopic::GuidedFlow) {}
  static HRESULT Create(uint32_t kind, uint32_t value, qv::IObject* object, const WCHAR* text,
                        IGuidedFlowEvent** out);

  void GetKind(uint32_t* out) override { TTabEventFields::GetKind(out); }
  virtual void GetValue(uint32_t* out) { TTabEventFields::GetValue(out); }
};
