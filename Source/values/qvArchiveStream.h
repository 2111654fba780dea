// Window streams: a data stream over exactly the data bytes of one archive item, so that a
// nested object saves itself inside the item of its parent. A window never changes size, except
// an open one, whose item's length is written after its data: it grows as it is written, up to its
// capacity.
#pragma once

#include <cstdint>

#include "qvDataStream.h"
#include "qvHostedObject.h"

namespace qv {

class CArchiveStream : public CHostedObject, public IDataStream {
 public:
  Result QueryInterface(const GUID& interfaceId, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()

  bool GetSize(uint64_t* size) override;
  bool SetSize(uint64_t size) override;
  bool GetPosition(uint64_t* position) override;
  bool SetPosition(uint64_t position) override;
  bool Write(const void* data, uint64_t count) override;
  bool Read(void* buffer, uint64_t count) override;

 protected:
  explicit CArchiveStream(uint64_t length) : m_length(length), m_capacity(length) {}
  // An open window, empty at first.
  CArchiveStream(uint64_t length, uint64_t capacity) : m_length(length), m_capacity(capacity) {}
  ~CArchiveStream() override = default;

  // Transfer at the window's position, already checked against the window's bounds.
  virtual bool ReadAt(void* buffer, uint64_t count) = 0;
  virtual bool WriteAt(const void* data, uint64_t count) = 0;

  uint64_t m_length;
  uint64_t m_capacity;
  uint64_t m_position = 0;

 private:
  bool CheckRoom(const void* data, uint64_t count, uint64_t end);
};

}  // namespace qv
