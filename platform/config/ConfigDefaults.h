// What each system gives the folders of config.h when nothing replaced them (ConfigDefaults.cpp,
// ConfigDefaultsWin.cpp), and what it does when a test replaces one.
#pragma once

#include <qvplatform/config.h>

#include <string>

namespace qvp {
namespace config {

std::string DefaultFolder(ConfigKey key);
// `upper` is 'A' to 'Z'.
std::string DefaultDriveFolder(char upper);
// Called once a folder was replaced, outside the configuration's lock.
void FolderReplaced(ConfigKey key);

}  // namespace config
}  // namespace qvp
