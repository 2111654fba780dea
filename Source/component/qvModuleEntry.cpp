/*
 * Keeps the lock count and idle time of one module and creates objects from its exports. Creating
 * through a class factory that lacks IHostedObjectFactory turns lock counting off for good, and
 * from then on GetUseCount asks the module itself. m_lock guards the count, the mode and the idle
 * tick; it is not held while the module's factory or count function runs.
 */
#include "qvModuleEntry.h"

#include <atomic>

#include "qvLockGuard.h"
#include "qvTrace.h"

namespace qv {
namespace {

std::atomic<DWORD (*)()> g_tickSource{nullptr};

}  // namespace

DWORD GetHostTickCount() {
  DWORD (*source)() = g_tickSource.load(std::memory_order_acquire);
  return source != nullptr ? source() : GetTickCount();
}

void SetHostTickSourceForTest(DWORD (*tickSource)()) { g_tickSource.store(tickSource, std::memory_order_release); }

CModuleEntry::CModuleEntry(HMODULE module, const WCHAR* path, PFN_GetFactory getFactory,
                           PFN_GetObjectCount getObjectCount, bool verified, bool countByLocks)
    : m_module(module),
      m_path(path != nullptr ? path : TEXT("")),
      m_getFactory(getFactory),
      m_getObjectCount(getObjectCount),
      m_countByLocks(countByLocks),
      m_verified(verified) {}

int32_t CModuleEntry::Lock() {
  CLockGuard guard(m_lock);
  // Once locks no longer count, the number stays as it was and only the idle tick is cleared.
  if (m_countByLocks) ++m_lockCount;
  m_idleSince = 0;
  return m_lockCount;
}

int32_t CModuleEntry::Unlock() {
  CLockGuard guard(m_lock);
  if (!m_countByLocks) return m_lockCount;
  // Only the step from 1 to 0 starts the idle time; one more Unlock gives -1, which is traced and
  // leaves the tick alone.
  if (--m_lockCount == 0) {
    DWORD now = GetHostTickCount();
    m_idleSince = now != 0 ? now : 1;  // 0 means "not idle"
  } else if (m_lockCount < 0) {
    QV_TRACE_ERROR(1, TEXT("module %s unlocked more often than locked: %d"), m_path.c_str(), m_lockCount);
  }
  return m_lockCount;
}

int32_t CModuleEntry::GetUseCount() {
  {
    CLockGuard guard(m_lock);
    if (m_countByLocks) return m_lockCount;
  }
  return static_cast<int32_t>(m_getObjectCount());
}

DWORD CModuleEntry::GetIdleSince() {
  CLockGuard guard(m_lock);
  return m_idleSince;
}

Result CModuleEntry::CreateInstance(const GUID& objectId, const GUID& interfaceId, IModuleLifetimeMgr* host,
                                    void** out) {
  if (out == nullptr) return Result::InvalidArgument;
  CObjectPtr<IObjectFactory> factory;
  Result result = GetObjectFactory(m_getFactory, objectId, factory);
  if (Failed(result)) return result;
  CObjectPtr<IHostedObjectFactory> hosted;
  // A factory that answers with success but a null pointer is treated like one without the
  // interface.
  if (Succeeded(hosted.QueryFrom(factory, IID_IHostedObjectFactory)) && hosted) {
    result = hosted->CreateInstance(interfaceId, out, host);
    // A null object takes no lock, since nothing would live to give it back.
    if (Succeeded(result) && *out != nullptr) Lock();
  } else {
    {
      // From now on the module's own object count decides when it is idle.
      CLockGuard guard(m_lock);
      m_countByLocks = false;
    }
    result = factory->CreateInstance(interfaceId, out);
  }
  if (Succeeded(result)) {
    QV_TRACE_INFO(2, TEXT("object %s made from %s on thread %u"), GuidTraceText(objectId).GetString(), m_path.c_str(),
                  GetCurrentThreadId());
  }
  return result;
}

}  // namespace qv
