/*
 * Tests how %NAME% variables in a path are replaced from a silo's map key, from the shell's
 * folders and from the silo's own data folders. The fixture writes the silo's ini file and a map
 * with plain, nested and circular entries before each test. Tests then expand strings through a
 * helper that checks success and returns the text, and some change the map in between to see the
 * effect on the next expansion.
 */
#include "SiloTestSupport.h"
#include "qvWString.h"

namespace {

class PathExpansion : public CSiloFixture {
 protected:
  void SetUp() override {
    CSiloFixture::SetUp();
    WriteIni("Program Files/Korvane", Ini(kSilo));
    qv::WString map = TEXT("Software\\Korvane\\Isolation\\") + SiloWide() + TEXT("\\Quillon\\PathExpansionMap");
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, map.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr,
                              &m_map, nullptr),
              ERROR_SUCCESS);
    SetString(m_map, TEXT("INSTALLDIR64"), Drive(TEXT("\\Program Files\\Korvane\\")));
    // A and B name each other: %A% becomes %B%, then x%A%, and so on without end, so the expansion
    // has to notice the repeat and fail.
    SetString(m_map, TEXT("A"), TEXT("%B%"));
    SetString(m_map, TEXT("B"), TEXT("x%A%"));
    // The value is \\server\\share. The leading pair marks a network path and must stay, while the
    // inner pair shrinks to one backslash.
    SetString(m_map, TEXT("UNC"), TEXT("\\\\server\\\\share"));
    // This variable is a subkey with the value Path64 instead of a plain value, and its text holds
    // another variable, so it needs a second replacement.
    HKEY branding = nullptr;
    ASSERT_EQ(RegCreateKeyExW(m_map, TEXT("BRANDINGDIR"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &branding, nullptr),
              ERROR_SUCCESS);
    SetString(branding, TEXT("Path64"), TEXT("%INSTALLDIR64%\\Brand"));
    RegCloseKey(branding);
    HKEY windows = nullptr;
    // Written in the 64-bit view, unlike the map, which lies in the 32-bit one.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Microsoft\\Windows\\CurrentVersion"), 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &windows, nullptr),
              ERROR_SUCCESS);
    SetString(windows, TEXT("ProgramFilesDir"), TEXT("C:\\Program Files"));
    RegCloseKey(windows);
  }
  void TearDown() override {
    RegCloseKey(m_map);
    CSiloFixture::TearDown();
  }
  // The size passed on is in bytes and includes the terminator.
  static void SetString(HKEY key, const WCHAR* name, const qv::WString& value) {
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * 2)),
              ERROR_SUCCESS);
  }
  // Reads three units of the input for its failure message, so the input needs at least two
  // characters before its terminator. The text is returned after a failure too.
  static qv::WString Expand(const WCHAR* in, BOOL expected = TRUE) {
    CStringW out;
    EXPECT_EQ(qv::CPathExpansion::ExpandPath(in, out), expected) << std::string(in, in + 3);
    return out.GetString();
  }
  HKEY m_map = nullptr;
};

}  // namespace

// INSTALLDIR64 ends in a backslash, so %BRANDINGDIR%\logo.png passes through
// %INSTALLDIR64%\Brand\logo.png and Korvane\\Brand\logo.png before the doubled backslash shrinks
// to one. Names match in any case, and the same spelling may occur twice in one input.
TEST_F(PathExpansion, VariablesAreReplacedAndBackslashesCollapsed) {
  struct Case {
    const WCHAR* in;
    qv::WString out;
  } cases[] = {
      {TEXT("C:\\plain\\\\path"), TEXT("C:\\plain\\path")},
      {TEXT("\\\\"), TEXT("\\\\")},  // too short to hold a variable: returned as it is
      {TEXT("%INSTALLDIR64%\\x.dll"), Drive(TEXT("\\Program Files\\Korvane\\x.dll"))},
      {TEXT("%installdir64%a;%installdir64%b"),
       Drive(TEXT("\\Program Files\\Korvane\\a;")) + Drive(TEXT("\\Program Files\\Korvane\\b"))},
      {TEXT("%BRANDINGDIR%\\logo.png"), Drive(TEXT("\\Program Files\\Korvane\\Brand\\logo.png"))},
      {TEXT("%UNC%\\dir\\\\f"), TEXT("\\\\server\\share\\dir\\f")},
      {TEXT("%csidl_common_appdata%\\x"), qvtest::DefaultCommonAppData() + TEXT("\\x")},  // not redirected
      {TEXT("%CSIDL_PROGRAM_FILESX64%"), TEXT("C:\\Program Files")},
      {TEXT("%CSIDL_PROGRAM_FILES%"), TEXT("C:\\Program Files")},
      {TEXT("%COMMON_SILO_DATA%"), Drive(TEXT("\\data\\ProgramData\\Korvane\\{0A1B2C3D-4E5F-6a7b-8c9d-0e1f2a3b4c5d}"))},
      {TEXT("%LOCAL_SILO_DATA%"),
       Drive(TEXT("\\data\\AppData\\Local\\Korvane\\{0A1B2C3D-4E5F-6a7b-8c9d-0e1f2a3b4c5d}"))},
  };
  for (const Case& c : cases) EXPECT_EQ(Expand(c.in), c.out);
}

TEST_F(PathExpansion, MalformedUnknownAndRepeatedNamesFail) {
  // The inputs cover a percent sign without a partner, an empty name, a name the map does not have
  // (TEMP is not taken from the environment) and the circle of A and B.
  for (const WCHAR* in : {TEXT("abc%"), TEXT("%abc"), TEXT("a%%b"), TEXT("%TEMP%\\x"), TEXT("%A%"),
                          TEXT("%INSTALLDIR64%|%installdir64%"),  // the second spelling is the same name again
                          TEXT("%CSIDL_NETWORK%")})               // a virtual folder, without a path
    Expand(in, FALSE);
  CStringW out = TEXT("kept");
  // A null input fails and leaves the output as it was.
  EXPECT_FALSE(qv::CPathExpansion::ExpandPath(nullptr, out));
  EXPECT_EQ(qv::WString(out.GetString()), TEXT("kept"));
}

TEST_F(PathExpansion, SiloDataFolderUsesTheExtensionAndRefusesARecursiveOne) {
  // The extension takes the place of the folder Korvane between ProgramData and the silo's ID.
  SetString(m_map, TEXT("APPDATAEXTENSION"), TEXT("Vendor\\Product"));
  EXPECT_EQ(Expand(TEXT("%COMMON_SILO_DATA%")),
            Drive(TEXT("\\data\\ProgramData\\Vendor\\Product\\{0A1B2C3D-4E5F-6a7b-8c9d-0e1f2a3b4c5d}")));
  EXPECT_EQ(qv::WString(qv::CSiloInfo::GetSiloDataFolder()),
            Drive(TEXT("\\data\\ProgramData\\Vendor\\Product\\{0A1B2C3D-4E5F-6a7b-8c9d-0e1f2a3b4c5d}")));

  // The silo folder is built with the extension, and the extension now asks for a silo folder,
  // which would never end. The changed value takes effect without a reset.
  SetString(m_map, TEXT("APPDATAEXTENSION"), TEXT("%LOCAL_SILO_DATA%"));
  qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
  Expand(TEXT("%COMMON_SILO_DATA%"), FALSE);
  Expand(TEXT("%LOCAL_SILO_DATA%\\x"), FALSE);
  EXPECT_TRUE(capture.Contains("leads back into a silo folder"));
  SetString(m_map, TEXT("APPDATAEXTENSION"), TEXT("%CSIDL_APPDATA%"));  // not a silo folder: allowed, and cut
  // The last folder of the expanded extension must stand directly before the silo's ID.
  EXPECT_NE(Expand(TEXT("%COMMON_SILO_DATA%")).find(TEXT("\\Roaming\\{0A1B")), qv::WString::npos);
}

TEST_F(PathExpansion, WithoutTheMapKeyNothingExpands) {
  RegCloseKey(m_map);
  // Null keeps TearDown from closing the old handle a second time.
  m_map = nullptr;
  HKEY quillon = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          (TEXT("Software\\Korvane\\Isolation\\") + SiloWide() + TEXT("\\Quillon")).c_str(), 0,
                          KEY_ALL_ACCESS | KEY_WOW64_32KEY, &quillon),
            ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTreeW(quillon, TEXT("PathExpansionMap")), ERROR_SUCCESS);
  RegCloseKey(quillon);
  // Even a path without any variable fails when the map cannot be opened.
  Expand(TEXT("C:\\plain"), FALSE);
}
