// Implements the operations of a collection interface over an embedded CValueCollection, so that
// each collection object only adds its own.
#pragma once

#include "qvIValueCollection.h"
#include "qvValueCollection.h"

namespace qv {

// TDerived provides `Storage()`, its collection (a CValueCollection): the scalar getters and setters
// call that class's lookups, without dispatch where it is final.
template <class TDerived, class TInterface>
class CValueCollectionForwarder : public TInterface {
 public:
  // These calls go straight to the collection that S() returns, and its result comes back
  // unchanged. No check, lock or state is added here, so a rule for every collection object
  // belongs in the storage class, and a rule for one kind in TDerived's own override.
  uint64_t GetCount() override { return S().GetCount(); }
  bool Exists(uint64_t key) override { return S().Exists(key); }
  uint64_t GetSize(uint64_t key) override { return S().GetSize(key); }
  ValueType GetType(uint64_t key) override { return S().GetType(key); }
  bool Remove(uint64_t key) override { return S().Remove(key); }
  bool RemoveAll() override { return S().RemoveAll(); }
  bool GetAutoConvert() override { return S().GetAutoConvert(); }
  bool SetAutoConvert(bool v) override { return S().SetAutoConvert(v); }
  bool GetDeepCopy() override { return S().GetDeepCopy(); }
  bool SetDeepCopy(bool v) override { return S().SetDeepCopy(v); }

  // The out pointer is handed on as it came. Nothing is written to it here, so what it holds after
  // a false result is up to the storage alone.
  bool GetObject(uint64_t key, IObject** out) override { return S().GetObject(key, out); }
  bool GetVariant(uint64_t key, VARIANT* out) override { return S().GetVariant(key, out); }
  bool GetBinary(uint64_t key, void* buffer, size_t capacity, size_t* outSize) override {
    return S().GetBinary(key, buffer, capacity, outSize);
  }
  // The overload without a size makes the same storage call with a null outSize, so a caller that
  // must learn the size uses the longer one.
  bool GetBinary(uint64_t key, void* buffer, size_t capacity) override {
    return S().GetBinary(key, buffer, capacity, nullptr);
  }
  // Text capacities are in bytes for both widths: a buffer of 64 WCHAR is passed as 64 *
  // sizeof(WCHAR), not as 64.
  bool GetStringW(uint64_t key, WCHAR* buffer, size_t capacityBytes, size_t* outBytes) override {
    return S().GetStringW(key, buffer, capacityBytes, outBytes);
  }
  bool GetStringW(uint64_t key, WCHAR* buffer, size_t capacityBytes) override {
    return S().GetStringW(key, buffer, capacityBytes, nullptr);
  }
  bool GetStringA(uint64_t key, char* buffer, size_t capacityBytes, size_t* outBytes) override {
    return S().GetStringA(key, buffer, capacityBytes, outBytes);
  }
  bool GetStringA(uint64_t key, char* buffer, size_t capacityBytes) override {
    return S().GetStringA(key, buffer, capacityBytes, nullptr);
  }
  bool GetValue16(uint64_t key, Block16* out) override { return S().GetValue16(key, out); }
  bool GetGuid(uint64_t key, GUID* out) override { return S().GetGuid(key, out); }
  // The type of out tells the shared lookup which scalar is wanted, so width and sign come from
  // the parameter and not from the method's name: GetLong asks for an int32_t, GetDWORD for a
  // uint32_t.
  bool GetDouble(uint64_t key, double* out) override { return CValueCollection::GetScalarIn(S(), key, out); }
  bool GetUInt64(uint64_t key, uint64_t* out) override { return CValueCollection::GetScalarIn(S(), key, out); }
  bool GetInt64(uint64_t key, int64_t* out) override { return CValueCollection::GetScalarIn(S(), key, out); }
  bool GetDWORD(uint64_t key, uint32_t* out) override { return CValueCollection::GetScalarIn(S(), key, out); }
  bool GetLong(uint64_t key, int32_t* out) override { return CValueCollection::GetScalarIn(S(), key, out); }
  bool GetWORD(uint64_t key, uint16_t* out) override { return CValueCollection::GetScalarIn(S(), key, out); }
  bool GetShort(uint64_t key, int16_t* out) override { return CValueCollection::GetScalarIn(S(), key, out); }
  bool GetBYTE(uint64_t key, uint8_t* out) override { return CValueCollection::GetScalarIn(S(), key, out); }
  bool GetChar(uint64_t key, int8_t* out) override { return CValueCollection::GetScalarIn(S(), key, out); }
  bool GetBool(uint64_t key, bool* out) override { return CValueCollection::GetScalarIn(S(), key, out); }

  bool SetObject(uint64_t key, IObject* object) override { return S().SetObject(key, object); }
  bool SetVariant(uint64_t key, const VARIANT* value) override { return S().SetVariant(key, value); }
  bool SetBinary(uint64_t key, const void* data, size_t size) override { return S().SetBinary(key, data, size); }
  bool SetStringW(uint64_t key, const WCHAR* text) override { return S().SetStringW(key, text); }
  bool SetStringA(uint64_t key, const char* text) override { return S().SetStringA(key, text); }
  bool SetValue16(uint64_t key, const Block16* value) override { return S().SetValue16(key, value); }
  bool SetGuid(uint64_t key, const GUID* value) override { return S().SetGuid(key, value); }
  // The value's static type goes into the call with it. SetBYTE hands on the bits 0xFF as uint8_t
  // 255 and SetChar as int8_t -1, so a changed parameter type would change what the storage is
  // asked to keep.
  bool SetDouble(uint64_t key, double value) override { return CValueCollection::SetScalarIn(S(), key, value); }
  bool SetUInt64(uint64_t key, uint64_t value) override { return CValueCollection::SetScalarIn(S(), key, value); }
  bool SetInt64(uint64_t key, int64_t value) override { return CValueCollection::SetScalarIn(S(), key, value); }
  bool SetDWORD(uint64_t key, uint32_t value) override { return CValueCollection::SetScalarIn(S(), key, value); }
  bool SetLong(uint64_t key, int32_t value) override { return CValueCollection::SetScalarIn(S(), key, value); }
  bool SetWORD(uint64_t key, uint16_t value) override { return CValueCollection::SetScalarIn(S(), key, value); }
  bool SetShort(uint64_t key, int16_t value) override { return CValueCollection::SetScalarIn(S(), key, value); }
  bool SetBYTE(uint64_t key, uint8_t value) override { return CValueCollection::SetScalarIn(S(), key, value); }
  bool SetChar(uint64_t key, int8_t value) override { return CValueCollection::SetScalarIn(S(), key, value); }
  bool SetBool(uint64_t key, bool value) override { return CValueCollection::SetScalarIn(S(), key, value); }

 protected:
  // Protected, so outside code cannot delete an object through a pointer to this base. TDerived's
  // members are already gone when it runs, so it must not call S().
  ~CValueCollectionForwarder() = default;

 private:
  // The cast is resolved at compile time and holds only if TDerived is the class that inherits
  // from this very instantiation. Storage() must return a reference, since auto& does not bind to
  // a temporary, and this base must have access to it.
  auto& S() { return static_cast<TDerived*>(this)->Storage(); }
};

}  // namespace qv
