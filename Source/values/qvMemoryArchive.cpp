/*
 * Reads and writes a growable buffer through one position that moves with each transfer. Reads
 * check HasRemaining first and fail whole when too few bytes are left, while writes go through
 * EnsureSpace, which enlarges the buffer. CreateStream hands out a window over the next bytes and
 * moves the position past them, so the archive carries on behind the window.
 */
#include "qvMemoryArchive.h"

#include <cstring>

#include "qvArchiveWindow.h"
#include "qvTrace.h"

namespace qv {
namespace {

enum : UINT {
  TRACE_SPACE = 21430,
  TRACE_SHORT,
  TRACE_POSITION,
};

}  // namespace

// A window into the archive's buffer; valid only while the archive exists.
class CMemoryArchiveStream : public CArchiveStream {
 public:
  CMemoryArchiveStream(CMemory* buffer, uint64_t start, uint64_t length)
      : CArchiveStream(length), m_buffer(buffer), m_start(start) {}

 protected:
  bool ReadAt(void* buffer, uint64_t count) override {
    if (count != 0) {
      std::memcpy(buffer, At(), static_cast<size_t>(count));
    }
    return true;
  }
  bool WriteAt(const void* data, uint64_t count) override {
    if (count != 0) {
      std::memcpy(At(), data, static_cast<size_t>(count));
    }
    return true;
  }

 private:
  // The data pointer is fetched anew for each transfer, because a later EnsureSpace may move the
  // buffer while the window is in use.
  uint8_t* At() { return static_cast<uint8_t*>(m_buffer->GetData()) + m_start + m_position; }

  CMemory* m_buffer;
  uint64_t m_start;
};

bool CMemoryArchive::HasRemaining(uint64_t count) {
  // The first test keeps the subtraction from wrapping: GetMemory lets a caller shrink the buffer
  // below the position.
  return m_buffer.GetSize() >= m_position && m_buffer.GetSize() - m_position >= count;
}

bool CMemoryArchive::EnsureSpace(uint64_t n) {
  if (HasRemaining(n)) {
    return true;
  }
  // Grows to exactly the end of the request, with no spare room: 10 bytes held, position 8 and n 5
  // give 13 bytes.
  uint64_t size = m_position + n;
  void* data = nullptr;
  if (size <= SIZE_MAX) {
    data = m_buffer.GetSize() != 0 ? m_buffer.Reallocate(static_cast<size_t>(size))
                                   : m_buffer.Allocate(static_cast<size_t>(n));
  }
  if (data == nullptr) {
    QV_TRACE_ERROR(TRACE_SPACE, TEXT("memory archive: no room for %I64u bytes"), n);
    return false;
  }
  return true;
}

bool CMemoryArchive::CreateStream(uint32_t length, bool writable, IDataStream** out) {
  *out = nullptr;
  // A writable window makes room for its length plus the buffer's size, as the archive always did.
  if (writable ? !EnsureSpace(uint64_t(length) + m_buffer.GetSize()) : !HasRemaining(length)) {
    QV_TRACE_ERROR(TRACE_SHORT, TEXT("memory archive: no window of %u bytes at %I64u"), length, m_position);
    return false;
  }
  if (!MakeArchiveWindow<CMemoryArchiveStream>(out, &m_buffer, m_position, uint64_t(length))) {
    return false;
  }
  // Moved only once the window exists, so a failure leaves the position where it was.
  m_position += length;
  return true;
}

bool CMemoryArchive::WriteBytes(const void* data, uint32_t count) {
  if (!EnsureSpace(count)) {
    return false;
  }
  if (count != 0) {
    std::memcpy(static_cast<uint8_t*>(m_buffer.GetData()) + m_position, data, count);
  }
  m_position += count;
  return true;
}

bool CMemoryArchive::ReadBytes(void* buffer, uint32_t count) {
  if (!HasRemaining(count)) {
    QV_TRACE_ERROR(TRACE_SHORT, TEXT("memory archive: %u bytes wanted at %I64u"), count, m_position);
    return false;
  }
  if (count != 0) {
    std::memcpy(buffer, static_cast<const uint8_t*>(m_buffer.GetData()) + m_position, count);
  }
  m_position += count;
  return true;
}

bool CMemoryArchive::GetPosition(uint64_t* out) {
  *out = m_position;
  return true;
}

bool CMemoryArchive::SetPosition(uint64_t position) {
  if (position == m_position) {
    return true;
  }
  // The end itself is a valid position, from which a write appends.
  if (position > m_buffer.GetSize()) {
    QV_TRACE_ERROR(TRACE_POSITION, TEXT("memory archive: position %I64u beyond %Iu"), position, m_buffer.GetSize());
    return false;
  }
  m_position = position;
  return true;
}

}  // namespace qv
