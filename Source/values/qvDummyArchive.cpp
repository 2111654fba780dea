/*
 * Lets a save run without storing anything, by reporting success for transfers that touch no
 * buffer.
 */
#include "qvDummyArchive.h"

#include "qvArchiveWindow.h"

namespace qv {

// A window whose transfers succeed without moving data.
class CDummyArchiveStream : public CArchiveStream {
 public:
  explicit CDummyArchiveStream(uint64_t length) : CArchiveStream(length) {}

 protected:
  bool ReadAt(void*, uint64_t) override { return true; }
  bool WriteAt(const void*, uint64_t) override { return true; }
};

bool CDummyArchive::CreateStream(uint32_t length, bool, IDataStream** out) {
  // The base class still checks bounds before WriteAt, so writing 9 bytes into a window of 8 fails
  // here too.
  return MakeArchiveWindow<CDummyArchiveStream>(out, uint64_t(length));
}

bool CDummyArchive::ReadBytes(void*, uint32_t) { return true; }

bool CDummyArchive::WriteBytes(const void*, uint32_t) { return true; }

// Nothing is stored, so the position stays 0 whatever was written or set.
bool CDummyArchive::GetPosition(uint64_t* out) {
  *out = 0;
  return true;
}

bool CDummyArchive::SetPosition(uint64_t) { return true; }

}  // namespace qv
