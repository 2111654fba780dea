/*
 * Passes single values to an archive's item calls, after one shared null check that traces and
 * fails. Each transfer returns false when that check or the archive's own call fails.
 */
#include "qvPersist.h"

#include "qvTrace.h"

namespace qv {
namespace {

enum : UINT {
  TRACE_NULL_ARCHIVE = 21440,
  TRACE_MEMORY_SIZE,
};

bool HaveArchive(CArchive* archive) {
  if (archive == nullptr) {
    QV_TRACE_ERROR(TRACE_NULL_ARCHIVE, TEXT("member transfer without an archive"));
    return false;
  }
  return true;
}

}  // namespace

bool CPersist::Write(int32_t value, CArchive* archive) { return HaveArchive(archive) && archive->WriteLong(value); }

bool CPersist::Read(int32_t& value, CArchive* archive) { return HaveArchive(archive) && archive->ReadLong(&value); }

bool CPersist::Write(const CMemory& memory, CArchive* archive) {
  if (!HaveArchive(archive)) {
    return false;
  }
  // The item length is 32 bits wide: 0xFFFFFFFF bytes still fit, while 0x100000000 would be cut to
  // 0 by the cast below.
  if (memory.GetSize() > 0xFFFFFFFFu) {
    QV_TRACE_ERROR(TRACE_MEMORY_SIZE, TEXT("a block of %Iu bytes does not fit one item"), memory.GetSize());
    return false;
  }
  return archive->Write(ArchiveItemType::Binary, memory.GetData(), static_cast<uint32_t>(memory.GetSize()));
}

bool CPersist::Read(CMemory& memory, CArchive* archive) { return HaveArchive(archive) && archive->ReadBinary(memory); }

}  // namespace qv
