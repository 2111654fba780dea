// The kit's settings helper, the machine identifier, the version record and the settings
// library's read face and page-analysis object.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ProductTestSupport.h"
#include "TLK_FeatureManager.h"
#include "TLK_SettingsHelper.h"
#include "WNVersion.h"
#include "qvInstanceFactory.h"
#include "qvWString.h"

namespace {

using producttest::CProductFixture;

// Runs the settings helper, the machine identifier, the settings library's objects and the version
// record against values that each test first writes into the fixture's private store. Settings
// written through the library follow one order: create a key, set its values, commit it, and only
// then look for it with a reader. WNVersion keeps its record in static state shared by the whole
// process, so its fixture resets the record after each test. The version tests change the stored
// value between calls of Initialize to tell a kept record from one that is read again.
class SettingsHelperTest : public CProductFixture {};

TEST_F(SettingsHelperTest, AbsentFeedbackValueIsNotFoundAndOpenKeepsItsKey) {
  // Writing an unrelated value creates the key, so Open succeeds and only the wanted value is
  // absent.
  SetDword(TEXT("Dynamic\\QEL\\Settings\\InstOps"), TEXT("Other"), 1);
  tlk::CSettingsHelper helper;
  ASSERT_EQ(helper.Open(), S_OK);
  uint32_t value = 7;
  // 0x80070490 is the HRESULT form of ERROR_NOT_FOUND; Open returns the same code when the key
  // itself is absent.
  EXPECT_EQ(helper.GetDisableExtensionFeedback(&value), static_cast<HRESULT>(0x80070490u));
  SetDword(TEXT("Dynamic\\QEL\\Settings\\InstOps"), TEXT("DisableExtensionFeedback"), 1);
  // Opening a helper that is already open succeeds too, and the value stored since the first Open
  // is then found.
  EXPECT_EQ(helper.Open(), S_OK);
  EXPECT_EQ(helper.GetDisableExtensionFeedback(&value), S_OK);
  EXPECT_EQ(value, 1u);
}

TEST_F(SettingsHelperTest, MissingKeyOrLibraryGivesTheMappedFailure) {
  tlk::CSettingsHelper helper;
  EXPECT_EQ(helper.Open(), static_cast<HRESULT>(0x80070490u));
  uint32_t value = 0;
  // After a failed Open there is no key to read from, and the getter reports that with a code of
  // its own instead of not found.
  EXPECT_EQ(helper.GetDisableExtensionFeedback(&value), E_NOINTERFACE);
  EXPECT_EQ(qv::HResultToResult(E_INVALIDARG), static_cast<int32_t>(0x80010203u));
  EXPECT_EQ(qv::HResultToResult(static_cast<HRESULT>(0x80070490u)), static_cast<int32_t>(0x80000100u));
  // A code without a mapping of its own ends in the general failure 0x8001FFFF; the two codes
  // above each have their own result.
  EXPECT_EQ(qv::HResultToResult(static_cast<HRESULT>(0x87654321u)), static_cast<int32_t>(0x8001FFFFu));
}

TEST_F(SettingsHelperTest, MachineIdOfTheSiloIdentifiers) {
  CStringW id;
  EXPECT_FALSE(tlk::GetMachineId(id));
  HKEY identifiers = CreateKey(producttest::SiloRoot() + TEXT("\\Identifiers"));
  SetString(identifiers, TEXT("MID"), TEXT("0123456789abcdef"));
  RegCloseKey(identifiers);
  // The failed first call is not remembered: the identifier is found as soon as MID is in the
  // store.
  EXPECT_TRUE(tlk::GetMachineId(id));
  EXPECT_EQ(id, CStringW(TEXT("0123456789abcdef")));
}

TEST_F(SettingsHelperTest, ReadFaceAndPageAnalysisObjectThroughTheInstanceFactory) {
  SetText(TEXT("QEL\\Product"), TEXT("HelpFile"), TEXT("C:\\help.chm"));
  SetDword(TEXT("QEL\\Product"), TEXT("ProductID"), 3);
  qv::CObjectPtr<qv::ISettingsReader> reader;
  ASSERT_EQ(tlk::CreateProductObject(qv::CLSID_SettingsManager, qv::IID_ISettingsReader, reader.ReceiveVoid()), S_OK);
  qv::CObjectPtr<qv::ISettingsReadKey> key;
  ASSERT_EQ(reader->OpenKey(TEXT("QEL\\Product"), key.Receive()), qv::Result::Ok);
  uint32_t id = 0;
  EXPECT_EQ(key->GetDWORD(TEXT("ProductID"), &id), qv::Result::Ok);
  EXPECT_EQ(id, 3u);
  qv::CObjectPtr<qv::IString> text;
  EXPECT_EQ(key->GetString(TEXT("HelpFile"), text.Receive()), qv::Result::Ok);
  EXPECT_EQ(qv::WString(text->GetStringW()), TEXT("C:\\help.chm"));
  // ProductID was stored as a DWORD, and the read face does not turn a number into text.
  EXPECT_EQ(key->GetString(TEXT("ProductID"), text.Receive()), qv::SettingsResult::TypeMismatch);
  EXPECT_EQ(reader->OpenKey(TEXT("QEL\\None"), key.Receive()), qv::SettingsResult::NotFound);

  qv::CObjectPtr<qv::IPageAnalysisSettings> analysis;
  ASSERT_EQ(tlk::CreateProductObject(qv::CLSID_PageAnalysisSettings, qv::IID_IPageAnalysisSettings,
                                     analysis.ReceiveVoid()),
            S_OK);
  qv::CObjectPtr<qv::ISettingsKey> servers;
  ASSERT_EQ(analysis->CreateKey(TEXT("Servers"), servers.Receive()), qv::Result::Ok);
  EXPECT_EQ(servers->SetString(TEXT("Primary"), TEXT("https://127.0.0.1/analysis")), qv::Result::Ok);
  EXPECT_EQ(analysis->CommitKey(servers), qv::Result::Ok);
  // Kept below its own root of the same store, out of the way of the product's keys.
  qv::CObjectPtr<qv::ISettingsReadKey> stored;
  // The key was created as plain Servers, so the page-analysis object adds Components\PageAnalysis
  // itself; the reader needs the full path.
  EXPECT_EQ(reader->OpenKey(TEXT("Components\\PageAnalysis\\Servers"), stored.Receive()), qv::Result::Ok);
  EXPECT_EQ(analysis->CreateKey(TEXT("..\\QEL"), servers.Receive()), qv::Result::Ok);
  // The name holds two backslashes in a row, which leaves an empty part between a and b, and that
  // is refused. Two dots as a part are accepted.
  EXPECT_EQ(analysis->CreateKey(TEXT("a\\\\b"), servers.Receive()), qv::Result::InvalidArgument);
}

class VersionTest : public CProductFixture {
 protected:
  void TearDown() override {
    // The record and the boot mode outlive the fixture object, so without these two resets the
    // next test would start with this one's version data or boot mode.
    WNVersion::ResetForTest();
    producttest::UseBootMode(-1);
    CProductFixture::TearDown();
  }
  // The record can never be filled.
  void DropBrandingMacro() {
    HKEY map = CreateKey(producttest::SiloRoot() + TEXT("\\Quillon\\PathExpansionMap"));
    RegDeleteValueW(map, TEXT("BRANDINGDIR"));
    RegCloseKey(map);
    // The reset comes after the value is deleted, so that a map read earlier, with BRANDINGDIR
    // still in it, is not used again.
    qv::CPathExpansion::ResetForTest();
  }
  // The clean boot's support file with this LayoutType and no BuildName.
  void WriteSupportFile(const WCHAR* layout) {
    qv::CObjectPtr<qv::ISettingsManager> file;
    ASSERT_EQ(tlk::CreateProductObject(qv::CLSID_SettingsStoreFile, qv::IID_ISettingsManager, file.ReceiveVoid()),
              S_OK);
    // The store is opened by its C: path, while the folder is made through m_root, the real folder
    // behind that drive. An ASSERT that fails in this helper leaves only the helper, and the
    // calling test goes on.
    std::filesystem::create_directories(m_root + "/Users/Tester/AppData/KVB");
    ASSERT_EQ(file->OpenFile((m_driveC + TEXT("\\Users\\Tester\\AppData\\KVB\\Support.dat")).c_str(),
                             qv::SETTINGS_STORE_WORKING_COPY, 0),
              qv::Result::Ok);
    qv::CObjectPtr<qv::ISettingsKey> key;
    ASSERT_EQ(file->CreateKey(TEXT("KVB\\Support\\ProductInformation"), key.Receive()), qv::Result::Ok);
    key->SetString(TEXT("LayoutType"), layout);
    ASSERT_EQ(file->CommitKey(key), qv::Result::Ok);
  }
};

TEST_F(VersionTest, ReadsTheSupportKeyOnceForEightThreads) {
  SetText(TEXT("KVB\\Support\\ProductInformation"), TEXT("LayoutType"), TEXT("Classic"));
  SetText(TEXT("KVB\\Support\\ProductInformation"), TEXT("BuildName"), TEXT("QEL-1"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { WNVersion::Initialize(); });
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(WNVersion::IsInitialized());
  EXPECT_EQ(WNVersion::GetLayoutType(), CStringW(TEXT("Classic")));
  EXPECT_EQ(WNVersion::GetBuildName(), CStringW(TEXT("QEL-1")));
  // The stored value changes after the record is filled. Initialize must then do nothing, so the
  // layout stays Classic.
  SetText(TEXT("KVB\\Support\\ProductInformation"), TEXT("LayoutType"), TEXT("Changed"));
  WNVersion::Initialize();
  EXPECT_EQ(WNVersion::GetLayoutType(), CStringW(TEXT("Classic")));
}

TEST_F(VersionTest, AMissingMacroLeavesItUninitializedAndReadsAgain) {
  DropBrandingMacro();
  SetText(TEXT("KVB\\Support\\ProductInformation"), TEXT("LayoutType"), TEXT("One"));
  WNVersion::Initialize();
  EXPECT_FALSE(WNVersion::IsInitialized());
  // What could be read is available although the record does not count as initialized. That state
  // makes the next Initialize read again, so One becomes Two.
  EXPECT_EQ(WNVersion::GetLayoutType(), CStringW(TEXT("One")));
  SetText(TEXT("KVB\\Support\\ProductInformation"), TEXT("LayoutType"), TEXT("Two"));
  WNVersion::Initialize();
  EXPECT_EQ(WNVersion::GetLayoutType(), CStringW(TEXT("Two")));
}

TEST_F(VersionTest, CleanBootReadsTheSupportFileOnly) {
  SetText(TEXT("KVB\\Support\\ProductInformation"), TEXT("LayoutType"), TEXT("FromSettings"));
  ASSERT_TRUE(producttest::UseBootMode(1));
  // No support file: nothing is read, the settings are not consulted.
  WNVersion::Initialize();
  EXPECT_TRUE(WNVersion::GetLayoutType().IsEmpty());
  // Starts the second half from an empty record, so that the layout checked below can only come
  // from the support file.
  WNVersion::ResetForTest();
  // A support store with LayoutType and no BuildName.
  WriteSupportFile(TEXT("SafeMode"));
  WNVersion::Initialize();
  EXPECT_EQ(WNVersion::GetLayoutType(), CStringW(TEXT("SafeMode")));
  EXPECT_TRUE(WNVersion::GetBuildName().IsEmpty());
}

TEST_F(VersionTest, ACleanBootRecordLeftUnfilledChecksTheSettingsLibraryOnce) {
  DropBrandingMacro();
  ASSERT_TRUE(producttest::UseBootMode(1));
  WriteSupportFile(TEXT("One"));
  // The first support file is written before the capture begins, so whatever that write loads is
  // not counted.
  qvp::CTraceCapture capture(TRACE_LEVEL_INFORMATION);
  for (const WCHAR* layout : {TEXT("One"), TEXT("Two"), TEXT("Three")}) {
    WriteSupportFile(layout);
    WNVersion::Initialize();
    EXPECT_FALSE(WNVersion::IsInitialized());
    // Each call still reads the file through an object of its own.
    EXPECT_EQ(WNVersion::GetLayoutType(), CStringW(layout));
  }
  // One checked load covers all three rounds, including the objects that WriteSupportFile makes
  // for itself inside the loop.
  EXPECT_EQ(testsupport::CheckedLoads(capture, "qvSet"), 1u);
}

}  // namespace
