// Events, semaphores and mutexes (named or unnamed), with abandonment of a mutex whose owner ends.
#include "KernelInternal.h"

#include <new>
#include <vector>

namespace qvp {

namespace {

// Implements the Win32 event, semaphore and mutex calls on objects whose state changes under the
// dispatcher lock. Create calls go through CreateNamed, open calls through OpenNamed, and calls on
// a handle through LookupLocked, which checks the object's type. A semaphore or mutex release that
// can let a wait succeed is followed by SatisfyWaiters under the same lock. Owned mutexes are also
// listed by thread id, so that AbandonMutexesOf can free them when their owner ends; the
// references that ownership held are dropped only after the lock is left.
class CSemaphoreObject : public CWaitableObject {
 public:
  CSemaphoreObject(LONG initial, LONG maximum) : m_count(initial), m_maximum(maximum) {}
  bool IsSignaledFor(DWORD) const override { return m_count > 0; }
  // The count goes down unchecked, so IsSignaledFor must hold under the same lock. The result
  // reports abandonment, which a semaphore does not have.
  bool Acquire(DWORD) override {
    --m_count;
    return false;
  }
  LONG m_count;
  LONG m_maximum;
};

class CMutexObject : public CWaitableObject {
 public:
  bool IsSignaledFor(DWORD threadId) const override { return m_owner == 0 || m_owner == threadId; }
  bool Acquire(DWORD threadId) override;
  DWORD m_owner = 0;
  // Nested acquisitions by the owner; 0 while the mutex is free.
  LONG m_recursion = 0;
  bool m_abandoned = false;
};

// Owned mutexes by owner thread id; under the dispatcher lock. An owned mutex holds a reference.
std::unordered_map<DWORD, std::vector<CMutexObject*>>& OwnedMutexes() {
  // Never deleted, so a thread that ends during process exit can still look up its mutexes.
  static auto* owned = new std::unordered_map<DWORD, std::vector<CMutexObject*>>();
  return *owned;
}

// Returns true when the previous owner ended while holding the mutex. Only a first acquisition
// takes a reference and a list entry; a nested one just counts, so acquiring twice gives
// m_recursion 2 with one reference, and the second ReleaseMutex frees it. IsSignaledFor must hold
// for threadId, or another owner would be overwritten.
bool CMutexObject::Acquire(DWORD threadId) {
  if (m_owner == threadId) {
    ++m_recursion;
    return false;
  }
  m_owner = threadId;
  m_recursion = 1;
  AddRef();
  OwnedMutexes()[threadId].push_back(this);
  // Cleared on reading, so that just one acquirer is told of the abandonment.
  bool abandoned = m_abandoned;
  m_abandoned = false;
  return abandoned;
}

// Frees the mutex but keeps its ownership reference, which passes to the released list for the
// caller to drop outside the lock. The owner is cleared last because it is the key to the list.
void DropOwnership(CMutexObject* mutex, std::vector<CMutexObject*>* released) {
  auto& owned = OwnedMutexes();
  auto it = owned.find(mutex->m_owner);
  if (it != owned.end()) {
    auto& list = it->second;
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i] == mutex) {
        list.erase(list.begin() + static_cast<long>(i));
        break;
      }
    }
    if (list.empty()) owned.erase(it);
  }
  mutex->m_owner = 0;
  mutex->m_recursion = 0;
  released->push_back(mutex);
}

// Cleans up after a thread that this layer did not create (its mutexes), at its end.
struct CThreadExitSentinel {
  bool armed = false;
  ~CThreadExitSentinel() {
    if (armed) AbandonMutexesOf(GetCurrentThreadId());
  }
};
thread_local CThreadExitSentinel t_exitSentinel;

std::u16string NameOf(LPCWSTR name) { return name != nullptr ? std::u16string(name) : std::u16string(); }

// Creates or opens a named object of type T. `make` builds a new one; `initLocked` prepares it
// under the lock before any other thread can open it. An existing object of the same type is
// opened with ERROR_ALREADY_EXISTS; a name taken by another type fails with ERROR_INVALID_HANDLE.
template <class T, class Make, class Init>
HANDLE CreateNamed(LPCWSTR name, Make make, Init initLocked) {
  std::u16string key = NameOf(name);
  T* object = nullptr;
  try {
    // Built before the lock is taken, even if the name turns out to exist; the spare object is
    // then released at the end.
    object = make();
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE handle = nullptr;
  // Kept in a local because later calls, such as Release, may change the thread's last error. A
  // fresh creation reports ERROR_SUCCESS, which tells it apart from an opened object.
  DWORD error = ERROR_SUCCESS;
  {
    CDispatcherLock lock;
    // An empty key skips the search, so unnamed objects never open one another.
    auto it = key.empty() ? NameTable().end() : NameTable().find(key);
    if (it != NameTable().end()) {
      T* existing = dynamic_cast<T*>(it->second);
      if (existing == nullptr) {
        error = ERROR_INVALID_HANDLE;
      } else {
        handle = InsertExistingLocked(existing, lock);
        error = handle != nullptr ? ERROR_ALREADY_EXISTS : GetLastError();
      }
    } else {
      try {
        handle = InsertNamedLocked(object, key, lock);
      } catch (const std::bad_alloc&) {
        handle = nullptr;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      }
      if (handle != nullptr) {
        initLocked(object);
        object = nullptr;  // the handle holds it
      } else {
        error = GetLastError();
      }
    }
  }
  if (object != nullptr) object->Release();
  SetLastError(error);
  return handle;
}

auto NoInit = [](auto*) {};

template <class T>
HANDLE OpenNamed(LPCWSTR name) {
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  CDispatcherLock lock;
  auto it = NameTable().find(NameOf(name));
  if (it == NameTable().end()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  T* object = dynamic_cast<T*>(it->second);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return InsertExistingLocked(object, lock);
}

// Returns NULL for a bad handle and for an object of another type alike. The callers here release
// no reference, so the pointer is for use under the lock only.
template <class T>
T* LookupLocked(HANDLE handle, CDispatcherLock& lock) {
  T* object = dynamic_cast<T*>(LookupHandleLocked(handle, lock));
  if (object == nullptr) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

}  // namespace

// Sets the flag of the calling thread only, so it must run on the thread that owns the mutex.
void ArmThreadExitCleanup() { t_exitSentinel.armed = true; }

// A second call for the same thread finds no entry and does nothing, so FinishThread and the exit
// sentinel may both call it.
void AbandonMutexesOf(DWORD threadId) {
  std::vector<CMutexObject*> released;
  {
    CDispatcherLock lock;
    auto& owned = OwnedMutexes();
    auto it = owned.find(threadId);
    if (it == owned.end()) return;
    // Taken out of the map before the loop, because SatisfyWaiters may give a mutex to a new
    // owner, and Acquire then changes the map.
    std::vector<CMutexObject*> list = std::move(it->second);
    owned.erase(it);
    for (CMutexObject* mutex : list) {
      mutex->m_owner = 0;
      mutex->m_recursion = 0;
      // Must be set before SatisfyWaiters, so that the next owner's Acquire sees it.
      mutex->m_abandoned = true;
      released.push_back(mutex);
      mutex->SatisfyWaiters(lock);
    }
  }
  for (CMutexObject* mutex : released) mutex->Release();
}

}  // namespace qvp

using namespace qvp;

extern "C" {

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  return CreateNamed<CEventObject>(
      lpName, [&] { return new CEventObject(bManualReset != FALSE, bInitialState != FALSE); }, NoInit);
}

HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR lpName, DWORD dwFlags, DWORD) {
  return CreateEventW(attributes, (dwFlags & CREATE_EVENT_MANUAL_RESET) != 0, (dwFlags & CREATE_EVENT_INITIAL_SET) != 0,
                      lpName);
}

HANDLE WINAPI OpenEventW(DWORD, BOOL, LPCWSTR lpName) { return OpenNamed<CEventObject>(lpName); }

BOOL WINAPI SetEvent(HANDLE hEvent) {
  CDispatcherLock lock;
  CEventObject* event = LookupLocked<CEventObject>(hEvent, lock);
  if (event == nullptr) return FALSE;
  event->SetLocked(lock);
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
  CDispatcherLock lock;
  CEventObject* event = LookupLocked<CEventObject>(hEvent, lock);
  if (event == nullptr) return FALSE;
  event->ResetLocked();
  return TRUE;
}

HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName) {
  // Checked before the name is looked up, so bad counts fail even if the semaphore exists. Valid
  // counts are ignored when an existing one is opened.
  if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateNamed<CSemaphoreObject>(
      lpName, [&] { return new CSemaphoreObject(lInitialCount, lMaximumCount); }, NoInit);
}

BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
  CDispatcherLock lock;
  CSemaphoreObject* semaphore = LookupLocked<CSemaphoreObject>(hSemaphore, lock);
  if (semaphore == nullptr) return FALSE;
  if (lReleaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Compared by subtraction because adding to the count could overflow a LONG. With a maximum of
  // 10 and a count of 8, releasing 3 fails since 3 > 2, and the count stays 8.
  if (lReleaseCount > semaphore->m_maximum - semaphore->m_count) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  if (lpPreviousCount != nullptr) *lpPreviousCount = semaphore->m_count;
  semaphore->m_count += lReleaseCount;
  semaphore->SatisfyWaiters(lock);
  return TRUE;
}

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
  // An existing mutex is opened without taking ownership, as on Windows.
  bool owned = false;
  HANDLE handle = CreateNamed<CMutexObject>(
      lpName, [] { return new CMutexObject(); },
      [&](CMutexObject* mutex) {
        if (bInitialOwner) {
          mutex->Acquire(GetCurrentThreadId());
          owned = true;
        }
      });
  if (owned) ArmThreadExitCleanup();
  return handle;
}

HANDLE WINAPI OpenMutexW(DWORD, BOOL, LPCWSTR lpName) { return OpenNamed<CMutexObject>(lpName); }

BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
  std::vector<CMutexObject*> released;
  {
    CDispatcherLock lock;
    CMutexObject* mutex = LookupLocked<CMutexObject>(hMutex, lock);
    if (mutex == nullptr) return FALSE;
    // A free mutex has owner 0, which matches no thread, so releasing it fails here too.
    if (mutex->m_owner != GetCurrentThreadId()) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    if (--mutex->m_recursion == 0) {
      DropOwnership(mutex, &released);
      mutex->SatisfyWaiters(lock);
    }
  }
  for (CMutexObject* mutex : released) mutex->Release();
  return TRUE;
}

}  // extern "C"
