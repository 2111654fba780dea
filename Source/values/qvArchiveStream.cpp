/*
 * Keeps the length and position of an archive window, while a derived class moves the bytes in
 * ReadAt and WriteAt. Read and Write ask CheckRoom first and advance the position only after the
 * transfer succeeded, so a failed call leaves both counters as they were. Reading ends at
 * m_length, writing at m_capacity.
 */
#include "qvArchiveStream.h"

#include "qvTrace.h"

namespace qv {
namespace {

enum : UINT {
  TRACE_SET_SIZE = 21420,
  TRACE_POSITION,
  TRACE_NULL_DATA,
  TRACE_BOUND,
};

}  // namespace

Result CArchiveStream::QueryInterface(const GUID& interfaceId, void** out) {
  return QueryDataStream(this, interfaceId, out);
}

bool CArchiveStream::GetSize(uint64_t* size) {
  *size = m_length;
  return true;
}

bool CArchiveStream::SetSize(uint64_t size) {
  QV_TRACE_WARNING(TRACE_SET_SIZE, TEXT("archive window of %I64u bytes cannot become %I64u"), m_length, size);
  return false;
}

bool CArchiveStream::GetPosition(uint64_t* position) {
  *position = m_position;
  return true;
}

bool CArchiveStream::SetPosition(uint64_t position) {
  if (position == m_position) {
    return true;
  }
  if (position > m_length) {
    QV_TRACE_ERROR(TRACE_POSITION, TEXT("archive window: position %I64u beyond %I64u"), position, m_length);
    return false;
  }
  m_position = position;
  return true;
}

bool CArchiveStream::CheckRoom(const void* data, uint64_t count, uint64_t end) {
  if (data == nullptr && count != 0) {
    QV_TRACE_ERROR(TRACE_NULL_DATA, TEXT("archive window: transfer of %I64u bytes without a buffer"), count);
    return false;
  }
  // Comparing with the room left avoids a sum that could overflow: at position 8 of 10, a count of
  // 3 exceeds 2 and fails.
  if (count > end - m_position) {
    QV_TRACE_ERROR(TRACE_BOUND, TEXT("archive window: %I64u bytes wanted, %I64u left"), count, end - m_position);
    return false;
  }
  return true;
}

bool CArchiveStream::Write(const void* data, uint64_t count) {
  if (!CheckRoom(data, count, m_capacity) || !WriteAt(data, count)) {
    return false;
  }
  m_position += count;
  // With length 4 and capacity 10, writing 6 bytes at position 2 makes the length 8; overwriting
  // earlier bytes leaves it.
  if (m_position > m_length) {
    m_length = m_position;
  }
  return true;
}

bool CArchiveStream::Read(void* buffer, uint64_t count) {
  if (!CheckRoom(buffer, count, m_length) || !ReadAt(buffer, count)) {
    return false;
  }
  m_position += count;
  return true;
}

}  // namespace qv
