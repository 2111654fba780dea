// What the kernel area's sources share among themselves.
#pragma once

#include <qvplatform/kobject.h>
#include <qvplatform/trace.h>

#include <string>
#include <unordered_map>

namespace qvp {

// Named events and mutexes share one namespace; under the dispatcher lock.
std::unordered_map<std::u16string, CKernelObject*>& NameTable();

// Under the dispatcher lock: a new handle for an object, giving it a name; the handle takes over
// the caller's reference.
HANDLE InsertNamedLocked(CKernelObject* object, const std::u16string& name, CDispatcherLock& lock);
// Under the dispatcher lock: another handle for an object that already has one.
HANDLE InsertExistingLocked(CKernelObject* object, CDispatcherLock& lock);

// GetTickCount64 deadline of a wait of this length (~0 for INFINITE).
ULONGLONG DeadlineFor(DWORD milliseconds);
// Waits until *done becomes non-zero (true) or the deadline passes (false).
bool AwaitDone(std::atomic<uint32_t>* done, ULONGLONG deadline);

// The thread object of the calling thread when this layer created it, else NULL.
CKernelObject* CurrentThreadObject();

// Under the dispatcher lock: the threads waiting on a completion port, or (DWORD)-1 for another object.
DWORD PortWaiterCountLocked(CKernelObject* object);

// Makes sure the mutexes the calling thread owns are abandoned when it ends.
void ArmThreadExitCleanup();
// Abandons every mutex owned by this thread id.
void AbandonMutexesOf(DWORD threadId);

}  // namespace qvp
