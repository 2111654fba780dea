// Narrow-string comparisons of the C run-time with the "C" locale's ASCII-only case folding.
#include <qvplatform/crtstring.h>

#include <cerrno>
#include <cstdint>

namespace {

inline int FoldLowerA(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? u + ('a' - 'A') : u;
}

}  // namespace

extern "C" {

int __cdecl _stricmp(const char* a, const char* b) { return _strnicmp(a, b, SIZE_MAX); }

int __cdecl _strnicmp(const char* a, const char* b, size_t count) {
  if (a == nullptr || b == nullptr) {
    errno = EINVAL;
    return INT32_MAX;  // _NLSCMPERROR
  }
  for (size_t i = 0; i < count; ++i) {
    const int ca = FoldLowerA(a[i]);
    const int cb = FoldLowerA(b[i]);
    if (ca != cb || ca == 0) {
      return ca - cb;
    }
  }
  return 0;
}

}  // extern "C"
