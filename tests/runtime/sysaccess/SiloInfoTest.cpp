/*
 * Checks how isolate.ini is found and read by qv::CSiloInfo and the free functions beside it. The
 * fixture places the module in \Program Files\Korvane\bin, so the search starts there and climbs
 * to the drive's root. A test writes files with WriteIni, then asks FindIsolateIni for the path or
 * the getters for the settings. CSiloInfo's state is static, so a loop that rewrites the file
 * calls ResetForTest in each round.
 */
#include "SiloTestSupport.h"

#include "qvWString.h"

namespace {
// Turns null into visible text, because a string must not be built from a null pointer.
qv::WString Text(const WCHAR* text) { return text ? qv::WString(text) : TEXT("(null)"); }
}  // namespace

using SiloInfo = CSiloFixture;

TEST_F(SiloInfo, FoundInAnsiAndUtf16FilesAboveTheModule) {
  for (bool utf16 : {false, true}) {
    qv::CSiloInfo::ResetForTest();
    std::string text = Ini(kSilo);
    WriteIni("Program Files/Korvane", utf16 ? Utf16Le(text) : text);
    ASSERT_TRUE(qv::CSiloInfo::Initialize()) << utf16;
    EXPECT_EQ(Text(qv::CSiloInfo::GetSiloName()), SiloWide());
    EXPECT_EQ(Text(qv::CSiloInfo::GetRegistryRoot()), TEXT("Software\\Korvane\\Isolation\\") + SiloWide());
    EXPECT_EQ(qv::CSiloInfo::GetRegistryView(), static_cast<REGSAM>(KEY_WOW64_32KEY));
  }
  WCHAR path[MAX_PATH];
  ASSERT_EQ(qv::FindIsolateIni(path), 0u);
  EXPECT_EQ(qv::WString(path), Drive(TEXT("\\Program Files\\Korvane\\isolate.ini")));
}

TEST_F(SiloInfo, NoFileMeansNoSiloAndEveryCallSearchesAgain) {
  WriteIni("Program Files/Korvane/bin/below", Ini(kSilo));  // below the module's folder: not searched
  qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
  EXPECT_EQ(qv::CSiloInfo::GetRegistryRoot(), nullptr);
  EXPECT_EQ(qv::CSiloInfo::GetSiloName(), nullptr);
  EXPECT_EQ(qv::CSiloInfo::GetRegistryView(), 0u);
  EXPECT_EQ(Text(qv::CSiloInfo::GetSiloDataFolder()), TEXT(""));
  EXPECT_EQ(capture.Count(TRACE_LEVEL_ERROR), 3u);
  WCHAR path[MAX_PATH];
  EXPECT_EQ(qv::FindIsolateIni(path), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // There is no ResetForTest here: the getter below finds the new file because a failed search is
  // not remembered.
  WriteIni("", Ini(kSilo));  // the drive's root is the last folder tried
  EXPECT_NE(qv::CSiloInfo::GetRegistryRoot(), nullptr);
}

TEST_F(SiloInfo, UnsafeCandidatesAreSkippedAndTraced) {
  WriteIni("Program Files", Ini("{11111111-2222-3333-4444-555555555555}"));
  // The search meets this file first, but others may write it, so it must go on past Korvane,
  // which has none, to Program Files.
  WriteIni("Program Files/Korvane/bin", Ini("{99999999-2222-3333-4444-555555555555}"), true);
  qvp::CTraceCapture capture(TRACE_LEVEL_WARNING);
  WCHAR path[MAX_PATH];
  ASSERT_EQ(qv::FindIsolateIni(path), 0u);
  EXPECT_EQ(qv::WString(path), Drive(TEXT("\\Program Files\\isolate.ini")));
  EXPECT_TRUE(capture.Contains("others may write"));
  EXPECT_EQ(Text(qv::CSiloInfo::GetSiloName()), TEXT("{11111111-2222-3333-4444-555555555555}"));
}

TEST_F(SiloInfo, SiloNamesMustBeBracedGuids) {
  EXPECT_TRUE(qv::IsGuidString(TEXT("{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}")));
  // In turn: no braces, a digit too many, a G, a plus for a hyphen, and text after the closing
  // brace.
  for (const char* bad : {"0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D", "{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D0}",
                          "{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5G}", "{0A1B2C3D-4E5F-6A7B-8C9D+0E1F2A3B4C5D}",
                          "{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D}x"}) {
    EXPECT_FALSE(qv::IsGuidString(Wide(bad).c_str())) << bad;
    qv::CSiloInfo::ResetForTest();
    WriteIni("Program Files/Korvane", Ini(bad));
    EXPECT_EQ(qv::CSiloInfo::GetSiloName(), nullptr) << bad;
  }
}

TEST_F(SiloInfo, HiveAndViewSettings) {
  struct Case {
    const char* extra;
    const WCHAR* root;
    REGSAM view;
  } cases[] = {
      {"Native64=1\r\n", TEXT("Software\\Korvane\\Isolation\\"), 0},
      {"Native64=10\r\n", TEXT("Software\\Korvane\\Isolation\\"), 0},
      {"Native64=0\r\n", TEXT("Software\\Korvane\\Isolation\\"), KEY_WOW64_32KEY},
      {"Native64=yes\r\n", TEXT("Software\\Korvane\\Isolation\\"), KEY_WOW64_32KEY},
      {"reghive=\r\n", TEXT("Software\\Korvane\\Isolation\\"), KEY_WOW64_32KEY},
      {"reghive=Software\\Other\\Hive\r\n", TEXT("Software\\Other\\Hive\\"), KEY_WOW64_32KEY},
  };
  // Native64 is read as a number: 1 and 10 give view 0, while 0 and the word yes keep the 32-bit
  // view. An empty reghive falls back to the default root, and a given one gets a backslash before
  // the silo name.
  for (const Case& c : cases) {
    qv::CSiloInfo::ResetForTest();
    WriteIni("Program Files/Korvane", Ini(kSilo, c.extra));
    EXPECT_EQ(Text(qv::CSiloInfo::GetRegistryRoot()), c.root + SiloWide()) << c.extra;
    EXPECT_EQ(qv::CSiloInfo::GetRegistryView(), c.view) << c.extra;
  }
  // The 120 characters do not fit in 100, so the call must fail rather than give a cut-off key.
  WCHAR hive[100];
  std::string longHive(120, 'h');
  WriteIni("Program Files/Korvane", Ini(kSilo, "reghive=" + longHive + "\r\n"));
  WCHAR path[MAX_PATH];
  ASSERT_EQ(qv::FindIsolateIni(path), 0u);
  EXPECT_EQ(qv::GetIsolationRegHive(hive, path), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}
