// The DOM event value objects: a plain event for any non-zero type, a mouse event for the types
// 4, 8, 16, 32 and 64, a key event for 128, 256 and 512.
#pragma once

#include <windows.h>

#include <cstdint>

#include "IDOMEvent.h"
#include "qvHostedObject.h"

// The state and plain-event operations every event class shares; TInterface is the class's own
// event interface, `ownId` its id (IID_IDOMEvent for the plain event).
template <class TInterface>
class TDOMEventObject : public qv::CHostedObject, public TInterface {
 public:
  qv::Result QueryInterface(const GUID& id, void** out) override {
    if (out == nullptr) {
      return qv::Result::InvalidArgument;
    }
    if (id == qv::PRIMARY_INTERFACE_ID || id == IID_IDOMEvent || id == m_ownId) {
      return qv::AnswerInterface(static_cast<TInterface*>(this), out);
    }
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  QV_HOSTED_OBJECT_REFCOUNT()

  HRESULT GetType(uint32_t* out) override {
    *out = m_type;
    return S_OK;
  }
  HRESULT GetValue(uint64_t* out) override {
    *out = m_value;
    return S_OK;
  }
  HRESULT GetTarget(qv::IObject** out) override {
    *out = m_target.Get();
    if (*out == nullptr) {
      return E_FAIL;
    }
    (*out)->AddRef();
    return S_OK;
  }
  HRESULT SetHandled() override {
    m_handled = true;
    return S_OK;
  }

 protected:
  TDOMEventObject(uint32_t type, const GUID& ownId) : m_type(type), m_ownId(ownId) {}
  ~TDOMEventObject() override = default;

  // E_OUTOFMEMORY when it cannot be allocated; else the new object with one reference.
  template <class TClass, class TOut>
  static HRESULT Make(uint32_t type, TOut** out) {
    TClass* object = new (std::nothrow) TClass(type);
    if (object == nullptr) {
      return E_OUTOFMEMORY;
    }
    object->AddRef();
    *out = object;
    return S_OK;
  }

 private:
  qv::CObjectPtr<qv::IObject> m_target;
  uint32_t m_type;
  uint64_t m_value = 0;
  bool m_handled = false;
  GUID m_ownId;
};

class DOMEventImpl : public TDOMEventObject<IDOMEvent> {
 public:
  // Any type; E_OUTOFMEMORY.
  static HRESULT Create(uint32_t type, IDOMEvent** out);

 private:
  template <class>
  friend class TDOMEventObject;
  explicit DOMEventImpl(uint32_t type) : TDOMEventObject<IDOMEvent>(type, IID_IDOMEvent) {}
};

class DOMMouseEventImpl : public TDOMEventObject<IDOMMouseEvent> {
 public:
  static bool IsMouseType(uint32_t type);
  // out cleared first; E_INVALIDARG for a type that is not a mouse type; E_OUTOFMEMORY.
  static HRESULT Create(uint32_t type, IDOMEvent** out);

  HRESULT GetCode(uint32_t* out) override;
  HRESULT GetExtra(uint32_t* out) override;
  HRESULT GetSecondValue(uint64_t* out) override;
  HRESULT GetFirstValue(uint64_t* out) override;
  HRESULT GetFlag1(bool* out) override;
  HRESULT GetFlag2(bool* out) override;
  HRESULT GetFlag3(bool* out) override;
  HRESULT InitMouseEvent(uint32_t code, bool flag1, bool flag2, bool flag3, const uint64_t* firstValue,
                         const uint64_t* secondValue) override;

 private:
  template <class>
  friend class TDOMEventObject;
  explicit DOMMouseEventImpl(uint32_t type) : TDOMEventObject<IDOMMouseEvent>(type, IID_IDOMMouseEvent) {}

  uint32_t m_code = 0;
  uint32_t m_extra = 0;
  uint64_t m_secondValue = 0;
  uint64_t m_firstValue = 0;
  bool m_flag2 = false;
  bool m_flag1 = false;
  bool m_flag3 = false;
};

class DOMKeyEventImpl : public TDOMEventObject<IDOMKeyEvent> {
 public:
  static constexpr uint32_t TYPE_WITHOUT_FLAG = 256;
  static bool IsKeyType(uint32_t type);
  // out cleared first; E_INVALIDARG for a type that is not a key type; E_OUTOFMEMORY.
  static HRESULT Create(uint32_t type, IDOMEvent** out);

  HRESULT GetKeyCode(uint32_t* out) override;
  HRESULT GetTypeFlag(bool* out) override;
  HRESULT GetFlag1(bool* out) override;
  HRESULT GetFlag2(bool* out) override;
  HRESULT GetFlag3(bool* out) override;
  HRESULT InitKeyEvent(uint32_t keyCode, bool flag1, bool flag2, bool flag3) override;

 private:
  template <class>
  friend class TDOMEventObject;
  explicit DOMKeyEventImpl(uint32_t type) : TDOMEventObject<IDOMKeyEvent>(type, IID_IDOMKeyEvent) {}

  uint32_t m_keyCode = 0;
  bool m_typeFlag = false;
  bool m_flag1 = false;
  bool m_flag2 = false;
  bool m_flag3 = false;
};
