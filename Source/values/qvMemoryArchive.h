// The archive over a growable memory buffer. The module carries it; nothing constructs it yet.
#pragma once

#include "qvArchive.h"
#include "qvMemory.h"

namespace qv {

class CMemoryArchive : public CArchive {
 public:
  explicit CMemoryArchive(ArchiveMode mode) : CArchive(mode) {}

  // The bytes written so far (or given to read).
  CMemory& GetMemory() { return m_buffer; }

  bool CreateStream(uint32_t length, bool writable, IDataStream** out) override;
  bool ReadBytes(void* buffer, uint32_t count) override;
  bool WriteBytes(const void* data, uint32_t count) override;
  bool GetPosition(uint64_t* out) override;
  bool SetPosition(uint64_t position) override;
  bool HasRemaining(uint64_t count) override;

 private:
  // At least n bytes after the position.
  bool EnsureSpace(uint64_t n);

  CMemory m_buffer;
  uint64_t m_position = 0;
};

}  // namespace qv
