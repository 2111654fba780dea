// I/O completion ports as queues of packets. A post wakes the thread that waited most recently
// (last in, first out, as on Windows: it is the warmest); whichever thread reaches the queue first
// takes the packet, so a thread coming back for more work takes it without a sleep and a wake.
#include "KernelInternal.h"

#include <deque>
#include <new>

namespace qvp {

namespace {

struct CPacket {
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  LPOVERLAPPED overlapped = nullptr;
};

struct CPortWaiter {
  std::atomic<uint32_t> woken{0};
  CPortWaiter* next = nullptr;
};

class CCompletionPort : public CKernelObject {
 public:
  // Under the dispatcher lock.
  std::deque<CPacket> m_packets;
  CPortWaiter* m_waiters = nullptr;  // most recent first
  bool m_closed = false;

 protected:
  // Threads still waiting fail with ERROR_ABANDONED_WAIT_0, as on Windows.
  void OnLastHandleClosed() override {
    CDispatcherLock lock;
    m_closed = true;
    m_packets.clear();
    while (m_waiters != nullptr) {
      CPortWaiter* waiter = m_waiters;
      m_waiters = waiter->next;
      waiter->woken.store(1, std::memory_order_release);
      lock.DeferWake(&waiter->woken);
    }
  }
};

CCompletionPort* LookupPort(HANDLE handle, CDispatcherLock& lock) {
  CCompletionPort* port = dynamic_cast<CCompletionPort*>(LookupHandleLocked(handle, lock));
  if (port == nullptr) SetLastError(ERROR_INVALID_HANDLE);
  return port;
}

void Deliver(const CPacket& packet, LPDWORD bytes, PULONG_PTR key, LPOVERLAPPED* overlapped) {
  *bytes = packet.bytes;
  *key = packet.key;
  *overlapped = packet.overlapped;
}

}  // namespace

DWORD PortWaiterCountLocked(CKernelObject* object) {
  auto* port = dynamic_cast<CCompletionPort*>(object);
  if (port == nullptr) return static_cast<DWORD>(-1);
  DWORD count = 0;
  for (CPortWaiter* waiter = port->m_waiters; waiter != nullptr; waiter = waiter->next) ++count;
  return count;
}

}  // namespace qvp

using namespace qvp;

extern "C" {

HANDLE WINAPI CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort, ULONG_PTR, DWORD) {
  if (FileHandle != INVALID_HANDLE_VALUE || ExistingCompletionPort != nullptr) {
    // Associating files with a port is not needed by any caller.
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  CCompletionPort* port = new (std::nothrow) CCompletionPort();
  if (port == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE handle = InsertHandle(port);
  if (handle == nullptr) port->Release();
  return handle;
}

BOOL WINAPI PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred,
                                       ULONG_PTR dwCompletionKey, LPOVERLAPPED lpOverlapped) {
  CDispatcherLock lock;
  CCompletionPort* port = LookupPort(CompletionPort, lock);
  if (port == nullptr) return FALSE;
  try {
    port->m_packets.push_back(CPacket{dwNumberOfBytesTransferred, dwCompletionKey, lpOverlapped});
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  if (port->m_waiters != nullptr) {
    CPortWaiter* waiter = port->m_waiters;
    port->m_waiters = waiter->next;
    waiter->woken.store(1, std::memory_order_release);
    lock.DeferWake(&waiter->woken);
  }
  return TRUE;
}

BOOL WINAPI GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred,
                                      PULONG_PTR lpCompletionKey, LPOVERLAPPED* lpOverlapped, DWORD dwMilliseconds) {
  if (lpNumberOfBytesTransferred == nullptr || lpCompletionKey == nullptr || lpOverlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  CDispatcherLock lock;
  CCompletionPort* port = LookupPort(CompletionPort, lock);
  if (port == nullptr) return FALSE;
  *lpOverlapped = nullptr;
  const ULONGLONG deadline = DeadlineFor(dwMilliseconds);
  bool referenced = false;
  BOOL result = FALSE;
  DWORD error = WAIT_TIMEOUT;
  for (bool timedOut = dwMilliseconds == 0;;) {
    if (!port->m_packets.empty()) {
      Deliver(port->m_packets.front(), lpNumberOfBytesTransferred, lpCompletionKey, lpOverlapped);
      port->m_packets.pop_front();
      result = TRUE;
      break;
    }
    if (port->m_closed) {
      error = ERROR_ABANDONED_WAIT_0;
      break;
    }
    if (timedOut) break;
    CPortWaiter waiter;
    waiter.next = port->m_waiters;
    port->m_waiters = &waiter;
    if (!referenced) {
      port->AddRef();  // the port may lose its last handle while this waits
      referenced = true;
    }
    lock.Unlock();
    timedOut = !AwaitDone(&waiter.woken, deadline);
    lock.Relock();
    if (waiter.woken.load(std::memory_order_acquire) == 0) {
      for (CPortWaiter** link = &port->m_waiters; *link != nullptr; link = &(*link)->next) {
        if (*link == &waiter) {
          *link = waiter.next;
          break;
        }
      }
    }
  }
  lock.Unlock();
  if (referenced) port->Release();
  if (!result) SetLastError(error);
  return result;
}

}  // extern "C"
