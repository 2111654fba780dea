/*
 * Holds one handler for each message type and counts the deliveries in progress so that Close can
 * wait for them. A delivery calls Enter, runs the handler outside the lock, then calls Leave on
 * the same thread.
 */
#include "IpcDeliveryGate.h"

#include <algorithm>

namespace qvipc {

HRESULT CDeliveryGate::Register(const GUID& type, qv::IIpcMessageHandler* handler, void* context) {
  if (handler == nullptr) return E_INVALIDARG;
  qv::CObjectPtr<qv::IIpcMessageHandler> previous;
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_closed) return E_UNEXPECTED;
  Entry_& entry = m_handlers[type];
  previous = entry.handler;  // released after the lock, by the guard's order of destruction
  entry.handler = handler;
  entry.context = context;
  return S_OK;
}

CDeliveryGate::Entry CDeliveryGate::Enter(const GUID& type, qv::CObjectPtr<qv::IIpcMessageHandler>& handler,
                                          void*& context) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_closed) return Entry::Closed;
  auto it = m_handlers.find(type);
  if (it == m_handlers.end()) return Entry::NoHandler;
  // The copied reference keeps the handler alive if Register replaces it during the call.
  handler = it->second.handler;
  context = it->second.context;
  // Counted under the lock that tested m_closed, so Close either sees this delivery or has already
  // refused it.
  ++m_running;
  m_delivering.push_back(GetCurrentThreadId());
  return Entry::Entered;
}

void CDeliveryGate::Leave() {
  std::lock_guard<std::mutex> guard(m_lock);
  // Removes one entry for this thread by overwriting it with the last; order does not matter.
  const auto it = std::find(m_delivering.begin(), m_delivering.end(), GetCurrentThreadId());
  if (it != m_delivering.end()) {
    *it = m_delivering.back();
    m_delivering.pop_back();
  }
  --m_running;
  m_changed.notify_all();
}

bool CDeliveryGate::InsideDelivery() {
  std::lock_guard<std::mutex> guard(m_lock);
  return std::find(m_delivering.begin(), m_delivering.end(), GetCurrentThreadId()) != m_delivering.end();
}

bool CDeliveryGate::IsClosed() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_closed;
}

void CDeliveryGate::Close() {
  // Asked before the lock is taken, because InsideDelivery locks the same non-recursive mutex.
  bool inside = InsideDelivery();
  std::map<GUID, Entry_, GuidLess> handlers;
  {
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_closed) {
      // Inside a delivery this wait would deadlock, as the first Close is waiting for that
      // delivery.
      if (!inside) m_changed.wait(lock, [this] { return m_closeDone; });
      return;
    }
    m_closed = true;
    // A caller inside a handler cannot wait for itself: with two deliveries running, it waits
    // until one is left.
    int own = inside ? 1 : 0;
    m_changed.wait(lock, [this, own] { return m_running <= own; });
    handlers.swap(m_handlers);
    m_closeDone = true;
    m_changed.notify_all();
  }
  // The handlers are released outside the lock: a release may run the owner's code.
}

}  // namespace qvipc
