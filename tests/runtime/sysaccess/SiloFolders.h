// Points the process at a product silo below `folder`: drive C: and the root there, the data
// folder inside it, the registry in memory, and the module path below "C:\Program Files\Korvane",
// where the silo's "isolate.ini" goes. Shared by the silo tests and the benchmarks.
#pragma once

#include <qvplatform/config.h>
#include <qvplatform/registry.h>

#include <string>

#include "qvPathExpansion.h"
#include "qvSiloInfo.h"

namespace qvtest {

inline void UseSiloFolders(const std::string& folder) {
  qvp::SetDriveFolder('C', folder);
  qvp::SetConfigFolder(qvp::ConfigKey::Root, folder);
  qvp::SetConfigFolder(qvp::ConfigKey::DataDir, folder + "/data");
  qvp::SetConfigFolder(qvp::ConfigKey::RegistryDir, ":memory:");
  qvp::ResetRegistry();
  qv::CSiloInfo::ResetForTest();
  qv::CPathExpansion::ResetForTest();
  qv::CSiloInfo::SetModulePathForTest(TEXT("C:\\Program Files\\Korvane\\bin\\module.dll"));
}

}  // namespace qvtest
