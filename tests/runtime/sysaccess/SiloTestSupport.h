// A drive C: in a temporary folder, an in-memory registry and a module path below it, for the
// silo settings and path expansion.
#pragma once

#include "SiloFolders.h"
#include "SysAccessTestSupport.h"
#include "qvPathExpansion.h"
#include "qvSiloInfo.h"

#include <sys/stat.h>
#include "qvWString.h"

inline constexpr char kSilo[] = "{0A1B2C3D-4E5F-6a7b-8c9d-0e1f2a3b4c5d}";

class CSiloFixture : public CTempFolder {
 protected:
  void SetUp() override {
    CTempFolder::SetUp();
    qvtest::UseSiloFolders(m_folder);
  }
  void TearDown() override {
    qv::CSiloInfo::SetModulePathForTest(nullptr);
    qv::CSiloInfo::ResetForTest();
    qv::CPathExpansion::ResetForTest();
    qvp::ResetRegistry();
    CTempFolder::TearDown();
  }
  // isolate.ini in a folder below drive C: (mode 0600 unless given).
  void WriteIni(const std::string& folder, const std::string& bytes, mode_t mode = 0600) {
    Write(folder + "/isolate.ini", bytes);
    chmod((m_folder + "/" + folder + "/isolate.ini").c_str(), mode);
  }
  static std::string Ini(const std::string& silo, const std::string& extra = "") {
    return "[isolation]\r\nsilo=" + silo + "\r\n" + extra;
  }
  static qv::WString SiloWide() { return Wide(kSilo); }
};
