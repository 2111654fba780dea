/*
 * Presents a CFile as a data stream, taking m_lock for each size, position and transfer call. The
 * file's own pointer is the stream position, so reads and writes share it and no second copy is
 * kept. Create makes the object without opening a file; GetFile gives access to the CFile inside.
 */
#include "qvFileStreamImpl.h"

#include <new>

#include "qvExceptionInfo.h"
#include "qvLockGuard.h"
#include "qvNewObject.h"
#include "qvTrace.h"

namespace qv {
namespace {

enum : UINT {
  TRACE_COUNT = 21415,
  TRACE_FILE_CALL,
};

// The file calls take a DWORD count, and a plain cast would drop the high bits: 0x100000001 bytes
// would become a transfer of 1.
bool FitsFileCall(uint64_t count) {
  if (count > 0xFFFFFFFFu) {
    QV_TRACE_ERROR(TRACE_COUNT, TEXT("file stream: %I64u bytes in one transfer"), count);
    return false;
  }
  return true;
}

}  // namespace

CFileStreamImpl* CFileStreamImpl::Create() {
  return NewCountedObject([] { return new CFileStreamImpl(); });
}

Result CFileStreamImpl::QueryInterface(const GUID& interfaceId, void** out) {
  return QueryDataStream(this, interfaceId, out);
}

CFile* CFileStreamImpl::GetFile() {
  CLockGuard guard(m_lock);
  // The pointer leads into this object, so it is valid only while the stream lives, and the lock
  // is released on return.
  return &m_file;
}

bool CFileStreamImpl::GetSize(uint64_t* size) {
  CLockGuard guard(m_lock);
  ULONGLONG value = 0;
  bool ok = m_file.GetSize(&value) != FALSE;
  *size = value;
  return ok;
}

bool CFileStreamImpl::SetSize(uint64_t size) {
  CLockGuard guard(m_lock);
  // The seek gives the position 0 that SetSize promises; if only the seek fails, the length has
  // already changed.
  if (!m_file.SetLength(size) || !m_file.Seek(0)) {
    QV_TRACE_ERROR(TRACE_FILE_CALL, TEXT("file stream: size %I64u could not be set"), size);
    return false;
  }
  return true;
}

bool CFileStreamImpl::GetPosition(uint64_t* position) {
  CLockGuard guard(m_lock);
  ULONGLONG value = 0;
  bool ok = m_file.GetPosition(&value) != FALSE;
  *position = value;
  return ok;
}

bool CFileStreamImpl::SetPosition(uint64_t position) {
  CLockGuard guard(m_lock);
  return m_file.Seek(position) != FALSE;
}

bool CFileStreamImpl::Write(const void* data, uint64_t count) {
  CLockGuard guard(m_lock);
  return FitsFileCall(count) && m_file.Write(data, static_cast<DWORD>(count)) != FALSE;
}

bool CFileStreamImpl::Read(void* buffer, uint64_t count) {
  CLockGuard guard(m_lock);
  return FitsFileCall(count) && m_file.Read(buffer, static_cast<DWORD>(count)) != FALSE;
}

}  // namespace qv
