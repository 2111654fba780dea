/*
 * Turns a failure noticed by running code into values in a key-value report and, through a
 * separate call, into a minidump of the reporting thread. Initialize must succeed first: it loads
 * the debugging-help functions and joins a symbol record counted across all live analyzers.
 * Analyze then stores time and ids, walks the stack, and describes the executable and the failure
 * site. Each address takes the same path: its module base is found first, and file path, version,
 * link time and debug id are read from that base. Stack walks and the dumps of WriteMiniDump take
 * turns under one process-wide lock.
 */
#include "qvKorLogicalFailureAnalyzer.h"

#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

#include "qvCrc32.h"
#include "qvExceptionInfo.h"
#include "qvKorErrorInstanceStore.h"
#include "qvLockGuard.h"
#include "qvPrivilege.h"
#include "qvSplitPath.h"
#include "qvStringConvert.h"
#include "qvStringObject.h"
#include "qvSynchronize.h"
#include "qvTrace.h"
#include "qvVersionInfo.h"
#include "qvWString.h"

namespace qv {

// The position matters: the getter reads m_exports[0], so this name must stay at index 0, and the
// count given to the base constructor must match the array length.
const char* const CImageDirectoryLibrary::NAMES[1] = {"ImageDirectoryEntryToDataEx"};

// The lock is built on the first call, so it can be used whatever the order in which static
// objects of other source files are constructed.
CCriticalSection& GetDbgHelpLock() {
  static CCriticalSection lock;
  return lock;
}

// Needs ReadVersion to have run: until then the company is empty and the answer is false. The
// match is a case-sensitive substring search, so text around the name, such as a legal suffix,
// does no harm.
bool CModuleFacts::IsOwn() const {
  return qv::WStringView(company.GetString()).find(TEXT("Korvane")) != qv::WStringView::npos;
}

namespace {

// FILETIME counts from 1601 and Unix time from 1970; the gap is 134774 days of 86400 seconds.
constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;

// Call it directly after the failing function, before anything else can overwrite the thread's
// last error. A last error of 0 becomes E_FAIL, because HRESULT_FROM_WIN32(0) is S_OK and the
// failure would read as success.
HRESULT FromLastError() {
  const DWORD error = GetLastError();
  return error != 0 ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

// The walk's function-table and module-base callbacks answer from the debugging-help library's
// record of the process, which SymInitializeW makes with the process's modules; without it they
// answer nothing and the walk ends at its first frame. A library without the function (the
// platform layer's) walks without one. The analyzers alive at one time share one record, which
// SymCleanup ends with the last of them while it still holds the library: a record left behind
// when the library goes keeps every module's file open (so that none can be deleted) and is made
// again, module by module, by the next analysis. Counted under the library's lock.
size_t g_symbolUsers = 0;

// A true result obliges the caller to make one matching ReleaseProcessSymbols call; after false it
// must make none.
bool AcquireProcessSymbols(HMODULE dbgHelp) {
  typedef BOOL(WINAPI * PFN_SymInitializeW)(HANDLE process, PCWSTR searchPath, BOOL invadeProcess);
  const auto initialize = reinterpret_cast<PFN_SymInitializeW>(::GetProcAddress(dbgHelp, "SymInitializeW"));
  if (initialize == nullptr) return false;
  CLockGuard guard(GetDbgHelpLock());
  // Only the first user initializes the record. If that fails the count stays 0, so the next
  // analyzer tries again. TRUE makes the library list the modules already loaded in the process.
  if (g_symbolUsers == 0 && !initialize(GetCurrentProcess(), nullptr, TRUE)) return false;
  ++g_symbolUsers;
  return true;
}

// Call once for each successful acquire: the count is unsigned, so an extra call at 0 would wrap
// it to a huge value and cleanup would no longer be reached.
void ReleaseProcessSymbols(HMODULE dbgHelp) {
  typedef BOOL(WINAPI * PFN_SymCleanup)(HANDLE process);
  const auto cleanup = reinterpret_cast<PFN_SymCleanup>(::GetProcAddress(dbgHelp, "SymCleanup"));
  CLockGuard guard(GetDbgHelpLock());
  if (--g_symbolUsers == 0 && cleanup != nullptr) cleanup(GetCurrentProcess());
}

SYSTEMTIME SystemTimeFromUnix(int64_t seconds, int milliseconds) {
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds(seconds)};
  // floor rounds down for times before 1970 too. For -1 second it gives 1969-12-31 and leaves a
  // clock of 23:59:59; for 86399 it gives 1970-01-01 with the same clock.
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<std::chrono::seconds> clock{at - day};
  SYSTEMTIME time{};
  time.wYear = static_cast<WORD>(static_cast<int>(date.year()));
  time.wMonth = static_cast<WORD>(static_cast<unsigned>(date.month()));
  time.wDay = static_cast<WORD>(static_cast<unsigned>(date.day()));
  // c_encoding counts from Sunday as 0, as wDayOfWeek does; 1970-01-01, a Thursday, gives 4.
  time.wDayOfWeek = static_cast<WORD>(weekday{day}.c_encoding());
  time.wHour = static_cast<WORD>(clock.hours().count());
  time.wMinute = static_cast<WORD>(clock.minutes().count());
  time.wSecond = static_cast<WORD>(clock.seconds().count());
  time.wMilliseconds = static_cast<WORD>(milliseconds);
  return time;
}

bool SetString(IKeyValueCollection* report, ErrorReportKey key, const CStringW& text) {
  IString* object = CStringImpl::CreateW(text.GetString());
  if (object == nullptr) return false;
  const bool set = report->SetObject(KeyOf(key), object);
  // The reference from CreateW is given up here whether or not the report took the object, so
  // neither outcome leaks it.
  object->Release();
  return set;
}

bool SetTime(IKeyValueCollection* report, ErrorReportKey key, const SYSTEMTIME& time) {
  // The time is stored as its raw 16 bytes, eight WORDs, so a reader must copy the block back into
  // a SYSTEMTIME.
  static_assert(sizeof(SYSTEMTIME) == sizeof(Block16));
  Block16 block;
  memcpy(&block, &time, sizeof block);
  return report->SetValue16(KeyOf(key), &block);
}

}  // namespace

// Further calls after a success return at once. After a failure m_initialized stays false, so a
// later call runs through the loading again.
HRESULT CLogicalFailureAnalyzer::Initialize() {
  if (m_initialized) return S_OK;
  if (!m_dbgHelp.LoadFromSystemDirectory()) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  if (m_dbgHelp.GetMiniDumpWriteDump() == nullptr || m_dbgHelp.GetStackWalk64() == nullptr) return E_UNEXPECTED;
  if (!m_imageDirectory.LoadFromSystemDirectory()) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  if (m_imageDirectory.GetImageDirectoryEntryToDataEx() == nullptr) return E_UNEXPECTED;
  // Done last, so no earlier return can leave a symbol user counted. A false result is not an
  // error: the analyzer works without the record and the destructor then releases nothing.
  m_symbols = AcquireProcessSymbols(m_dbgHelp.GetModule());
  m_initialized = true;
  return S_OK;
}

// The destructor body runs before the members are destroyed, so m_dbgHelp still holds the library
// when SymCleanup is looked up and called.
CLogicalFailureAnalyzer::~CLogicalFailureAnalyzer() {
  if (m_symbols) ReleaseProcessSymbols(m_dbgHelp.GetModule());
}

// For an address inside a loaded image the allocation base is the image's load address, which is
// also its HMODULE: with a module loaded at 0x180000000, address 0x180001234 gives 0x180000000.
// Heap or stack addresses also succeed here, with a base that belongs to no module.
HRESULT CLogicalFailureAnalyzer::GetModuleBase(const void* address, uintptr_t& base) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(address, &info, sizeof info) != sizeof info) return E_UNEXPECTED;
  // Free address space has no allocation base.
  if (info.AllocationBase == nullptr) return E_INVALIDARG;
  base = reinterpret_cast<uintptr_t>(info.AllocationBase);
  return S_OK;
}

HRESULT CLogicalFailureAnalyzer::GetModuleFacts(const void* address, CModuleFacts& facts) {
  HRESULT hr = GetModuleBase(address, facts.base);
  if (FAILED(hr)) return hr;
  std::vector<WCHAR> buffer;
  // A full buffer means the path was cut off, so only a length below the size is accepted. A path
  // of 300 characters fills the first buffer of 260 and is read whole into the second of 520. The
  // last size tried, 33020, exceeds the longest path Windows allows, 32767.
  for (DWORD size = MAX_PATH; size <= 32767 + MAX_PATH; size += MAX_PATH) {
    buffer.assign(size, 0);
    const DWORD n = GetModuleFileNameW(reinterpret_cast<HMODULE>(facts.base), buffer.data(), size);
    if (n == 0) return FromLastError();
    if (n < size) {
      facts.path = CStringW(buffer.data(), static_cast<int>(n));
      break;
    }
  }
  if (facts.path.IsEmpty()) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  CStringW name = facts.path;
  // ReverseFind gives -1 when there is no separator, and Mid(0) then keeps the whole text.
  const int slash = std::max(name.ReverseFind(TEXT('\\')), name.ReverseFind(TEXT('/')));
  name = name.Mid(slash + 1);
  const int dot = name.ReverseFind(TEXT('.'));
  // Only the last extension goes: "a.b.dll" becomes "a.b". A dot in first place is kept, since
  // cutting there would leave an empty name.
  facts.name = dot > 0 ? name.Left(dot) : name;
  return S_OK;
}

// Needs facts.path, so GetModuleFacts comes first. On failure version and company are left as they
// were, which is empty for fresh facts.
HRESULT CLogicalFailureAnalyzer::ReadVersion(CModuleFacts& facts) {
  CVersionInfo info;
  if (!info.Load(facts.path.GetString())) return FromLastError();
  const VS_FIXEDFILEINFO& fixed = info.GetFixedInfo();
  facts.version.Format(TEXT("%u.%u.%u.%u"), HIWORD(fixed.dwFileVersionMS), LOWORD(fixed.dwFileVersionMS),
                       HIWORD(fixed.dwFileVersionLS), LOWORD(fixed.dwFileVersionLS));
  facts.company = info.GetString(CVersionInfo::CompanyName);
  return S_OK;
}

// The base must point at the headers of a mapped image. The four bytes at 0x3C give the position
// of the PE signature; the stamp lies 8 bytes past that, after the signature (4), the machine type
// (2) and the section count (2).
HRESULT CLogicalFailureAnalyzer::ReadPeTimeStamp(const BYTE* base, SYSTEMTIME& time) {
  if (base == nullptr || base[0] != 'M' || base[1] != 'Z') return E_INVALIDARG;
  LONG peOffset = 0;
  memcpy(&peOffset, base + 0x3C, sizeof peOffset);
  DWORD signature = 0, stamp = 0;
  memcpy(&signature, base + peOffset, sizeof signature);
  if (signature != 0x00004550u) return E_INVALIDARG;
  memcpy(&stamp, base + peOffset + 8, sizeof stamp);
  time = SystemTimeFromUnix(static_cast<int32_t>(stamp), 0);
  return S_OK;
}

HRESULT CLogicalFailureAnalyzer::GetLinkTime(const CModuleFacts& facts, SYSTEMTIME& time) {
  const auto* image = reinterpret_cast<const BYTE*>(facts.base);
  if (image == nullptr) return E_INVALIDARG;
  // An image that starts with these two bytes is settled by its header alone: if the PE signature
  // does not match, that error is returned and the file time is not tried.
  if (image[0] == 'M' && image[1] == 'Z') return ReadPeTimeStamp(image, time);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(facts.path.GetString(), GetFileExInfoStandard, &data)) return FromLastError();
  const uint64_t ticks =
      (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  // Ticks are 100 nanoseconds long. 116444736012345678 ticks are 11644473601 whole seconds, so 1
  // second after 1970 starts, and the milliseconds are 234.
  time = SystemTimeFromUnix(static_cast<int64_t>(ticks / 10000000u) - kSecondsFrom1601To1970,
                            static_cast<int>((ticks / 10000u) % 1000u));
  return S_OK;
}

// Looks for the first CodeView record that carries a GUID. Entries of other types, and CodeView
// records with another signature, are passed over; if none fits, the result is ERROR_NOT_FOUND.
HRESULT CLogicalFailureAnalyzer::ReadDebugId(uintptr_t base, PFN_ImageDirectoryEntryToDataEx directory, GUID& id) {
  if (directory == nullptr) return E_NOINTERFACE;
  ULONG size = 0;
  // TRUE says the image is laid out as the loader maps it, which is also why AddressOfRawData, an
  // offset from the load address, can be added to the base below.
  const auto* entries = static_cast<const IMAGE_DEBUG_DIRECTORY*>(
      directory(reinterpret_cast<PVOID>(base), TRUE, IMAGE_DIRECTORY_ENTRY_DEBUG, &size, nullptr));
  if (entries == nullptr) return FromLastError();
  if (size < sizeof(IMAGE_DEBUG_DIRECTORY)) return E_UNEXPECTED;
  for (ULONG i = 0; i < size / sizeof(IMAGE_DEBUG_DIRECTORY); ++i) {
    const IMAGE_DEBUG_DIRECTORY& entry = entries[i];
    if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW) continue;
    if (entry.SizeOfData < 4) return E_UNEXPECTED;
    const auto* data = reinterpret_cast<const BYTE*>(base + entry.AddressOfRawData);
    DWORD signature = 0;
    memcpy(&signature, data, sizeof signature);
    // The signature and the 16 bytes of the id must both be inside the record.
    if (signature == 0x53445352u && entry.SizeOfData >= 4 + sizeof(GUID)) {
      memcpy(&id, data + 4, sizeof id);
      return S_OK;
    }
  }
  return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

HRESULT CLogicalFailureAnalyzer::GetDebugId(const void* address, GUID& id) const {
  uintptr_t base = 0;
  const HRESULT hr = GetModuleBase(address, base);
  if (FAILED(hr)) return hr;
  return ReadDebugId(base, m_imageDirectory.GetImageDirectoryEntryToDataEx(), id);
}

// The walk's module bases come from the system, which knows every module loaded now: a return
// address in a module loaded after the library's record was made (a plug-in) would otherwise end
// the walk there.
DWORD64 CALLBACK CLogicalFailureAnalyzer::ModuleBaseOf(HANDLE, DWORD64 address) {
  uintptr_t base = 0;
  // Zero is how this callback tells the walker that no module holds the address.
  return SUCCEEDED(GetModuleBase(reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), base)) ? base : 0;
}

// Must run on the thread whose context was captured, because the walk reads the current thread's
// live stack. It stores the hash of the frames and, if one is found, the facts of the first own
// module.
HRESULT CLogicalFailureAnalyzer::AnalyzeStack(const CONTEXT& captured, IKeyValueCollection* report) {
  PFN_StackWalk64 walk = m_dbgHelp.GetStackWalk64();
  if (walk == nullptr || m_dbgHelp.GetSymFunctionTableAccess64() == nullptr ||
      m_dbgHelp.GetSymGetModuleBase64() == nullptr)
    return E_NOINTERFACE;
  // StackWalk64 changes the context as it unwinds, so it works on a copy and the caller's stays
  // usable for a dump.
  CONTEXT context = captured;
  STACKFRAME64 frames[MAX_FRAMES];
  int count = 0;
  {
    STACKFRAME64 frame{};
    frame.AddrPC.Offset = context.Rip;
    frame.AddrPC.Mode = AddrModeFlat;
    frame.AddrStack.Offset = context.Rsp;
    frame.AddrStack.Mode = AddrModeFlat;
    frame.AddrFrame.Offset = context.Rbp;
    frame.AddrFrame.Mode = AddrModeFlat;
    // Held for the walk only; the module lookups and file reads below run after it is released.
    CLockGuard guard(GetDbgHelpLock());
    while (count < MAX_FRAMES &&
           walk(IMAGE_FILE_MACHINE_AMD64, GetCurrentProcess(), GetCurrentThread(), &frame, &context, nullptr,
                m_dbgHelp.GetSymFunctionTableAccess64(), ModuleBaseOf, nullptr))
      frames[count++] = frame;
  }
  // The first frame is the captured function itself and is left out below, so at least one caller
  // is needed. With MAX_FRAMES at 10, at most nine frames are hashed.
  if (count < 2) return E_UNEXPECTED;

  std::vector<BYTE> hashed;
  hashed.reserve(48u * static_cast<size_t>(count));
  bool ownFound = false;
  for (int i = 1; i < count; ++i) {
    const DWORD64 pc = frames[i].AddrPC.Offset;
    CModuleFacts facts;
    const bool found = SUCCEEDED(GetModuleFacts(reinterpret_cast<const void*>(pc), facts));
    // Offsets from the load address keep the hash equal when a module loads elsewhere in another
    // run: pc 0x7FF600001234 with base 0x7FF600000000 gives 0x1234. An address outside every
    // module is hashed as it is.
    const uint64_t offset = found ? pc - facts.base : pc;
    // The test of ownFound comes before ReadVersion, so version resources are no longer read once
    // the own module is known.
    if (found && !ownFound && SUCCEEDED(ReadVersion(facts)) && facts.IsOwn()) {
      // Set before any key is stored, so the first own module stays the chosen one even if some of
      // its facts cannot be read.
      ownFound = true;
      GUID id;
      if (SUCCEEDED(GetDebugId(reinterpret_cast<const void*>(pc), id))) {
        if (!report->SetGuid(KeyOf(ErrorReportKey::StackModuleDebugId), &id)) return E_OUTOFMEMORY;
      } else {
        QV_TRACE_INFO(20, TEXT("no debug id for %s"), facts.path.GetString());
      }
      SYSTEMTIME linkTime;
      // A failure in this chain leaves out the keys after it but does not stop the analysis. Empty
      // texts are skipped without breaking the chain.
      if (SUCCEEDED(GetLinkTime(facts, linkTime)) &&
          (facts.path.IsEmpty() || SetString(report, ErrorReportKey::StackModulePath, facts.path)) &&
          (facts.name.IsEmpty() || SetString(report, ErrorReportKey::StackModuleName, facts.name)) &&
          (facts.version.IsEmpty() || SetString(report, ErrorReportKey::StackModuleVersion, facts.version)) &&
          SetTime(report, ErrorReportKey::StackModuleTime, linkTime))
        report->SetUInt64(KeyOf(ErrorReportKey::StackModuleOffset), offset);
    }
    if (found) {
      const WCHAR* name = facts.name.GetString();
      hashed.insert(hashed.end(), reinterpret_cast<const BYTE*>(name),
                    reinterpret_cast<const BYTE*>(name + facts.name.GetLength()));
    }
    // The offset goes in as eight bytes, lowest first. Name "app" with offset 0x1234 adds six
    // bytes of UTF-16 text, then 34 12 and six zero bytes. Changing the name form or this layout
    // changes every stored hash.
    for (int b = 0; b < 8; ++b) hashed.push_back(static_cast<BYTE>(offset >> (8 * b)));
  }
  if (!report->SetDWORD(KeyOf(ErrorReportKey::StackHash), Crc32(hashed.data(), static_cast<uint32_t>(hashed.size()))))
    return E_OUTOFMEMORY;
  return S_OK;
}

// Base, path, name and link time (each failure returned), and the version (a failure only traced).
HRESULT CLogicalFailureAnalyzer::GetFactsWithTime(const void* address, CModuleFacts& facts, SYSTEMTIME& time) {
  HRESULT hr = GetModuleFacts(address, facts);
  if (SUCCEEDED(hr)) hr = GetLinkTime(facts, time);
  if (FAILED(hr)) return hr;
  // Version and company then stay empty, so Analyze leaves out the version key and IsOwn answers
  // false.
  if (FAILED(ReadVersion(facts))) QV_TRACE_WARNING(21, TEXT("no version of %s"), facts.path.GetString());
  return S_OK;
}

// Call on the reporting thread, after Initialize. Keys are stored as they are found, so a failure
// part of the way leaves the earlier ones in the report.
HRESULT CLogicalFailureAnalyzer::Analyze(const CONTEXT& context, const WCHAR* description, const void* codeAddress,
                                         DWORD category, DWORD result, DWORD subCode, IKeyValueCollection* report) {
  if (report == nullptr) return E_INVALIDARG;
  CExceptionInfo info;
  try {
    SYSTEMTIME now;
    GetSystemTime(&now);
    GUID reportId;
    HRESULT hr = CoCreateGuid(&reportId);
    if (FAILED(hr)) return hr;
    const DWORD processId = GetCurrentProcessId();
    DWORD sessionId = 0;
    if (!ProcessIdToSessionId(processId, &sessionId)) return FromLastError();
    if (!report->SetDWORD(KeyOf(ErrorReportKey::Reserved), 0) || !SetTime(report, ErrorReportKey::Time, now) ||
        !report->SetGuid(KeyOf(ErrorReportKey::ReportId), &reportId) ||
        !report->SetDWORD(KeyOf(ErrorReportKey::ProcessId), processId) ||
        !report->SetDWORD(KeyOf(ErrorReportKey::ThreadId), GetCurrentThreadId()) ||
        !report->SetDWORD(KeyOf(ErrorReportKey::SessionId), sessionId) ||
        !report->SetDWORD(KeyOf(ErrorReportKey::Category), category) ||
        !report->SetDWORD(KeyOf(ErrorReportKey::Result), result) ||
        !report->SetDWORD(KeyOf(ErrorReportKey::SubCode), subCode))
      return E_OUTOFMEMORY;

    // A failed walk ends the analysis here, before any process or failure-site key is stored.
    hr = AnalyzeStack(context, report);
    if (FAILED(hr)) return hr;

    // The process.
    HMODULE executable = GetModuleHandleW(nullptr);
    if (executable == nullptr) return FromLastError();
    CModuleFacts process;
    SYSTEMTIME processTime;
    // A module handle is the image's load address, so it serves as an address inside the module.
    hr = GetFactsWithTime(executable, process, processTime);
    if (FAILED(hr)) return hr;
    if (!SetString(report, ErrorReportKey::ProcessImagePath, process.path) ||
        !SetString(report, ErrorReportKey::ProcessImageName, process.name) ||
        (!process.version.IsEmpty() && !SetString(report, ErrorReportKey::ProcessImageVersion, process.version)) ||
        !SetTime(report, ErrorReportKey::ProcessImageTime, processTime) ||
        !report->SetBool(KeyOf(ErrorReportKey::OwnProcess), process.IsOwn()))
      return E_OUTOFMEMORY;

    // The failure site.
    CModuleFacts site;
    SYSTEMTIME siteTime;
    // The code address must lie in a loaded module; for any other, no file name is found and the
    // analysis fails.
    hr = GetFactsWithTime(codeAddress, site, siteTime);
    if (FAILED(hr)) return hr;
    GUID siteId;
    // A missing debug id is only traced, and its key is left out of the report.
    const bool haveId = SUCCEEDED(GetDebugId(codeAddress, siteId));
    if (!haveId) QV_TRACE_INFO(23, TEXT("no debug id for %s"), site.path.GetString());
    if (!SetString(report, ErrorReportKey::ModulePath, site.path) ||
        !SetString(report, ErrorReportKey::ModuleName, site.name) ||
        (!site.version.IsEmpty() && !SetString(report, ErrorReportKey::ModuleVersion, site.version)))
      return E_OUTOFMEMORY;
    if (!SetTime(report, ErrorReportKey::ModuleTime, siteTime) ||
        !report->SetUInt64(KeyOf(ErrorReportKey::ModuleOffset),
                           static_cast<uint64_t>(reinterpret_cast<uintptr_t>(codeAddress) - site.base)))
      return E_UNEXPECTED;
    if (haveId && !report->SetGuid(KeyOf(ErrorReportKey::ModuleDebugId), &siteId)) return E_OUTOFMEMORY;

    // The description: the caller's, or the same string object as the module name.
    if (description != nullptr && description[0] != 0) {
      if (!SetString(report, ErrorReportKey::Description, description)) return E_OUTOFMEMORY;
    } else if (report->GetType(KeyOf(ErrorReportKey::ModuleName)) == ValueType::Object) {
      IObject* name = nullptr;
      if (report->GetObject(KeyOf(ErrorReportKey::ModuleName), &name) && name != nullptr) {
        const bool set = report->SetObject(KeyOf(ErrorReportKey::Description), name);
        // Releases the reference that GetObject handed out, before the result is tested, so the
        // error return does not leak it.
        name->Release();
        if (!set) return E_OUTOFMEMORY;
      }
    }
    return S_OK;
  }
  // Strings and vectors above can throw when memory runs out; a handled exception ends in
  // E_OUTOFMEMORY instead of reaching the code that reported the failure.
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

namespace {
// Only the reporting thread goes into the dump.
BOOL CALLBACK IncludeReportingThread(PVOID param, PMINIDUMP_CALLBACK_INPUT input, PMINIDUMP_CALLBACK_OUTPUT) {
  // Other callback types get TRUE, so nothing else is held back. For a thread, FALSE leaves it out
  // of the dump.
  if (input->CallbackType != IncludeThreadCallback) return TRUE;
  return input->IncludeThread.ThreadId == *static_cast<const DWORD*>(param);
}
}  // namespace

HRESULT CLogicalFailureAnalyzer::WriteMiniDump(CErrorInstanceStore* store, DWORD dumpType,
                                               const EXCEPTION_RECORD& record, const CONTEXT& context) {
  if (store == nullptr) return E_INVALIDARG;
  CStringW path;
  HRESULT hr = store->GetPath(path);
  if (FAILED(hr)) return hr;
  path += TEXT(".tmp");
  // EXCEPTION_POINTERS takes non-const pointers, so the caller's const record and context are
  // copied.
  EXCEPTION_RECORD recordCopy = record;
  CONTEXT contextCopy = context;
  EXCEPTION_POINTERS pointers{&recordCopy, &contextCopy};
  {
    // The lock covers the writing only and is free again before the store reads the file.
    CLockGuard guard(GetDbgHelpLock());
    hr = WriteDumpFile(path.GetString(), dumpType, &pointers);
  }
  if (SUCCEEDED(hr)) hr = store->AddDumpAttachment(path.GetString(), path.GetString());
  // Must follow AddDumpAttachment, which is given this path. It also clears a partly written file
  // after a failed dump, and its own result does not change hr.
  DeleteFileW(path.GetString());
  return hr;
}

// Takes no lock itself: WriteMiniDump calls it with GetDbgHelpLock() held, and a direct caller has
// to do the same. An existing file at the path is overwritten.
HRESULT CLogicalFailureAnalyzer::WriteDumpFile(const WCHAR* path, DWORD dumpType, EXCEPTION_POINTERS* pointers) {
  if (path == nullptr || path[0] == 0) return E_INVALIDARG;
  PFN_MiniDumpWriteDump write = m_dbgHelp.GetMiniDumpWriteDump();
  if (write == nullptr) return E_NOINTERFACE;
  CHandle file(CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.Get() == INVALID_HANDLE_VALUE || file.Get() == nullptr) return E_FAIL;
  CPrivilege privilege;
  // Without the privilege the dump is still attempted, since the process is opening only itself.
  if (!privilege.EnableForCurrentThread() || !privilege.EnableDebugPrivilege())
    QV_TRACE_WARNING(24, TEXT("debug privilege not enabled for the dump"));
  CHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId()));
  if (process.Get() == nullptr) return E_FAIL;
  DWORD threadId = GetCurrentThreadId();
  // The exception is tied to the current thread, so this must run on the thread that reports. TRUE
  // marks the pointers as addresses in the dumped process, which is this one.
  MINIDUMP_EXCEPTION_INFORMATION exception{threadId, pointers, TRUE};
  // The callback gets the address of the local threadId, which stays valid because the writer
  // returns only when the dump is done.
  MINIDUMP_CALLBACK_INFORMATION callback{IncludeReportingThread, &threadId};
  if (!write(process.Get(), GetCurrentProcessId(), file.Get(), static_cast<MINIDUMP_TYPE>(dumpType), &exception,
             nullptr, &callback))
    return E_FAIL;
  return S_OK;
}

}  // namespace qv
