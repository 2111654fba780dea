// The owner is the process that started this one; a wait on it sets the stop event when it ends.
#include <windows.h>
#include <tlhelp32.h>

#include "CompanionStore.h"

namespace companion {
namespace {

DWORD OwnerId() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD owner = 0;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      owner = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snapshot);
  return owner;
}

ULONGLONG CreationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

void CALLBACK OnOwnerEnded(PVOID stopEvent, BOOLEAN) { SetEvent(static_cast<HANDLE>(stopEvent)); }

}  // namespace

bool EndWithOwner(HANDLE stopEvent) {
  const DWORD id = OwnerId();
  HANDLE owner = id == 0 ? nullptr : OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (owner == nullptr) return false;
  // A process number is reused: the owner is a process that was there before this one.
  const ULONGLONG ownerStart = CreationTime(owner);
  const ULONGLONG ownStart = CreationTime(GetCurrentProcess());
  HANDLE wait = nullptr;
  const bool watched = ownerStart != 0 && ownerStart <= ownStart && WaitForSingleObject(owner, 0) == WAIT_TIMEOUT &&
                       RegisterWaitForSingleObject(&wait, owner, &OnOwnerEnded, stopEvent, INFINITE,
                                               WT_EXECUTEONLYONCE);
  // The wait and the owner's handle live as long as this process.
  if (!watched) CloseHandle(owner);
  return watched;
}

}  // namespace companion
