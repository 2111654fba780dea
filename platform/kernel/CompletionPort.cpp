// I/O completion ports as queues of packets. Waiting threads are served last in, first out, as on
// Windows, so that the thread that waited most recently (and is warm) takes the next packet.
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
  std::atomic<uint32_t> done{0};
  CPacket packet;
  bool closed = false;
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
      waiter->closed = true;
      waiter->done.store(1, std::memory_order_release);
      lock.DeferWake(&waiter->done);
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
  CPacket packet{dwNumberOfBytesTransferred, dwCompletionKey, lpOverlapped};
  if (port->m_waiters != nullptr) {
    CPortWaiter* waiter = port->m_waiters;
    port->m_waiters = waiter->next;
    waiter->packet = packet;
    waiter->done.store(1, std::memory_order_release);
    lock.DeferWake(&waiter->done);
    return TRUE;
  }
  try {
    port->m_packets.push_back(packet);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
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
  if (!port->m_packets.empty()) {
    Deliver(port->m_packets.front(), lpNumberOfBytesTransferred, lpCompletionKey, lpOverlapped);
    port->m_packets.pop_front();
    return TRUE;
  }
  *lpOverlapped = nullptr;
  if (dwMilliseconds == 0) {
    SetLastError(WAIT_TIMEOUT);
    return FALSE;
  }
  CPortWaiter waiter;
  waiter.next = port->m_waiters;
  port->m_waiters = &waiter;
  port->AddRef();
  lock.Unlock();

  if (!AwaitDone(&waiter.done, DeadlineFor(dwMilliseconds))) {
    lock.Relock();
    if (waiter.done.load(std::memory_order_acquire) == 0) {
      for (CPortWaiter** link = &port->m_waiters; *link != nullptr; link = &(*link)->next) {
        if (*link == &waiter) {
          *link = waiter.next;
          break;
        }
      }
      lock.Unlock();
      port->Release();
      SetLastError(WAIT_TIMEOUT);
      return FALSE;
    }
    lock.Unlock();
  }
  port->Release();
  if (waiter.closed) {
    SetLastError(ERROR_ABANDONED_WAIT_0);
    return FALSE;
  }
  Deliver(waiter.packet, lpNumberOfBytesTransferred, lpCompletionKey, lpOverlapped);
  return TRUE;
}

}  // extern "C"
