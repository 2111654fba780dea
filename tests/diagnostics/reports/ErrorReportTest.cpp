// The error-report front and engine end to end: sampling, routing between the bucket folder and
// the temporary folder, the cap per bucket, the callback, deletion and termination at the end.
// Built twice: as a process that is not the product's own, and (QV_TEST_OWN_PROCESS) as one.
#include "../../support/DeniedFolder.h"
#include "DiagTestSupport.h"
#include "qvKorErrorInstance.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>
#include "qvWString.h"

namespace {

namespace fs = std::filesystem;
const qv::WString kKey = TEXT("ErrorClient");

// Both destinations, the report folder and the temporary folder, lie under m_folder, so a search
// from there finds a report wherever it was routed. The base SetUp runs first because the settings
// and the folder come from it.
class ErrorReport : public CDiagFixture {
 protected:
  void SetUp() override {
    CDiagFixture::SetUp();
    SetDword(kKey, TEXT("LogLogicalFailures"), 1);
    Reports();
    // The setting holds the drive form of the path while the tests look through Reports(), so the
    // two must keep naming the same folder.
    SetString(kKey, TEXT("Directory"), Drive(TEXT("\\reports")));
    // The temporary folder is the one TMP names, as the system answers it first.
    fs::create_directories(Temp());
    ASSERT_TRUE(SetEnvironmentVariableW(TEXT("TMP"), Wide(Temp()).c_str()));
    qv::CRegistry map;  // the path-expansion map that the report folder is expanded with
    ASSERT_TRUE(map.Open(HKEY_LOCAL_MACHINE, (Root() + TEXT("\\Quillon\\PathExpansionMap")).c_str(),
                         KEY_ALL_ACCESS | KEY_WOW64_32KEY, TRUE));
  }
  void TearDown() override {
    // The environment variable and the random source belong to the whole process and would
    // otherwise carry over into the next test.
    SetEnvironmentVariableW(TEXT("TMP"), nullptr);
    qv::SetReportRandomSource(nullptr);
    CDiagFixture::TearDown();
  }
  std::string Reports() const {
    fs::create_directories(m_folder + "/reports");
    return m_folder + "/reports";
  }
  std::string Temp() const { return m_folder + "/data/Temp"; }
  // A callback program of this test's own that writes its arguments beside itself.
  std::string UseCallback() {
    const fs::path program(QV_CRASH_CALLBACK);
    // Since the output lands beside the program, a copy in m_folder gives each test its own output
    // file, absent until the callback has run.
    const std::string copy = m_folder + "/callback" + program.extension().string();
    fs::copy_file(program, copy);
    SetDword(kKey, TEXT("CallbackOnLogicalFailure"), 1);
    SetString(kKey, TEXT("LogicalFailureCallback"), Wide(copy));
    return copy + ".out";
  }
  static std::vector<std::string> DatFiles(const std::string& folder) {
    std::vector<std::string> files;
    // With an error code a folder that does not exist gives an empty list instead of an exception,
    // so callers can ask about folders that were not made.
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ignored))
      if (entry.path().extension() == ".dat") files.push_back(entry.path().string());
    return files;
  }
  static std::string Text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // One report from one call site, so that every report of a test shares its bucket.
  static HRESULT ReportFrom(qv::CErrorInstance& front, bool terminate = false, bool dump = false, uint32_t rate = 1) {
    return front.Report(nullptr, nullptr, 0, E_FAIL, 0, terminate, dump, rate, nullptr);
  }
};

unsigned g_draw = 0;
errno_t FixedDraw(unsigned* value) {
  *value = g_draw;
  return 0;
}

TEST_F(ErrorReport, SamplingAndOptionsDecideWhetherAReportIsTaken) {
  qv::SetReportRandomSource(FixedDraw);
  qv::CErrorInstance front;
  // 9 % 4 is 1, so this draw is passed over at rate 4; the 8 set below leaves 0 and is taken.
  g_draw = 9;
  EXPECT_EQ(ReportFrom(front, false, false, 4), static_cast<HRESULT>(0x8007050Cu));
  EXPECT_EQ(ReportFrom(front, false, false, 0), E_INVALIDARG);
  g_draw = 8;
  EXPECT_EQ(ReportFrom(front, false, false, 4), S_OK);
  // The count covers both destinations and shows that the two refused calls filed nothing. It is
  // taken while front is alive, because a temporary file without a callback goes when front does.
  EXPECT_EQ(DatFiles(m_folder).size(), 1u);

  SetDword(kKey, TEXT("LogLogicalFailures"), 0);
  // Each change of settings gets a new front, so the result does not depend on when a front reads
  // them.
  qv::CErrorInstance off;
  EXPECT_EQ(ReportFrom(off), static_cast<HRESULT>(0x8007050Cu));
  SetDword(kKey, TEXT("LogLogicalFailures"), 1);
  SetString(kKey, TEXT("Directory"), TEXT(""));
  qv::CErrorInstance noFolder;
  EXPECT_EQ(ReportFrom(noFolder), E_INVALIDARG);
}

TEST_F(ErrorReport, CodeTheVerifierDoesNotTrustIsRefusedAndNothingIsFiled) {
  // The verifier and its trust list in an install folder of the test's own: the list does not
  // name this test program.
  const std::string install = m_folder + "/install";
  fs::create_directories(install);
  const fs::path bin = QV_TEST_BIN_DIR;
  fs::copy_file(bin / ("qvVrTrst" QV_MODULE_SUFFIX), install + "/qvVrTrst" QV_MODULE_SUFFIX);
  fs::copy_file(bin / "trust.lst", install + "/trust.lst");
  // Replacing the modes with 0600 here and 0700 for the folder makes them independent of the umask
  // and of the build folder's own modes.
  fs::permissions(install + "/trust.lst", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  fs::permissions(install, fs::perms::owner_all, fs::perm_options::replace);
  qv::CRegistry map;
  ASSERT_TRUE(map.Open(HKEY_LOCAL_MACHINE, (Root() + TEXT("\\Quillon\\PathExpansionMap")).c_str(),
                       KEY_ALL_ACCESS | KEY_WOW64_32KEY, TRUE));
  ASSERT_TRUE(map.SetStringValue(TEXT("QVROOTX64"), Wide(install).c_str()));
  // The reset follows the write, so that an expansion made earlier in the process cannot keep
  // pointing at another install folder.
  qv::CPathExpansion::ResetForTest();

  // The address of a function in this program stands for the calling code. The check answers
  // S_FALSE, a success code, so a caller has to compare with S_OK; a report from such code ends in
  // E_ACCESSDENIED.
  EXPECT_EQ(qv::CheckCodeTrust(reinterpret_cast<const void*>(&DatFiles)), S_FALSE);
  qv::CErrorInstance front;
  EXPECT_EQ(ReportFrom(front), E_ACCESSDENIED);
  EXPECT_TRUE(DatFiles(m_folder).empty());
}

#if !defined(QV_TEST_OWN_PROCESS)

TEST_F(ErrorReport, AnotherProcessFilesIntoTheTemporaryFolderAndLosesTheFileWithoutACallback) {
  {
    // The inner scope matters: the file exists as long as front lives, and destroying front
    // finishes the report and removes it.
    qv::CErrorInstance front;
    ASSERT_EQ(ReportFrom(front), S_OK);
    EXPECT_EQ(DatFiles(Temp()).size(), 1u);
    EXPECT_TRUE(DatFiles(Reports()).empty());
    EXPECT_TRUE(fs::is_empty(Reports()));  // the bucket folder is only counted, not made
    EXPECT_TRUE(front.GetEngine()->IsReportInTemporaryFolder());
  }
  EXPECT_TRUE(DatFiles(Temp()).empty());
}

TEST_F(ErrorReport, CallbackOfATemporaryFileGetsTempfileAndTheFileStays) {
  const std::string out = UseCallback();
  std::string file;
  {
    qv::CErrorInstance front;
    ASSERT_EQ(ReportFrom(front), S_OK);
    ASSERT_EQ(DatFiles(Temp()).size(), 1u);
    file = DatFiles(Temp())[0];
  }
  EXPECT_TRUE(fs::exists(file));
  const std::string text = Text(out);
  // The callback writes one argument per line. Searching backwards from position 0 can match only
  // at the start, so this tests for a prefix.
  EXPECT_TRUE(text.rfind("/file\n", 0) == 0) << text;
  // Only the file name is compared, as the callback may be given the path in another form than the
  // host's.
  EXPECT_NE(text.find(fs::path(file).filename().string()), std::string::npos) << text;
  // "/tempfile\n" is 10 characters long; the size test comes first so that the subtraction cannot
  // wrap on short output.
  EXPECT_TRUE(text.size() > 10 && text.substr(text.size() - 10) == "/tempfile\n") << text;
}

TEST_F(ErrorReport, CallbackThatCannotStartLosesTheTemporaryFile) {
  SetDword(kKey, TEXT("CallbackOnLogicalFailure"), 1);
  SetString(kKey, TEXT("LogicalFailureCallback"), Wide(m_folder + "/no-such-program"));
  {
    // A callback that is configured but fails to start counts as none: the file is there until
    // front goes and is then deleted.
    qv::CErrorInstance front;
    ASSERT_EQ(ReportFrom(front), S_OK);
    EXPECT_EQ(DatFiles(Temp()).size(), 1u);
  }
  EXPECT_TRUE(DatFiles(Temp()).empty());
}

TEST_F(ErrorReport, FinishingAReportForgetsTheTemporaryFolder) {
  qv::CErrorInstance front;
  ASSERT_EQ(ReportFrom(front), S_OK);
  EXPECT_TRUE(front.GetEngine()->IsReportInTemporaryFolder());
  // Finishing by hand does what a second report or the destructor would do, and leaves front to be
  // destroyed with no report open.
  front.GetEngine()->FinishReport();
  EXPECT_FALSE(front.GetEngine()->IsReportInTemporaryFolder());
}

#else

TEST_F(ErrorReport, OwnProcessFilesIntoTheBucketFolderNamedByTheReportId) {
  const std::string out = UseCallback();
  std::string file;
  {
    qv::CErrorInstance front;
    ASSERT_EQ(ReportFrom(front), S_OK);
    const auto files = DatFiles(Reports());
    ASSERT_EQ(files.size(), 1u);
    file = files[0];
    EXPECT_TRUE(DatFiles(Temp()).empty());
  }
  // The path below the report folder is the bucket as eight hex digits, then the report id as an
  // upper-case GUID with the .dat extension.
  const std::string relative = fs::relative(file, Reports()).generic_string();
  EXPECT_TRUE(std::regex_match(relative, std::regex("[0-9A-F]{8}/[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                                    "[0-9A-F]{12}\\.dat")))
      << relative;
  EXPECT_TRUE(fs::exists(file));
  const std::string text = Text(out);
  EXPECT_TRUE(text.rfind("/file\n", 0) == 0) << text;
  EXPECT_EQ(text.find("/tempfile"), std::string::npos) << text;
}

TEST_F(ErrorReport, AReportFileIsTheOwnersAlone) {
  {
    qv::CErrorInstance front;
    ASSERT_EQ(ReportFrom(front), S_OK);
  }
  const auto files = DatFiles(Reports());
  ASSERT_EQ(files.size(), 1u);
  // Masking with perms::all leaves just the mode bits, which must be exactly 0600: no access for
  // group or others.
  EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ErrorReport, BucketCapStopsFilingWithSFalse) {
  SetDword(kKey, TEXT("MaxDumpsPerBucket"), 2);
  HRESULT results[3];
  // All three reports come from one call site and so share a bucket. With a cap of 2 the first two
  // are filed and the third gets S_FALSE, which is still a success code. Each front ends within
  // its pass, so earlier reports are finished before the next is counted.
  for (HRESULT& result : results) {
    qv::CErrorInstance front;
    result = ReportFrom(front);
  }
  EXPECT_EQ(results[0], S_OK);
  EXPECT_EQ(results[1], S_OK);
  EXPECT_EQ(results[2], S_FALSE);
  EXPECT_EQ(DatFiles(Reports()).size(), 2u);
}

TEST_F(ErrorReport, DeniedReportFolderSendsTheReportToTheTemporaryFolder) {
  // This process would normally file into the bucket folder, so a file in the temporary folder can
  // only come from the fallback.
  const std::string denied = testsupport::MakeDeniedFolder(m_folder);
  ASSERT_FALSE(denied.empty());
  SetString(kKey, TEXT("Directory"), Wide(denied));
  {
    qv::CErrorInstance front;
    ASSERT_EQ(ReportFrom(front), S_OK);
    EXPECT_EQ(DatFiles(Temp()).size(), 1u);
  }
  EXPECT_TRUE(DatFiles(Temp()).empty());  // no callback: the temporary file goes
}

TEST_F(ErrorReport, SecondReportOnAFrontFinishesTheFirst) {
  const std::string out = UseCallback();
  qv::CErrorInstance front;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(ReportFrom(front), S_OK);
    // The first report is still open here, and its callback waits until it is finished.
    if (i == 0) {
      EXPECT_FALSE(fs::exists(out));
    }
  }
  EXPECT_TRUE(fs::exists(out));  // the first report's callback ran when the second began
}

TEST_F(ErrorReport, KeyAndMinidumpGoIntoTheReportFile) {
  SetDword(kKey, TEXT("DumpOnLogicalFailure"), 1);
  std::string file;
  {
    qv::CErrorInstance front;
    ASSERT_EQ(ReportFrom(front, false, true), S_OK);
    // The key has to be attached while front still holds the report; once the scope ends the
    // report is finished.
    ASSERT_EQ(front.GetEngine()->AttachKeyToLastReport(TEXT("attached")), S_OK);
    file = DatFiles(Reports()).at(0);
  }
  // The file is read back only after front is gone, so the store sees the finished report.
  qv::CErrorInstanceStore store;
  const qv::WString path = Wide(file);
  ASSERT_EQ(store.Open({path.c_str(), nullptr, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                        qv::CErrorInstanceStore::kStoreFlagScramble | qv::CErrorInstanceStore::kStoreFlagScrambleCheck |
                            qv::CErrorInstanceStore::kStoreFlagListAttachments}),
            S_OK);
  EXPECT_EQ(store.GetAttachments().size(), 1u);
  qv::IIndexValueCollection* update = nullptr;
  ASSERT_EQ(store.GetUpdateCopy(&update), S_OK);
  // The attached key is the single entry of the update collection, while the minidump is listed as
  // an attachment.
  EXPECT_EQ(update->GetCount(), 1u);
  update->Release();
}

TEST_F(ErrorReport, TerminationEndsTheProcessAfterTheCallbackAlsoWhenTheBucketIsFull) {
  const std::string out = UseCallback();
  // The statement runs in a child process, whose files stay on disk for the checks here. An exit
  // status keeps only the low eight bits, so 0x40010004 is seen as 4.
  EXPECT_EXIT(
      {
        qv::CErrorInstance front;
        ReportFrom(front, true);
      },
      ::testing::ExitedWithCode(0x40010004 & 0xFF), "");
  EXPECT_TRUE(fs::exists(out));  // the callback had run and exited first

  // The child above has already filed one report, and the bucket depends on module and offset, not
  // on the process, so a cap of 1 is reached at once. The message printed after Report returns
  // shows that termination happens when front is destroyed, not inside Report.
  SetDword(kKey, TEXT("MaxDumpsPerBucket"), 1);
  EXPECT_EXIT(
      {
        qv::CErrorInstance front;
        if (ReportFrom(front, true) == S_FALSE) fprintf(stderr, "bucket full\n");
      },
      ::testing::ExitedWithCode(0x40010004 & 0xFF), "bucket full");
}

#endif

}  // namespace
