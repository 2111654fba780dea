/*
 * Reads the version resource of a file, and separately the version of the running Windows.
 * CVersionInfo::Load resolves the path with CSplitPath, fetches the resource block, copies the
 * fixed part and then looks up each named string in the first language listed.
 * CWindowsVersion::Load fills one shared record once per module load, normally during static
 * initialisation, and Get hands out a pointer to it. The comparison functions do not use that
 * record: they ask VerifyVersionInfoW on each call.
 */
#include "qvVersionInfo.h"

#include <qvplatform/exports.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "qvExceptionInfo.h"
#include "qvMemory.h"
#include "qvSplitPath.h"
#include "qvTrace.h"

namespace qv {

namespace {

// Reset gives the i-th name to m_strings[i], so the order here decides which slot holds which
// field.
const WCHAR* const FIELD_NAMES[CVersionInfo::FIELD_COUNT] = {
    TEXT("Comments"),     TEXT("CompanyName"),    TEXT("FileDescription"), TEXT("FileVersion"),
    TEXT("InternalName"), TEXT("LegalCopyright"), TEXT("LegalTrademarks"), TEXT("OriginalFilename"),
    TEXT("ProductName"),  TEXT("ProductVersion"), TEXT("PrivateBuild"),    TEXT("SpecialBuild")};

// The version record is written once, under the once-flag of its successful load.
struct WindowsVersionState {
  // Load takes the lock to fill record and sets loaded afterwards. Whoever sees loaded as true may
  // read record without the lock, because it is not written again.
  std::mutex lock;
  std::atomic<bool> loaded{false};
  RTL_OSVERSIONINFOEXW record{};
};

// A function-local object, not a heap one: the module that holds it unloads and loads again, and
// each load would leave one record behind.
WindowsVersionState& VersionState() {
  // Built on the first call, so Load can already use it from the static initialiser below.
  static WindowsVersionState state;
  return state;
}

// Fill the record before the module's code runs, as the system's own start-up does.
const bool g_versionLoadedAtStart = CWindowsVersion::Load();

}  // namespace

CVersionInfo::CVersionInfo() { Reset(); }

void CVersionInfo::Reset() {
  // The field names are set along with the cleared values because Load takes its queries from
  // them.
  memset(&m_fixed, 0, sizeof(m_fixed));
  for (int i = 0; i < FIELD_COUNT; ++i) {
    m_strings[i].SetFieldName(FIELD_NAMES[i]);
    m_strings[i].Value().Empty();
  }
}

BOOL CVersionInfo::QueryStringFileInfo(WORD language, WORD codePage, const WCHAR* field, const void* block,
                                       CStringW& out) {
  out.Empty();
  CExceptionInfo info;
  try {
    CStringW query;
    // Language and code page are written as four hex digits each: 0x0409 and 0x04b0 give
    // \StringFileInfo\040904b0\ProductName.
    query.Format(TEXT("\\StringFileInfo\\%04x%04x\\%s"), language, codePage, field);
    LPVOID value = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(block, query.GetString(), &value, &length) || length == 0) {
      QV_TRACE_INFO(1, TEXT("version string %s not found"), query.GetString());
      return FALSE;
    }
    const WCHAR* text = static_cast<const WCHAR*>(value);
    // For strings the length counts characters, including the terminator and possible padding, so
    // closing zeros are cut: "1.0" reported as 4 becomes 3. The text is copied since value points
    // into the caller's block.
    int chars = static_cast<int>(length);
    while (chars > 0 && text[chars - 1] == 0) --chars;
    out.SetString(text, chars);
    return TRUE;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return FALSE;
}

BOOL CVersionInfo::Load(const WCHAR* file) {
  CExceptionInfo info;
  try {
    Reset();
    // path below refers to a string inside split, so split must live as long as path is used.
    CSplitPath split;  // an empty name stands for the host executable
    if (!split.Split(file)) {
      QV_TRACE_ERROR(2, TEXT("no path for the version information of %s"), file ? file : TEXT("(null)"));
      return FALSE;
    }
    const CStringW& path = split.GetFullPath();
    DWORD handle = 0;
    DWORD size = ::GetFileVersionInfoSizeW(path.GetString(), &handle);
    if (size == 0) {
      QV_TRACE_ERROR(3, TEXT("GetFileVersionInfoSizeW(%s) failed: %u"), path.GetString(), GetLastError());
      return FALSE;
    }
    CMemory buffer;
    void* block = buffer.Allocate(size);
    if (block == nullptr) {
      QV_TRACE_ERROR(4, TEXT("no memory for %u bytes of version information"), size);
      return FALSE;
    }
    if (!::GetFileVersionInfoW(path.GetString(), handle, size, block)) {
      QV_TRACE_ERROR(5, TEXT("GetFileVersionInfoW(%s) failed: %u"), path.GetString(), GetLastError());
      return FALSE;
    }
    LPVOID value = nullptr;
    UINT length = 0;
    // The exact size check keeps the copy into m_fixed within the block.
    if (!::VerQueryValueW(block, TEXT("\\"), &value, &length) || length != sizeof(VS_FIXEDFILEINFO)) {
      QV_TRACE_ERROR(6, TEXT("no fixed file information in %s"), path.GetString());
      return FALSE;
    }
    memcpy(&m_fixed, value, sizeof(m_fixed));
    // From here on a failure returns FALSE with m_fixed already filled.
    if (!::VerQueryValueW(block, TEXT("\\VarFileInfo\\Translation"), &value, &length)) {
      QV_TRACE_ERROR(7, TEXT("no translation table in %s"), path.GetString());
      return FALSE;
    }
    QV_TRACE_INFO(8, TEXT("%u translations in %s"), length / 4, path.GetString());
    // Each translation is a language word and a code page word, 4 bytes in all. A table of 8 bytes
    // lists two, of which only the first is used. A string that is missing stays empty and does
    // not make the load fail.
    if (length >= 4) {
      WORD pair[2];
      memcpy(pair, value, sizeof(pair));
      for (CVersionInfoString& entry : m_strings)
        QueryStringFileInfo(pair[0], pair[1], entry.GetFieldName(), block, entry.Value());
    }
    return TRUE;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return FALSE;
}

bool CWindowsVersion::Load() {
  WindowsVersionState& state = VersionState();
  if (state.loaded.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> guard(state.lock);
  // Relaxed order is enough here, because the mutex already orders this read after another
  // thread's write.
  if (state.loaded.load(std::memory_order_relaxed)) return true;
  HMODULE ntdll = ::GetModuleHandleW(TEXT("ntdll"));
  if (ntdll == nullptr) {
    QV_TRACE_ERROR(9, TEXT("ntdll is not loaded: %u"), GetLastError());
    return false;
  }
  auto rtlGetVersion = reinterpret_cast<PFN_RtlGetVersion>(::GetProcAddress(ntdll, "RtlGetVersion"));
  if (rtlGetVersion == nullptr) return false;
  RTL_OSVERSIONINFOEXW record;
  memset(&record, 0, sizeof(record));
  // The size must be set before the call: it tells RtlGetVersion that the extended structure is
  // given.
  record.dwOSVersionInfoSize = sizeof(record);
  NTSTATUS status = rtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&record));
  if (status != STATUS_SUCCESS) {
    QV_TRACE_ERROR(10, TEXT("RtlGetVersion failed: 0x%08x"), static_cast<DWORD>(status));
    return false;
  }
  // Only a complete result reaches the shared record. After a failure it stays zeroed, and the
  // next call tries again.
  state.record = record;
  state.loaded.store(true, std::memory_order_release);
  return true;
}

const RTL_OSVERSIONINFOEXW* CWindowsVersion::Get() {
  // The result is deliberately not checked: the pointer is never null, and after a failed load it
  // leads to a record of zeros.
  Load();
  return &VersionState().record;
}

bool CWindowsVersion::IsVersionOrGreater(WORD major, WORD minor) {
  OSVERSIONINFOEXW wanted;
  memset(&wanted, 0, sizeof(wanted));
  wanted.dwOSVersionInfoSize = sizeof(wanted);
  wanted.dwMajorVersion = major;
  wanted.dwMinorVersion = minor;
  wanted.wServicePackMajor = 0;
  // The parts are compared in order of rank, the minor version counting only when the major ones
  // are equal. Windows 6.1 therefore passes a request for 5.2 although 1 is less than 2.
  ULONGLONG mask = ::VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = ::VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = ::VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return ::VerifyVersionInfoW(&wanted, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
}

// Accepts 5.1 alone: 5.2 and 6.1 pass the first test, but they pass the second as well and are
// ruled out by it.
bool CWindowsVersion::IsWindowsXP() { return IsVersionOrGreater(5, 1) && !IsVersionOrGreater(5, 2); }

bool CWindowsVersion::IsServer() {
  OSVERSIONINFOEXW wanted;
  memset(&wanted, 0, sizeof(wanted));
  wanted.dwOSVersionInfoSize = sizeof(wanted);
  wanted.wProductType = VER_NT_WORKSTATION;
  ULONGLONG mask = ::VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL);
  // The question asked is whether this is a workstation, and the answer is reversed, so domain
  // controllers count as servers too.
  return ::VerifyVersionInfoW(&wanted, VER_PRODUCT_TYPE, mask) == FALSE;
}

}  // namespace qv
