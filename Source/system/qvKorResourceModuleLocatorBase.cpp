#include "qvKorResourceModuleLocatorBase.h"

#include <atomic>
#include <string>

#include "qvCriticalSection.h"
#include "qvExceptionInfo.h"
#include "qvFile.h"
#include "qvKorLanguageInfoBase.h"
#include "qvLockGuard.h"
#include "qvReadWriteLock.h"
#include "qvSiloInfo.h"
#include "qvStringConvert.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace qv {

namespace {

constexpr size_t VERSION_MAP_READ = 4000;  // 2 bytes of mark and 3998 of text, or 3999 ANSI bytes
// Inclusive bounds in bytes; a "maplngid.dat" outside them is not parsed and leaves the map empty.
constexpr ULONGLONG ID_MAP_MIN = 9, ID_MAP_MAX = 900;
// In bytes: a mark and six UTF-16 characters, or fourteen single-byte ones.
constexpr ULONGLONG FALLBACK_MAX = 14;
constexpr DWORD FILE_ATTRIBUTE_MASK = 0x69A3;

// One line of a "Langver.map". Entries of all base folders share one list, so each carries the
// folder it came from.
struct RedirectionEntry {
  CStringW folder;
  LANGID language;
  CStringW subfolder;
};

// Every cache lives as long as the module: an unloaded module leaves none of it.
struct LocatorState {
  // 0 means not known yet, so an absent setting is looked up again on the next search.
  std::atomic<LANGID> productLanguage{0};
  CReadWriteLock folderLock;
  // Base folders whose "Langver.map" has been tried. `folderLock` guards this list and
  // `redirections`.
  std::vector<CStringW> folders;
  std::vector<RedirectionEntry> redirections;
  CCriticalSection mapLock;
  std::atomic<bool> mapLoaded{false};
  std::map<LANGID, LANGID> map;  // filled before mapLoaded is published, never changed after
};

LocatorState& State() {
  static LocatorState state;
  return state;
}

bool IsSpace(WCHAR c) { return c == TEXT(' ') || (c >= TEXT('\t') && c <= TEXT('\r')); }

// The text of a file that is UTF-16 LE after an FF FE mark, else single-byte.
qv::WString SingleByteOrUtf16(const BYTE* data, size_t size) {
  qv::WString text;
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
    // The bound amounts to i < size, so an odd last byte still yields a character with a zero high
    // byte: FF FE 34 gives "4".
    for (size_t i = 2; i + 1 < size + 1; i += 2)
      text += static_cast<WCHAR>(data[i] | (i + 1 < size ? data[i + 1] << 8 : 0));
  } else {
    // Bytes are widened unchanged, without a code page; that is enough for hexadecimal digits,
    // blanks and commas.
    for (size_t i = 0; i < size; ++i) text += static_cast<WCHAR>(data[i]);
  }
  return text;
}

// The whole of a small file into `data`; false when it is missing, outside the size bounds or
// cannot be read whole. `tooLarge` tells an oversized file apart.
bool ReadSmallFile(const CStringW& path, ULONGLONG minSize, ULONGLONG maxSize, std::vector<BYTE>& data,
                   bool* tooLarge = nullptr) {
  CFile file;
  if (!file.Open(path.GetString(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL))
    return false;
  ULONGLONG size = 0;
  if (!file.GetSize(&size)) return false;
  // Set only once the size is known, so a file that cannot be opened leaves the caller's value
  // alone.
  if (tooLarge != nullptr) *tooLarge = size > maxSize;
  if (size < minSize || size > maxSize) return false;
  data.assign(static_cast<size_t>(size), 0);
  // An empty file within the bounds succeeds without a read, as an empty vector may have no buffer
  // to pass.
  return size == 0 || file.Read(data.data(), static_cast<DWORD>(size));
}

CStringW FolderFile(const WCHAR* folder, const WCHAR* name) {
  CStringW path(folder);
  CStringConvert::AppendPath(path, name);
  return path;
}

}  // namespace

// Appends one entry for each line of the form "0412=ko", here language 0x412 with subfolder "ko".
// Lines without '=' or without a leading hexadecimal number are skipped, and the rest still count.
void CResourceModuleLocatorBase::ParseLanguageVersionMap(const BYTE* data, size_t size, std::vector<Redirection>& out) {
  qv::WString text;
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
    text = SingleByteOrUtf16(data, std::min(size, VERSION_MAP_READ));
  } else {
    // The conversion gets a C string, so single-byte text ends at its first NUL.
    std::string ansi(reinterpret_cast<const char*>(data), std::min(size, VERSION_MAP_READ - 1));
    CStringW wide;
    if (!CStringConvert::ToWide(ansi.c_str(), wide)) return;
    text.assign(wide.GetString(), static_cast<size_t>(wide.GetLength()));
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(TEXT('\n'), pos);
    // The last line needs no line feed; `pos` then moves past the size and ends the loop.
    if (end == qv::WString::npos) end = text.size();
    qv::WString line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t start = 0;
    while (start < line.size() && IsSpace(line[start])) ++start;
    size_t equals = line.find(TEXT('='), start);
    if (start == line.size() || equals == qv::WString::npos) continue;
    qv::WString number = line.substr(start, equals - start);
    unsigned language = 0;
    if (!CLanguageInfoBase::ScanHex(number.c_str(), language)) continue;
    // Trimming also removes the carriage return of a CR LF line end. An empty subfolder is kept as
    // an entry, and TryLanguage then stays in the base folder.
    size_t first = equals + 1, last = line.size();
    while (first < last && IsSpace(line[first])) ++first;
    while (last > first && IsSpace(line[last - 1])) --last;
    out.push_back({static_cast<LANGID>(language), CStringW(line.data() + first, static_cast<int>(last - first))});
  }
}

// Pairs "FROM TO" separated by ','. A blank ends FROM (a blank right after it is kept as text);
// FROM keeps its closing ',' or terminator, which "%x" ignores; five characters in either stop
// the parse.
void CResourceModuleLocatorBase::ParseLanguageIdMap(const BYTE* data, size_t size, std::map<LANGID, LANGID>& out) {
  const qv::WString text = SingleByteOrUtf16(data, size);
  qv::WString from, to;
  bool inFrom = true, lastDropped = false;
  for (size_t i = 0;; ++i) {
    // Pairs stored before the stop remain in `out`.
    if (from.size() >= 5 || to.size() >= 5) return;
    // Reading past the end supplies a NUL, which completes the last pair even without a closing
    // comma.
    const WCHAR c = i < text.size() ? text[i] : TEXT('\0');
    if (c == TEXT(' ') && !lastDropped) {
      inFrom = false;
      lastDropped = true;
      continue;
    }
    lastDropped = false;
    if (inFrom) {
      from += c;
    } else if (c != TEXT(',') && c != TEXT('\0')) {
      to += c;
    }
    if (c == TEXT(',') || c == TEXT('\0')) {
      unsigned f = 0, t = 0;
      qv::WString fromText = from, toText = to;
      // A pair counts only when both halves hold a number. A FROM without a blank leaves TO empty
      // and is dropped here.
      if (CLanguageInfoBase::ScanHex(fromText.c_str(), f) && CLanguageInfoBase::ScanHex(toText.c_str(), t))
        out[static_cast<LANGID>(f)] = static_cast<LANGID>(t);
      from.clear();
      to.clear();
      inFrom = true;
    }
    if (c == TEXT('\0')) return;
  }
}

// "0409" gives 0x409. Values that are zero or negative as an int, such as "-1", give 0, which
// callers take as no language.
LANGID CResourceModuleLocatorBase::ParseFallbackLanguage(const BYTE* data, size_t size) {
  qv::WString text = SingleByteOrUtf16(data, size);
  size_t nul = text.find(TEXT('\0'));
  if (nul != qv::WString::npos) text.resize(nul);
  unsigned value = 0;
  if (!CLanguageInfoBase::ScanHex(text.c_str(), value) || static_cast<int>(value) <= 0) return 0;
  return static_cast<LANGID>(value);
}

// Null arguments return at once and leave `path` and `language` untouched; any other failure
// empties the path and sets the language to 0.
bool CResourceModuleLocatorBase::FindResourceModule(const WCHAR* baseFolder, const WCHAR* moduleName, CStringW& path,
                                                    LANGID* language) {
  if (baseFolder == nullptr || moduleName == nullptr) {
    QV_TRACE_ERROR(1, TEXT("FindResourceModule: no base folder or module name"));
    return false;
  }
  LocatorState& state = State();
  // Relaxed order is enough because the value publishes no other data. Threads racing here at
  // worst each read the setting.
  LANGID product = state.productLanguage.load(std::memory_order_relaxed);
  if (product == 0) {
    product = CLanguageInfoBase::GetCurrentUILanguage();
    state.productLanguage.store(product, std::memory_order_relaxed);
  }
  if (product != 0 && TryLanguage(baseFolder, moduleName, product, path)) {
    if (language != nullptr) *language = product;
    return true;
  }
  return FindByDefaultLanguages(baseFolder, moduleName, path, language);
}

bool CResourceModuleLocatorBase::FindByDefaultLanguages(const WCHAR* baseFolder, const WCHAR* moduleName,
                                                        CStringW& path, LANGID* language) {
  CExceptionInfo info;
  try {
    const LANGID candidates[] = {::GetUserDefaultUILanguage(), ::GetSystemDefaultUILanguage(),
                                 CLanguageInfoBase::GetDefaultLanguage()};
    for (LANGID candidate : candidates) {
      // An unset default language arrives as 0 and is passed over.
      if (candidate == 0) continue;
      LANGID found = candidate;
      bool ok = TryLanguage(baseFolder, moduleName, candidate, path);
      if (!ok) {
        // The caller is told the language whose folder held the file. If 0x812 misses and the map
        // leads to 0x412, `found` and so `*language` become 0x412.
        found = MapLanguage(candidate, baseFolder);
        ok = found != 0 && TryLanguage(baseFolder, moduleName, found, path);
      }
      if (ok) {
        if (language != nullptr) *language = found;
        return true;
      }
    }
    std::vector<BYTE> data;
    bool tooLarge = false;
    CStringW fallbackFile = FolderFile(baseFolder, TEXT("fallback.dat"));
    // An empty file passes the lower bound of 0, parses to no language and is not traced as an
    // error.
    if (ReadSmallFile(fallbackFile, 0, FALLBACK_MAX, data, &tooLarge)) {
      LANGID fallback = ParseFallbackLanguage(data.data(), data.size());
      if (fallback != 0 && TryLanguage(baseFolder, moduleName, fallback, path)) {
        if (language != nullptr) *language = fallback;
        return true;
      }
    } else {
      QV_TRACE_ERROR(2, TEXT("%s is %s"), fallbackFile.GetString(),
                     tooLarge ? TEXT("larger than 14 bytes") : TEXT("missing"));
    }
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) QV_TRACE_EXCEPTION(info);
  // Caught exceptions arrive here too, so a failed search leaves no partly built path behind.
  path.Empty();
  if (language != nullptr) *language = 0;
  return false;
}

bool CResourceModuleLocatorBase::TryLanguage(const WCHAR* baseFolder, const WCHAR* moduleName, LANGID language,
                                             CStringW& path) {
  if (baseFolder == nullptr || moduleName == nullptr) {
    QV_TRACE_ERROR(3, TEXT("TryLanguage: no base folder or module name"));
    return false;
  }
  CExceptionInfo info;
  try {
    // Redirections are looked up by the original base folder, while the path is built from
    // `folder`, which may have the subfolder appended.
    CStringW folder(baseFolder), subfolder;
    if (GetLanguageVersionFolder(language, baseFolder, subfolder) && !subfolder.IsEmpty())
      CStringConvert::AppendPath(folder, subfolder.GetString());
    // Below 0x400 the sublanguage bits are zero and one folder level is used: 0x12 gives 12, while
    // 0x412 gives 12\01.
    bool built = language < 0x400 ? BuildLanguagePath(folder.GetString(), moduleName, language, path)
                                  : BuildSubLanguagePath(folder.GetString(), moduleName, language, path);
    if (built && FileExists(path.GetString())) return true;
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) QV_TRACE_EXCEPTION(info);
  path.Empty();
  return false;
}

LANGID CResourceModuleLocatorBase::MapLanguage(LANGID language, const WCHAR* baseFolder) {
  LocatorState& state = State();
  // The acquire pairs with the release in LoadLanguageIdMap, so a thread that sees true also sees
  // the finished map and needs no lock. `baseFolder` matters only to the call that loads; later
  // calls share that map whatever folder they pass.
  if (!state.mapLoaded.load(std::memory_order_acquire)) LoadLanguageIdMap(baseFolder);
  auto it = state.map.find(language);
  if (it == state.map.end()) return 0;
  QV_TRACE_INFO(4, TEXT("language 0x%04x stands in for 0x%04x"), it->second, language);
  return it->second;
}

void CResourceModuleLocatorBase::LoadLanguageIdMap(const WCHAR* baseFolder) {
  LocatorState& state = State();
  CLockGuard guard(state.mapLock);
  // A thread that waited for the lock finds the map already loaded by the one before it.
  if (state.mapLoaded.load(std::memory_order_relaxed)) return;
  std::map<LANGID, LANGID> map;
  CExceptionInfo info;
  try {
    CStringW siloFolder(CSiloInfo::GetSiloDataFolder());
    std::vector<BYTE> data;
    bool tooLarge = false;
    bool read = false;
    CFile probe;
    if (!siloFolder.IsEmpty()) {
      CStringW file = FolderFile(siloFolder.GetString(), TEXT("maplngid.dat"));
      // The probe separates a file that cannot be opened from one that is unusable. Once the
      // silo's file opens, `siloFolder` stays non-empty and the base folder is not consulted, even
      // if the size bounds then reject the file.
      if (probe.Open(file.GetString(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0)) {
        probe.Close();
        read = ReadSmallFile(file, ID_MAP_MIN, ID_MAP_MAX, data, &tooLarge);
        siloFolder = file;
      } else {
        siloFolder.Empty();
      }
    }
    if (siloFolder.IsEmpty() && baseFolder != nullptr)
      read = ReadSmallFile(FolderFile(baseFolder, TEXT("maplngid.dat")), ID_MAP_MIN, ID_MAP_MAX, data, &tooLarge);
    if (read) {
      data.resize(2 * ID_MAP_MAX, 0);  // the text always ends in NULs
      ParseLanguageIdMap(data.data(), data.size(), map);
    }
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) QV_TRACE_EXCEPTION(info);
  // The map must be in place before the flag is published, as readers take no lock. This also runs
  // after a failure, so a missing or bad file is not tried again.
  state.map.swap(map);
  state.mapLoaded.store(true, std::memory_order_release);
}

void CResourceModuleLocatorBase::LoadLanguageVersionMap(const WCHAR* baseFolder) {
  // This first check takes the shared lock and releases it before the exclusive lock is requested
  // below.
  if (baseFolder == nullptr || IsFolderLoadedLocked(baseFolder)) return;
  LocatorState& state = State();
  CExclusiveLockGuard guard(state.folderLock);
  // Another thread may have loaded the folder between the two locks. The unlocked form is used
  // because this thread already holds the lock.
  if (IsFolderLoaded(baseFolder)) return;
  CExceptionInfo info;
  try {
    state.folders.emplace_back(baseFolder);  // read at most once, whether or not the file exists
    CFile file;
    CStringW path = FolderFile(baseFolder, TEXT("Langver.map"));
    if (!file.Open(path.GetString(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0)) return;
    ULONGLONG size = file.GetSizeOrZero();
    // A larger file is cut to its first 4000 bytes, not refused as the other two files are.
    std::vector<BYTE> data(static_cast<size_t>(std::min<ULONGLONG>(size, VERSION_MAP_READ)));
    if (!data.empty() && !file.Read(data.data(), static_cast<DWORD>(data.size()))) return;
    std::vector<Redirection> lines;
    ParseLanguageVersionMap(data.data(), data.size(), lines);
    // File order is kept and the lookup takes the first match, so the first line for a language
    // wins, unlike in "maplngid.dat".
    for (Redirection& line : lines) state.redirections.push_back({CStringW(baseFolder), line.language, line.subfolder});
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) QV_TRACE_EXCEPTION(info);
}

bool CResourceModuleLocatorBase::GetLanguageVersionFolder(LANGID language, const WCHAR* baseFolder,
                                                          CStringW& subfolder) {
  if (baseFolder == nullptr) return false;
  // Loading takes the lock exclusively, so it has to finish before the shared lock below is
  // acquired.
  if (!IsFolderLoadedLocked(baseFolder)) LoadLanguageVersionMap(baseFolder);
  LocatorState& state = State();
  CSharedLockGuard guard(state.folderLock);
  for (const RedirectionEntry& entry : state.redirections) {
    // Folders are compared as text without regard to case: "C:\App" and "C:\App\" count as two
    // folders, and each is loaded on its own.
    if (entry.language == language && entry.folder.CompareNoCase(baseFolder) == 0) {
      subfolder = entry.subfolder;
      return true;
    }
  }
  return false;
}

// The caller must hold `folderLock`, shared or exclusive.
bool CResourceModuleLocatorBase::IsFolderLoaded(const WCHAR* baseFolder) {
  for (const CStringW& folder : State().folders)
    if (folder.CompareNoCase(baseFolder) == 0) return true;
  return false;
}

// For callers that do not hold `folderLock`. Outside ResetForTest folders are only added, so a
// true answer stays true after the lock is released.
bool CResourceModuleLocatorBase::IsFolderLoadedLocked(const WCHAR* baseFolder) {
  CSharedLockGuard guard(State().folderLock);
  return IsFolderLoaded(baseFolder);
}

namespace {
bool PrimaryText(LANGID language, CStringW& text) {
  // The low ten bits are the primary language: 0x412 gives "12" and 0x512 gives "112". A primary
  // language of 0 has no folder, so both path builders fail on it.
  const unsigned primary = language & 0x3FF;
  return primary != 0 && CStringConvert::Format(text, primary < 0x100 ? TEXT("%02x") : TEXT("%03x"), primary);
}
}  // namespace

bool CResourceModuleLocatorBase::BuildLanguagePath(const WCHAR* folder, const WCHAR* moduleName, LANGID language,
                                                   CStringW& path) {
  CStringW primary;
  return PrimaryText(language, primary) &&
         CStringConvert::FormatPath(path, folder, TEXT("%s\\%s"), primary.GetString(), moduleName);
}

bool CResourceModuleLocatorBase::BuildSubLanguagePath(const WCHAR* folder, const WCHAR* moduleName, LANGID language,
                                                      CStringW& path) {
  CStringW primary;
  // The upper six bits name the second level, so 0x804 becomes 04\02.
  return PrimaryText(language, primary) && CStringConvert::FormatPath(path, folder, TEXT("%s\\%02x\\%s"),
                                                                      primary.GetString(), language >> 10, moduleName);
}

bool CResourceModuleLocatorBase::FileExists(const WCHAR* path) {
  if (path == nullptr) return false;
  CExceptionInfo info;
  try {
    CStringW search(path);
    // Without any separator both searches return -1, and the name is then the whole path.
    int slash = std::max(search.ReverseFind(TEXT('\\')), search.ReverseFind(TEXT('/')));
    CStringW name = search.Mid(slash + 1);
    const bool any = name == TEXT("*.*");
    // A name without a dot matches any extension, so "module" finds "module.dll". The caller's
    // path does not receive the extension found.
    if (!any && name.Find(TEXT('.')) < 0) search += TEXT(".*");
    WIN32_FIND_DATAW found;
    HANDLE find = ::FindFirstFileW(search.GetString(), &found);
    if (find == INVALID_HANDLE_VALUE) return false;
    bool exists = false;
    do {
      const bool directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      // Directories count only for the pattern "*.*"; a file must have at least one attribute of
      // the mask. The search goes on until an entry qualifies.
      exists = directory ? any : (found.dwFileAttributes & FILE_ATTRIBUTE_MASK) != 0;
    } while (!exists && ::FindNextFileW(find, &found));
    ::FindClose(find);
    return exists;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return false;
}

// Must not run beside a lookup, because MapLanguage reads the map without a lock. The inner block
// releases the folder lock before the map lock is taken, so the two are not held together.
void CResourceModuleLocatorBase::ResetForTest() {
  LocatorState& state = State();
  {
    CExclusiveLockGuard guard(state.folderLock);
    state.folders.clear();
    state.redirections.clear();
  }
  CLockGuard guard(state.mapLock);
  state.map.clear();
  state.mapLoaded.store(false, std::memory_order_release);
  state.productLanguage.store(0);
}

}  // namespace qv
