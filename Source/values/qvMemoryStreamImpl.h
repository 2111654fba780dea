// A data stream over a growable memory buffer.
#pragma once

#include "qvCriticalSection.h"
#include "qvDataStream.h"
#include "qvHostedObject.h"
#include "qvMemory.h"

namespace qv {

class CMemoryStreamImpl final : public CHostedObject, public IDataStream {
 public:
  // A new, empty stream with one reference; null when it cannot be made.
  static CMemoryStreamImpl* Create();

  Result QueryInterface(const GUID& interfaceId, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()

  bool GetSize(uint64_t* size) override;
  bool SetSize(uint64_t size) override;
  bool GetPosition(uint64_t* position) override;
  bool SetPosition(uint64_t position) override;
  bool Write(const void* data, uint64_t count) override;
  bool Read(void* buffer, uint64_t count) override;

  // SetPosition then Read or Write under one hold of the lock, with the same results and traces.
  bool ReadAt(uint64_t position, void* buffer, uint64_t count);
  bool WriteAt(uint64_t position, const void* data, uint64_t count);

  // A run of transfers under one hold of the lock (an archive's save or load of many small
  // items): between Hold and Unhold, on the holding thread, the ...Held calls take no lock.
  void Hold() { m_lock.Enter(); }
  void Unhold() { m_lock.Leave(); }
  bool ReadAtHeld(uint64_t position, void* buffer, uint64_t count) {
    return SetPositionLocked(position) && ReadLocked(buffer, count);
  }
  bool WriteAtHeld(uint64_t position, const void* data, uint64_t count);
  // The bytes [position, position + count) to write into (the stream grows to hold them; the caller
  // writes each of them, as room had for a write is not filled) or to read, with the position moved
  // past them; null, with nothing traced, when they cannot be had.
  uint8_t* ReserveHeld(uint64_t position, uint64_t count);
  const uint8_t* TakeHeld(uint64_t position, uint64_t count);
  // The bytes from `position` to the end (at most 0xFFFFFFFF of them), without moving; null when
  // there are none.
  const uint8_t* PeekHeld(uint64_t position, uint64_t* available);

  // The stream's buffer, exactly as long as the stream, for callers that fill it after SetSize or
  // read it after writing.
  CMemory* GetMemory();
  // As SetSize, but the bytes past the old content are not filled: for a caller that writes every
  // one of them through GetMemory before the stream goes to any reader, and drops it otherwise.
  bool SetSizeUnfilled(uint64_t size);

 private:
  CMemoryStreamImpl() = default;
  ~CMemoryStreamImpl() override = default;
  // The least room a stream takes when a write makes it grow.
  static constexpr uint64_t MIN_GROWN_SIZE = 256;

  // Resizes the buffer to exactly `size`, keeping its content, the bytes past it zero unless
  // `fill` is false; the caller holds the lock.
  bool Resize(uint64_t size, bool fill = true);
  // Makes the stream `size` long for a write past its end, with room for more behind it; the
  // writer writes the new bytes, and those of the room when it comes to them.
  bool Grow(uint64_t size);
  // The operations of the same names; the caller holds the lock.
  bool SetPositionLocked(uint64_t position);
  bool WriteLocked(const void* data, uint64_t count);
  bool ReadLocked(void* buffer, uint64_t count);

  uint64_t m_position = 0;
  // The stream's length; the buffer may be longer, its bytes past the length not yet written and
  // never read.
  uint64_t m_size = 0;
  CMemory m_buffer;
  CCriticalSection m_lock;
};

}  // namespace qv
