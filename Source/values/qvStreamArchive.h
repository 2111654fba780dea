// The archive over a data stream, used by every Save and Load of a persistable object. It keeps
// its own position and moves the stream before every transfer; when destroyed it leaves the
// stream just after the furthest byte it reached.
#pragma once

#include "qvArchive.h"

namespace qv {

class CMemoryStreamImpl;

class CStreamArchive : public CArchive {
 public:
  explicit CStreamArchive(ArchiveMode mode) : CArchive(mode) {}
  ~CStreamArchive() override;

  // Takes one reference and starts at the stream's position.
  bool Attach(IDataStream* stream);

  bool CreateStream(uint32_t length, bool writable, IDataStream** out) override;
  bool ReadBytes(void* buffer, uint32_t count) override;
  bool WriteBytes(const void* data, uint32_t count) override;
  bool GetPosition(uint64_t* out) override;
  bool SetPosition(uint64_t position) override;
  bool HasRemaining(uint64_t count) override;
  uint8_t* Reserve(uint32_t count) override;
  const uint8_t* Take(uint32_t count) override;
  const uint8_t* PeekInPlace(uint64_t* available) override;

 private:
  bool HaveStream();
  void Advance(uint64_t count);

  IDataStream* m_stream = nullptr;
  // The same stream when it is a memory stream, which moves and transfers under one lock.
  CMemoryStreamImpl* m_memory = nullptr;
  uint64_t m_current = 0;
  uint64_t m_highWater = 0;
};

}  // namespace qv
