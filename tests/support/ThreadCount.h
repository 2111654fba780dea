// How many threads this process runs now, for tests that check that a module's threads end.
#pragma once

#include <cstddef>

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>

#include <fstream>
#include <string>
#endif

namespace testsupport {

// The threads of this process, from a snapshot of the system's threads on Windows; from /proc
// elsewhere, leaving out the platform layer's own process-wide threads (named "qv-…", such as the
// timer thread that the first waitable timer starts), which stay when a module unloads.
#if defined(_WIN32)
inline size_t ThreadCount() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  size_t count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    entry.dwSize = sizeof entry;
  }
  CloseHandle(snapshot);
  return count;
}
#else
inline size_t ThreadCount() {
  size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::string name;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::getline(comm, name);
      if (name.rfind("qv-", 0) != 0) ++count;
    }
    closedir(tasks);
  }
  return count;
}
#endif

}  // namespace testsupport
