// The string class's out-of-line helpers: code-page conversion, character classes, case and the
// default string manager.
#include <atlstr.h>
#include <qvplatform/unicode.h>

#include <cstdlib>
#include <cstring>

namespace qvp {

// Converts text between UTF-8 and UTF-16, maps single characters to their other case, and supplies
// the default string manager. Each conversion measures first, grows the output and then writes
// behind the text already there; the source must not lie inside the output, because resizing may
// move it. The case functions return the partner of a character, or the character itself if it has
// none. The manager hands out heap blocks with a CStringData header in front of the characters,
// and shares one nil record that it holds itself.
void AppendConverted(AtlStdString<WCHAR>& out, const char* text, size_t count) {
  size_t start = out.size();
  size_t needed = Utf8ToUtf16(text, count, nullptr, 0);
  out.resize(start + needed);
  Utf8ToUtf16(text, count, out.data() + start, needed);
}

void AppendConverted(AtlStdString<char>& out, const WCHAR* text, size_t count) {
  size_t start = out.size();
  size_t needed = Utf16ToUtf8(text, count, nullptr, 0);
  out.resize(start + needed);
  Utf16ToUtf8(text, count, out.data() + start, needed);
}

bool IsSpace(unsigned c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Simple one-to-one case pairs of the scripts the system's text uses; anything else is left as it is.
unsigned ToLower(unsigned c) noexcept {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // 0xD7 is the multiplication sign, which sits among the letters but has no case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17F && c != 0x178 && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // In these two ranges the upper-case letter is the odd one, so 0x139 gives 0x13A. Elsewhere in
    // the block it is the even one, so 0x100 gives 0x101.
    bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (oddUpper) return (c & 1) ? c + 1 : c;
    return (c & 1) ? c : c + 1;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  // This row lies 80 below its lower-case partners: 0x401 gives 0x451.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

unsigned ToUpper(unsigned c) noexcept {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F && c != 0x178 && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (oddUpper) return (c & 1) ? c : c - 1;
    return (c & 1) ? c - 1 : c;
  }
  // 0x3C2, the final sigma, is left alone because 32 below it is the unassigned 0x3A2.
  if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

}  // namespace qvp

namespace {

// Blocks from the C heap; the nil string is a static record that is never freed.
class CDefaultStringMgr final : public IAtlStringMgr {
 public:
  CDefaultStringMgr() noexcept {
    m_nil.data.pStringMgr = this;
    m_nil.data.nDataLength = 0;
    m_nil.data.nAllocLength = 0;
    m_nil.data.nRefs = 2;  // never reaches zero
    m_nil.text[0] = 0;
    m_nil.text[1] = 0;
  }

  // The block starts with one reference and an empty, terminated text. The length counts
  // characters without the terminator; null means bad arguments or no memory.
  CStringData* Allocate(int nAllocLength, int nCharSize) noexcept override {
    size_t bytes;
    if (!Bytes(nAllocLength, nCharSize, &bytes)) return nullptr;
    auto* data = static_cast<CStringData*>(malloc(sizeof(CStringData) + bytes));
    if (data == nullptr) return nullptr;
    data->pStringMgr = this;
    data->nRefs = 1;
    data->nAllocLength = nAllocLength;
    data->nDataLength = 0;
    memset(data->data(), 0, static_cast<size_t>(nCharSize));
    return data;
  }

  void Free(CStringData* pData) noexcept override {
    if (pData != nullptr && pData != &m_nil.data) free(pData);
  }

  // The block may move, so the old pointer is dead after success. After a null result the old
  // block is still valid. The nil record is refused because it did not come from malloc.
  CStringData* Reallocate(CStringData* pData, int nAllocLength, int nCharSize) noexcept override {
    size_t bytes;
    if (pData == nullptr || pData == &m_nil.data || !Bytes(nAllocLength, nCharSize, &bytes)) return nullptr;
    auto* data = static_cast<CStringData*>(realloc(pData, sizeof(CStringData) + bytes));
    if (data == nullptr) return nullptr;
    data->nAllocLength = nAllocLength;
    if (data->nDataLength > nAllocLength) data->nDataLength = nAllocLength;
    return data;
  }

  // Counts a reference for the caller, so a later release balances out.
  CStringData* GetNilString() noexcept override {
    m_nil.data.AddRef();
    return &m_nil.data;
  }

  IAtlStringMgr* Clone() noexcept override { return this; }

 private:
  // Adds room for the terminator: 10 characters of 2 bytes need 22 bytes. The arithmetic is done
  // in size_t, so a length of INT_MAX does not overflow int.
  static bool Bytes(int nAllocLength, int nCharSize, size_t* bytes) noexcept {
    if (nAllocLength < 0 || (nCharSize != 1 && nCharSize != 2)) return false;
    *bytes = (static_cast<size_t>(nAllocLength) + 1) * static_cast<size_t>(nCharSize);
    return true;
  }

  struct {
    CStringData data;
    WCHAR text[2];
  } m_nil;
};

}  // namespace

IAtlStringMgr* AtlGetStringManager() noexcept {
  static CDefaultStringMgr* manager = new CDefaultStringMgr;  // lives as long as the process
  return manager;
}
