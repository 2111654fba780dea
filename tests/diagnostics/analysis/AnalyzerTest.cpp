// The logical-failure analysis on known call chains, and its readers of images and debug records.
#include "qvKorLogicalFailureAnalyzer.h"

#include <qvplatform/config.h>

#include "MiniDumpReader.h"
#include "qvKeyValueCollection.h"
#include "qvKorErrorInstanceStore.h"
#include "qvStringObject.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include "qvWString.h"

namespace {

namespace fs = std::filesystem;
using qv::ErrorReportKey;
using qv::KeyOf;

// The key collection of one analysis, holding the single reference that Create returned. Pass it
// by pointer as CCall does: a copy would release the same reference a second time.
struct CReport {
  qv::IKeyValueCollection* keys = qv::CKeyValueCollectionImpl::Create();
  ~CReport() { keys->Release(); }
  bool Has(ErrorReportKey key) const { return keys->GetType(KeyOf(key)) != qv::ValueType::Empty; }
  // Returns a marker text for an absent key or an object that is no string, so that a failed
  // comparison tells which it was. GetObject hands out a reference, and the text is copied before
  // that reference is released, because the pointer from GetStringW belongs to the object.
  qv::WString String(ErrorReportKey key) const {
    qv::IObject* object = nullptr;
    if (!keys->GetObject(KeyOf(key), &object) || object == nullptr) return TEXT("(none)");
    auto* text = dynamic_cast<qv::IString*>(object);
    qv::WString out = text != nullptr ? qv::WString(text->GetStringW()) : TEXT("(not a string)");
    object->Release();
    return out;
  }
  uint64_t Number(ErrorReportKey key) const {
    // The start value remains when the key is missing, so an absent offset cannot pass for a small
    // real one.
    uint64_t value = ~0ull;
    keys->GetUInt64(KeyOf(key), &value);
    return value;
  }
};

// A failure reported from inside a call chain: the context is captured in Report and analysed
// while the chain's frames are live.
struct CCall {
  // Starts with E_FAIL, so a chain that did not reach Report is not mistaken for a successful
  // analysis.
  qv::CLogicalFailureAnalyzer* analyzer;
  CReport* report;
  HRESULT hr = E_FAIL;
  CONTEXT context{};
};

// Takes an untyped argument so that it also fits the callback of QvTestCallThrough. The captured
// Rip doubles as the address of the failure, which places the reported site inside this function;
// 7, 0x80004005 and 9 come back as category, result and sub-code.
__attribute__((noinline)) void Report(void* argument) {
  auto* call = static_cast<CCall*>(argument);
  RtlCaptureContext(&call->context);
  call->hr = call->analyzer->Analyze(call->context, nullptr, reinterpret_cast<const void*>(call->context.Rip), 7,
                                     0x80004005u, 9, call->report->keys);
  // Work left after the call keeps the compiler from ending the function with a jump, which would
  // take its frame off the stack before the analysis walks it. The chain functions below end in
  // the same way.
  asm volatile("" ::: "memory");
}
// ChainA and ChainB do the same from two different addresses, so that the stacks they produce
// differ in the frame between the test and Report. They must stay out of line, or that frame
// disappears.
__attribute__((noinline)) void ChainA(CCall* call) {
  Report(call);
  asm volatile("" ::: "memory");
}
__attribute__((noinline)) void ChainB(CCall* call) {
  Report(call);
  asm volatile("" ::: "memory");
}

// The test program's file name without its folder and ending, as reports name modules.
qv::WString ProgramFileName() {
  WCHAR path[MAX_PATH] = {};
  // A path that does not fit yields a length of MAX_PATH, and the name is then left empty instead
  // of cut short.
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  qv::WString name(path, length < MAX_PATH ? length : 0);
  const size_t slash = name.find_last_of(TEXT("\\/"));
  if (slash != qv::WString::npos) name.erase(0, slash + 1);
  // The last dot counts, so "a.b.exe" becomes "a.b".
  const size_t dot = name.rfind(TEXT('.'));
  return dot == qv::WString::npos ? name : name.substr(0, dot);
}

class Analyzer : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running with an analyzer that is not ready.
  void SetUp() override { ASSERT_EQ(m_analyzer.Initialize(), S_OK); }
  qv::CLogicalFailureAnalyzer m_analyzer;
};

TEST_F(Analyzer, FillsTheProcessSiteAndCallerKeys) {
  CReport report;
  CCall call{&m_analyzer, &report};
  ChainA(&call);
  ASSERT_EQ(call.hr, S_OK);
  // Starts at 1, so the 0 expected for Reserved must have been written by the analysis.
  uint32_t value = 1;
  EXPECT_TRUE(report.keys->GetDWORD(KeyOf(ErrorReportKey::Reserved), &value));
  EXPECT_EQ(value, 0u);
  EXPECT_TRUE(report.keys->GetDWORD(KeyOf(ErrorReportKey::ProcessId), &value));
  EXPECT_EQ(value, GetCurrentProcessId());
  EXPECT_TRUE(report.keys->GetDWORD(KeyOf(ErrorReportKey::ThreadId), &value));
  EXPECT_EQ(value, GetCurrentThreadId());
  EXPECT_TRUE(report.keys->GetDWORD(KeyOf(ErrorReportKey::Category), &value));
  EXPECT_EQ(value, 7u);
  EXPECT_TRUE(report.keys->GetDWORD(KeyOf(ErrorReportKey::Result), &value));
  EXPECT_EQ(value, 0x80004005u);
  EXPECT_TRUE(report.keys->GetDWORD(KeyOf(ErrorReportKey::SubCode), &value));
  EXPECT_EQ(value, 9u);
  // These three differ from run to run, so their presence is all that is checked.
  EXPECT_TRUE(report.Has(ErrorReportKey::SessionId));
  EXPECT_TRUE(report.Has(ErrorReportKey::Time));
  EXPECT_TRUE(report.Has(ErrorReportKey::ReportId));

  const qv::WString exe = ProgramFileName();
  EXPECT_EQ(report.String(ErrorReportKey::ProcessImageName), exe);
  EXPECT_EQ(report.String(ErrorReportKey::ModuleName), exe);
  // Starts as true for the same reason: the false must come from the report.
  bool own = true;
  EXPECT_TRUE(report.keys->GetBool(KeyOf(ErrorReportKey::OwnProcess), &own));
  EXPECT_FALSE(own);  // the test program carries no product version information
  EXPECT_TRUE(report.Has(ErrorReportKey::ProcessImageTime));
  EXPECT_TRUE(report.Has(ErrorReportKey::ModuleTime));
  // A module handle is the address at which the image is loaded, so subtracting it from the
  // captured Rip gives the offset in the module, for instance 0x140001234 - 0x140000000 = 0x1234.
  const auto base = reinterpret_cast<uint64_t>(GetModuleHandleW(nullptr));
  EXPECT_EQ(report.Number(ErrorReportKey::ModuleOffset), call.context.Rip - base);
  EXPECT_FALSE(report.Has(ErrorReportKey::ModuleDebugId));  // neither toolchain writes a CodeView record

  // Without a description the module name's string object serves as the description too.
  qv::IObject* name = nullptr;
  qv::IObject* description = nullptr;
  // Each GetObject hands out its own reference, so both are released below although the two
  // pointers are equal.
  ASSERT_TRUE(report.keys->GetObject(KeyOf(ErrorReportKey::ModuleName), &name));
  ASSERT_TRUE(report.keys->GetObject(KeyOf(ErrorReportKey::Description), &description));
  EXPECT_EQ(name, description);
  name->Release();
  description->Release();

  // No own module on the stack: no stack-module keys.
  for (ErrorReportKey key :
       {ErrorReportKey::StackModuleName, ErrorReportKey::StackModuleVersion, ErrorReportKey::StackModuleTime,
        ErrorReportKey::StackModuleOffset, ErrorReportKey::StackModulePath, ErrorReportKey::StackModuleDebugId})
    EXPECT_FALSE(report.Has(key)) << KeyOf(key);
}

TEST_F(Analyzer, StackHashDependsOnTheCallChainOnly) {
  // A new report for each run, so that a hash left by an earlier chain cannot be read again.
  auto hashFrom = [this](void (*chain)(CCall*)) {
    CReport report;
    CCall call{&m_analyzer, &report};
    chain(&call);
    EXPECT_EQ(call.hr, S_OK);
    uint32_t hash = 0;
    EXPECT_TRUE(report.keys->GetDWORD(KeyOf(ErrorReportKey::StackHash), &hash));
    return hash;
  };
  uint32_t hashes[3];
  void (*const chains[3])(CCall*) = {ChainA, ChainA, ChainB};
  // The return address into this function is part of the stack too. Three calls written out one
  // after another would return to three places, and the two runs through ChainA could then differ.
  for (int i = 0; i < 3; ++i) hashes[i] = hashFrom(chains[i]);  // one call site for all three
  const uint32_t a1 = hashes[0], a2 = hashes[1], b = hashes[2];
  EXPECT_EQ(a1, a2);
  EXPECT_NE(a1, b);
}

TEST_F(Analyzer, FirstOwnModuleOnTheStackGivesTheStackModuleKeys) {
  HMODULE own = LoadLibraryExW(TEXT("") QV_OWN_TEST_MODULE, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(own, nullptr);
  // GetProcAddress returns an untyped pointer, so this cast has to follow the signature in
  // OwnModule.cpp by hand; the compiler will not notice a difference.
  auto callThrough = reinterpret_cast<void (*)(void (*)(void*), void*)>(GetProcAddress(own, "QvTestCallThrough"));
  ASSERT_NE(callThrough, nullptr);
  CReport report;
  CCall call{&m_analyzer, &report};
  callThrough(Report, &call);  // frame 0 is Report, frame 1 the own module's function
  ASSERT_EQ(call.hr, S_OK);
  EXPECT_EQ(report.String(ErrorReportKey::StackModuleName), TEXT("QvOwnTestMod"));
  EXPECT_EQ(report.String(ErrorReportKey::StackModuleVersion), TEXT("1.0.0.0"));
  EXPECT_TRUE(report.Has(ErrorReportKey::StackModuleTime));
  EXPECT_NE(report.String(ErrorReportKey::StackModulePath).find(TEXT("QvOwnTestMod")), qv::WString::npos);
  // The frame is known by its return address, which lies after the start of the function, hence
  // strictly greater. The 256 bytes are a generous bound for so short a function: with its start
  // at offset 0x1000, values from 0x1001 to 0x10FF pass.
  const uint64_t function = reinterpret_cast<uint64_t>(callThrough) - reinterpret_cast<uint64_t>(own);
  const uint64_t offset = report.Number(ErrorReportKey::StackModuleOffset);
  EXPECT_GT(offset, function);
  EXPECT_LT(offset, function + 256);
  FreeLibrary(own);
}

TEST_F(Analyzer, FewerThanTwoFramesEndTheAnalysis) {
  CReport report;
  CONTEXT context{};  // no program counter: the walk yields nothing
  // The address handed over is that of a real function in this program, so the error is due to the
  // empty walk and not to an unknown module.
  EXPECT_EQ(m_analyzer.Analyze(context, nullptr, reinterpret_cast<const void*>(&ChainA), 0, 0, 0, report.keys),
            E_UNEXPECTED);
}

TEST_F(Analyzer, WritesADumpOfTheReportingThread) {
  // The process id in the name keeps test programs that run at the same time out of each other's
  // files.
  const fs::path path = fs::temp_directory_path() / ("qv_analysis_" + std::to_string(GetCurrentProcessId()) + ".dmp");
  CONTEXT context;
  RtlCaptureContext(&context);
  // No exception took place: an empty record is paired with the captured context to make the
  // pointers the dump writer expects.
  EXCEPTION_RECORD record{};
  EXCEPTION_POINTERS pointers{&record, &context};
  const std::string narrow = path.string();
  // Widens character by character, which is right for ASCII paths.
  const qv::WString wide(narrow.begin(), narrow.end());
  ASSERT_EQ(m_analyzer.WriteDumpFile(wide.c_str(), MiniDumpNormal, &pointers), S_OK);
  qvtest::CMiniDump dump(path.string(), QV_UNDER_WINE);  // Wine leaves one string of its dumps open
  ASSERT_EQ(dump.threads.size(), 1u);
  EXPECT_EQ(dump.threads[0].id, GetCurrentThreadId());
  // Byte for byte the context passed in, not one taken later while the dump was being written.
  EXPECT_EQ(memcmp(dump.threads[0].context.data(), &context, sizeof context), 0);
  fs::remove(path);
  EXPECT_EQ(m_analyzer.WriteDumpFile(nullptr, 0, &pointers), E_INVALIDARG);
  EXPECT_EQ(m_analyzer.WriteDumpFile(TEXT(""), 0, &pointers), E_INVALIDARG);
}

TEST_F(Analyzer, MiniDumpGoesIntoTheStoreAndTheTemporaryFileGoes) {
  const fs::path dir = fs::temp_directory_path() / ("qv_analysis_store_" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir);
  const std::string narrow = (dir / "report.dat").string();
  const qv::WString path(narrow.begin(), narrow.end());
  CONTEXT context;
  RtlCaptureContext(&context);
  EXCEPTION_RECORD record{};
  {
    qv::CErrorInstanceStore store;
    EXPECT_TRUE(FAILED(m_analyzer.WriteMiniDump(&store, MiniDumpNormal, record, context)));  // not open
    // The share mode is 0, so the file cannot be opened again while this store has it; the
    // enclosing scope ends the store before the second one opens the same path.
    ASSERT_EQ(
        store.Open({path.c_str(), nullptr, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, 3}),
        S_OK);
    CReport report;
    report.keys->SetDWORD(KeyOf(ErrorReportKey::Reserved), 0);
    ASSERT_EQ(store.AddInstance(report.keys), S_OK);
    ASSERT_EQ(m_analyzer.WriteMiniDump(&store, MiniDumpNormal, record, context), S_OK);
    // The dump passes through a file named after the store with ".tmp" added. That file must be
    // gone now, while the attachment read back below still carries its name.
    EXPECT_FALSE(fs::exists(narrow + ".tmp"));
  }
  qv::CErrorInstanceStore reopened;
  ASSERT_EQ(reopened.Open(
                {path.c_str(), nullptr, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 3 | 4}),
            S_OK);
  ASSERT_EQ(reopened.GetAttachments().size(), 1u);
  EXPECT_EQ(qv::WString(reopened.GetAttachments()[0]->path.GetString()), path + TEXT(".tmp"));
  // A lower bound well below the size of a real dump, enough to show that the contents were stored
  // and not just the name.
  EXPECT_GT(reopened.GetAttachments()[0]->valueLength, 1000u);
  // Closed first, because Windows does not delete a file that is still open.
  reopened.Close();
  fs::remove_all(dir);
}

// The debugging-help library's record of the process holds every module's file open; it ends with
// the last analyzer, so that a module freed after the analysis can be deleted.
TEST(AnalyzerSymbols, EndWithTheLastAnalyzerSoThatAModuleFreedAfterwardsCanBeDeleted) {
  const fs::path dir = fs::temp_directory_path() / ("qv_analysis_symbols_" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir);
  // A copy, as the test deletes the module in the end and other tests still need the original.
  const fs::path copy = dir / fs::path(QV_OWN_TEST_MODULE).filename();
  fs::copy_file(QV_OWN_TEST_MODULE, copy, fs::copy_options::overwrite_existing);
  const std::string narrow = copy.string();
  HMODULE module =
      LoadLibraryExW(qv::WString(narrow.begin(), narrow.end()).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(module, nullptr);
  {
    qv::CLogicalFailureAnalyzer analyzer;
    ASSERT_EQ(analyzer.Initialize(), S_OK);
    CReport report;
    CCall call{&analyzer, &report};
    // The analysis runs while the copied module is loaded, so the library's record of the process
    // can include it.
    ChainA(&call);
    EXPECT_EQ(call.hr, S_OK);
  }
  // The order matters: the analyzer has ended with the scope above, then the module is freed, and
  // only then can its file go.
  FreeLibrary(module);
  // A file still open elsewhere is only marked for deletion: it stays, and so does its folder.
  std::error_code error;
  EXPECT_TRUE(fs::remove(copy, error)) << error.message();
  EXPECT_FALSE(fs::exists(copy));
  // Removing a folder succeeds only when it is empty, which confirms that the file has really
  // gone.
  EXPECT_TRUE(fs::remove(dir, error)) << error.message();
}

TEST(AnalyzerInitialize, NeedsTheDumpWriterTheWalkAndTheImageDirectoryReader) {
  // Put back further down, so that later tests load from the usual folder. The checks in between
  // are EXPECTs because an ASSERT would return before the folder is restored.
  const std::string saved = qvp::GetConfigFolder(qvp::ConfigKey::SystemDir);
  {
    qvp::SetConfigFolder(qvp::ConfigKey::SystemDir, QV_PARTIAL_SYSTEM_DIR);  // lacks ImageDirectoryEntryToDataEx
    qv::CLogicalFailureAnalyzer analyzer;
    EXPECT_EQ(analyzer.Initialize(), E_UNEXPECTED);
  }
  {
    qvp::SetConfigFolder(qvp::ConfigKey::SystemDir, fs::temp_directory_path().string());
    qv::CLogicalFailureAnalyzer analyzer;
    EXPECT_EQ(analyzer.Initialize(), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  }
  qvp::SetConfigFolder(qvp::ConfigKey::SystemDir, saved);
  qv::CLogicalFailureAnalyzer analyzer;
  EXPECT_EQ(analyzer.Initialize(), S_OK);
  // Initializing again is allowed and succeeds.
  EXPECT_EQ(analyzer.Initialize(), S_OK);
}

// A debug directory of the test's making, handed out by a stand-in of the image-directory reader.
struct CFakeDirectory {
  std::vector<IMAGE_DEBUG_DIRECTORY> entries;
  ULONG size = 0;
  // Makes the reader fail as it does for an image without the directory.
  bool none = false;
};
// Global because the reader is called through a plain function pointer and has no argument through
// which a test could pass its data.
CFakeDirectory g_directory;

PVOID WINAPI FakeDirectoryReader(PVOID, BOOLEAN, USHORT entry, PULONG size, PVOID*) {
  EXPECT_EQ(entry, IMAGE_DIRECTORY_ENTRY_DEBUG);
  if (g_directory.none) {
    // ReadDebugId is expected to turn this last error into its own result, as the final case of
    // the table checks.
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  *size = g_directory.size;
  return g_directory.entries.data();
}

TEST(DebugIdReader, TakesTheGuidOnlyFromACompleteCodeViewRecord) {
  BYTE image[256] = {};
  const GUID expected{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  // The record lies at offset 64: a 4-byte signature and then the 16-byte id at 68. That makes 20
  // bytes the shortest record that holds a whole id, and so 19 is refused.
  memcpy(image + 64, "RSDS", 4);
  memcpy(image + 68, &expected, sizeof expected);
  auto entry = [](DWORD type, DWORD size, DWORD rva) {
    IMAGE_DEBUG_DIRECTORY e{};
    e.Type = type;
    e.SizeOfData = size;
    e.AddressOfRawData = rva;
    return e;
  };
  // The first field of an entry is its type, and 2 is the CodeView type; the reader has to pass
  // over entries of other types, as in the second case. A size of 27 is one byte less than a
  // single directory entry of 28, so no complete entry is left to read. A record of 3 bytes cannot
  // even hold the signature and gets a different error from one without an id.
  struct Case {
    std::vector<IMAGE_DEBUG_DIRECTORY> entries;
    ULONG size;  // 0: all entries
    bool none;
    HRESULT result;
  } const cases[] = {
      {{entry(2, 24, 64)}, 0, false, S_OK},
      {{entry(1, 24, 0), entry(2, 24, 64)}, 0, false, S_OK},
      {{entry(2, 19, 64)}, 0, false, HRESULT_FROM_WIN32(ERROR_NOT_FOUND)},  // the id would run past the record
      {{entry(2, 3, 64)}, 0, false, E_UNEXPECTED},
      {{entry(2, 24, 0)}, 0, false, HRESULT_FROM_WIN32(ERROR_NOT_FOUND)},  // no "RSDS" there
      {{entry(2, 24, 64)}, 27, false, E_UNEXPECTED},
      {{}, 0, true, HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT)},
  };
  for (const Case& c : cases) {
    g_directory.entries = c.entries;
    // Computed from the entries unless the case sets a size: two entries give 2 * 28 = 56.
    g_directory.size = c.size != 0 ? c.size : static_cast<ULONG>(c.entries.size() * sizeof(IMAGE_DEBUG_DIRECTORY));
    g_directory.none = c.none;
    GUID id{};
    EXPECT_EQ(qv::CLogicalFailureAnalyzer::ReadDebugId(reinterpret_cast<uintptr_t>(image), FakeDirectoryReader, id),
              c.result);
    if (c.result == S_OK) {
      EXPECT_EQ(id, expected);
    }
  }
}

TEST(PeTimeStamp, ConvertsTheSignedStampAndRefusesOtherHeaders) {
  struct Case {
    DWORD stamp;
    WORD year, month, day, hour, minute, second;
  } const cases[] = {{0, 1970, 1, 1, 0, 0, 0},
                     {0x7FFFFFFFu, 2038, 1, 19, 3, 14, 7},
                     {0xFFFFFFFFu, 1969, 12, 31, 23, 59, 59},
                     {1700000000u, 2023, 11, 14, 22, 13, 20}};
  BYTE image[256] = {'M', 'Z'};
  // The DOS header stores the offset of the PE header at 0x3C. The stamp follows 8 bytes into that
  // header, after the 4-byte signature and two 16-bit fields, so it is written at 0x88.
  const LONG peOffset = 0x80;
  memcpy(image + 0x3C, &peOffset, 4);
  memcpy(image + peOffset, "PE\0\0", 4);
  for (const Case& c : cases) {
    memcpy(image + peOffset + 8, &c.stamp, 4);
    SYSTEMTIME time{};
    // The stamp is read as signed seconds since the start of 1970: 0xFFFFFFFF is -1 and gives the
    // last second of 1969, and 0x7FFFFFFF is the latest time that can be expressed.
    ASSERT_EQ(qv::CLogicalFailureAnalyzer::ReadPeTimeStamp(image, time), S_OK);
    EXPECT_EQ(time.wYear, c.year);
    EXPECT_EQ(time.wMonth, c.month);
    EXPECT_EQ(time.wDay, c.day);
    EXPECT_EQ(time.wHour, c.hour);
    EXPECT_EQ(time.wMinute, c.minute);
    EXPECT_EQ(time.wSecond, c.second);
  }
  // One wrong byte in the PE signature is enough for a refusal; after it the DOS signature is
  // spoiled as well.
  image[peOffset + 1] = 'X';
  SYSTEMTIME time;
  EXPECT_EQ(qv::CLogicalFailureAnalyzer::ReadPeTimeStamp(image, time), E_INVALIDARG);
  image[0] = 0x7F;
  EXPECT_EQ(qv::CLogicalFailureAnalyzer::ReadPeTimeStamp(image, time), E_INVALIDARG);
}

}  // namespace
