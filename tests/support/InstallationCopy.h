// Copies of an installation elsewhere that run as installations of their own, for tests that run
// the programs from a copy or change a copy's files (its trust list, say) and not the original's.
#pragma once

#include <filesystem>
#include <system_error>

#include "ProgramTestSupport.h"

namespace testsupport {

// CopyInstallation: whether `to` was made from the installation at `from`. InstallCopy: whether a
// fresh installation of the build's, made in `made`, was copied to `to`.
// On Windows the registry names an installation's folders by their full paths and a copy needs a
// silo of its own: the installation's own qvInstall makes the copy, and a fresh copy is made in
// place. Elsewhere the registry's files come along with the folder, whose root is drive C: of its
// paths, so a plain copy runs as it is.
#if defined(_WIN32)
inline bool CopyInstallation(const std::filesystem::path& from, const std::filesystem::path& to) {
  return programs::RunInstall(to, {}, programs::ProgramFile(from / "bin", "qvInstall")) == 0;
}
inline bool InstallCopy(const std::filesystem::path&, const std::filesystem::path& to) {
  return programs::RunInstall(to) == 0;
}
#else
inline bool CopyInstallation(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code error;
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive, error);
  return !error;
}
inline bool InstallCopy(const std::filesystem::path& made, const std::filesystem::path& to) {
  return programs::RunInstall(made) == 0 && CopyInstallation(made, to);
}
#endif

}  // namespace testsupport
