// The product's own modules carry the version information that marks them as own to the failure
// analysis; the platform's stand-ins for system libraries do not.
#include "qvVersionInfo.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

TEST(OwnModules, CarryTheCompanyNameAndTheProductVersion) {
  std::stringstream list(QV_OWN_MODULES);
  std::string path;
  int count = 0;
  while (std::getline(list, path, '|')) {
    ++count;
    qv::CVersionInfo info;
    ASSERT_TRUE(info.Load(U16(path).c_str())) << path;
    const std::u16string company = info.GetString(qv::CVersionInfo::CompanyName).GetString();
    EXPECT_NE(company.find(u"Korvane"), std::u16string::npos) << path;
    EXPECT_EQ(std::u16string(info.GetString(qv::CVersionInfo::FileVersion).GetString()), U16(QV_PRODUCT_VERSION_TEXT))
        << path;
    EXPECT_NE(info.GetFixedInfo().dwFileVersionMS, 0u) << path;
  }
  EXPECT_EQ(count, 3);
}

TEST(OwnModules, SystemStandInsAreNotOwn) {
  WCHAR folder[MAX_PATH];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  qv::CVersionInfo info;
  info.Load((std::u16string(folder, n) + u"\\DBGHELP.DLL").c_str());
  EXPECT_EQ(std::u16string(info.GetString(qv::CVersionInfo::CompanyName).GetString()).find(u"Korvane"),
            std::u16string::npos);
}

}  // namespace
