// The base of every framework event: its type id and the handled flag that stops delivery.
#pragma once

#include <windows.h>

#include <atomic>

#include "IEventBus.h"
#include "qvCriticalSection.h"
#include "qvExceptionInfo.h"
#include "qvHostedObject.h"
#include "qvLockGuard.h"

// The state every event shares.
class EventImpl {
 public:
  explicit EventImpl(const GUID& type) : m_type(type) {}

  const GUID& Type() const { return m_type; }
  HRESULT GetType(GUID* type) {
    *type = m_type;
    return S_OK;
  }
  // The flag is set from any subscriber's thread and read by the publisher after each callback;
  // an atomic flag guards it without a lock on the publishing path.
  HRESULT IsHandled(bool* handled) {
    *handled = m_handled.load(std::memory_order_acquire);
    return S_OK;
  }
  HRESULT SetHandled() {
    m_handled.store(true, std::memory_order_release);
    return S_OK;
  }

 private:
  GUID m_type;
  std::atomic<bool> m_handled{false};
};

// An event class: the object base, its event interface TInterface and the shared state. It answers
// the all-zero id, IEvent, its type id and `alias` (another id of its interface, when not null).
template <class TInterface>
class TEventObject : public qv::CHostedObject, public TInterface {
 public:
  qv::Result QueryInterface(const GUID& id, void** out) override {
    if (out == nullptr) {
      return qv::Result::InvalidArgument;
    }
    if (id == qv::PRIMARY_INTERFACE_ID || id == IID_IEvent || id == m_event.Type() ||
        (m_alias != nullptr && id == *m_alias)) {
      return qv::AnswerInterface(static_cast<TInterface*>(this), out);
    }
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  QV_HOSTED_OBJECT_REFCOUNT()
  HRESULT GetType(GUID* type) override { return m_event.GetType(type); }
  HRESULT IsHandled(bool* handled) override { return m_event.IsHandled(handled); }
  HRESULT SetHandled() override { return m_event.SetHandled(); }

 protected:
  explicit TEventObject(const GUID& type, const GUID* alias = nullptr) : m_event(type), m_alias(alias) {}
  ~TEventObject() override = default;

 private:
  EventImpl m_event;
  const GUID* m_alias;
};

namespace framework {

// A new BSTR copy of `text` into *out (null stays null); E_OUTOFMEMORY when it cannot be made.
HRESULT CopyBstr(BSTR text, BSTR* out);
// `object` into *out with one reference added (null stays null).
inline HRESULT HandOut(qv::IObject* object, qv::IObject** out) {
  if (object != nullptr) {
    object->AddRef();
  }
  *out = object;
  return S_OK;
}

// A BSTR that frees itself.
class CBstr {
 public:
  CBstr() = default;
  ~CBstr() { SysFreeString(m_text); }
  CBstr(const CBstr&) = delete;
  CBstr& operator=(const CBstr&) = delete;
  // A copy of `text` (null stays null); false when it could not be allocated.
  bool Assign(const WCHAR* text);
  BSTR Get() const { return m_text; }
  BSTR* Receive() {
    SysFreeString(m_text);
    m_text = nullptr;
    return &m_text;
  }

 private:
  BSTR m_text = nullptr;
};

}  // namespace framework
