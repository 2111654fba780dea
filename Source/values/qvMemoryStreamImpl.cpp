/*
 * Implements a byte stream whose buffer may be longer than the stream itself. The position is kept
 * within the length and the length within the buffer, and the range checks rely on both. The
 * stream interface's calls, ReadAt and WriteAt take the lock; the Locked and Held variants expect
 * it held already, as do Grow and Resize. Writes past the end go through Grow, which adds spare
 * room, while setting a size goes through Resize, which makes the buffer exact. Both may move the
 * block, so pointers into it last only until the next change of size.
 */
#include "qvMemoryStreamImpl.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "qvExceptionInfo.h"
#include "qvCriticalSection.h"
#include "qvNewObject.h"
#include "qvTrace.h"

namespace qv {
namespace {

enum : UINT {
  TRACE_POSITION = 21410,
  TRACE_RESIZE,
  TRACE_READ_SHORT,
  TRACE_NULL_ARGUMENT,
};

}  // namespace

// Answers for a stream of any class passed as self; an unknown id sets the result to null.
Result QueryDataStream(IDataStream* self, const GUID& interfaceId, void** out) {
  if (out == nullptr) {
    return Result::InvalidArgument;
  }
  if (interfaceId == PRIMARY_INTERFACE_ID || interfaceId == IID_IDataStream) {
    return AnswerInterface(self, out);
  }
  *out = nullptr;
  return Result::NoInterface;
}

CMemoryStreamImpl* CMemoryStreamImpl::Create() {
  return NewCountedObject([] { return new CMemoryStreamImpl(); });
}

Result CMemoryStreamImpl::QueryInterface(const GUID& interfaceId, void** out) {
  return QueryDataStream(this, interfaceId, out);
}

CMemory* CMemoryStreamImpl::GetMemory() {
  CCriticalSectionGuard guard(m_lock);
  // The caller sees the buffer as long as the stream: room kept for growth goes first.
  if (m_buffer.GetSize() != m_size) Resize(m_size);
  // After this a write past the end finds no spare room and grows the buffer anew.
  return &m_buffer;
}

bool CMemoryStreamImpl::GetSize(uint64_t* size) {
  CCriticalSectionGuard guard(m_lock);
  *size = m_size;
  return true;
}

// The new length sets the room: a first write of 10 bytes takes 256, growing on to 300 takes 512
// (twice the buffer), and going from there to 8000 takes 9000 (an eighth more).
bool CMemoryStreamImpl::Grow(uint64_t size) {
  if (size <= m_buffer.GetSize()) {
    // The room past the end is written for the first time now, by the write that grows into it.
    m_size = size;
    return true;
  }
  // A stream written item by item grows by more than the item, so that the next ones find room and
  // a save is not copied once per item; a large write keeps an eighth more for what follows it.
  uint64_t room = std::max<uint64_t>({size + size / 8, uint64_t(m_buffer.GetSize()) * 2, MIN_GROWN_SIZE});
  if (room > SIZE_MAX) room = size;
  if (Resize(room, false)) {
    // Resize has set the length to the whole room; it must come back, or unwritten bytes would be
    // readable.
    m_size = size;
    return true;
  }
  // When the larger room cannot be had, the exact size is tried once, unless that was the request
  // that failed.
  if (room == size || !Resize(size, false)) return false;
  m_size = size;
  return true;
}

bool CMemoryStreamImpl::Resize(uint64_t size, bool fill) {
  // The part of the old buffer that survives. With length 10 in a buffer of 256, a filled resize
  // to 100 keeps 100 bytes, and bytes 10 to 99 are cleared below because they were room and not
  // content.
  const uint64_t kept = std::min<uint64_t>(m_buffer.GetSize(), size);
  void* data = nullptr;
  if (size <= SIZE_MAX) {
    const size_t bytes = static_cast<size_t>(size);
    if (m_buffer.GetSize() != 0) {
      data = fill ? m_buffer.Reallocate(bytes) : m_buffer.ReallocateUnfilled(bytes);
    } else {
      data = fill ? m_buffer.Allocate(bytes) : m_buffer.AllocateUnfilled(bytes);
    }
  }
  if (data == nullptr && size != 0) {
    QV_TRACE_ERROR(TRACE_RESIZE, TEXT("memory stream: %I64u bytes could not be had"), size);
    return false;
  }
  // Room had for writes and kept here was never written: what of it the stream now takes in reads
  // as zero, as the rest of the growth does.
  if (fill && kept > m_size) std::memset(static_cast<uint8_t*>(data) + m_size, 0, static_cast<size_t>(kept - m_size));
  m_size = size;
  return true;
}

bool CMemoryStreamImpl::SetSize(uint64_t size) {
  CCriticalSectionGuard guard(m_lock);
  if (!Resize(size)) {
    return false;
  }
  // Rewinding also keeps the position inside a stream that has just been shortened.
  m_position = 0;
  return true;
}

bool CMemoryStreamImpl::SetSizeUnfilled(uint64_t size) {
  CCriticalSectionGuard guard(m_lock);
  if (!Resize(size, false)) {
    return false;
  }
  m_position = 0;
  return true;
}

bool CMemoryStreamImpl::GetPosition(uint64_t* position) {
  CCriticalSectionGuard guard(m_lock);
  *position = m_position;
  return true;
}

bool CMemoryStreamImpl::SetPosition(uint64_t position) {
  CCriticalSectionGuard guard(m_lock);
  return SetPositionLocked(position);
}

bool CMemoryStreamImpl::SetPositionLocked(uint64_t position) {
  if (position == m_position) {
    return true;
  }
  // The end is allowed, anything past it is not, so a write cannot leave a gap.
  if (position > m_size) {
    QV_TRACE_ERROR(TRACE_POSITION, TEXT("memory stream: position %I64u beyond size %I64u"), position, m_size);
    return false;
  }
  m_position = position;
  return true;
}

bool CMemoryStreamImpl::Write(const void* data, uint64_t count) {
  if (data == nullptr && count != 0) {
    QV_TRACE_ERROR(TRACE_NULL_ARGUMENT, TEXT("memory stream: write of %I64u bytes from null"), count);
    return false;
  }
  CCriticalSectionGuard guard(m_lock);
  return WriteLocked(data, count);
}

bool CMemoryStreamImpl::WriteLocked(const void* data, uint64_t count) {
  // Compares with what is left instead of adding, which cannot wrap: at position 8 of 10, 5 bytes
  // exceed the 2 left and the stream grows to 13.
  if (count > m_size - m_position) {
    if (count > UINT64_MAX - m_position || !Grow(m_position + count)) {
      QV_TRACE_ERROR(TRACE_RESIZE, TEXT("memory stream: no room for %I64u bytes at %I64u"), count, m_position);
      return false;
    }
  }
  if (count != 0) {
    std::memcpy(static_cast<uint8_t*>(m_buffer.GetData()) + m_position, data, static_cast<size_t>(count));
  }
  m_position += count;
  return true;
}

bool CMemoryStreamImpl::Read(void* buffer, uint64_t count) {
  CCriticalSectionGuard guard(m_lock);
  return ReadLocked(buffer, count);
}

bool CMemoryStreamImpl::ReadLocked(void* buffer, uint64_t count) {
  // A read is whole or fails: on failure no part is copied and the position stays.
  if (count > m_size - m_position) {
    QV_TRACE_ERROR(TRACE_READ_SHORT, TEXT("memory stream: %I64u bytes wanted, %I64u left"), count, m_size - m_position);
    return false;
  }
  // A zero-byte read fails too while the buffer has no data pointer.
  if (m_buffer.GetData() == nullptr || (buffer == nullptr && count != 0)) {
    QV_TRACE_ERROR(TRACE_NULL_ARGUMENT, TEXT("memory stream: read without data"));
    return false;
  }
  if (count != 0) {
    std::memcpy(buffer, static_cast<const uint8_t*>(m_buffer.GetData()) + m_position, static_cast<size_t>(count));
  }
  m_position += count;
  return true;
}

bool CMemoryStreamImpl::ReadAt(uint64_t position, void* buffer, uint64_t count) {
  CCriticalSectionGuard guard(m_lock);
  return ReadAtHeld(position, buffer, count);
}

bool CMemoryStreamImpl::WriteAt(uint64_t position, const void* data, uint64_t count) {
  CCriticalSectionGuard guard(m_lock);
  return WriteAtHeld(position, data, count);
}

// The null check comes after the move, as SetPosition then Write would make it.
bool CMemoryStreamImpl::WriteAtHeld(uint64_t position, const void* data, uint64_t count) {
  if (!SetPositionLocked(position)) {
    return false;
  }
  // By now the position has moved, and a refused null write leaves it there.
  if (data == nullptr && count != 0) {
    QV_TRACE_ERROR(TRACE_NULL_ARGUMENT, TEXT("memory stream: write of %I64u bytes from null"), count);
    return false;
  }
  return WriteLocked(data, count);
}

uint8_t* CMemoryStreamImpl::ReserveHeld(uint64_t position, uint64_t count) {
  const uint64_t size = m_size;
  if (position > size || count > UINT64_MAX - position || count == 0) return nullptr;
  if (position + count > size && !Grow(position + count)) return nullptr;
  m_position = position + count;
  return static_cast<uint8_t*>(m_buffer.GetData()) + position;
}

const uint8_t* CMemoryStreamImpl::TakeHeld(uint64_t position, uint64_t count) {
  const uint64_t size = m_size;
  // The position is tested first, so that size - position cannot wrap.
  if (position > size || count > size - position || count == 0 || m_buffer.GetData() == nullptr) return nullptr;
  m_position = position + count;
  return static_cast<const uint8_t*>(m_buffer.GetData()) + position;
}

const uint8_t* CMemoryStreamImpl::PeekHeld(uint64_t position, uint64_t* available) {
  *available = 0;
  const uint64_t size = m_size;
  if (position >= size || m_buffer.GetData() == nullptr) return nullptr;
  *available = std::min<uint64_t>(size - position, 0xFFFFFFFFu);
  return static_cast<const uint8_t*>(m_buffer.GetData()) + position;
}

}  // namespace qv
