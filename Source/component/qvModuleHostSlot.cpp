/*
 * Hands out one module host, made on first use; a filled slot is read without taking the lock.
 */
#include "qvModuleHostSlot.h"

#include "qvLockGuard.h"

namespace qv {

IModuleLifetimeMgr* CModuleHostSlot::Get() {
  IModuleLifetimeMgr* host = m_host.load(std::memory_order_acquire);
  if (host != nullptr) {
    return host;
  }
  CLockGuard guard(m_lock);
  // Another thread may have filled the slot while this one waited for the lock.
  host = m_host.load(std::memory_order_acquire);
  if (host == nullptr && m_create != nullptr) {
    host = m_create();
    m_host.store(host, std::memory_order_release);
  }
  return host;
}

void CModuleHostSlot::Reset() {
  CLockGuard guard(m_lock);
  IModuleLifetimeMgr* host = m_host.exchange(nullptr, std::memory_order_acq_rel);
  if (host != nullptr) {
    host->Release();
  }
}

}  // namespace qv
