/*
 * Tests the reading of a file's version resource and the comparisons with the system's version.
 * The expected texts and numbers are those built into the test module, while the system's version
 * is compared with its own record, so that the test holds on any system from 6.0 on.
 */
#include "qvVersionInfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include "qvWString.h"

namespace {

qv::WString Wide(const char* s) { return qv::WString(s, s + strlen(s)); }

TEST(VersionInfo, LoadsFixedInformationAndTheStringsOfTheFirstTranslation) {
  qv::CVersionInfo info;
  ASSERT_TRUE(info.Load(Wide(QV_TEST_MODULE).c_str()));
  EXPECT_EQ(info.GetFixedInfo().dwFileVersionMS, 0x00010002u);
  EXPECT_EQ(info.GetFixedInfo().dwFileVersionLS, 0x00030004u);
  EXPECT_EQ(qv::WString(info.GetString(qv::CVersionInfo::CompanyName)), TEXT("Example Software Ltd"));
  EXPECT_EQ(qv::WString(info.GetString(qv::CVersionInfo::FileVersion)), TEXT("1.2.3.4"));
  EXPECT_EQ(qv::WString(info.GetFieldName(qv::CVersionInfo::SpecialBuild)), TEXT("SpecialBuild"));
  EXPECT_TRUE(info.GetString(qv::CVersionInfo::Comments).IsEmpty()) << "a missing field stays empty";
}

// The object is first filled from a file with a version, so the failed second load has to clear
// the old values and not just add none.
TEST(VersionInfo, FileWithoutVersionResourceLeavesEverythingEmpty) {
  qv::CVersionInfo info;
  ASSERT_TRUE(info.Load(Wide(QV_TEST_MODULE).c_str()));
  EXPECT_FALSE(info.Load(Wide(QV_TEST_PLAIN).c_str()));
  EXPECT_EQ(info.GetFixedInfo().dwSignature, 0u);
  for (int f = 0; f < qv::CVersionInfo::FIELD_COUNT; ++f)
    EXPECT_TRUE(info.GetString(static_cast<qv::CVersionInfo::Field>(f)).IsEmpty()) << f;
  // A null name stands for the running program's own file.
  EXPECT_FALSE(info.Load(nullptr)) << "the test executable has no version resource";
}

TEST(WindowsVersion, RecordAndComparisonsFollowTheSystemsVersion) {
  ASSERT_TRUE(qv::CWindowsVersion::Load());
  const RTL_OSVERSIONINFOEXW& record = *qv::CWindowsVersion::Get();
  EXPECT_EQ(record.dwOSVersionInfoSize, sizeof(RTL_OSVERSIONINFOEXW));
  EXPECT_GE(record.dwMajorVersion, 6u);
  EXPECT_TRUE(qv::CWindowsVersion::IsVersionOrGreater(record.dwMajorVersion, record.dwMinorVersion));
  // The next major version with minor 0 must fail even if the current minor is higher, because the
  // major number decides first.
  EXPECT_FALSE(qv::CWindowsVersion::IsVersionOrGreater(record.dwMajorVersion + 1, 0));
  EXPECT_TRUE(qv::CWindowsVersion::IsVersionOrGreater(6, 0));
  EXPECT_FALSE(qv::CWindowsVersion::IsWindowsXP());
  EXPECT_EQ(qv::CWindowsVersion::IsServer(), record.wProductType != VER_NT_WORKSTATION);
}

}  // namespace
