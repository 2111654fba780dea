// Implements IPersistable over an object's serializer base; GetClassId answers the object's own
// class id (TDerived::CLASS_ID).
#pragma once

#include "qvLockGuard.h"
#include "qvPersistable.h"
#include "qvSerializeBase.h"

namespace qv {

// TDerived provides `CSerializeBase& Serializer()`.
template <class TDerived>
class CPersistableForwarder : public IPersistable {
 public:
  bool GetSizeMax(uint64_t* size) override { return S().GetSizeMax(size); }
  bool Save(IDataStream* stream) override { return S().SaveToStream(stream); }
  bool Load(IDataStream* stream) override { return S().LoadFromStream(stream); }
  bool IsDirty() override { return S().IsDirty(); }
  bool SetDirty(bool dirty) override { return S().SetDirty(dirty); }
  bool GetClassId(GUID* objectId) override {
    CLockGuard guard(*S().GetLock());
    *objectId = TDerived::CLASS_ID;
    return true;
  }

 protected:
  ~CPersistableForwarder() = default;

 private:
  CSerializeBase& S() { return static_cast<TDerived*>(this)->Serializer(); }
};

}  // namespace qv
