// Another process's writer of a shared trace file, as that process's trace sink writes: every line
// whole at the file's end (on Windows under a lock of the file's range, which Wine needs; O_APPEND
// elsewhere). Also sets a variable of this process's environment as its C library reads it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace testsupport {

#if defined(_WIN32)
class CAppendingWriter {
 public:
  explicit CAppendingWriter(const std::string& path)
      : m_file(CreateFileA(path.c_str(), GENERIC_READ | FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~CAppendingWriter() {
    if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
  }
  bool Write(const std::string& text) {
    OVERLAPPED range{};
    if (!LockFileEx(m_file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &range)) return false;
    OVERLAPPED end{};
    end.Offset = MAXDWORD;
    end.OffsetHigh = MAXDWORD;
    DWORD written = 0;
    const bool done =
        WriteFile(m_file, text.data(), static_cast<DWORD>(text.size()), &written, &end) && written == text.size();
    UnlockFileEx(m_file, 0, MAXDWORD, MAXDWORD, &range);
    return done;
  }

 private:
  HANDLE m_file;
};
inline void SetEnvironment(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }
#else
class CAppendingWriter {
 public:
  explicit CAppendingWriter(const std::string& path) : m_file(std::fopen(path.c_str(), "a")) {}
  ~CAppendingWriter() {
    if (m_file != nullptr) std::fclose(m_file);
  }
  bool Write(const std::string& text) {
    return m_file != nullptr && std::fwrite(text.data(), 1, text.size(), m_file) == text.size() &&
           std::fflush(m_file) == 0;
  }

 private:
  FILE* m_file;
};
inline void SetEnvironment(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
#endif

}  // namespace testsupport
