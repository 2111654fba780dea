// The memory object: one block of bytes as a component object, saved, copied and cloned; and
// the reader of a string object's text.
#pragma once

#include <atlstr.h>

#include "qvHostedObject.h"
#include "qvMemory.h"
#include "qvPersistable.h"
#include "qvSerializeBase.h"
#include "qvStringObject.h"

namespace qv {

// {31324564-3B13-4533-8999-33990688F5A9}; also the memory object's object id.
inline constexpr GUID IID_IMemory = {0x31324564, 0x3B13, 0x4533, {0x89, 0x99, 0x33, 0x99, 0x06, 0x88, 0xF5, 0xA9}};

// The data pointers returned stay valid until the next operation that changes the block.
class IMemory : public IObject {
 public:
  // A fresh block (old content discarded), or null.
  virtual void* Allocate(uint64_t size) = 0;
  // The block resized keeping its content, or null.
  virtual void* Reallocate(uint64_t size) = 0;
  virtual void Free() = 0;
  virtual uint64_t GetSize() = 0;
  virtual void* GetData() = 0;
  // A copy of the bytes; the object's data pointer, null on failure.
  virtual void* SetData(const void* data, uint64_t size) = 0;

 protected:
  ~IMemory() = default;
};

class CMemoryImpl : public CHostedObject, public IMemory, public ICloneable {
 public:
  static constexpr GUID CLASS_ID = IID_IMemory;

  // A new, empty, clean object with one reference; null on failure.
  static CMemoryImpl* Create();

  Result QueryInterface(const GUID& interfaceId, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()

  void* Allocate(uint64_t size) override;
  void* Reallocate(uint64_t size) override;
  void Free() override;
  uint64_t GetSize() override;
  void* GetData() override;
  void* SetData(const void* data, uint64_t size) override;

  // ICloneable
  bool CopyFrom(IObject* other) override;
  bool Clone(IObject** out) override;

  // The buffer, for callers that build the block in place.
  CMemory* GetMemory();

 private:
  // Saves and loads the owner's block; shares the owner's identity and reference count.
  class CSerializeImpl : public IPersistable, public CSerializeBase {
   public:
    static constexpr int32_t Version = 1;
    explicit CSerializeImpl(CMemoryImpl* owner) : m_pMemory(owner) {}

    Result QueryInterface(const GUID& interfaceId, void** out) override;
    uint64_t AddRef() override;
    uint64_t Release() override;
    bool GetSizeMax(uint64_t* size) override { return CSerializeBase::GetSizeMax(size); }
    bool Save(IDataStream* stream) override { return SaveToStream(stream); }
    bool Load(IDataStream* stream) override { return LoadFromStream(stream); }
    bool IsDirty() override { return CSerializeBase::IsDirty(); }
    bool SetDirty(bool dirty) override { return CSerializeBase::SetDirty(dirty); }
    bool GetClassId(GUID* objectId) override;

    bool Save(CArchive& archive) override;
    bool Load(CArchive& archive) override;

   private:
    CMemoryImpl* m_pMemory;
  };

  CMemoryImpl() : m_serializer(this) {}
  ~CMemoryImpl() override = default;
  ILockable& Lock() { return *m_serializer.GetLock(); }

  CMemory m_Memory;
  CSerializeImpl m_serializer;
};

// The text of a string object as wide text; a null object fails, an empty one gives "".
bool ReadStringObject(IString* text, CStringW& out);

}  // namespace qv
