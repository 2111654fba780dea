// A fresh folder below the system's temporary folder, for one test's files, and its removal.
#pragma once

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>

#include <cwchar>
#endif

namespace testsupport {

// The folder's path ("" when none could be made). Creating a folder fails where one exists, so
// tests running side by side never share one.
inline std::string MakeTempFolder(const char* prefix) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  if (error) return {};
  std::random_device random;
  for (int attempt = 0; attempt < 64; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof(name), "%s%08x", prefix, static_cast<unsigned>(random()));
    const fs::path folder = base / name;
    if (fs::create_directory(folder, error)) {
      const std::u8string text = folder.u8string();
      return std::string(text.begin(), text.end());
    }
  }
  return {};
}

// Removes a test's folder and what is below it. Windows removes no file that is open or that a
// loaded module maps, and some stay so for the process's life (a server a test loaded, the trace
// file): what is left then is removed by a child of this program once this process has ended.
// Elsewhere such files are removed at once.
#if defined(_WIN32)
namespace detail {

constexpr wchar_t REMOVE_AFTER[] = L" --qv-remove-after=";

// Removes `folder` ("\\?\" form, which reaches paths longer than MAX_PATH too, as a test may
// make them) and what is below it, as far as the system lets it; whether it is gone.
inline bool RemoveTree(const std::wstring& folder) {
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
          (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        RemoveDirectoryW(path.c_str());  // the link alone, never what it leads to
      } else if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        RemoveTree(path);
      } else {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) SetFileAttributesW(path.c_str(), 0);
        DeleteFileW(path.c_str());
      }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  return RemoveDirectoryW(folder.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND ||
         GetLastError() == ERROR_PATH_NOT_FOUND;
}

// The "\\?\" form of a folder's path.
inline std::wstring LongForm(const std::filesystem::path& folder) {
  std::error_code error;
  std::wstring path = std::filesystem::absolute(folder, error).make_preferred().wstring();
  return path.rfind(L"\\\\", 0) == 0 ? path : L"\\\\?\\" + path;
}

// The child's part, before the tests' own main: "--qv-remove-after=<pid> "<folder>"" waits for
// that process to end, then removes the folder (the system may take a moment to let go of its
// files) and ends.
inline bool RemoveAfterParent() {
  const wchar_t* line = GetCommandLineW();
  const wchar_t* at = std::wcsstr(line, REMOVE_AFTER);
  if (at == nullptr) return false;
  wchar_t* rest = nullptr;
  const DWORD pid = std::wcstoul(at + std::wcslen(REMOVE_AFTER), &rest, 10);
  const wchar_t* open = std::wcschr(rest, L'"');
  const wchar_t* close = open != nullptr ? std::wcschr(open + 1, L'"') : nullptr;
  if (close == nullptr) ExitProcess(2);
  const std::filesystem::path folder(std::wstring(open + 1, close));
  if (HANDLE parent = OpenProcess(SYNCHRONIZE, FALSE, pid)) {
    WaitForSingleObject(parent, INFINITE);
    CloseHandle(parent);
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (RemoveTree(LongForm(folder))) ExitProcess(0);
    Sleep(100);
  }
  ExitProcess(1);
}

inline const bool g_removingAfterParent = RemoveAfterParent();

}  // namespace detail

inline void RemoveTempFolder(const std::filesystem::path& folder) {
  if (detail::RemoveTree(detail::LongForm(folder))) return;
  std::wstring program(32768, L'\0');
  program.resize(GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size())));
  std::wstring line = L"\"" + program + L"\"" + detail::REMOVE_AFTER + std::to_wstring(GetCurrentProcessId()) + L" \"" +
                      folder.wstring() + L"\"";
  // Nothing of this process's is inherited, no console: the child is not part of the test's run.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION child{};
  if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                     &startup, &child)) {
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
  }
}
#else
inline void RemoveTempFolder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
#endif

}  // namespace testsupport
