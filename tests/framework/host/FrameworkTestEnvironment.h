// A product silo whose install folder is the framework tests' own (fixture plug-in, verifier,
// settings library, shared-objects module and their trust list), with error reports filed as
// report files in the bucket folder.
#pragma once

#include <filesystem>
#include <string>

#include "DiagTestSupport.h"
#include "qvKorDllLifetimeMgrLocal.h"
#include "qvRegistry.h"

class CFrameworkEnvironment : public CDiagFixture {
 protected:
  void SetUp() override {
    CDiagFixture::SetUp();
    SetDword(TEXT("ErrorClient"), TEXT("LogLogicalFailures"), 1);
    std::filesystem::create_directories(m_folder + "/reports");
    SetString(TEXT("ErrorClient"), TEXT("Directory"), Drive(TEXT("\\reports")));
    ASSERT_TRUE(MapKey(m_map));
    ASSERT_TRUE(m_map.SetStringValue(TEXT("QVROOTX64"), Wide(QV_FRAMEWORK_INSTALL).c_str()));
    ASSERT_TRUE(m_map.SetStringValue(TEXT("INSTALLDIR64"), Wide(QV_FRAMEWORK_INSTALL).c_str()));
  }
  void TearDown() override {
    qv::GetDllLifetimeMgrLocal()->UnloadUnusedModules(nullptr);
    m_map.Close();
    CDiagFixture::TearDown();
  }
  static bool MapKey(qv::CRegistry& key) {
    return key.Open(HKEY_LOCAL_MACHINE, (Root() + TEXT("\\Quillon\\PathExpansionMap")).c_str(),
                    KEY_ALL_ACCESS | KEY_WOW64_32KEY, TRUE) != FALSE;
  }
  size_t Reports() const {
    size_t count = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_folder + "/reports", ignored))
      if (entry.path().extension() == ".dat") ++count;
    return count;
  }

  qv::CRegistry m_map;
};
