#include "SiloTestSupport.h"

namespace {

class PathExpansion : public CSiloFixture {
 protected:
  void SetUp() override {
    CSiloFixture::SetUp();
    WriteIni("Program Files/Korvane", Ini(kSilo));
    std::u16string map = u"Software\\Korvane\\Isolation\\" + SiloWide() + u"\\Quillon\\PathExpansionMap";
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, map.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr,
                              &m_map, nullptr),
              ERROR_SUCCESS);
    SetString(m_map, u"INSTALLDIR64", u"C:\\Program Files\\Korvane\\");
    SetString(m_map, u"A", u"%B%");
    SetString(m_map, u"B", u"x%A%");
    SetString(m_map, u"UNC", u"\\\\server\\\\share");
    HKEY branding = nullptr;
    ASSERT_EQ(RegCreateKeyExW(m_map, u"BRANDINGDIR", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &branding, nullptr),
              ERROR_SUCCESS);
    SetString(branding, u"Path64", u"%INSTALLDIR64%\\Brand");
    RegCloseKey(branding);
    HKEY windows = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &windows, nullptr),
              ERROR_SUCCESS);
    SetString(windows, u"ProgramFilesDir", u"C:\\Program Files");
    RegCloseKey(windows);
  }
  void TearDown() override {
    RegCloseKey(m_map);
    CSiloFixture::TearDown();
  }
  static void SetString(HKEY key, const char16_t* name, const std::u16string& value) {
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * 2)),
              ERROR_SUCCESS);
  }
  static std::u16string Expand(const char16_t* in, BOOL expected = TRUE) {
    CStringW out;
    EXPECT_EQ(qv::CPathExpansion::ExpandPath(in, out), expected) << std::string(in, in + 3);
    return out.GetString();
  }
  HKEY m_map = nullptr;
};

}  // namespace

TEST_F(PathExpansion, VariablesAreReplacedAndBackslashesCollapsed) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"C:\\plain\\\\path", u"C:\\plain\\path"},
      {u"\\\\", u"\\\\"},  // too short to hold a variable: returned as it is
      {u"%INSTALLDIR64%\\x.dll", u"C:\\Program Files\\Korvane\\x.dll"},
      {u"%installdir64%a;%installdir64%b", u"C:\\Program Files\\Korvane\\a;C:\\Program Files\\Korvane\\b"},
      {u"%BRANDINGDIR%\\logo.png", u"C:\\Program Files\\Korvane\\Brand\\logo.png"},
      {u"%UNC%\\dir\\\\f", u"\\\\server\\share\\dir\\f"},
      {u"%csidl_common_appdata%\\x", u"C:\\data\\ProgramData\\x"},
      {u"%CSIDL_PROGRAM_FILESX64%", u"C:\\Program Files"},
      {u"%CSIDL_PROGRAM_FILES%", u"C:\\Program Files"},
      {u"%COMMON_SILO_DATA%", u"C:\\data\\ProgramData\\Korvane\\{0A1B2C3D-4E5F-6a7b-8c9d-0e1f2a3b4c5d}"},
      {u"%LOCAL_SILO_DATA%", u"C:\\data\\AppData\\Local\\Korvane\\{0A1B2C3D-4E5F-6a7b-8c9d-0e1f2a3b4c5d}"},
  };
  for (const Case& c : cases) EXPECT_EQ(Expand(c.in), c.out);
}

TEST_F(PathExpansion, MalformedUnknownAndRepeatedNamesFail) {
  for (const char16_t* in : {u"abc%", u"%abc", u"a%%b", u"%TEMP%\\x", u"%A%",
                             u"%INSTALLDIR64%|%installdir64%",  // the second spelling is the same name again
                             u"%CSIDL_STARTUP%"})               // a shell folder this system has not
    Expand(in, FALSE);
  CStringW out = u"kept";
  EXPECT_FALSE(qv::CPathExpansion::ExpandPath(nullptr, out));
  EXPECT_EQ(std::u16string(out.GetString()), u"kept");
}

TEST_F(PathExpansion, SiloDataFolderUsesTheExtensionAndRefusesARecursiveOne) {
  SetString(m_map, u"APPDATAEXTENSION", u"Vendor\\Product");
  EXPECT_EQ(Expand(u"%COMMON_SILO_DATA%"),
            u"C:\\data\\ProgramData\\Vendor\\Product\\{0A1B2C3D-4E5F-6a7b-8c9d-0e1f2a3b4c5d}");
  EXPECT_EQ(std::u16string(qv::CSiloInfo::GetSiloDataFolder()),
            u"C:\\data\\ProgramData\\Vendor\\Product\\{0A1B2C3D-4E5F-6a7b-8c9d-0e1f2a3b4c5d}");

  SetString(m_map, u"APPDATAEXTENSION", u"%LOCAL_SILO_DATA%");
  qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
  Expand(u"%COMMON_SILO_DATA%", FALSE);
  Expand(u"%LOCAL_SILO_DATA%\\x", FALSE);
  EXPECT_TRUE(capture.Contains("leads back into a silo folder"));
  SetString(m_map, u"APPDATAEXTENSION", u"%CSIDL_APPDATA%");  // not a silo folder: allowed, and cut
  EXPECT_NE(Expand(u"%COMMON_SILO_DATA%").find(u"\\Roaming\\{0A1B"), std::u16string::npos);
}

TEST_F(PathExpansion, WithoutTheMapKeyNothingExpands) {
  RegCloseKey(m_map);
  m_map = nullptr;
  std::u16string map = u"Software\\Korvane\\Isolation\\" + SiloWide() + u"\\Quillon\\PathExpansionMap";
  ASSERT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, (u"Software\\Wow6432Node" + map.substr(8)).c_str()), ERROR_SUCCESS);
  Expand(u"C:\\plain", FALSE);
}
