/*
 * Files reports of logical failures: it samples, analyses the failure, sorts the report into a
 * bucket, writes it to a scrambled file and may start a callback program. CErrorInstance::Report
 * captures the registers and hands over to CErrorInstanceImpl, where Sample must come before File
 * because it loads the options File needs. File leaves the store open, so that
 * AttachKeyToLastReport can still add keys. FinishReport writes those keys, closes the file, runs
 * the callback and carries out a pending process end; the next File or the engine's destructor
 * calls it. The pending flags and the open store carry the state between these calls.
 */
#include "qvKorErrorInstance.h"

#include <atomic>
#include <cstdlib>
#include <cwctype>
#include <vector>

#include "qvCrc32.h"
#include "qvExceptionInfo.h"
#include "qvKeyValueCollection.h"
#include "qvKorLogicalFailureAnalyzer.h"
#include "qvModuleLoader.h"
#include "qvPathExpansion.h"
#include "qvStringObject.h"
#include "qvTrace.h"
#include "qvTrustVerifier.h"
#include "qvWString.h"

namespace qv {

namespace {

// A failure code, so that callers testing with FAILED stop on it; it says that no report is wanted
// rather than that something broke.
constexpr HRESULT kNotChosen = static_cast<HRESULT>(0x8007050Cu);

std::atomic<ReportRandomSource> g_randomSource{nullptr};
std::atomic<bool> g_fallbackSeeded{false};

// A replaced source follows the convention of rand_s and returns 0 for success. If the source
// fails, the number is put together from two rand() calls.
uint32_t DrawRandom() {
  ReportRandomSource source = g_randomSource.load();
  unsigned int value = 0;
  if ((source != nullptr ? source(&value) : rand_s(&value)) == 0) return value;
  // The exchange lets just one caller do the seeding, so later draws continue the sequence instead
  // of restarting it.
  if (!g_fallbackSeeded.exchange(true)) srand(GetTickCount());
  // rand() gives 15 bits or more; unsigned arithmetic wraps instead of overflowing.
  return static_cast<uint32_t>(rand()) * 32768u + static_cast<uint32_t>(rand());
}

}  // namespace

// Must not be inlined: the return address would then belong to the caller's caller instead of the
// code that asked.
__attribute__((noinline)) void CaptureCodeAddress(void** out) {
  if (out != nullptr) *out = __builtin_return_address(0);
}

void SetReportRandomSource(ReportRandomSource source) { g_randomSource.store(source); }

// Picks about one call in rate. With rate 10 a draw of 20 is chosen and 23 is not; rate 1 chooses
// every draw. Rate 0 is refused first, since the remainder would divide by zero.
HRESULT DrawReportSample(uint32_t rate) {
  if (rate == 0) return E_INVALIDARG;
  return DrawRandom() % rate != 0 ? kNotChosen : S_OK;
}

// The bucket is a CRC-32 over the lower-case module name in UTF-16, low byte first, followed by
// the 8 bytes of the module offset. Name "Ab" with offset 0x1234 gives 61 00 62 00 34 12 and six
// zero bytes. Failures at the same place in the same module thus share a bucket, whatever the
// capitals in the name. The offset is required; without a name it is hashed alone.
HRESULT SetBucketId(IKeyValueCollection* report) {
  if (report == nullptr) return E_INVALIDARG;
  uint64_t offset = 0;
  if (report->GetType(KeyOf(ErrorReportKey::ModuleOffset)) == ValueType::Empty ||
      !report->GetUInt64(KeyOf(ErrorReportKey::ModuleOffset), &offset))
    return E_INVALIDARG;
  std::vector<uint8_t> bytes;
  bytes.reserve(28);
  IObject* object = nullptr;
  if (report->GetType(KeyOf(ErrorReportKey::ModuleName)) != ValueType::Empty &&
      report->GetObject(KeyOf(ErrorReportKey::ModuleName), &object) && object != nullptr) {
    auto* name = dynamic_cast<IString*>(object);
    const WCHAR* text = name != nullptr ? name->GetStringW() : nullptr;
    for (; text != nullptr && *text != 0; ++text) {
      // The bytes are split off by hand here and for the offset below, so the layout does not
      // depend on how memory holds the numbers. Changing it would move known failures into new
      // bucket folders.
      const auto lower = static_cast<WCHAR>(std::towlower(static_cast<wint_t>(*text)));
      bytes.push_back(static_cast<uint8_t>(lower & 0xFF));
      bytes.push_back(static_cast<uint8_t>(lower >> 8));
    }
    object->Release();
  }
  for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<uint8_t>(offset >> (8 * b)));
  if (!report->SetDWORD(KeyOf(ErrorReportKey::Bucket), Crc32(bytes.data(), static_cast<uint32_t>(bytes.size()))))
    return E_UNEXPECTED;
  return S_OK;
}

// S_OK and S_FALSE are the verifier's two clear answers, trusted and not trusted. The error codes
// mean that no answer was reached: E_NOINTERFACE without library or verifier, E_UNEXPECTED when it
// is not ready, E_FAIL for any other answer.
HRESULT CheckCodeTrust(const void* address) {
  CModuleLoader loader;
  if (Failed(loader.LoadTrustLibrary())) return E_NOINTERFACE;
  // Declared after the loader and therefore destroyed before it, so the object is gone before the
  // loader that created it.
  CObjectPtr<IAddressTrustVerifier> verifier;
  if (Failed(loader.CreateObject(CLSID_AddressTrustVerifier, IID_IAddressTrustVerifier,
                                 reinterpret_cast<void**>(verifier.Receive()))) ||
      verifier.Get() == nullptr)
    return E_NOINTERFACE;
  if (verifier->Ready(TRUST_READY_QUERY) != TRUST_TRUSTED) return E_UNEXPECTED;
  const uint32_t answer = verifier->VerifyAddress(address, TRUST_CHECK_MODULE);
  if (answer == TRUST_TRUSTED) return S_OK;
  return answer == TRUST_NOT_TRUSTED ? S_FALSE : E_FAIL;
}

// The engine.

CErrorInstanceImpl::~CErrorInstanceImpl() {
  // Destroying the engine can block on the callback program and can end the process, when a report
  // or a process end is still pending.
  FinishReport();
  if (m_lastInstance != nullptr) m_lastInstance->Release();
}

// Reads the registry once per engine. A failed load is not remembered, so the next call tries
// again. With a null out it only makes sure that the options are loaded.
HRESULT CErrorInstanceImpl::LoadOptions(CErrorClientOptions* out) {
  CExceptionInfo info;
  try {
    if (!m_optionsLoaded) {
      if (!m_options.Load()) return E_FAIL;
      m_optionsLoaded = true;
    }
    if (out != nullptr) out->Assign(m_options);
    return S_OK;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

HRESULT CErrorInstanceImpl::Sample(uint32_t rate) {
  // The draw comes before the options, so calls that are not chosen never touch the registry.
  HRESULT hr = DrawReportSample(rate);
  if (FAILED(hr)) return hr;
  hr = LoadOptions();
  if (FAILED(hr)) return hr;
  if (!m_options.m_logLogicalFailures) return kNotChosen;
  return m_options.m_directory.IsEmpty() ? E_INVALIDARG : S_OK;
}

// The answer is kept for the whole process. Threads that arrive together may each work it out,
// which is harmless because they store the same result.
bool CErrorInstanceImpl::IsProtectedModeProcess() {
  static std::atomic<int> s_answer{-1};  // -1 undecided, 0 no, 1 yes
  int answer = s_answer.load();
  if (answer >= 0) return answer == 1;
  answer = 0;
  // Only a process that already has the browser frame loaded is asked; elsewhere the answer is no
  // and the library is not loaded for the test. A missing export or a failed call also counts as
  // no.
  if (GetModuleHandleW(TEXT("IEFRAME")) != nullptr) {
    CLibrary ieframe;
    if (ieframe.LoadEx(TEXT("IEFRAME.DLL"), 0)) {
      typedef HRESULT(WINAPI * PFN_IEIsProtectedModeProcess)(BOOL*);
      auto test = reinterpret_cast<PFN_IEIsProtectedModeProcess>(ieframe.GetProcAddress("IEIsProtectedModeProcess"));
      BOOL isProtected = FALSE;
      if (test != nullptr && SUCCEEDED(test(&isProtected)) && isProtected) answer = 1;
    }
  }
  s_answer.store(answer);
  return answer == 1;
}

// Opens a new file named after the report id, in the bucket folder or in target when one is given.
// S_FALSE means the bucket is full and nothing was opened. The cap is counted in the bucket folder
// even when the file goes to target.
HRESULT CErrorInstanceImpl::OpenReportFile(const CStringW& directory, IKeyValueCollection* report,
                                           const WCHAR* target) {
  uint32_t bucket = 0;
  GUID id;
  if (directory.IsEmpty() || !report->GetDWORD(KeyOf(ErrorReportKey::Bucket), &bucket) ||
      !report->GetGuid(KeyOf(ErrorReportKey::ReportId), &id))
    return E_INVALIDARG;
  CStringW bucketFolder;
  // Eight hexadecimal digits with leading zeros: directory "D:\R" and bucket 0x1A2B give
  // "D:\R\00001A2B".
  bucketFolder.Format(TEXT("%s\\%08X"), directory.GetString(), bucket);
  const DWORD attributes = GetFileAttributesW(bucketFolder.GetString());
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (exists) {
    DWORD count = 0;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((bucketFolder + TEXT("\\*.dat")).GetString(), &found);
    if (search == INVALID_HANDLE_VALUE) {
      // A folder without .dat files is a count of 0; other search errors end the attempt.
      if (GetLastError() != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(GetLastError());
    } else {
      do {
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL)) ++count;
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    DWORD cap = 0;
    if (FAILED(CErrorClientOptions::ReadMaxDumpsPerBucket(&cap))) return E_UNEXPECTED;
    // With a cap of 10, the tenth file is still written and the eleventh refused. A bucket folder
    // that does not exist yet skips the count.
    if (count >= cap) return S_FALSE;
  }
  CStringW folder = target != nullptr ? CStringW(target) : bucketFolder;
  if (target == nullptr && !exists && !CreateDirectoryW(bucketFolder.GetString(), nullptr))
    return HRESULT_FROM_WIN32(GetLastError());
  // GetTempPathW returns a path ending in a backslash; trimming it leaves exactly one separator in
  // the file name below.
  while (folder.GetLength() > 0 &&
         (folder[folder.GetLength() - 1] == TEXT('\\') || folder[folder.GetLength() - 1] == TEXT('/')))
    folder = folder.Left(folder.GetLength() - 1);
  CStringW file;
  file.Format(TEXT("%s\\%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X.dat"), folder.GetString(), id.Data1, id.Data2,
              id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6],
              id.Data4[7]);
  if (GetFileAttributesW(file.GetString()) != INVALID_FILE_ATTRIBUTES) return E_UNEXPECTED;
  m_store.SetScrambleKey(m_options.GetScrambleKey());
  // CREATE_NEW makes the open fail if the file has appeared since the check above. Others may read
  // the file while it is open but not write to it.
  return m_store.Open({file.GetString(), nullptr, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL,
                       CErrorInstanceStore::kStoreFlagScramble | CErrorInstanceStore::kStoreFlagScrambleCheck});
}

// S_OK means the report was written with everything asked for. S_FALSE means either that the
// bucket is full and nothing was written, or that the report was written but its minidump failed.
// The file stays open afterwards for further keys.
HRESULT CErrorInstanceImpl::File(const EXCEPTION_RECORD& record, const CONTEXT& context, const WCHAR* description,
                                 const void* codeAddress, DWORD category, DWORD result, DWORD subCode,
                                 bool terminateOwnProcess, bool dumpOnLogicalFailure, uint32_t sampleRate,
                                 const WCHAR* contextText) {
  // Closes the previous report first, as the engine has a single store and one set of pending
  // flags. If that report asked for a process end, it happens here.
  FinishReport();
  if (!m_optionsLoaded) return E_UNEXPECTED;
  HRESULT hr = m_analyzer.Initialize();
  if (FAILED(hr)) return hr;
  CObjectPtr<IKeyValueCollection> report;
  report.Attach(CKeyValueCollectionImpl::Create());
  if (report.Get() == nullptr) return E_OUTOFMEMORY;
  hr = m_analyzer.Analyze(context, description, codeAddress, category, result, subCode, report.Get());
  if (FAILED(hr)) return hr;

  auto setText = [&](ErrorReportKey key, const WCHAR* text) -> HRESULT {
    if (text == nullptr || text[0] == 0) return E_INVALIDARG;
    IString* object = CStringImpl::CreateW(text);
    if (object == nullptr) return E_OUTOFMEMORY;
    const bool set = report->SetObject(KeyOf(key), object);
    // Drops the reference from the creation whether or not the text was stored, so neither path
    // leaks it.
    object->Release();
    return set ? S_OK : E_UNEXPECTED;
  };
  if (!m_options.m_productName.IsEmpty() &&
      FAILED(hr = setText(ErrorReportKey::ProductName, m_options.m_productName.GetString())))
    return hr;
  if (!m_options.m_productVersion.IsEmpty() &&
      FAILED(hr = setText(ErrorReportKey::ProductVersion, m_options.m_productVersion.GetString())))
    return hr;
  if (!report->SetDWORD(KeyOf(ErrorReportKey::SampleRate), sampleRate)) return E_OUTOFMEMORY;
  if (contextText != nullptr && contextText[0] != 0 && FAILED(hr = setText(ErrorReportKey::Context, contextText)))
    return hr;
  // Must follow Analyze, which fills the report that the module name and offset are read from, and
  // precede OpenReportFile, which needs the bucket.
  hr = SetBucketId(report.Get());
  if (FAILED(hr)) return hr;

  bool own = false;
  if (report->GetType(KeyOf(ErrorReportKey::OwnProcess)) != ValueType::Empty)
    report->GetBool(KeyOf(ErrorReportKey::OwnProcess), &own);
  // Set before the file is opened, so the process end stays pending even when the bucket is full
  // or the file cannot be written. It needs both the caller's request and a report that concerns
  // this process.
  m_terminatePending = terminateOwnProcess && own;
  const bool isProtected = IsProtectedModeProcess();
  CStringW directory;
  if (!CPathExpansion::ExpandPath(m_options.m_directory.GetString(), directory)) return E_UNEXPECTED;

  // Starts as denied so that a foreign or protected-mode process skips the report folder and goes
  // straight to the temporary one. Otherwise the first attempt replaces it, and only a denied
  // access leads on to the second.
  hr = E_ACCESSDENIED;
  if (own && !isProtected) {
    hr = OpenReportFile(directory, report.Get(), nullptr);
    if (hr == S_FALSE) {
      m_reportPending = false;
      return S_FALSE;
    }
    if (FAILED(hr) && hr != E_ACCESSDENIED) return hr;
  }
  if (hr == E_ACCESSDENIED) {
    WCHAR temp[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, temp);
    if (n == 0 || n > MAX_PATH - 1) return HRESULT_FROM_WIN32(GetLastError());
    // Remembered for FinishReport, which tells the callback about it and removes the file if no
    // callback took it.
    m_inTemporaryFolder = true;
    hr = OpenReportFile(directory, report.Get(), temp);
    if (hr == S_FALSE) {
      m_reportPending = false;
      return S_FALSE;
    }
    if (FAILED(hr)) return hr;
  }
  hr = m_store.AddInstance(report.Get());
  if (FAILED(hr)) return hr;
  // Set only once the report is in the store, so a file whose report could not be added is closed
  // without a callback.
  m_reportPending = true;
  if (m_options.m_dumpOnLogicalFailure && dumpOnLogicalFailure &&
      FAILED(m_analyzer.WriteMiniDump(&m_store, m_options.m_dumpType, record, context)))
    return S_FALSE;
  return S_OK;
}

// Works only between File and FinishReport, while the store is open. Keys gather in one in-memory
// copy of the report's instance, and FinishReport writes them together.
HRESULT CErrorInstanceImpl::AttachKeyToLastReport(const WCHAR* name) {
  if (!m_store.IsOpen()) return E_UNEXPECTED;
  CObjectPtr<IKeyValueCollection> entry;
  HRESULT hr = CErrorInstanceStore::MakeKeyEntry(name, entry.Receive());
  if (FAILED(hr)) return hr;
  if (m_lastInstance == nullptr) {
    hr = m_store.GetUpdateCopy(&m_lastInstance);
    // Nothing to update yet, so the keys start in an empty collection; other errors are passed on.
    if (hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) {
      m_lastInstance = CIndexValueCollectionImpl::Create();
      if (m_lastInstance == nullptr) return E_OUTOFMEMORY;
    } else if (FAILED(hr)) {
      return hr;
    }
  }
  if (!m_lastInstance->AddObject(entry.Get())) QV_TRACE_ERROR(30, TEXT("key %s not attached to the report"), name);
  return S_OK;
}

// S_OK says that the program was started and has ended; its exit code is not looked at. S_FALSE
// says that no callback is configured.
HRESULT CErrorInstanceImpl::RunCallback(const CStringW& reportPath) {
  HRESULT hr = LoadOptions();
  if (FAILED(hr)) return hr;
  if (!m_options.m_callbackOnLogicalFailure || m_options.m_logicalFailureCallback.IsEmpty()) return S_FALSE;
  const CStringW& callback = m_options.m_logicalFailureCallback;
  CStringW line;
  line.Format(callback[0] == TEXT('"') ? TEXT("%ls /file \"%ls\"") : TEXT("\"%ls\" /file \"%ls\""),
              callback.GetString(), reportPath.GetString());
  if (m_inTemporaryFolder) line += TEXT(" /tempfile");
  // CreateProcessW may write into its command line, so it gets a modifiable copy.
  qv::WString buffer(line.GetString());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &process)) {
    hr = HRESULT_FROM_WIN32(GetLastError());
    QV_TRACE_ERROR(31, TEXT("callback %s not started: 0x%08X"), line.GetString(), hr);
    return hr;
  }
  // Waits without a limit, so FinishReport, and with it the next File or the destructor, lasts as
  // long as the program runs.
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return S_OK;
}

// Safe to call when nothing is open: it then only clears the flags and carries out a pending
// process end. The result is that of the process end; callback and update errors are only traced
// or dropped.
HRESULT CErrorInstanceImpl::FinishReport() {
  if (m_store.IsOpen()) {
    if (m_lastInstance != nullptr) {
      if (FAILED(m_store.UpdateInstance(m_lastInstance))) QV_TRACE_ERROR(32, TEXT("report update not written"));
      m_lastInstance->Release();
      m_lastInstance = nullptr;
    }
    CStringW path;
    // The path is taken before Close and the callback runs after it, so the program finds a
    // complete file that this process no longer holds open.
    if (m_reportPending) m_store.GetPath(path);
    m_store.Close();
    if (m_reportPending && !path.IsEmpty()) {
      const HRESULT hr = RunCallback(path);
      // A temporary file is kept only when the callback ran, since the program was told of it by
      // /tempfile. Files in the report folder stay in any case.
      if (m_inTemporaryFolder && hr != S_OK) DeleteFileW(path.GetString());
    }
  }
  // A next report on this engine starts afresh: it must not take a file in the report folder
  // for one in the temporary folder.
  m_reportPending = false;
  m_inTemporaryFolder = false;
  if (m_terminatePending) {
    // Cleared first, so that a failed attempt is not repeated by the next File or by the
    // destructor.
    m_terminatePending = false;
    return TerminateOwnProcess();
  }
  return S_OK;
}

HRESULT CErrorInstanceImpl::TerminateOwnProcess() {
  if (!TerminateProcess(GetCurrentProcess(), TERMINATE_EXIT_CODE)) {
    const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    QV_TRACE_ERROR(33, TEXT("process not ended: 0x%08X"), hr);
    return hr;
  }
  return S_OK;
}

// The front.

CErrorInstance::CErrorInstance() {
  CExceptionInfo info;
  try {
    m_engine = new CErrorInstanceImpl();
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) QV_TRACE_EXCEPTION(info);
}

// Deleting the engine also finishes a report that is still open.
CErrorInstance::~CErrorInstance() { delete m_engine; }

// Takes ownership of the new engine. The old one is deleted at once, which finishes its report;
// with null, Report answers E_OUTOFMEMORY.
void CErrorInstance::SetEngine(CErrorInstanceImpl* engine) {
  delete m_engine;
  m_engine = engine;
}

__attribute__((noinline)) HRESULT CErrorInstance::Report(const WCHAR* description, const void* codeAddress,
                                                         DWORD category, DWORD result, DWORD subCode,
                                                         bool terminateOwnProcess, bool dumpOnLogicalFailure,
                                                         uint32_t sampleRate, const WCHAR* context) {
  // The registers of this function inside its callers' stack, which stays live while the report
  // is filed.
  CONTEXT captured{};
  RtlCaptureContext(&captured);
  // Serves as the code address when the caller gives none. Like the captured registers, it relies
  // on this function not being inlined.
  const void* caller = __builtin_return_address(0);
  if (CheckCodeTrust(caller) == S_FALSE) return E_ACCESSDENIED;
  if (m_engine == nullptr) return E_OUTOFMEMORY;
  HRESULT hr = m_engine->Sample(sampleRate);
  if (FAILED(hr)) return hr;
  if (captured.Rip == 0) return E_UNEXPECTED;
  // No exception was raised; the record is made up for the minidump and uses the captured
  // instruction pointer, so that record and context name the same place.
  EXCEPTION_RECORD record{};
  record.ExceptionCode = 0x80000003u;
  record.ExceptionAddress = reinterpret_cast<PVOID>(captured.Rip);
  return m_engine->File(record, captured, description, codeAddress != nullptr ? codeAddress : caller, category, result,
                        subCode, terminateOwnProcess, dumpOnLogicalFailure, sampleRate, context);
}

}  // namespace qv
