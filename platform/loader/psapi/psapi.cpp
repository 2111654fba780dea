// Stand-in "PSAPI.DLL": the module list of the calling process.
#include <windows.h>

#include <dlfcn.h>
#include <unistd.h>
#include <cstring>

namespace {

// The current process's pseudo handle, or a handle the kernel area names as this process.
bool IsOwnProcess(HANDLE process) {
  // The pseudo handle is settled without any lookup, so this common case works even when
  // GetProcessId can't be resolved.
  if (process == GetCurrentProcess()) return true;
  using GetProcessIdFn = DWORD (*)(HANDLE);
  // Looked up by name once and kept. If the symbol isn't there at the first call, the pointer
  // stays null and only the pseudo handle is accepted.
  static auto getProcessId = reinterpret_cast<GetProcessIdFn>(dlsym(RTLD_DEFAULT, "GetProcessId"));
  return getProcessId != nullptr && process != nullptr && getProcessId(process) == static_cast<DWORD>(getpid());
}

// Works on a fresh snapshot of the module list and moves the match into out. On failure out is
// untouched and the last error is set, so callers just return their own failure value.
bool FindModule(HANDLE process, HMODULE module, qvp::ModuleEntry& out) {
  if (!IsOwnProcess(process)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  std::vector<qvp::ModuleEntry> modules = qvp::GetLoadedModules();
  // A null module stands for the first listed one. With an empty list it stays null and the loop
  // finds nothing.
  if (module == nullptr && !modules.empty()) module = modules.front().module;
  for (qvp::ModuleEntry& entry : modules) {
    if (entry.module == module) {
      out = std::move(entry);
      return true;
    }
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

// Truncates silently: "abcdef" into a buffer of 4 gives "abc" plus the terminator and returns 3.
// The terminator is never counted.
DWORD CopyText(const std::u16string& text, LPWSTR buffer, DWORD size) {
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Size 0 was refused above, so size - 1 can't wrap round.
  DWORD n = static_cast<DWORD>(std::min<size_t>(text.size(), size - 1));
  memcpy(buffer, text.data(), n * sizeof(WCHAR));
  buffer[n] = 0;
  return n;
}

}  // namespace

extern "C" {

// needed receives the bytes for the whole list even when cb is too small. With five modules,
// 8-byte handles and cb 24, three handles are written and needed is 40. A null array with cb 0
// just asks for the size.
QVP_API BOOL WINAPI EnumProcessModulesEx(HANDLE process, HMODULE* modules, DWORD cb, LPDWORD needed, DWORD) {
  if (needed == nullptr || (modules == nullptr && cb != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!IsOwnProcess(process)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::vector<qvp::ModuleEntry> list = qvp::GetLoadedModules();
  *needed = static_cast<DWORD>(list.size() * sizeof(HMODULE));
  for (size_t i = 0; i < list.size() && (i + 1) * sizeof(HMODULE) <= cb; ++i) modules[i] = list[i].module;
  return TRUE;
}

QVP_API BOOL WINAPI EnumProcessModules(HANDLE process, HMODULE* modules, DWORD cb, LPDWORD needed) {
  return EnumProcessModulesEx(process, modules, cb, needed, LIST_MODULES_DEFAULT);
}

QVP_API DWORD WINAPI GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR fileName, DWORD size) {
  qvp::ModuleEntry entry;
  return FindModule(process, module, entry) ? CopyText(entry.path, fileName, size) : 0;
}

QVP_API DWORD WINAPI GetModuleBaseNameW(HANDLE process, HMODULE module, LPWSTR baseName, DWORD size) {
  qvp::ModuleEntry entry;
  if (!FindModule(process, module, entry)) return 0;
  // Either separator ends the directory part, and a path without one is returned whole.
  size_t slash = entry.path.find_last_of(u"\\/");
  return CopyText(slash == std::u16string::npos ? entry.path : entry.path.substr(slash + 1), baseName, size);
}

QVP_API BOOL WINAPI GetModuleInformation(HANDLE process, HMODULE module, LPMODULEINFO info, DWORD cb) {
  if (info == nullptr || cb < sizeof(MODULEINFO)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  qvp::ModuleEntry entry;
  if (!FindModule(process, module, entry)) return FALSE;
  info->lpBaseOfDll = entry.module;
  info->SizeOfImage = static_cast<DWORD>(entry.size);
  // No entry point is reported, so callers have to expect null here.
  info->EntryPoint = nullptr;
  return TRUE;
}
}
