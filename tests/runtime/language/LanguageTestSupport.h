// The user's and the system's UI languages and the files behind the code's paths, as either
// system gives them to the language tests.
#pragma once

#include <filesystem>

#include "qvWString.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <qvplatform/file.h>
#include <qvplatform/locale.h>
#endif

namespace langtest {

#if defined(_WIN32)
// Windows answers the user's and the system's UI languages from the system itself, so the
// system's own stay; a case that needs given ones is linux-only.
inline void UseUILanguages(LANGID, LANGID) {}
inline std::filesystem::path HostPath(const WCHAR* path) { return std::filesystem::path(path); }
#else
// The platform layer's seam; (0, 0) gives back the system's own.
inline void UseUILanguages(LANGID user, LANGID system) { qvp::SetUILanguagesForTest(user, system); }
inline std::filesystem::path HostPath(const WCHAR* path) {
  DWORD error = 0;
  return qvp::MapPath(path, &error);
}
#endif

}  // namespace langtest
