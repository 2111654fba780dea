// Stand-in "kernel32.dll" for code that loads it by path and resolves functions from it; each
// export is forwarded to the platform layer's own function.
#include <windows.h>

#include <dlfcn.h>

namespace {

template <typename F>
F Forward(const char* name) {
  static void* platform = dlopen("libqvplatform.so", RTLD_NOW | RTLD_NOLOAD);
  return platform ? reinterpret_cast<F>(dlsym(platform, name)) : nullptr;
}

}  // namespace

extern "C" QVP_API BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) {
  static auto real = Forward<BOOL(WINAPI*)(DWORD, LPCWSTR, HMODULE*)>("GetModuleHandleExW");
  if (real == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  return real(flags, name, module);
}
