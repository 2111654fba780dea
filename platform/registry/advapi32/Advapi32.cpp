// Exports of the advanced-services library, each forwarding to the platform layer's function.
//
// The functions are found in libqvplatform.so itself (not by the global symbol search), so that
// a call here can never land on this library's own export of the same name.
#include <qvplatform/registry.h>

#include <dlfcn.h>

namespace {

void* Platform() {
  static void* handle = [] {
    Dl_info info{};
    // Any platform function tells which file the platform layer was loaded from.
    if (dladdr(reinterpret_cast<void*>(&qvp::ResetRegistry), &info) == 0 || info.dli_fname == nullptr)
      return static_cast<void*>(nullptr);
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  }();
  return handle;
}

template <typename F>
F Resolve(const char* name) {
  void* platform = Platform();
  return platform ? reinterpret_cast<F>(dlsym(platform, name)) : nullptr;
}

}  // namespace

#define QV_FORWARD(name, params, args)                                    \
  extern "C" __attribute__((visibility("default"))) LSTATUS name params { \
    static auto target = Resolve<LSTATUS(*) params>(#name);               \
    return target ? target args : ERROR_PROC_NOT_FOUND;                   \
  }

QV_FORWARD(RegOpenKeyExW, (HKEY k, LPCWSTR s, DWORD o, REGSAM d, PHKEY r), (k, s, o, d, r))
QV_FORWARD(RegCreateKeyExW,
           (HKEY k, LPCWSTR s, DWORD res, LPWSTR c, DWORD o, REGSAM d, struct _SECURITY_ATTRIBUTES* a, PHKEY r,
            LPDWORD disp),
           (k, s, res, c, o, d, a, r, disp))
QV_FORWARD(RegCloseKey, (HKEY k), (k))
QV_FORWARD(RegQueryValueExW, (HKEY k, LPCWSTR n, LPDWORD res, LPDWORD t, LPBYTE d, LPDWORD s), (k, n, res, t, d, s))
QV_FORWARD(RegSetValueExW, (HKEY k, LPCWSTR n, DWORD res, DWORD t, const BYTE* d, DWORD s), (k, n, res, t, d, s))
QV_FORWARD(RegEnumKeyExW, (HKEY k, DWORD i, LPWSTR n, LPDWORD l, LPDWORD res, LPWSTR c, LPDWORD cl, FILETIME* f),
           (k, i, n, l, res, c, cl, f))
QV_FORWARD(RegEnumValueW, (HKEY k, DWORD i, LPWSTR n, LPDWORD l, LPDWORD res, LPDWORD t, LPBYTE d, LPDWORD s),
           (k, i, n, l, res, t, d, s))
QV_FORWARD(RegDeleteValueW, (HKEY k, LPCWSTR n), (k, n))
QV_FORWARD(RegDeleteKeyW, (HKEY k, LPCWSTR s), (k, s))
QV_FORWARD(RegDeleteKeyExW, (HKEY k, LPCWSTR s, REGSAM d, DWORD res), (k, s, d, res))
QV_FORWARD(RegDeleteTreeW, (HKEY k, LPCWSTR s), (k, s))
