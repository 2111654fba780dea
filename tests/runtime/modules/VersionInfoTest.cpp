#include "qvVersionInfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::u16string Wide(const char* s) { return std::u16string(s, s + strlen(s)); }

TEST(VersionInfo, LoadsFixedInformationAndTheStringsOfTheFirstTranslation) {
  qv::CVersionInfo info;
  ASSERT_TRUE(info.Load(Wide(QV_TEST_MODULE).c_str()));
  EXPECT_EQ(info.GetFixedInfo().dwFileVersionMS, 0x00010002u);
  EXPECT_EQ(info.GetFixedInfo().dwFileVersionLS, 0x00030004u);
  EXPECT_EQ(std::u16string(info.GetString(qv::CVersionInfo::CompanyName)), u"Example Software Ltd");
  EXPECT_EQ(std::u16string(info.GetString(qv::CVersionInfo::FileVersion)), u"1.2.3.4");
  EXPECT_EQ(std::u16string(info.GetFieldName(qv::CVersionInfo::SpecialBuild)), u"SpecialBuild");
  EXPECT_TRUE(info.GetString(qv::CVersionInfo::Comments).IsEmpty()) << "a missing field stays empty";
}

TEST(VersionInfo, FileWithoutVersionResourceLeavesEverythingEmpty) {
  qv::CVersionInfo info;
  ASSERT_TRUE(info.Load(Wide(QV_TEST_MODULE).c_str()));
  EXPECT_FALSE(info.Load(Wide(QV_TEST_PLAIN).c_str()));
  EXPECT_EQ(info.GetFixedInfo().dwSignature, 0u);
  for (int f = 0; f < qv::CVersionInfo::FIELD_COUNT; ++f)
    EXPECT_TRUE(info.GetString(static_cast<qv::CVersionInfo::Field>(f)).IsEmpty()) << f;
  EXPECT_FALSE(info.Load(nullptr)) << "the test executable has no version resource";
}

TEST(WindowsVersion, RecordAndComparisonsFollowTheConfiguredVersion) {
  ASSERT_TRUE(qv::CWindowsVersion::Load());
  EXPECT_EQ(qv::CWindowsVersion::Get()->dwMajorVersion, 10u);
  EXPECT_EQ(qv::CWindowsVersion::Get()->dwOSVersionInfoSize, sizeof(RTL_OSVERSIONINFOEXW));
  EXPECT_TRUE(qv::CWindowsVersion::IsVersionOrGreater(6, 0));
  EXPECT_FALSE(qv::CWindowsVersion::IsWindowsXP());
  EXPECT_FALSE(qv::CWindowsVersion::IsServer());

  struct Case {
    DWORD major, minor;
    BYTE type;
    bool vista, xp, server;
  } cases[] = {{5, 1, VER_NT_WORKSTATION, false, true, false},
               {5, 2, VER_NT_SERVER, false, false, true},
               {6, 0, VER_NT_WORKSTATION, true, false, false}};
  for (const Case& c : cases) {
    qvp::SetWindowsVersion(c.major, c.minor, 0, 0, c.type);
    EXPECT_EQ(qv::CWindowsVersion::IsVersionOrGreater(6, 0), c.vista) << c.major << "." << c.minor;
    EXPECT_EQ(qv::CWindowsVersion::IsWindowsXP(), c.xp) << c.major << "." << c.minor;
    EXPECT_EQ(qv::CWindowsVersion::IsServer(), c.server) << c.major << "." << c.minor;
  }
  qvp::SetWindowsVersion(10, 0, 19045, 0, VER_NT_WORKSTATION);
}

}  // namespace
