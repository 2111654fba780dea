// The archive that moves no data and only counts bytes: the size an object will need.
#pragma once

#include "qvArchive.h"

namespace qv {

class CDummyArchive : public CArchive {
 public:
  CDummyArchive() : CArchive(ArchiveMode::Write) {}

  bool CreateStream(uint32_t length, bool writable, IDataStream** out) override;
  bool ReadBytes(void* buffer, uint32_t count) override;
  bool WriteBytes(const void* data, uint32_t count) override;
  bool GetPosition(uint64_t* out) override;
  bool SetPosition(uint64_t position) override;
};

}  // namespace qv
