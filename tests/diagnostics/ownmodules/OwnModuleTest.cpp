// The product's own modules carry the version information that marks them as own to the failure
// analysis; the platform's stand-ins for system libraries do not.
#include "qvVersionInfo.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include "qvWString.h"

namespace {

qv::WString U16(const std::string& s) { return qv::WString(s.begin(), s.end()); }

TEST(OwnModules, CarryTheCompanyNameAndTheProductVersion) {
  std::stringstream list(QV_OWN_MODULES);
  std::string path;
  int count = 0;
  while (std::getline(list, path, '|')) {
    ++count;
    qv::CVersionInfo info;
    ASSERT_TRUE(info.Load(U16(path).c_str())) << path;
    const qv::WString company = info.GetString(qv::CVersionInfo::CompanyName).GetString();
    EXPECT_NE(company.find(TEXT("Korvane")), qv::WString::npos) << path;
    EXPECT_EQ(qv::WString(info.GetString(qv::CVersionInfo::FileVersion).GetString()), U16(QV_PRODUCT_VERSION_TEXT))
        << path;
    EXPECT_NE(info.GetFixedInfo().dwFileVersionMS, 0u) << path;
  }
  EXPECT_EQ(count, 3);
}

TEST(OwnModules, SystemStandInsAreNotOwn) {
  WCHAR folder[MAX_PATH];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  qv::CVersionInfo info;
  info.Load((qv::WString(folder, n) + TEXT("\\DBGHELP.DLL")).c_str());
  EXPECT_EQ(qv::WString(info.GetString(qv::CVersionInfo::CompanyName).GetString()).find(TEXT("Korvane")),
            qv::WString::npos);
}

}  // namespace
