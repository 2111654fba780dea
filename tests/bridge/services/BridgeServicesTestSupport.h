// A product silo whose install folder is the build's bin folder, so that the real sibling modules
// load through the trust list, with a private data folder for the settings store.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "SiloTestSupport.h"
#include "qvRegistry.h"
#include "qvWString.h"

class CBridgeServicesFixture : public CSiloFixture {
 protected:
  void SetUp() override {
    CSiloFixture::SetUp();
    WriteIni("Program Files/Korvane", Ini(kSilo));
    qv::CRegistry map;
    ASSERT_TRUE(map.Open(HKEY_LOCAL_MACHINE, (Root() + TEXT("\\Quillon\\PathExpansionMap")).c_str(),
                         KEY_ALL_ACCESS | KEY_WOW64_32KEY, TRUE));
    const std::string bin = QV_BIN_DIR;
    ASSERT_TRUE(map.SetStringValue(TEXT("QVROOTX64"), qv::WString(bin.begin(), bin.end()).c_str()));
    ASSERT_TRUE(map.SetStringValue(TEXT("INSTALLDIR64"), TEXT("C:\\Program Files\\Korvane")));
  }
  static qv::WString Root() { return TEXT("Software\\Korvane\\Isolation\\") + SiloWide(); }
};
