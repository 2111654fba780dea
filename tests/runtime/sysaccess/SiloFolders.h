// Points the process at a product silo below `folder`: drive C: and the root there, the data
// folder inside it, the registry in memory, and the module path below "C:\Program Files\Korvane",
// where the silo's "isolate.ini" goes. Shared by the silo tests and the benchmarks.
#pragma once

#include <qvplatform/config.h>
#include <qvplatform/registry.h>

#include <string>

#include "qvPathExpansion.h"
#include "qvSiloInfo.h"
#include "qvWString.h"

namespace qvtest {

// The silo's drive as the code spells paths on it (Drive() + "\Program Files\Korvane"). The
// platform layer maps drive C: onto the folder; Windows keeps its own drives, so there the folder
// itself stands for the drive.
inline qv::WString Drive();

// The default place of the machine's application data (a shell folder's default, which no user's
// shell-folder value redirects): the data folder's on the platform layer, the system's on Windows.
#if defined(_WIN32)
inline qv::WString DefaultCommonAppData() {
  WCHAR folder[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableW(TEXT("ProgramData"), folder, MAX_PATH);
  return length < MAX_PATH ? qv::WString(folder, length) : qv::WString();
}
inline qv::WString DriveOf(const std::string& folder) {
  qv::WString drive(folder.begin(), folder.end());
  for (WCHAR& c : drive) {
    if (c == TEXT('/')) c = TEXT('\\');
  }
  while (!drive.empty() && drive.back() == TEXT('\\')) drive.pop_back();
  return drive;
}
#else
inline qv::WString DefaultCommonAppData() { return Drive() + TEXT("\\data\\ProgramData"); }
inline qv::WString DriveOf(const std::string& folder) {
  qvp::SetDriveFolder('C', folder);
  return TEXT("C:");
}
#endif

inline qv::WString& SiloDrive() {
  static qv::WString drive = TEXT("C:");
  return drive;
}
inline qv::WString Drive() { return SiloDrive(); }

inline void UseSiloFolders(const std::string& folder) {
  SiloDrive() = DriveOf(folder);
  qvp::SetConfigFolder(qvp::ConfigKey::Root, folder);
  qvp::SetConfigFolder(qvp::ConfigKey::DataDir, folder + "/data");
  qvp::SetConfigFolder(qvp::ConfigKey::RegistryDir, ":memory:");
  qvp::ResetRegistry();
  qv::CSiloInfo::ResetForTest();
  qv::CPathExpansion::ResetForTest();
  qv::CSiloInfo::SetModulePathForTest((Drive() + TEXT("\\Program Files\\Korvane\\bin\\module.dll")).c_str());
}

}  // namespace qvtest
