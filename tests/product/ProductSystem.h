// What differs between the two systems for a private installation of the product tests: where
// drive C: of the code's paths is, a module's file name, the channels' run folder, the user's
// languages and nation, the user's token, the boot mode, the C runtime's time zone, and this test program's own file.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "qvWString.h"

#ifdef _WIN32

namespace producttest {

// Drive C: is the system's: the folder itself stands for it in the code's paths.
inline qv::WString UseDriveC(const std::string& folder) {
  return qv::WString(std::filesystem::path(folder).make_preferred().wstring());
}
// Pipe names are the machine's: the tests that serve one take turns (RESOURCE_LOCK) instead.
inline void UseRunFolder(const std::string&) {}
inline void LeaveRunFolder() {}
// The user-interface languages and the nation are the user's and the system's own: whether they
// are these (0: nothing asked).
inline bool UseUiLanguages(LANGID user, LANGID system) {
  return user == 0 || (GetUserDefaultUILanguage() == user && GetSystemDefaultUILanguage() == system);
}
inline bool UseUserNation(GEOID nation) { return nation == 0 || GetUserGeoID(GEOCLASS_NATION) == nation; }
// Another user's token needs that user's logon: none here.
inline bool ImpersonateOtherUser(DWORD) { return false; }
// The process token's user is always readable here.
inline bool MakeTokenUserUnreadable(bool unreadable) { return !unreadable; }
// The boot mode is the system's: whether it is `mode` (SM_CLEANBOOT's; -1: nothing asked).
inline bool UseBootMode(int mode) { return mode < 0 || GetSystemMetrics(SM_CLEANBOOT) == mode; }
// The C runtime's local time is UTC from now on.
inline void UseUtcClock() {
  _putenv_s("TZ", "UTC0");
  _tzset();
}
inline std::filesystem::path ThisProgram() {
  WCHAR path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return length == 0 || length >= MAX_PATH ? std::filesystem::path() : std::filesystem::path(path);
}

}  // namespace producttest

#else

#include <qvplatform/config.h>
#include <qvplatform/locale.h>
#include <qvplatform/security.h>
#include <qvplatform/usersys.h>

namespace producttest {

// Drive C: of the platform layer maps onto the folder.
inline qv::WString UseDriveC(const std::string& folder) {
  qvp::SetDriveFolder('C', folder);
  return TEXT("C:");
}
// The channels of this process and of the children it starts live in the folder (the user's alone).
inline void UseRunFolder(const std::string& folder) {
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  setenv("QV_IPC_DIR", folder.c_str(), 1);
}
inline void LeaveRunFolder() { unsetenv("QV_IPC_DIR"); }
// The user's and the system's user-interface languages, and the user's nation (0: the system's again).
inline bool UseUiLanguages(LANGID user, LANGID system) {
  qvp::SetUILanguagesForTest(user, system);
  return true;
}
inline bool UseUserNation(GEOID nation) {
  qvp::SetUserGeoIdForTest(nation);
  return true;
}
// This thread impersonates the user of that Unix user id (RevertToSelf ends it).
inline bool ImpersonateOtherUser(DWORD uid) {
  qvp::ImpersonateUserForTest(uid);
  return true;
}
// Whether the process token's user can be read.
inline bool MakeTokenUserUnreadable(bool unreadable) {
  qvp::SetTokenUserUnreadableForTest(unreadable);
  return true;
}
// The boot mode that SM_CLEANBOOT answers (-1: the system's again).
inline bool UseBootMode(int mode) {
  qvp::SetCleanBootForTest(mode);
  return true;
}
inline void UseUtcClock() {
  setenv("TZ", "UTC", 1);
  tzset();
}
inline std::filesystem::path ThisProgram() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

}  // namespace producttest

#endif

namespace producttest {

// A module of the build by its name without suffix ("qvSet" is qvSet.so or qvSet.dll).
inline std::string ModuleFile(const std::string& name) { return name + QV_MODULE_SUFFIX; }

}  // namespace producttest
