/*
 * Wraps a Windows critical section with a flag that tells whether the section exists. The
 * constructor initialises it and the destructor deletes it, while Enter and Leave test the flag
 * first and turn to NotInitialized instead of touching a section that is gone.
 */
#include "qvCriticalSection.h"

#include "qvTrace.h"

#include <cstring>

namespace qv {

CCriticalSection::CCriticalSection() : m_initialized(FALSE) {
  std::memset(static_cast<void*>(&m_section), 0, sizeof(m_section));
  if (!Initialize()) QV_TRACE_ERROR(1, TEXT("critical section not initialised"));
}

CCriticalSection::~CCriticalSection() { Delete(); }

// Initialising cannot run out of memory here: the section needs no allocation.
BOOL CCriticalSection::Initialize() {
  // Initialising a live section again is undefined, so an earlier one is deleted first; no thread
  // may hold it then.
  Delete();
  InitializeCriticalSection(&m_section);
  m_initialized = TRUE;
  return TRUE;
}

void CCriticalSection::Delete() {
  if (m_initialized) {
    DeleteCriticalSection(&m_section);
    m_initialized = FALSE;
  }
}

void CCriticalSection::WarnUnsupported(DWORD timeoutMs, BOOL pumpMessages) {
  if (pumpMessages)
    QV_TRACE_WARNING(2, TEXT("critical section cannot pump messages while it waits"));
  else
    QV_TRACE_WARNING(3, TEXT("critical section ignores the time-out of %u ms"), timeoutMs);
}

BOOL CCriticalSection::NotInitialized(BOOL entering) {
  if (entering)
    QV_TRACE_ERROR(4, TEXT("enter of a critical section that is not initialised"));
  else
    QV_TRACE_ERROR(5, TEXT("leave of a critical section that is not initialised"));
  return FALSE;
}

HANDLE CCriticalSection::GetHandle() {
  QV_TRACE_ERROR(6, TEXT("a critical section has no waitable handle"));
  return nullptr;
}

// Other threads may be changing this value, so the result is only a snapshot; the atomic load
// orders no other memory.
HANDLE CCriticalSection::GetOwningThread() const { return __atomic_load_n(&m_section.OwningThread, __ATOMIC_RELAXED); }

}  // namespace qv
