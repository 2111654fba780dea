// FindResourceW and friends over a module's resource table.
#include "LoaderInternal.h"
#include "ResourceTable.h"

#include <qvplatform/resource.h>

#include <cstring>

namespace {

using qvp::loader::Span;
namespace rsrc = qvp::rsrc;

// A resource id as the functions take it: a number below 0x10000 or a string ("#12" is 12).
struct ResourceId {
  bool isString = false;
  uint32_t number = 0;
  std::u16string text;
};

// Turns the pointer argument of the resource functions into an id that can be compared. "#12"
// gives the number 12, while "#", "#12a" and "#70000" stay strings: no digits, a trailing
// character, and a number past 0xFFFF.
ResourceId ToId(LPCWSTR value) {
  ResourceId id;
  if (IS_INTRESOURCE(value)) {
    id.number = static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(value));
    return id;
  }
  if (value[0] == u'#') {
    uint32_t n = 0;
    const WCHAR* p = value + 1;
    for (; *p >= u'0' && *p <= u'9' && n < 0x10000; ++p) n = n * 10 + static_cast<uint32_t>(*p - u'0');
    if (*p == 0 && p != value + 1 && n < 0x10000) {
      id.number = n;
      return id;
    }
  }
  id.isString = true;
  id.text = value;
  return id;
}

// A checked view of a resource table: every entry, string and data block lies inside it.
class CTableView {
 public:
  // Checks the whole table once, so that EntryAt and Data can read without checks of their own. A
  // table that fails leaves m_data null and m_count 0, which IsValid and Count report.
  explicit CTableView(Span span) {
    if (span.data == nullptr || span.size < rsrc::HEADER_SIZE) return;
    rsrc::Header header;
    memcpy(&header, span.data, sizeof(header));
    if (header.magic != rsrc::TABLE_MAGIC || header.version != rsrc::TABLE_VERSION || header.size > span.size ||
        header.size < rsrc::HEADER_SIZE)
      return;
    // Dividing avoids the 32-bit overflow that count * ENTRY_SIZE could have. A table of 100 bytes
    // has room for (100 - 16) / 24 = 3 entries.
    if (header.count > (header.size - rsrc::HEADER_SIZE) / rsrc::ENTRY_SIZE) return;
    // StringAt reads m_data and m_size, so both must be set before the loop below checks the
    // entries.
    m_data = span.data;
    m_size = header.size;
    for (uint32_t i = 0; i < header.count; ++i) {
      rsrc::Entry entry;
      memcpy(&entry, m_data + rsrc::HEADER_SIZE + i * rsrc::ENTRY_SIZE, sizeof(entry));
      // The offset test comes first so that the subtraction cannot wrap. In a 100-byte table, a
      // block at 80 may hold up to 20 bytes.
      bool bad = entry.dataOffset > m_size || entry.dataSize > m_size - entry.dataOffset ||
                 ((entry.flags & rsrc::FLAG_TYPE_IS_STRING) && !StringAt(entry.type)) ||
                 ((entry.flags & rsrc::FLAG_NAME_IS_STRING) && !StringAt(entry.name));
      if (bad) {
        Invalidate();
        return;
      }
    }
    m_count = header.count;
  }

  bool IsValid() const { return m_data != nullptr; }
  uint32_t Count() const { return m_count; }
  const uint8_t* EntryAddress(uint32_t i) const { return m_data + rsrc::HEADER_SIZE + i * rsrc::ENTRY_SIZE; }
  rsrc::Entry EntryAt(uint32_t i) const {
    rsrc::Entry entry;
    // Copying instead of casting makes the read independent of the table's alignment in memory.
    memcpy(&entry, EntryAddress(i), sizeof(entry));
    return entry;
  }
  // The index of the entry at `address`, or -1.
  long IndexOf(const void* address) const {
    auto p = static_cast<const uint8_t*>(address);
    if (!IsValid() || p < EntryAddress(0) || p >= EntryAddress(m_count)) return -1;
    size_t offset = static_cast<size_t>(p - EntryAddress(0));
    // An address in the middle of an entry is refused: offset 48 is entry 2, offset 50 gives -1.
    return offset % rsrc::ENTRY_SIZE == 0 ? static_cast<long>(offset / rsrc::ENTRY_SIZE) : -1;
  }
  const uint8_t* Data(const rsrc::Entry& entry) const { return m_data + entry.dataOffset; }
  // The NUL-terminated text of a string, or null.
  const WCHAR* StringAt(uint32_t offset) const {
    if (offset % 2 != 0 || offset > m_size || m_size - offset < 4) return nullptr;
    uint16_t length;
    memcpy(&length, m_data + offset, 2);
    // The + 1 leaves room for the NUL. With 10 bytes left, (10 - 2) / 2 = 4 units allow a length
    // of 3 at most.
    if ((m_size - offset - 2) / 2 < static_cast<size_t>(length) + 1) return nullptr;
    const WCHAR* text = reinterpret_cast<const WCHAR*>(m_data + offset + 2);
    return text[length] == 0 ? text : nullptr;
  }
  bool Matches(uint32_t value, bool isString, const ResourceId& id) const {
    if (isString != id.isString) return false;
    if (!isString) return value == id.number;
    // StringAt does not return null for a value taken from an entry, since the constructor refuses
    // a table with a bad string.
    return qvp::loader::EqualNoCase(std::u16string(StringAt(value)), id.text);
  }

 private:
  void Invalidate() {
    m_data = nullptr;
    m_count = 0;
  }
  const uint8_t* m_data = nullptr;
  size_t m_size = 0;
  uint32_t m_count = 0;
};

bool TypeMatches(const CTableView& view, const rsrc::Entry& e, const ResourceId& type) {
  return view.Matches(e.type, (e.flags & rsrc::FLAG_TYPE_IS_STRING) != 0, type);
}
bool NameMatches(const CTableView& view, const rsrc::Entry& e, const ResourceId& name) {
  return view.Matches(e.name, (e.flags & rsrc::FLAG_NAME_IS_STRING) != 0, name);
}

// Language 0 asks for any language: neutral first, then US English, then the first one found.
HRSRC Find(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language, bool anyLanguage) {
  if (type == nullptr || name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  CTableView view(qvp::loader::ResourceSectionOfModule(module));
  if (!view.IsValid()) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  ResourceId typeId = ToId(type), nameId = ToId(name);
  bool typeSeen = false, nameSeen = false;
  long best = -1;
  int bestRank = 0;
  for (uint32_t i = 0; i < view.Count(); ++i) {
    rsrc::Entry e = view.EntryAt(i);
    if (!TypeMatches(view, e, typeId)) continue;
    typeSeen = true;
    if (!NameMatches(view, e, nameId)) continue;
    nameSeen = true;
    // An exact match ranks 3. Without one, a search for any language takes US English (2) before
    // the others (1), so entries in 0x407 and 0x409 give the 0x409 one. A search for one language
    // ranks the rest 0, which cannot beat bestRank.
    int rank = e.language == language ? 3 : !anyLanguage ? 0 : e.language == 0x409 ? 2 : 1;
    // Strictly greater, so the earliest entry wins among equals.
    if (rank > bestRank) {
      best = i;
      bestRank = rank;
    }
  }
  if (best < 0) {
    // The error tells how far the search got: no such type, the type without that name, or the
    // name without that language.
    SetLastError(!typeSeen   ? ERROR_RESOURCE_TYPE_NOT_FOUND
                 : !nameSeen ? ERROR_RESOURCE_NAME_NOT_FOUND
                             : ERROR_RESOURCE_LANG_NOT_FOUND);
    return nullptr;
  }
  // The handle is the address of the entry in the module's own table; EntryOf turns it back into
  // an index.
  return reinterpret_cast<HRSRC>(const_cast<uint8_t*>(view.EntryAddress(static_cast<uint32_t>(best))));
}

// Resolves a handle made by Find. The module must be the one that was searched, since the address
// is looked up in that module's table; a null or foreign handle fails with the last error set.
bool EntryOf(HMODULE module, HRSRC resource, CTableView& view, rsrc::Entry& entry) {
  view = CTableView(qvp::loader::ResourceSectionOfModule(module));
  long index = resource ? view.IndexOf(resource) : -1;
  if (index < 0) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return false;
  }
  entry = view.EntryAt(static_cast<uint32_t>(index));
  return true;
}

}  // namespace

extern "C" {

HRSRC WINAPI FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) { return Find(module, type, name, 0, true); }

HRSRC WINAPI FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
  return Find(module, type, name, language, language == 0);
}

HGLOBAL WINAPI LoadResource(HMODULE module, HRSRC resource) {
  CTableView view{Span{}};
  rsrc::Entry entry;
  if (!EntryOf(module, resource, view, entry)) return nullptr;
  // Points into the module's table, with nothing allocated, so LockResource can hand the same
  // address on and FreeResource has nothing to release.
  return const_cast<uint8_t*>(view.Data(entry));
}

LPVOID WINAPI LockResource(HGLOBAL data) { return data; }

BOOL WINAPI FreeResource(HGLOBAL) { return FALSE; }

DWORD WINAPI SizeofResource(HMODULE module, HRSRC resource) {
  CTableView view{Span{}};
  rsrc::Entry entry;
  return EntryOf(module, resource, view, entry) ? entry.dataSize : 0;
}

// String tables hold 16 strings a block, each a length followed by its text; block n + 1 holds
// the ids 16n to 16n + 15. A buffer size of 0 asks for a read-only pointer to the text.
int WINAPI LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax) {
  if (buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Id 100 gives block (100 >> 4) + 1 = 7, which holds ids 96 to 111; its slot there is 100 & 15 =
  // 4.
  HRSRC found = FindResourceW(instance, MAKEINTRESOURCEW((id >> 4) + 1), RT_STRING);
  const WCHAR* text = nullptr;
  size_t length = 0;
  if (found != nullptr) {
    const auto* block = static_cast<const uint8_t*>(LockResource(LoadResource(instance, found)));
    size_t size = SizeofResource(instance, found), pos = 0;
    for (UINT index = 0; block != nullptr && pos + 2 <= size; ++index) {
      uint16_t n;
      memcpy(&n, block + pos, 2);
      // A length that runs past the block ends the walk with text still null, which is reported as
      // not found.
      if ((size - pos - 2) / 2 < n) break;
      if (index == (id & 15)) {
        text = reinterpret_cast<const WCHAR*>(block + pos + 2);
        length = n;
        break;
      }
      pos += 2 + static_cast<size_t>(n) * 2;
    }
  }
  if (text == nullptr || length == 0) {
    if (bufferMax > 0) buffer[0] = 0;
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  // The buffer argument is then the address of a pointer. The text need not end in a NUL, so the
  // caller must rely on the returned length.
  if (bufferMax == 0) {
    *reinterpret_cast<const WCHAR**>(buffer) = text;
    return static_cast<int>(length);
  }
  if (bufferMax < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // One unit is kept for the NUL: a buffer of 5 takes 4 units of a 9-unit string, and a buffer of
  // 1 takes none and returns 0.
  size_t copied = std::min(length, static_cast<size_t>(bufferMax) - 1);
  memcpy(buffer, text, copied * sizeof(WCHAR));
  buffer[copied] = 0;
  return static_cast<int>(copied);
}

BOOL WINAPI EnumResourceTypesW(HMODULE module, ENUMRESTYPEPROCW proc, LONG_PTR param) {
  CTableView view(qvp::loader::ResourceSectionOfModule(module));
  if (proc == nullptr || !view.IsValid() || view.Count() == 0) {
    SetLastError(proc == nullptr ? ERROR_INVALID_PARAMETER : ERROR_RESOURCE_DATA_NOT_FOUND);
    return FALSE;
  }
  for (uint32_t i = 0; i < view.Count(); ++i) {
    rsrc::Entry e = view.EntryAt(i);
    bool isString = (e.flags & rsrc::FLAG_TYPE_IS_STRING) != 0;
    bool seen = false;
    // A type is reported at its first entry only. String types compare without regard to case, so
    // the first spelling is the one passed on.
    for (uint32_t k = 0; k < i && !seen; ++k) {
      rsrc::Entry before = view.EntryAt(k);
      bool beforeIsString = (before.flags & rsrc::FLAG_TYPE_IS_STRING) != 0;
      seen =
          beforeIsString == isString && (isString ? qvp::loader::EqualNoCase(std::u16string(view.StringAt(before.type)),
                                                                             std::u16string(view.StringAt(e.type)))
                                                  : before.type == e.type);
    }
    if (seen) continue;
    LPWSTR type = isString ? const_cast<LPWSTR>(view.StringAt(e.type)) : MAKEINTRESOURCEW(e.type);
    if (!proc(module, type, param)) {
      SetLastError(ERROR_RESOURCE_ENUM_USER_STOP);
      return FALSE;
    }
  }
  return TRUE;
}

BOOL WINAPI EnumResourceNamesW(HMODULE module, LPCWSTR type, ENUMRESNAMEPROCW proc, LONG_PTR param) {
  CTableView view(qvp::loader::ResourceSectionOfModule(module));
  if (proc == nullptr || type == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!view.IsValid()) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return FALSE;
  }
  ResourceId typeId = ToId(type);
  bool any = false;
  for (uint32_t i = 0; i < view.Count(); ++i) {
    rsrc::Entry e = view.EntryAt(i);
    if (!TypeMatches(view, e, typeId)) continue;
    any = true;
    bool isString = (e.flags & rsrc::FLAG_NAME_IS_STRING) != 0;
    LPWSTR name = isString ? const_cast<LPWSTR>(view.StringAt(e.name)) : MAKEINTRESOURCEW(e.name);
    if (!proc(module, type, name, param)) {
      SetLastError(ERROR_RESOURCE_ENUM_USER_STOP);
      return FALSE;
    }
  }
  // Enumerating a type with no entry fails rather than succeeding without calls.
  if (!any) SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return any ? TRUE : FALSE;
}
}

namespace qvp::loader {

// The result points into the bytes of `table`, which must outlive it. An empty span means an
// invalid table or one without a version resource.
Span FindVersionResource(Span table) {
  CTableView view(table);
  Span best;
  for (uint32_t i = 0; view.IsValid() && i < view.Count(); ++i) {
    rsrc::Entry e = view.EntryAt(i);
    if ((e.flags & rsrc::FLAG_TYPE_IS_STRING) != 0 || e.type != 16) continue;
    bool primary = (e.flags & rsrc::FLAG_NAME_IS_STRING) == 0 && e.name == VS_VERSION_INFO;
    // The first version resource serves as a fallback until one named VS_VERSION_INFO replaces it
    // and ends the search.
    if (best.data == nullptr || primary) best = {view.Data(e), e.dataSize};
    if (primary) break;
  }
  return best;
}

}  // namespace qvp::loader
