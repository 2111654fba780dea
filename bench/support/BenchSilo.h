// What a benchmark of the product's upper parts needs before it runs, made as the tests make it:
// a drive C: in a temporary folder with a product silo, the registry in memory, and the build's bin
// folder as the install folder, so that the real sibling modules load through the trust list.
// A benchmark whose set-up fails stops with the reason, never measures a half-made system.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "SiloFolders.h"
#include "qvPathExpansion.h"
#include "qvRegistry.h"
#include "qvSiloInfo.h"
#include "qvWString.h"

namespace benchsupport {

// Ends the process with a message saying which set-up step failed.
[[noreturn]] inline void StopSetUp(const char* benchmark, const std::string& why) {
  std::fprintf(stderr, "%s: set-up failed: %s\n", benchmark, why.c_str());
  std::fflush(stderr);
  std::exit(3);
}

class CBenchSilo {
 public:
  static constexpr const char* SILO = "{6D2B0C71-8E3A-4F5D-9B1C-2A7E4D8F0B36}";

  CBenchSilo() = default;
  CBenchSilo(const CBenchSilo&) = delete;
  CBenchSilo& operator=(const CBenchSilo&) = delete;
  ~CBenchSilo() {
    if (m_folder.empty()) return;
    qv::CSiloInfo::SetModulePathForTest(nullptr);
    qv::CSiloInfo::ResetForTest();
    qv::CPathExpansion::ResetForTest();
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
  }

  // binFolder: the build's output folder, with the siblings and the trust list.
  bool Make(const std::string& binFolder, std::string& why) {
    char pattern[] = "/tmp/qvbench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      why = "no temporary folder";
      return false;
    }
    m_folder = pattern;
    qvtest::UseSiloFolders(m_folder);
    std::error_code error;
    std::filesystem::create_directories(m_folder + "/Program Files/Korvane", error);
    std::ofstream(m_folder + "/Program Files/Korvane/isolate.ini") << "[isolation]\r\nsilo=" << SILO << "\r\n";
    const std::string silo(SILO);
    qv::CRegistry map;
    const qv::WString root = TEXT("Software\\Korvane\\Isolation\\") + qv::WString(silo.begin(), silo.end());
    if (!map.Open(HKEY_LOCAL_MACHINE, (root + TEXT("\\Quillon\\PathExpansionMap")).c_str(),
                  KEY_ALL_ACCESS | KEY_WOW64_32KEY, TRUE) ||
        !map.SetStringValue(TEXT("QVROOTX64"), qv::WString(binFolder.begin(), binFolder.end()).c_str()) ||
        !map.SetStringValue(TEXT("INSTALLDIR64"), TEXT("C:\\Program Files\\Korvane"))) {
      why = "the silo's path-expansion map cannot be written";
      return false;
    }
    if (qv::CSiloInfo::GetRegistryRoot() == nullptr) {
      why = "no product silo is found through " + m_folder + "/Program Files/Korvane/isolate.ini";
      return false;
    }
    if (!std::filesystem::is_regular_file(binFolder + "/trust.lst", error)) {
      why = "no trust list in " + binFolder + " (build the preset first)";
      return false;
    }
    return true;
  }

 private:
  std::string m_folder;
};

}  // namespace benchsupport
