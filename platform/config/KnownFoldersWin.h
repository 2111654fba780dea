// The user's known folders inside the data folder while a test process has its private registry.
#pragma once

namespace qvp {
namespace config {

// Writes the shell folders of the private hives so that the system's known folders lie in the
// data folder, laid out as in a user profile; nothing without a private registry.
void WriteKnownFolders();

}  // namespace config
}  // namespace qvp
