// Modules that this process still holds from a test's folder, let go so that the folder can be
// removed: a module host keeps the modules it loaded until they have been idle for long, and one
// whose own module unloaded keeps them until the process ends.
#pragma once

#include <filesystem>

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>

#include <cwctype>
#include <string>
#endif

namespace testsupport {

// Windows keeps the file of a loaded module: each module loaded from below `folder` is freed until
// none is left (call it once nothing of theirs runs). Elsewhere a loaded module's file can be
// removed, and nothing needs doing.
#if defined(_WIN32)
inline void ReleaseModulesBelow(const std::filesystem::path& folder) {
  auto lower = [](std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
  };
  const std::wstring below = lower(std::filesystem::path(folder).make_preferred().wstring() + L"\\");
  // A module another one imports goes with the last of them: a few rounds.
  for (int round = 0; round < 64; ++round) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    bool freed = false;
    MODULEENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Module32FirstW(snapshot, &entry); more; more = Module32NextW(snapshot, &entry)) {
      if (lower(entry.szExePath).rfind(below, 0) == 0 && FreeLibrary(entry.hModule)) freed = true;
      entry.dwSize = sizeof entry;
    }
    CloseHandle(snapshot);
    if (!freed) return;
  }
}
#else
inline void ReleaseModulesBelow(const std::filesystem::path&) {}
#endif

}  // namespace testsupport
