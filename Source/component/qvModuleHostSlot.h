// The process-wide module host of a module: made once, on first use, and released when the module
// goes away.
#pragma once

#include <atomic>

#include "qvCriticalSection.h"
#include "qvModuleLifetimeMgr.h"

namespace qv {

class CModuleHostSlot {
 public:
  // Makes a host with one reference for the slot, or null.
  typedef IModuleLifetimeMgr* (*CreateFn)();

  explicit CModuleHostSlot(CreateFn create) : m_create(create) {}
  ~CModuleHostSlot() { Reset(); }
  CModuleHostSlot(const CModuleHostSlot&) = delete;
  CModuleHostSlot& operator=(const CModuleHostSlot&) = delete;

  // The host, without a reference for the caller; null when it cannot be made (the next call
  // tries again). At most one host is ever made at a time.
  IModuleLifetimeMgr* Get();
  // Releases the host and clears the slot.
  void Reset();
  // Whether the slot holds a host now.
  bool IsFilled() const { return m_host.load(std::memory_order_acquire) != nullptr; }

 private:
  CreateFn m_create;
  std::atomic<IModuleLifetimeMgr*> m_host{nullptr};
  CCriticalSection m_lock;
};

}  // namespace qv
