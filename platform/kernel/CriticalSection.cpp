// Critical sections: a recursive lock on a futex word (0 free, 1 held, 2 held with waiters).
#include "KernelInternal.h"

#include <cstring>

namespace {

// No spin by default: under contention spinners only take the word's line from the owner, and
// the futex hand-off is as quick as a plain mutex's. InitializeCriticalSectionAndSpinCount still spins.
constexpr DWORD kDefaultSpin = 0;

inline std::atomic<uint32_t>* Word(LPCRITICAL_SECTION cs) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(LONG));
  return reinterpret_cast<std::atomic<uint32_t>*>(&cs->LockCount);
}

inline DWORD Owner(LPCRITICAL_SECTION cs) {
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(__atomic_load_n(&cs->OwningThread, __ATOMIC_RELAXED)));
}

inline void SetOwner(LPCRITICAL_SECTION cs, DWORD threadId) {
  __atomic_store_n(&cs->OwningThread, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(threadId)), __ATOMIC_RELAXED);
}

// Initial-exec: the layer is loaded with the process, and the lock path reads this on every call.
__attribute__((tls_model("initial-exec"))) thread_local DWORD t_threadId = 0;
inline DWORD ThreadId() {
  if (t_threadId == 0) t_threadId = GetCurrentThreadId();
  return t_threadId;
}

void LockSlow(LPCRITICAL_SECTION cs) {
  std::atomic<uint32_t>* word = Word(cs);
  for (ULONG_PTR spin = cs->SpinCount; spin > 0; --spin) {
    uint32_t expected = word->load(std::memory_order_relaxed);
    // Others sleep already: spinning would only take the line from the owner.
    if (expected == 2) break;
    if (expected == 0 &&
        word->compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
      return;
    __builtin_ia32_pause();
  }
  // Mark the word contended; whoever leaves then wakes one waiter.
  while (word->exchange(2, std::memory_order_acquire) != 0) qvp::WaitOnWord(word, 2, ~0ull);
}

}  // namespace

extern "C" {

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  InitializeCriticalSectionAndSpinCount(lpCriticalSection, kDefaultSpin);
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount) {
  std::memset(static_cast<void*>(lpCriticalSection), 0, sizeof(*lpCriticalSection));
  lpCriticalSection->SpinCount = dwSpinCount & 0x00FFFFFFu;
  return TRUE;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  DWORD self = ThreadId();
  if (Owner(lpCriticalSection) == self) {
    ++lpCriticalSection->RecursionCount;
    return;
  }
  uint32_t expected = 0;
  if (!Word(lpCriticalSection)
           ->compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
    LockSlow(lpCriticalSection);
  SetOwner(lpCriticalSection, self);
  lpCriticalSection->RecursionCount = 1;
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  DWORD self = ThreadId();
  if (Owner(lpCriticalSection) == self) {
    ++lpCriticalSection->RecursionCount;
    return TRUE;
  }
  uint32_t expected = 0;
  if (!Word(lpCriticalSection)
           ->compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
    return FALSE;
  SetOwner(lpCriticalSection, self);
  lpCriticalSection->RecursionCount = 1;
  return TRUE;
}

// Leaving a section that the caller does not own is a caller error, as on Windows; it is ignored
// here rather than corrupting the lock of the real owner.
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (Owner(lpCriticalSection) != ThreadId()) {
    QVP_TRACE(TRACE_LEVEL_ERROR, 1, "LeaveCriticalSection by a thread that does not own the section");
    return;
  }
  if (--lpCriticalSection->RecursionCount > 0) return;
  SetOwner(lpCriticalSection, 0);
  if (Word(lpCriticalSection)->exchange(0, std::memory_order_release) == 2) qvp::WakeWord(Word(lpCriticalSection), 1);
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  std::memset(static_cast<void*>(lpCriticalSection), 0, sizeof(*lpCriticalSection));
}

}  // extern "C"
