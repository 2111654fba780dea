// Path expansion.
#include "qvPathExpansion.h"

#include <shlobj.h>
#include <shlwapi.h>

#include "qvCriticalSection.h"
#include "qvExceptionInfo.h"
#include "qvLockGuard.h"
#include "qvSiloInfo.h"

#include <atomic>
#include "qvWString.h"

namespace qv {
namespace {

// These four ids lie far above the CSIDL numbers in the table, so LookupBuiltIn can tell the names
// it resolves itself from those it passes to the shell.
constexpr DWORD kCommonSiloData = 0xF0000000u;
constexpr DWORD kLocalSiloData = 0xF0000001u;
constexpr DWORD kProgramFilesX64 = 0xF0000002u;
constexpr DWORD kProgramFilesCommonX64 = 0xF0000003u;

// LookupBuiltIn searches this table by halves, so it must stay sorted as CompareName orders it, in
// lower case. There the underscore (95) comes before the letters (from 97), which is why
// CSIDL_PROGRAM_FILES stands ahead of CSIDL_PROGRAMS; sorting by upper-case codes would swap them.
const struct {
  const WCHAR* name;
  DWORD id;
} kBuiltIn[] = {
    {TEXT("COMMON_SILO_DATA"), kCommonSiloData},
    {TEXT("CSIDL_ADMINTOOLS"), 0x30u},
    {TEXT("CSIDL_ALTSTARTUP"), 0x1Du},
    {TEXT("CSIDL_APPDATA"), 0x1Au},
    {TEXT("CSIDL_BITBUCKET"), 0x0Au},
    {TEXT("CSIDL_CDBURN_AREA"), 0x3Bu},
    {TEXT("CSIDL_COMMON_ADMINTOOLS"), 0x2Fu},
    {TEXT("CSIDL_COMMON_ALTSTARTUP"), 0x1Eu},
    {TEXT("CSIDL_COMMON_APPDATA"), 0x23u},
    {TEXT("CSIDL_COMMON_DESKTOPDIRECTORY"), 0x19u},
    {TEXT("CSIDL_COMMON_DOCUMENTS"), 0x2Eu},
    {TEXT("CSIDL_COMMON_FAVORITES"), 0x1Fu},
    {TEXT("CSIDL_COMMON_MUSIC"), 0x35u},
    {TEXT("CSIDL_COMMON_OEM_LINKS"), 0x3Au},
    {TEXT("CSIDL_COMMON_PICTURES"), 0x36u},
    {TEXT("CSIDL_COMMON_PROGRAMS"), 0x17u},
    {TEXT("CSIDL_COMMON_STARTMENU"), 0x16u},
    {TEXT("CSIDL_COMMON_STARTUP"), 0x18u},
    {TEXT("CSIDL_COMMON_TEMPLATES"), 0x2Du},
    {TEXT("CSIDL_COMMON_VIDEO"), 0x37u},
    {TEXT("CSIDL_COMPUTERSNEARME"), 0x3Du},
    {TEXT("CSIDL_CONNECTIONS"), 0x31u},
    {TEXT("CSIDL_CONTROLS"), 0x03u},
    {TEXT("CSIDL_COOKIES"), 0x21u},
    {TEXT("CSIDL_DESKTOP"), 0x00u},
    {TEXT("CSIDL_DESKTOPDIRECTORY"), 0x10u},
    {TEXT("CSIDL_DRIVES"), 0x11u},
    {TEXT("CSIDL_FAVORITES"), 0x06u},
    {TEXT("CSIDL_FONTS"), 0x14u},
    {TEXT("CSIDL_HISTORY"), 0x22u},
    {TEXT("CSIDL_INTERNET"), 0x01u},
    {TEXT("CSIDL_INTERNET_CACHE"), 0x20u},
    {TEXT("CSIDL_LOCAL_APPDATA"), 0x1Cu},
    {TEXT("CSIDL_MYMUSIC"), 0x0Du},
    {TEXT("CSIDL_MYPICTURES"), 0x27u},
    {TEXT("CSIDL_MYVIDEO"), 0x0Eu},
    {TEXT("CSIDL_NETHOOD"), 0x13u},
    {TEXT("CSIDL_NETWORK"), 0x12u},
    {TEXT("CSIDL_PERSONAL"), 0x05u},
    {TEXT("CSIDL_PRINTERS"), 0x04u},
    {TEXT("CSIDL_PRINTHOOD"), 0x1Bu},
    {TEXT("CSIDL_PROFILE"), 0x28u},
    {TEXT("CSIDL_PROGRAM_FILES"), 0x26u},
    {TEXT("CSIDL_PROGRAM_FILES_COMMON"), 0x2Bu},
    {TEXT("CSIDL_PROGRAM_FILES_COMMONX64"), kProgramFilesCommonX64},
    {TEXT("CSIDL_PROGRAM_FILES_COMMONX86"), 0x2Cu},
    {TEXT("CSIDL_PROGRAM_FILESX64"), kProgramFilesX64},
    {TEXT("CSIDL_PROGRAM_FILESX86"), 0x2Au},
    {TEXT("CSIDL_PROGRAMS"), 0x02u},
    {TEXT("CSIDL_RECENT"), 0x08u},
    {TEXT("CSIDL_RESOURCES"), 0x38u},
    {TEXT("CSIDL_RESOURCES_LOCALIZED"), 0x39u},
    {TEXT("CSIDL_SENDTO"), 0x09u},
    {TEXT("CSIDL_STARTMENU"), 0x0Bu},
    {TEXT("CSIDL_STARTUP"), 0x07u},
    {TEXT("CSIDL_SYSTEM"), 0x25u},
    {TEXT("CSIDL_SYSTEMX86"), 0x29u},
    {TEXT("CSIDL_TEMPLATES"), 0x15u},
    {TEXT("CSIDL_WINDOWS"), 0x24u},
    {TEXT("LOCAL_SILO_DATA"), kLocalSiloData},
};

// One key serves all threads. Opening and closing it happen under g_mapLock, while lookups read it
// without the lock once g_mapKeyOpen is set.
CRegistry g_mapKey;
std::atomic<LONG> g_mapKeyOpen{0};
CCriticalSection g_mapLock;

// Set while this thread builds a silo folder: a value of "APPDATAEXTENSION" that leads back
// into a silo folder would otherwise recurse without end.
thread_local int t_siloFolderDepth = 0;
// Carries the refusal from the inner BuildSiloFolder to the outer one. The nested ExpandPath only
// reports FALSE, which the outer call would otherwise take for an extension that is not defined.
thread_local bool t_recursionRefused = false;

// Folds ASCII letters only, so the table order does not depend on the locale.
WCHAR Lower(WCHAR c) { return (c >= TEXT('A') && c <= TEXT('Z')) ? static_cast<WCHAR>(c + 32) : c; }

}  // namespace

// The sign of the result gives the order. A name that is a prefix of another sorts first, because
// its terminating zero is lower than any character.
int CPathExpansion::CompareName(const WCHAR* a, const WCHAR* b) {
  for (;; ++a, ++b) {
    WCHAR x = Lower(*a), y = Lower(*b);
    if (x != y || x == 0) return static_cast<int>(x) - static_cast<int>(y);
  }
}

BOOL CPathExpansion::ExpandPath(const WCHAR* in, CStringW& out) {
  if (in == nullptr) {
    QV_TRACE_ERROR(1, TEXT("no path to expand"));
    return FALSE;
  }
  if (!OpenMapKey()) return FALSE;
  // A fresh object per call gives each expansion its own set of resolved names. A nested call made
  // through BuildSiloFolder therefore starts with an empty set, and cycles along that way are
  // caught by t_siloFolderDepth instead.
  CPathExpansion expansion;
  return expansion.Expand(in, out);
}

void CPathExpansion::ResetForTest() {
  // The lock covers only the opening and closing of the key, so no expansion may be running on
  // another thread during the reset.
  CLockGuard guard(g_mapLock);
  g_mapKey.Close();
  g_mapKeyOpen.store(0);
}

// Opens the map on first use. A failure leaves the flag at 0, so the next call tries again; until
// it succeeds ExpandPath fails even for paths without variables.
BOOL CPathExpansion::OpenMapKey() {
  if (g_mapKeyOpen.load(std::memory_order_acquire)) return TRUE;
  CExceptionInfo info;
  try {
    // The silo settings are read before the map's lock is taken: they have a lock of their own,
    // under which the silo data folder is expanded through this map.
    const WCHAR* root = CSiloInfo::GetRegistryRoot();
    if (root == nullptr || root[0] == 0) {
      QV_TRACE_ERROR(2, TEXT("no silo registry root for the path-expansion map"));
      return FALSE;
    }
    const REGSAM view = CSiloInfo::GetRegistryView();
    CLockGuard guard(g_mapLock);
    // Another thread may have opened the key while this one waited for the lock; opening it again
    // would replace a handle already in use.
    if (g_mapKeyOpen.load(std::memory_order_acquire)) return TRUE;
    CStringW path;
    path.Format(TEXT("%s\\Quillon\\PathExpansionMap"), root);
    if (!g_mapKey.Open(HKEY_LOCAL_MACHINE, path.GetString(), KEY_READ | view)) {
      QV_TRACE_ERROR(3, TEXT("the path-expansion map %s does not open: %d"), path.GetString(), g_mapKey.GetLastError());
      return FALSE;
    }
    // Set only after the key is open, so a thread that reads 1 without the lock also sees the
    // finished key.
    g_mapKeyOpen.exchange(1, std::memory_order_acq_rel);
    return TRUE;
  }
  // The try block returns on each of its own paths, so only a caught exception gets past this
  // point.
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return FALSE;
}

// Replaces the leftmost variable on each pass until no percent sign is left, so values may
// themselves contain variables. If A stands for %B%\x and B for C:\y, then %A%\z becomes %B%\x\z
// and then C:\y\x\z.
BOOL CPathExpansion::Expand(const WCHAR* in, CStringW& out) {
  CExceptionInfo info;
  try {
    // Set first so that a failed expansion hands back the input instead of a half-replaced string.
    out = in;
    CStringW work(in);
    if (work.GetLength() < 3) return TRUE;  // no variable fits
    BOOL result = FALSE;
    for (;;) {
      int first = work.Find(TEXT('%'));
      if (first < 0) {
        out = work;
        result = TRUE;
        break;
      }
      if (first == work.GetLength() - 1) {
        QV_TRACE_ERROR(4, TEXT("%s ends with a single '%%'"), in);
        break;
      }
      // A percent sign cannot stand for itself: a path such as "50% off" fails here.
      int second = work.Find(TEXT('%'), first + 1);
      if (second < 0) {
        QV_TRACE_ERROR(5, TEXT("a '%%' in %s has no partner"), in);
        break;
      }
      // The token keeps its percent signs and its spelling for the replacement, while the name
      // loses both for the lookups and the cycle check.
      CStringW token = work.Mid(first, second - first + 1);
      CStringW name = token;
      name.Remove(TEXT('%'));
      name.MakeLower();
      if (name.IsEmpty()) {
        QV_TRACE_ERROR(6, TEXT("%s holds an empty variable"), in);
        break;
      }
      CStringW value;
      // The registry map is asked first, so an entry there overrides a built-in name.
      if (!LookupMap(name, value) && !LookupBuiltIn(name, value)) {
        QV_TRACE_ERROR(7, TEXT("the variable %s of %s is not known"), token.GetString(), in);
        break;
      }
      // A name resolved once per call stops cycles between values.
      if (!m_resolved.insert(qv::WString(name.GetString())).second) {
        QV_TRACE_ERROR(8, TEXT("the variable %s comes back while %s is expanded"), token.GetString(), in);
        break;
      }
      // Replaces all occurrences of the token at once, so a variable that appears twice in the
      // same spelling does not trip the check above.
      work.Replace(token.GetString(), value.GetString());
    }
    if (out.Find(TEXT("\\\\")) >= 0) {
      const bool unc = out.Left(2) == TEXT("\\\\");
      // Replace makes a single pass, so four backslashes in a row become two and need a second
      // round to become one. A leading pair marks a network path; it is collapsed too and gets its
      // second backslash back afterwards.
      while (out.Replace(TEXT("\\\\"), TEXT("\\")) > 0) {
      }
      if (unc) out.Insert(0, TEXT('\\'));
    }
    return result;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return FALSE;
}

BOOL CPathExpansion::LookupMap(const CStringW& name, CStringW& value) {
  // The shared key object is only read: each call queries through its own wrapper of the handle,
  // whose last-error field is then this call's alone.
  const REGSAM view = CSiloInfo::GetRegistryView();
  CRegistry map(g_mapKey.GetKey(), KEY_READ | view);
  BOOL found = map.QueryStringValue(name.GetString(), value);
  *map.GetKeyAddress() = nullptr;  // the handle stays with the shared object
  if (found) return TRUE;
  // The second form of an entry: a subkey with the variable's name, holding the path in its Path64
  // value.
  if (!m_subKey.Open(g_mapKey.GetKey(), name.GetString(), KEY_READ | view)) return FALSE;
  return m_subKey.QueryStringValue(TEXT("Path64"), value);
}

BOOL CPathExpansion::LookupBuiltIn(const CStringW& name, CStringW& value) {
  CExceptionInfo info;
  try {
    size_t low = 0, high = sizeof(kBuiltIn) / sizeof(kBuiltIn[0]);
    // The range includes low and excludes high. With 60 entries, csidl_windows probes indexes 30,
    // 45, 53, 57, 59 and then finds its match at 58.
    while (low < high) {
      size_t middle = (low + high) / 2;
      int order = CompareName(name.GetString(), kBuiltIn[middle].name);
      if (order == 0) {
        switch (const DWORD id = kBuiltIn[middle].id) {
          case kCommonSiloData: return BuildSiloFolder(CSIDL_COMMON_APPDATA, value);
          case kLocalSiloData: return BuildSiloFolder(CSIDL_LOCAL_APPDATA, value);
          case kProgramFilesX64: return SUCCEEDED(ReadFolder64(TEXT("ProgramFilesDir"), value)) ? TRUE : FALSE;
          case kProgramFilesCommonX64: return SUCCEEDED(ReadFolder64(TEXT("CommonFilesDir"), value)) ? TRUE : FALSE;
          default: {
            WCHAR folder[MAX_PATH];
            // SHGFP_TYPE_DEFAULT asks for the folder's default location, so a folder the user has
            // moved is reported at its original place. Names without a directory on disk, such as
            // CSIDL_DRIVES, fail here.
            HRESULT hr = SHGetFolderPathW(nullptr, static_cast<int>(id), nullptr, SHGFP_TYPE_DEFAULT, folder);
            if (FAILED(hr)) {
              QV_TRACE_ERROR(9, TEXT("no folder for %s: 0x%08x"), kBuiltIn[middle].name, hr);
              return FALSE;
            }
            value = folder;
            return TRUE;
          }
        }
      }
      if (order < 0)
        high = middle;
      else
        low = middle + 1;
    }
    return FALSE;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return FALSE;
}

// Joins the shell folder, the extension and the silo name. With the folder C:\ProgramData,
// extension E and silo S the value is C:\ProgramData\E\S.
BOOL CPathExpansion::BuildSiloFolder(int csidl, CStringW& value) {
  if (t_siloFolderDepth > 0) {
    QV_TRACE_ERROR(10, TEXT("the silo folder's extension leads back into a silo folder"));
    t_recursionRefused = true;
    value.Empty();
    return FALSE;
  }
  CExceptionInfo info;
  try {
    ++t_siloFolderDepth;
    CStringW extension;
    BOOL expanded = ExpandPath(TEXT("%APPDATAEXTENSION%"), extension);
    --t_siloFolderDepth;
    if (t_recursionRefused) {
      // Cleared before returning, or the next silo folder built on this thread would be refused as
      // well.
      t_recursionRefused = false;
      value.Empty();
      return FALSE;
    }
    // An extension that cannot be expanded is not an error; a fixed folder name takes its place.
    if (!expanded) extension = TEXT("Korvane");
    extension = extension.Left(49);
    // The shell and path functions write up to MAX_PATH characters without being told the buffer's
    // size, so the full room is reserved up front.
    WCHAR* buffer = value.GetBuffer(MAX_PATH + 1);
    buffer[0] = 0;
    const WCHAR* silo = CSiloInfo::GetSiloName();
    if (!SHGetSpecialFolderPathW(nullptr, buffer, csidl, FALSE) || !PathAppendW(buffer, extension.GetString()) ||
        silo == nullptr || !PathAppendW(buffer, silo)) {
      // A length of 0 discards whatever was joined so far; on success, -1 takes the length from
      // the terminator.
      value.ReleaseBuffer(0);
      QV_TRACE_ERROR(11, TEXT("the silo folder below folder %d cannot be built"), csidl);
      return FALSE;
    }
    value.ReleaseBuffer(-1);
    return TRUE;
  }
  // An exception can skip the decrement after ExpandPath. Without the reset, this thread would
  // refuse every later silo folder as recursion.
  QV_CATCH_COMMON(info)
  t_siloFolderDepth = 0;
  t_recursionRefused = false;
  QV_TRACE_EXCEPTION(info);
  value.Empty();
  return FALSE;
}

HRESULT CPathExpansion::ReadFolder64(const WCHAR* valueName, CStringW& value) {
  CRegistry key;
  // The 64-bit view is requested explicitly because a 32-bit process is otherwise redirected to
  // its own copy of this key, which names the x86 folders.
  if (!key.Open(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Microsoft\\Windows\\CurrentVersion"), KEY_READ | KEY_WOW64_64KEY) ||
      !key.QueryStringValue(valueName, value)) {
    QV_TRACE_ERROR(12, TEXT("the folder %s cannot be read: %d"), valueName, key.GetLastError());
    return E_FAIL;
  }
  return S_OK;
}

}  // namespace qv
