// The store lives in the platform's per-user data folder.
#include <qvplatform/config.h>

#include "CompanionStore.h"

namespace companion {

std::string DataFolder() { return qvp::GetConfigFolder(qvp::ConfigKey::DataDir); }

}  // namespace companion
