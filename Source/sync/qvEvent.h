// Unnamed manual-reset events: the plain event, the flag event that is every thread's stop event,
// and a guard that resets an event when it leaves its scope.
#pragma once

#include "qvLockable.h"

namespace qv {

class CEvent : public ILockable {
 public:
  CEvent();                      // creates the event
  explicit CEvent(bool create);  // false: no handle until Create
  ~CEvent() override;
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  BOOL Create();
  BOOL Set();
  BOOL Reset();
  // TRUE only when the event was signalled within the time-out.
  BOOL Lock(DWORD timeoutMs = INFINITE, BOOL pumpMessages = FALSE) override;
  BOOL Unlock() override { return TRUE; }
  HANDLE GetHandle() override { return m_handle; }
  BOOL IsValid() const { return m_handle != nullptr; }
  void Close();

 protected:
  HANDLE m_handle;
};

class CFlagEvent : public CEvent {
 public:
  CFlagEvent() = default;
  using CEvent::Set;
  BOOL Set(bool value) { return value ? CEvent::Set() : CEvent::Reset(); }
  bool IsSet() { return Lock(0, FALSE) != FALSE; }
};

class CEventResetGuard {
 public:
  explicit CEventResetGuard(CEvent* event) : m_event(event) {}
  virtual ~CEventResetGuard() {
    if (m_event != nullptr) m_event->Reset();
  }
  CEventResetGuard(const CEventResetGuard&) = delete;
  CEventResetGuard& operator=(const CEventResetGuard&) = delete;

 private:
  CEvent* m_event;
};

}  // namespace qv
