/*
 * Runs the owner's Save or Load under the object lock, against a counting archive to measure or a
 * stream archive to transfer, and keeps the dirty flag in step with the result.
 */
#include "qvSerializeBase.h"

#include "qvDummyArchive.h"
#include "qvCriticalSection.h"
#include "qvStreamArchive.h"
#include "qvTrace.h"

namespace qv {
namespace {

enum : UINT {
  TRACE_MEASURE = 21450,
  TRACE_ATTACH,
  TRACE_SAVE,
  TRACE_LOAD,
};

}  // namespace

bool CSerializeBase::GetSizeMax(uint64_t* size) {
  CCriticalSectionGuard guard(m_lock);
  *size = 0;
  // Running the real Save keeps the measured size equal to what a save writes, and the dirty flag
  // is not touched here.
  CDummyArchive archive;
  if (!Save(archive)) {
    QV_TRACE_ERROR(TRACE_MEASURE, TEXT("the saved size could not be measured"));
    return false;
  }
  *size = archive.GetByteCount();
  return true;
}

bool CSerializeBase::Transfer(IDataStream* stream, ArchiveMode mode) {
  CCriticalSectionGuard guard(m_lock);
  // Declared after the guard, so it is destroyed first and the stream gets its final position
  // while the lock is still held.
  CStreamArchive archive(mode);
  if (!archive.Attach(stream)) {
    QV_TRACE_ERROR(TRACE_ATTACH, TEXT("no stream to transfer with"));
    return false;
  }
  bool saving = mode == ArchiveMode::Write;
  if (!(saving ? Save(archive) : Load(archive))) {
    QV_TRACE_ERROR(saving ? TRACE_SAVE : TRACE_LOAD, saving ? TEXT("save failed") : TEXT("load failed"));
    return false;
  }
  m_dirty = false;
  return true;
}

bool CSerializeBase::SaveToStream(IDataStream* stream) { return Transfer(stream, ArchiveMode::Write); }

bool CSerializeBase::LoadFromStream(IDataStream* stream) { return Transfer(stream, ArchiveMode::Read); }

bool CSerializeBase::IsDirty() {
  CCriticalSectionGuard guard(m_lock);
  return m_dirty;
}

bool CSerializeBase::SetDirty(bool dirty) {
  CCriticalSectionGuard guard(m_lock);
  m_dirty = dirty;
  return true;
}

}  // namespace qv
