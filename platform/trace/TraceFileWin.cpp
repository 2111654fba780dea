#include <windows.h>

#include "TraceFile.h"

namespace qvp::trace {

intptr_t OpenAppendOnly(const char* path) {
  // Append rights without write rights, and read rights for the lock below.
  HANDLE file =
      CreateFileA(path, GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return file == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(file);
}

void AppendLine(intptr_t file, const char* text, size_t length) {
  // Each line is written to the end under a lock of the whole file's range, which every process
  // that traces into the file takes: Wine, unlike Windows, does not make an append to the end
  // atomic.
  HANDLE handle = reinterpret_cast<HANDLE>(file);
  OVERLAPPED range{};
  const bool locked = LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &range) != FALSE;
  OVERLAPPED end{};
  end.Offset = MAXDWORD;
  end.OffsetHigh = MAXDWORD;
  DWORD written = 0;
  WriteFile(handle, text, static_cast<DWORD>(length), &written, &end);
  if (locked) UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &range);
}

}  // namespace qvp::trace
