// What an installation does differently on the two systems: where its registry and data are, how
// its registry names its folders, its silo and how the browser learns of its host manifest.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include "qvWString.h"

namespace qvinstall {

// The folder of the running program, as the file system names it.
std::filesystem::path ProgramFolder();
// The file name of the program `name` ("qvNativeHost.exe" where programs carry the extension).
std::string ProgramFileName(const std::string& name);
// Makes the installation's registry and data folder this process's, where they are its own.
bool UseInstallationRegistry(const std::filesystem::path& root);
void UseInstallationDataFolder(const std::filesystem::path& root);
// A folder of the installation (relative to its root, backslashes) as its registry values name it.
qv::WString RegistryFolderPath(const std::filesystem::path& root, const qv::WString& relative);
// The silo of the installation at `root`: an installation made again keeps its own.
qv::WString InstallationSilo(const std::filesystem::path& root);
// Who may use a file or folder the installation makes: everybody reads it and its user alone
// changes it (Shared), or its user alone enters it (Private).
enum class Access { Shared, Private };
bool SetAccess(const std::filesystem::path& path, Access access);
// Tells the browser where the host manifest of `hostName` is, where the browser looks for that.
bool RegisterHostManifest(const char* hostName, const std::filesystem::path& manifest);

}  // namespace qvinstall
