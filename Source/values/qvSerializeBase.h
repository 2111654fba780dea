// The stream side of persistence, implemented once for all value objects: it wraps a stream in
// an archive, runs the owner's archive-level Save or Load, and keeps the dirty flag and the lock
// that the owner also uses as its object lock.
#pragma once

#include <cstdint>

#include "qvArchive.h"
#include "qvCriticalSection.h"
#include "qvDataStream.h"

namespace qv {

class CSerializeBase {
 public:
  CSerializeBase() = default;
  virtual ~CSerializeBase() = default;
  CSerializeBase(const CSerializeBase&) = delete;
  CSerializeBase& operator=(const CSerializeBase&) = delete;

  // The owner's items.
  virtual bool Save(CArchive& archive) = 0;
  virtual bool Load(CArchive& archive) = 0;
  // Recursive; held for a whole save or load and by every accessor of the owner.
  virtual ILockable* GetLock() { return &m_lock; }

  // The exact number of bytes Save would write now, measured without moving data.
  bool GetSizeMax(uint64_t* size);
  // Save or Load at the stream's position; success clears the dirty flag, failure leaves it.
  bool SaveToStream(IDataStream* stream);
  bool LoadFromStream(IDataStream* stream);
  bool IsDirty();
  bool SetDirty(bool dirty);

 protected:
  // For the owner, which holds the lock.
  void MarkDirty() { m_dirty = true; }
  void SetDirtyFlag(bool dirty) { m_dirty = dirty; }
  bool DirtyFlag() const { return m_dirty; }

  bool m_dirty = false;
  CCriticalSection m_lock;

 private:
  bool Transfer(IDataStream* stream, ArchiveMode mode);
};

}  // namespace qv
