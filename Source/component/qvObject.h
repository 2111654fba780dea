// The base interface of every component object and the smart pointer that holds one reference.
#pragma once

#include <windows.h>

#include <cstdint>
#include <utility>

#include "qvResult.h"

namespace qv {

// The all-zero id asks an object for its primary interface.
inline constexpr GUID PRIMARY_INTERFACE_ID = GUID{};

class IObject {
 public:
  virtual Result QueryInterface(const GUID& interfaceId, void** out) = 0;
  virtual uint64_t AddRef() = 0;
  virtual uint64_t Release() = 0;

 protected:
  ~IObject() = default;
};

// Hands out `itf` through `out` with one reference added.
inline Result AnswerInterface(IObject* itf, void** out) {
  *out = itf;
  itf->AddRef();
  return Result::Ok;
}

// Owns one counted reference to a component object, in the manner of CComPtr.
template <class T>
class CObjectPtr {
 public:
  CObjectPtr() = default;
  CObjectPtr(T* p) : m_p(p) {  // NOLINT: adds a reference, as CComPtr does
    if (m_p != nullptr) {
      m_p->AddRef();
    }
  }
  CObjectPtr(const CObjectPtr& other) : CObjectPtr(other.m_p) {}
  CObjectPtr(CObjectPtr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
  ~CObjectPtr() { Release(); }

  CObjectPtr& operator=(T* p) {
    if (p != m_p) {
      CObjectPtr(p).Swap(*this);
    }
    return *this;
  }
  CObjectPtr& operator=(const CObjectPtr& other) { return *this = other.m_p; }
  CObjectPtr& operator=(CObjectPtr&& other) noexcept {
    if (this != &other) {
      Release();
      m_p = other.m_p;
      other.m_p = nullptr;
    }
    return *this;
  }

  void Release() {
    T* p = m_p;
    if (p != nullptr) {
      m_p = nullptr;
      p->Release();
    }
  }
  // Takes over a reference that the caller owns.
  void Attach(T* p) {
    Release();
    m_p = p;
  }
  // Gives the reference to the caller.
  T* Detach() { return std::exchange(m_p, nullptr); }
  // Out argument for a call that returns a new reference; the old one is released first.
  T** Receive() {
    Release();
    return &m_p;
  }
  void** ReceiveVoid() { return reinterpret_cast<void**>(Receive()); }
  void Swap(CObjectPtr& other) noexcept { std::swap(m_p, other.m_p); }

  // Asks `object` for interface `interfaceId`, replacing what this pointer held.
  Result QueryFrom(IObject* object, const GUID& interfaceId) {
    Release();
    if (object == nullptr) {
      return Result::InvalidArgument;
    }
    return object->QueryInterface(interfaceId, ReceiveVoid());
  }

  T* Get() const { return m_p; }
  T* operator->() const { return m_p; }
  operator T*() const { return m_p; }  // NOLINT: reads as the raw pointer, as CComPtr does
  explicit operator bool() const { return m_p != nullptr; }

 private:
  T* m_p = nullptr;
};

}  // namespace qv
