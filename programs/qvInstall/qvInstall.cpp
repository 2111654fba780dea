// qvInstall: makes an installation of the module, its siblings and programs in a folder.
//
//   qvInstall [--extension-id <id>] [--module <file>]... <folder>
//
// The files come from the folder of this program (the build's output folder, or an installation),
// as its content list names them. An existing installation in the folder is brought up to date;
// its data folder is kept.
#include <windows.h>

#include <cstdio>
#include <string>

#include "Installation.h"
#include "InstallationSystem.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: qvInstall [--extension-id <32 letters a-p>] [--module <file>]... <folder>\n");
  return 2;
}

// Chromium's extension ids: 32 letters from a to p.
bool IsExtensionId(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  qvinstall::CInstallOptions options;
  for (int k = 1; k < argc; ++k) {
    std::string argument = argv[k];
    if (argument == "--extension-id" && k + 1 < argc) {
      options.extensionId = argv[++k];
      if (!IsExtensionId(options.extensionId)) {
        std::fprintf(stderr, "qvInstall: %s is no extension id\n", options.extensionId.c_str());
        return 2;
      }
    } else if (argument == "--module" && k + 1 < argc) {
      options.modules.emplace_back(argv[++k]);
    } else if (argument.rfind("--", 0) == 0 || !options.root.empty()) {
      return Usage();
    } else {
      options.root = argument;
    }
  }
  if (options.root.empty()) return Usage();
  std::filesystem::path source = qvinstall::ProgramFolder();
  if (source.empty()) {
    std::fprintf(stderr, "qvInstall: cannot tell its own folder\n");
    return 1;
  }
  qvinstall::CInstallation installation(source, options);
  if (!installation.Make()) return 1;
  std::printf("%s\n", installation.Root().string().c_str());
  return 0;
}
