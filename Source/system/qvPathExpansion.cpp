// Path expansion.
#include "qvPathExpansion.h"

#include "qvCriticalSection.h"
#include "qvExceptionInfo.h"
#include "qvLockGuard.h"
#include "qvSiloInfo.h"

#include <atomic>

namespace qv {
namespace {

constexpr DWORD kCommonSiloData = 0xF0000000u;
constexpr DWORD kLocalSiloData = 0xF0000001u;
constexpr DWORD kProgramFilesX64 = 0xF0000002u;
constexpr DWORD kProgramFilesCommonX64 = 0xF0000003u;

const struct {
  const WCHAR* name;
  DWORD id;
} kBuiltIn[] = {
    {u"COMMON_SILO_DATA", kCommonSiloData},
    {u"CSIDL_ADMINTOOLS", 0x30u},
    {u"CSIDL_ALTSTARTUP", 0x1Du},
    {u"CSIDL_APPDATA", 0x1Au},
    {u"CSIDL_BITBUCKET", 0x0Au},
    {u"CSIDL_CDBURN_AREA", 0x3Bu},
    {u"CSIDL_COMMON_ADMINTOOLS", 0x2Fu},
    {u"CSIDL_COMMON_ALTSTARTUP", 0x1Eu},
    {u"CSIDL_COMMON_APPDATA", 0x23u},
    {u"CSIDL_COMMON_DESKTOPDIRECTORY", 0x19u},
    {u"CSIDL_COMMON_DOCUMENTS", 0x2Eu},
    {u"CSIDL_COMMON_FAVORITES", 0x1Fu},
    {u"CSIDL_COMMON_MUSIC", 0x35u},
    {u"CSIDL_COMMON_OEM_LINKS", 0x3Au},
    {u"CSIDL_COMMON_PICTURES", 0x36u},
    {u"CSIDL_COMMON_PROGRAMS", 0x17u},
    {u"CSIDL_COMMON_STARTMENU", 0x16u},
    {u"CSIDL_COMMON_STARTUP", 0x18u},
    {u"CSIDL_COMMON_TEMPLATES", 0x2Du},
    {u"CSIDL_COMMON_VIDEO", 0x37u},
    {u"CSIDL_COMPUTERSNEARME", 0x3Du},
    {u"CSIDL_CONNECTIONS", 0x31u},
    {u"CSIDL_CONTROLS", 0x03u},
    {u"CSIDL_COOKIES", 0x21u},
    {u"CSIDL_DESKTOP", 0x00u},
    {u"CSIDL_DESKTOPDIRECTORY", 0x10u},
    {u"CSIDL_DRIVES", 0x11u},
    {u"CSIDL_FAVORITES", 0x06u},
    {u"CSIDL_FONTS", 0x14u},
    {u"CSIDL_HISTORY", 0x22u},
    {u"CSIDL_INTERNET", 0x01u},
    {u"CSIDL_INTERNET_CACHE", 0x20u},
    {u"CSIDL_LOCAL_APPDATA", 0x1Cu},
    {u"CSIDL_MYMUSIC", 0x0Du},
    {u"CSIDL_MYPICTURES", 0x27u},
    {u"CSIDL_MYVIDEO", 0x0Eu},
    {u"CSIDL_NETHOOD", 0x13u},
    {u"CSIDL_NETWORK", 0x12u},
    {u"CSIDL_PERSONAL", 0x05u},
    {u"CSIDL_PRINTERS", 0x04u},
    {u"CSIDL_PRINTHOOD", 0x1Bu},
    {u"CSIDL_PROFILE", 0x28u},
    {u"CSIDL_PROGRAM_FILES", 0x26u},
    {u"CSIDL_PROGRAM_FILES_COMMON", 0x2Bu},
    {u"CSIDL_PROGRAM_FILES_COMMONX64", kProgramFilesCommonX64},
    {u"CSIDL_PROGRAM_FILES_COMMONX86", 0x2Cu},
    {u"CSIDL_PROGRAM_FILESX64", kProgramFilesX64},
    {u"CSIDL_PROGRAM_FILESX86", 0x2Au},
    {u"CSIDL_PROGRAMS", 0x02u},
    {u"CSIDL_RECENT", 0x08u},
    {u"CSIDL_RESOURCES", 0x38u},
    {u"CSIDL_RESOURCES_LOCALIZED", 0x39u},
    {u"CSIDL_SENDTO", 0x09u},
    {u"CSIDL_STARTMENU", 0x0Bu},
    {u"CSIDL_STARTUP", 0x07u},
    {u"CSIDL_SYSTEM", 0x25u},
    {u"CSIDL_SYSTEMX86", 0x29u},
    {u"CSIDL_TEMPLATES", 0x15u},
    {u"CSIDL_WINDOWS", 0x24u},
    {u"LOCAL_SILO_DATA", kLocalSiloData},
};

CRegistry g_mapKey;
std::atomic<LONG> g_mapKeyOpen{0};
CCriticalSection g_mapLock;

// Set while this thread builds a silo folder: a value of "APPDATAEXTENSION" that leads back
// into a silo folder would otherwise recurse without end.
thread_local int t_siloFolderDepth = 0;
thread_local bool t_recursionRefused = false;

WCHAR Lower(WCHAR c) { return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c + 32) : c; }

}  // namespace

int CPathExpansion::CompareName(const WCHAR* a, const WCHAR* b) {
  for (;; ++a, ++b) {
    WCHAR x = Lower(*a), y = Lower(*b);
    if (x != y || x == 0) return static_cast<int>(x) - static_cast<int>(y);
  }
}

BOOL CPathExpansion::ExpandPath(const WCHAR* in, CStringW& out) {
  if (in == nullptr) {
    QV_TRACE_ERROR(1, u"no path to expand");
    return FALSE;
  }
  if (!OpenMapKey()) return FALSE;
  CPathExpansion expansion;
  return expansion.Expand(in, out);
}

void CPathExpansion::ResetForTest() {
  CLockGuard guard(g_mapLock);
  g_mapKey.Close();
  g_mapKeyOpen.store(0);
}

BOOL CPathExpansion::OpenMapKey() {
  if (g_mapKeyOpen.load(std::memory_order_acquire)) return TRUE;
  CExceptionInfo info;
  try {
    CLockGuard guard(g_mapLock);
    if (g_mapKeyOpen.load(std::memory_order_acquire)) return TRUE;
    const WCHAR* root = CSiloInfo::GetRegistryRoot();
    if (root == nullptr || root[0] == 0) {
      QV_TRACE_ERROR(2, u"no silo registry root for the path-expansion map");
      return FALSE;
    }
    CStringW path;
    path.Format(u"%s\\Quillon\\PathExpansionMap", root);
    if (!g_mapKey.Open(HKEY_LOCAL_MACHINE, path.GetString(), KEY_READ | CSiloInfo::GetRegistryView())) {
      QV_TRACE_ERROR(3, u"the path-expansion map %s does not open: %d", path.GetString(), g_mapKey.GetLastError());
      return FALSE;
    }
    g_mapKeyOpen.exchange(1, std::memory_order_acq_rel);
    return TRUE;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return FALSE;
}

BOOL CPathExpansion::Expand(const WCHAR* in, CStringW& out) {
  CExceptionInfo info;
  try {
    out = in;
    CStringW work(in);
    if (work.GetLength() < 3) return TRUE;  // no variable fits
    BOOL result = FALSE;
    for (;;) {
      int first = work.Find(u'%');
      if (first < 0) {
        out = work;
        result = TRUE;
        break;
      }
      if (first == work.GetLength() - 1) {
        QV_TRACE_ERROR(4, u"%s ends with a single '%%'", in);
        break;
      }
      int second = work.Find(u'%', first + 1);
      if (second < 0) {
        QV_TRACE_ERROR(5, u"a '%%' in %s has no partner", in);
        break;
      }
      CStringW token = work.Mid(first, second - first + 1);
      CStringW name = token;
      name.Remove(u'%');
      name.MakeLower();
      if (name.IsEmpty()) {
        QV_TRACE_ERROR(6, u"%s holds an empty variable", in);
        break;
      }
      CStringW value;
      if (!LookupMap(name, value) && !LookupBuiltIn(name, value)) {
        QV_TRACE_ERROR(7, u"the variable %s of %s is not known", token.GetString(), in);
        break;
      }
      // A name resolved once per call stops cycles between values.
      if (!m_resolved.insert(std::u16string(name.GetString())).second) {
        QV_TRACE_ERROR(8, u"the variable %s comes back while %s is expanded", token.GetString(), in);
        break;
      }
      work.Replace(token.GetString(), value.GetString());
    }
    if (out.Find(u"\\\\") >= 0) {
      const bool unc = out.Left(2) == u"\\\\";
      while (out.Replace(u"\\\\", u"\\") > 0) {
      }
      if (unc) out.Insert(0, u'\\');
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
  if (!m_subKey.Open(g_mapKey.GetKey(), name.GetString(), KEY_READ | view)) return FALSE;
  return m_subKey.QueryStringValue(u"Path64", value);
}

BOOL CPathExpansion::LookupBuiltIn(const CStringW& name, CStringW& value) {
  CExceptionInfo info;
  try {
    size_t low = 0, high = sizeof(kBuiltIn) / sizeof(kBuiltIn[0]);
    while (low < high) {
      size_t middle = (low + high) / 2;
      int order = CompareName(name.GetString(), kBuiltIn[middle].name);
      if (order == 0) {
        switch (const DWORD id = kBuiltIn[middle].id) {
          case kCommonSiloData: return BuildSiloFolder(CSIDL_COMMON_APPDATA, value);
          case kLocalSiloData: return BuildSiloFolder(CSIDL_LOCAL_APPDATA, value);
          case kProgramFilesX64: return SUCCEEDED(ReadFolder64(u"ProgramFilesDir", value)) ? TRUE : FALSE;
          case kProgramFilesCommonX64: return SUCCEEDED(ReadFolder64(u"CommonFilesDir", value)) ? TRUE : FALSE;
          default: {
            WCHAR folder[MAX_PATH];
            HRESULT hr = SHGetFolderPathW(nullptr, static_cast<int>(id), nullptr, SHGFP_TYPE_DEFAULT, folder);
            if (FAILED(hr)) {
              QV_TRACE_ERROR(9, u"no folder for %s: 0x%08x", kBuiltIn[middle].name, hr);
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

BOOL CPathExpansion::BuildSiloFolder(int csidl, CStringW& value) {
  if (t_siloFolderDepth > 0) {
    QV_TRACE_ERROR(10, u"the silo folder's extension leads back into a silo folder");
    t_recursionRefused = true;
    value.Empty();
    return FALSE;
  }
  CExceptionInfo info;
  try {
    ++t_siloFolderDepth;
    CStringW extension;
    BOOL expanded = ExpandPath(u"%APPDATAEXTENSION%", extension);
    --t_siloFolderDepth;
    if (t_recursionRefused) {
      t_recursionRefused = false;
      value.Empty();
      return FALSE;
    }
    if (!expanded) extension = u"Korvane";
    extension = extension.Left(49);
    WCHAR* buffer = value.GetBuffer(MAX_PATH + 1);
    buffer[0] = 0;
    const WCHAR* silo = CSiloInfo::GetSiloName();
    if (!SHGetSpecialFolderPathW(nullptr, buffer, csidl, FALSE) || !PathAppendW(buffer, extension.GetString()) ||
        silo == nullptr || !PathAppendW(buffer, silo)) {
      value.ReleaseBuffer(0);
      QV_TRACE_ERROR(11, u"the silo folder below folder %d cannot be built", csidl);
      return FALSE;
    }
    value.ReleaseBuffer(-1);
    return TRUE;
  }
  QV_CATCH_COMMON(info)
  t_siloFolderDepth = 0;
  t_recursionRefused = false;
  QV_TRACE_EXCEPTION(info);
  value.Empty();
  return FALSE;
}

HRESULT CPathExpansion::ReadFolder64(const WCHAR* valueName, CStringW& value) {
  CRegistry key;
  if (!key.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", KEY_READ | KEY_WOW64_64KEY) ||
      !key.QueryStringValue(valueName, value)) {
    QV_TRACE_ERROR(12, u"the folder %s cannot be read: %d", valueName, key.GetLastError());
    return E_FAIL;
  }
  return S_OK;
}

}  // namespace qv
