// Where the platform layer keeps what Windows keeps in fixed places: drives, registry, system folder.
//
// Every folder comes from an environment variable, with a default under one root, so that a test,
// a developer and an installed system each have their own:
//   QV_ROOT          root of the installation; default: the folder above the one holding libqvplatform.so
//   QV_DRIVE_<X>     folder of drive X: (e.g. QV_DRIVE_C); default for C: is the root, others have none
//   QV_REGISTRY_DIR  folder of the registry's ".reg" files; default <root>/registry;
//                    the value ":memory:" keeps the registry in memory only
//   QV_SYSTEM_DIR    the Windows system folder (stand-in system libraries); default <lib folder>/system
//   QV_DATA_DIR      per-user data (known folders such as application data); default <root>/data
// Tests may override any of them at run time with SetConfigValue before first use of the area.
// On Windows they come from the system instead: the root is the folder above the one holding
// qvplatform.dll, drives are the system's, the system folder is the system's and the data folder
// is the user's profile; a data folder that a test gives moves the user's known folders into it
// while the test process has its private registry (ResetRegistry).
#pragma once

#include <qvplatform/base.h>

#include <cstdint>
#include <string>

namespace qvp {

enum class ConfigKey { Root, RegistryDir, SystemDir, DataDir };

QVP_API std::string GetConfigFolder(ConfigKey key);
// A count that changes whenever a folder is replaced, so that callers may keep what they read.
QVP_API uint64_t GetConfigGeneration();
// Folder that drive `letter` maps to, or "" when the drive is not configured.
QVP_API std::string GetDriveFolder(char letter);
// Folder holding libqvplatform.so itself.
QVP_API std::string GetPlatformLibraryFolder();

// Test seam: replaces a folder (or a drive's folder with SetDriveFolder) for the rest of the process.
QVP_API void SetConfigFolder(ConfigKey key, const std::string& folder);
QVP_API void SetDriveFolder(char letter, const std::string& folder);

}  // namespace qvp
