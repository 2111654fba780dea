/*
 * Wraps string operations so that callers get a boolean instead of an exception, and supplies a
 * string manager that overwrites text before its memory is released. The allocating helpers pass
 * their work as a lambda to Guarded; the variadic ones only collect their arguments and hand them
 * to the va_list form. CopyToBuffer and GuidFromString work without Guarded. The manager leaves
 * allocation to an inner manager and puts itself into each block's header, so that the block
 * returns to it when released.
 */
#include "qvStringConvert.h"

#include "qvExceptionInfo.h"
#include "qvMemory.h"

#include <cstring>

namespace qv {
namespace {

// Runs the body under the common catch list; a caught failure is traced and gives false.
template <typename Body>
bool Guarded(Body body) {
  // A body that returns early counts as success, so it must report a failure by throwing, as
  // ToAnsi does with AtlThrowLastWin32.
  CExceptionInfo info;
  try {
    body();
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    return false;
  }
  return true;
}

void TrimTrailingBackslashes(CStringW& text) { text.TrimRight(TEXT('\\')); }

const WCHAR* SkipLeadingBackslashes(const WCHAR* text) {
  // A null name turns into empty text, which lets the path helpers append it without a check of
  // their own.
  if (text == nullptr) return TEXT("");
  while (*text == TEXT('\\')) ++text;
  return text;
}

template <typename XCHAR>
bool CopyOut(const CStringT<XCHAR>& s, XCHAR* buf, size_t* bytes) {
  if (bytes == nullptr) {
    QV_TRACE_ERROR(12, TEXT("CopyToBuffer: no size given"));
    return false;
  }
  if (buf == nullptr) {
    QV_TRACE_ERROR(13, TEXT("CopyToBuffer: no buffer given"));
    *bytes = 0;
    return false;
  }
  const size_t needed = (static_cast<size_t>(s.GetLength()) + 1) * sizeof(XCHAR);
  // *bytes is both input and output, so the caller's size is saved before the needed one replaces
  // it. Wide "abc" needs (3 + 1) * 2 = 8 bytes: with 6 given, nothing is copied, the result is
  // false and *bytes becomes 8.
  const size_t have = *bytes;
  *bytes = needed;
  if (have < needed) return false;
  memcpy(buf, s.GetString(), needed);
  return true;
}

}  // namespace

bool CStringConvert::Copy(const WCHAR* src, CStringW& dst) {
  return Guarded([&] { dst = src; });
}

bool CStringConvert::CopyA(const char* src, CStringA& dst) {
  return Guarded([&] { dst = src; });
}

bool CStringConvert::Append(CStringW& dst, const WCHAR* src) {
  return Guarded([&] { dst.Append(src); });
}

bool CStringConvert::Format(CStringW& dst, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = FormatV(dst, format, args);
  va_end(args);
  return ok;
}

// The text is formatted apart and only then given to dst: the format or an argument may be dst's
// own text, which any change of dst may move or free.
bool CStringConvert::FormatV(CStringW& dst, const WCHAR* format, va_list args) {
  return Guarded([&] {
    CStringW text;
    text.FormatV(format, args);
    dst = text;
  });
}

bool CStringConvert::AppendFormat(CStringW& dst, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = AppendFormatV(dst, format, args);
  va_end(args);
  return ok;
}

bool CStringConvert::AppendFormatV(CStringW& dst, const WCHAR* format, va_list args) {
  return Guarded([&] {
    // Formatted apart for the same reason as in FormatV: an argument may be dst's own text.
    CStringW text;
    text.FormatV(format, args);
    dst.Append(text);
  });
}

bool CStringConvert::FormatPath(CStringW& dst, const WCHAR* dir, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = FormatPathV(dst, dir, format, args);
  va_end(args);
  return ok;
}

bool CStringConvert::FormatPathV(CStringW& dst, const WCHAR* dir, const WCHAR* format, va_list args) {
  return Guarded([&] {
    CStringW text;
    text.FormatV(format, args);
    CStringW folder(dir);
    TrimTrailingBackslashes(folder);
    dst = folder.IsEmpty() ? CStringW(TEXT(".")) : folder;
    dst += TEXT('\\');
    dst += SkipLeadingBackslashes(text.GetString());
  });
}

bool CStringConvert::AppendPath(CStringW& path, const WCHAR* name) {
  return Guarded([&] {
    // name must not point into path's own text, since path changes before name is read. A null or
    // empty name leaves path with one closing backslash.
    TrimTrailingBackslashes(path);
    path += TEXT('\\');
    path += SkipLeadingBackslashes(name);
  });
}

bool CStringConvert::ToAnsi(const WCHAR* src, CStringA& dst) {
  return Guarded([&] {
    dst.Empty();
    if (src == nullptr || *src == 0) return;
    // The source length of -1 makes the count include the terminator: "abc" gives 4. GetBuffer
    // takes the length without it and reserves the extra place itself, hence needed - 1 there and
    // in ReleaseBuffer.
    const int needed = WideCharToMultiByte(CP_ACP, 0, src, -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) AtlThrowLastWin32();
    char* buf = dst.GetBuffer(needed - 1);
    if (WideCharToMultiByte(CP_ACP, 0, src, -1, buf, needed, nullptr, nullptr) != needed) {
      // The buffer must be released before the throw, so that dst is left as a valid empty string.
      dst.ReleaseBuffer(0);
      AtlThrowLastWin32();
    }
    dst.ReleaseBuffer(needed - 1);
  });
}

bool CStringConvert::ToWide(const char* src, CStringW& dst) {
  return Guarded([&] {
    dst.Empty();
    if (src == nullptr || *src == 0) return;
    // Works as ToAnsi does, with needed counted in wide characters, terminator included.
    const int needed = MultiByteToWideChar(CP_ACP, 0, src, -1, nullptr, 0);
    if (needed <= 0) AtlThrowLastWin32();
    WCHAR* buf = dst.GetBuffer(needed - 1);
    if (MultiByteToWideChar(CP_ACP, 0, src, -1, buf, needed) != needed) {
      dst.ReleaseBuffer(0);
      AtlThrowLastWin32();
    }
    dst.ReleaseBuffer(needed - 1);
  });
}

bool CStringConvert::CopyToBuffer(const CStringW& s, WCHAR* buf, size_t* bytes) { return CopyOut(s, buf, bytes); }

bool CStringConvert::CopyToBufferA(const CStringA& s, char* buf, size_t* bytes) { return CopyOut(s, buf, bytes); }

HRESULT CStringConvert::GuidFromString(const WCHAR* text, GUID* out) {
  if (text == nullptr || *text == 0) {
    QV_TRACE_ERROR(10, TEXT("GuidFromString: no text"));
    return E_INVALIDARG;
  }
  const HRESULT hr = IIDFromString(text, out);
  if (FAILED(hr)) QV_TRACE_ERROR(11, TEXT("GuidFromString: IIDFromString(%s) failed: 0x%08X"), text, hr);
  return hr;
}

// ---------------------------------------------------------------------------------------------

CZeroingStringMgr::CZeroingStringMgr(bool wide, IAtlStringMgr* inner) noexcept : m_wide(wide), m_inner(inner) {
  // The empty string lives inside the manager. Its text is the terminator right behind the header,
  // where data() looks for it, so the two members must stay together in this order.
  m_nil.data.pStringMgr = this;
  m_nil.data.nDataLength = 0;
  m_nil.data.nAllocLength = 0;
  m_nil.data.nRefs = 2;  // never released to zero
  m_nil.terminator[0] = 0;
}

size_t CZeroingStringMgr::TextBytes(const CStringData* data) const noexcept {
  // The length is in characters, without the terminator: five of them are 10 bytes in the wide
  // manager and 5 in the narrow one.
  return data->nDataLength <= 0 ? 0 : static_cast<size_t>(data->nDataLength) * (m_wide ? 2 : 1);
}

void CZeroingStringMgr::Wipe(CStringData* data) const noexcept {
  // volatile: the stores must not be dropped as dead before the block is freed
  auto* p = static_cast<volatile unsigned char*>(data->data());
  for (size_t i = 0, n = TextBytes(data); i < n; ++i) p[i] = 0;
}

CStringData* CZeroingStringMgr::Allocate(int nAllocLength, int nCharSize) noexcept {
  CStringData* data = m_inner->Allocate(nAllocLength, nCharSize);
  if (data != nullptr) data->pStringMgr = this;  // its release comes back here
  return data;
}

void CZeroingStringMgr::Free(CStringData* pData) noexcept {
  // The empty string is part of this object and did not come from the inner manager, so it must
  // not be passed on to it.
  if (pData == nullptr || pData == &m_nil.data) return;
  Wipe(pData);
  m_inner->Free(pData);
}

CStringData* CZeroingStringMgr::Reallocate(CStringData* pData, int nAllocLength, int nCharSize) noexcept {
  if (pData == nullptr || pData == &m_nil.data) return Allocate(nAllocLength, nCharSize);
  // The inner manager may move the block and release the old one without passing through Free
  // here. The text is therefore saved, wiped from the block and put back after the call.
  const size_t bytes = TextBytes(pData);
  CZeroingMemory saved;
  if (bytes != 0 && !saved.Assign(pData->data(), bytes)) return nullptr;  // the block keeps its text
  Wipe(pData);
  CStringData* data = m_inner->Reallocate(pData, nAllocLength, nCharSize);
  // On failure the old block is still the string's: it gets its text back rather than zeros.
  CStringData* target = data != nullptr ? data : pData;
  // A smaller block takes only what fits: 12 saved bytes going into room for 4 characters of 2
  // bytes are cut to 8.
  const size_t room = static_cast<size_t>(target->nAllocLength) * static_cast<size_t>(nCharSize);
  if (bytes != 0) memcpy(target->data(), saved.GetData(), bytes < room ? bytes : room);
  if (data != nullptr) data->pStringMgr = this;
  return data;
}

CStringData* CZeroingStringMgr::GetNilString() noexcept {
  // Each caller gets a reference of its own, which its later release gives back.
  m_nil.data.AddRef();
  return &m_nil.data;
}

namespace {
// These are built during static initialisation, so static initialisers in other source files may
// run before they are ready.
CZeroingStringMgr g_wideZeroingMgr(true, AtlGetStringManager());
CZeroingStringMgr g_narrowZeroingMgr(false, AtlGetStringManager());
}  // namespace

CZeroingStringMgr& CZeroingStringMgr::Wide() { return g_wideZeroingMgr; }
CZeroingStringMgr& CZeroingStringMgr::Narrow() { return g_narrowZeroingMgr; }

}  // namespace qv
