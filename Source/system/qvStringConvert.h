// Helpers around the class library's strings that turn their exceptions into a boolean result.
//
// Every helper that can allocate catches std::bad_alloc and CAtlException, records and traces the
// failure and returns false (the destination may then hold a partial result); true otherwise.
#pragma once

#include <windows.h>
#include <atlstr.h>

#include <cstdarg>

namespace qv {

class CStringConvert {
 public:
  // NULL sources give an empty destination.
  static bool Copy(const WCHAR* src, CStringW& dst);
  static bool CopyA(const char* src, CStringA& dst);
  static bool Append(CStringW& dst, const WCHAR* src);

  // The string class's Windows printf rules.
  static bool Format(CStringW& dst, const WCHAR* format, ...);
  static bool FormatV(CStringW& dst, const WCHAR* format, va_list args);
  static bool AppendFormat(CStringW& dst, const WCHAR* format, ...);
  static bool AppendFormatV(CStringW& dst, const WCHAR* format, va_list args);

  // dir + "\" + the formatted text, with exactly one backslash between them; ".\" + text when dir
  // is empty.
  static bool FormatPath(CStringW& dst, const WCHAR* dir, const WCHAR* format, ...);
  static bool FormatPathV(CStringW& dst, const WCHAR* dir, const WCHAR* format, va_list args);
  // path + "\" + name with exactly one backslash between them, also when path is empty.
  static bool AppendPath(CStringW& path, const WCHAR* name);

  // The printf-style helpers above with string objects among the arguments passed as their text.
  template <typename... Args>
  static bool Format(CStringW& dst, const WCHAR* format, const Args&... args) {
    bool (*formatFn)(CStringW&, const WCHAR*, ...) = &CStringConvert::Format;
    return formatFn(dst, format, qvp::VarArg(args)...);
  }
  template <typename... Args>
  static bool AppendFormat(CStringW& dst, const WCHAR* format, const Args&... args) {
    bool (*appendFormatFn)(CStringW&, const WCHAR*, ...) = &CStringConvert::AppendFormat;
    return appendFormatFn(dst, format, qvp::VarArg(args)...);
  }
  template <typename... Args>
  static bool FormatPath(CStringW& dst, const WCHAR* dir, const WCHAR* format, const Args&... args) {
    bool (*formatPathFn)(CStringW&, const WCHAR*, const WCHAR*, ...) = &CStringConvert::FormatPath;
    return formatPathFn(dst, dir, format, qvp::VarArg(args)...);
  }

  // Conversions through the ANSI code page; NULL gives an empty destination.
  static bool ToAnsi(const WCHAR* src, CStringA& dst);
  static bool ToWide(const char* src, CStringW& dst);

  // Copies the text and its terminator when *bytes (2 per character) is large enough; *bytes is
  // always set to the size needed. A NULL buf sets *bytes to 0. Catches nothing.
  static bool CopyToBuffer(const CStringW& s, WCHAR* buf, size_t* bytes);
  static bool CopyToBufferA(const CStringA& s, char* buf, size_t* bytes);

  // The braced GUID form; NULL or empty text gives E_INVALIDARG, otherwise IIDFromString's result.
  static HRESULT GuidFromString(const WCHAR* text, GUID* out);
};

// A string manager over an inner one that wipes string memory before it is given back. The two
// process-wide instances (wide and narrow) exist but no string of the system is created with them.
class CZeroingStringMgr final : public IAtlStringMgr {
 public:
  CZeroingStringMgr(bool wide, IAtlStringMgr* inner) noexcept;
  CZeroingStringMgr(const CZeroingStringMgr&) = delete;
  CZeroingStringMgr& operator=(const CZeroingStringMgr&) = delete;

  CStringData* Allocate(int nAllocLength, int nCharSize) noexcept override;
  void Free(CStringData* pData) noexcept override;
  CStringData* Reallocate(CStringData* pData, int nAllocLength, int nCharSize) noexcept override;
  CStringData* GetNilString() noexcept override;
  IAtlStringMgr* Clone() noexcept override { return this; }

  static CZeroingStringMgr& Wide();
  static CZeroingStringMgr& Narrow();

 private:
  size_t TextBytes(const CStringData* data) const noexcept;
  void Wipe(CStringData* data) const noexcept;

  bool m_wide;
  IAtlStringMgr* m_inner;
  struct {
    CStringData data;
    WCHAR terminator[1];
  } m_nil;
};

}  // namespace qv
