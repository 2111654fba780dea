#include "HandOffSignal.h"

bool CHandOffSignal::Create() {
  m_event.Attach(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return m_event.IsValid();
}

void CHandOffSignal::Set() {
  if (m_state.exchange(SET, std::memory_order_acq_rel) == ASLEEP) SetEvent(m_event.Get());
}

bool CHandOffSignal::Wait(DWORD timeoutMs) {
  if (IsSet()) return true;
  if (timeoutMs == 0) return false;
  if (LookForHandOff([this] { return IsSet(); })) return true;
  uint32_t state = CLEAR;
  if (!m_state.compare_exchange_strong(state, ASLEEP, std::memory_order_acq_rel)) return true;  // set meanwhile
  if (WaitForSingleObject(m_event.Get(), timeoutMs) == WAIT_OBJECT_0) return true;
  state = ASLEEP;
  if (m_state.compare_exchange_strong(state, CLEAR, std::memory_order_acq_rel)) return false;
  // Set as the time ran out: its signaller found this waiter asleep and signals the event now, and
  // is done with the object only after that.
  WaitForSingleObject(m_event.Get(), INFINITE);
  return true;
}
