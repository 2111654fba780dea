// Class-library strings: CStringW, CStringA, CAtlException and the string-manager interface.
//
// CStringW holds UTF-16 text (WCHAR), CStringA text in the ANSI code page (UTF-8 here); each
// converts from the other through that code page. Allocation failures throw
// CAtlException(E_OUTOFMEMORY), bad arguments CAtlException(E_INVALIDARG), as the class library does.
// Format follows the Windows printf rules (see platform/strings/Format.cpp); a conversion it does not
// know, %n, or a format cut short throws CAtlException(E_INVALIDARG) and leaves the string unchanged.
#pragma once

#include <windows.h>
#include <qvplatform/base.h>

#include <cstdarg>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

// ---------------------------------------------------------------------------------------------
// Exceptions

class CAtlException {
 public:
  CAtlException() noexcept : m_hr(E_FAIL) {}
  CAtlException(HRESULT hr) noexcept : m_hr(hr) {}  // NOLINT: implicit as in the class library
  operator HRESULT() const noexcept { return m_hr; }

  HRESULT m_hr;
};

[[noreturn]] inline void AtlThrow(HRESULT hr) { throw CAtlException(hr); }
[[noreturn]] inline void AtlThrowLastWin32() {
  DWORD error = GetLastError();
  AtlThrow(error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error));
}

// ---------------------------------------------------------------------------------------------
// String managers: the interface the class library's string data is allocated through.

class IAtlStringMgr;

struct CStringData {
  IAtlStringMgr* pStringMgr;  // the manager that owns this block
  int nDataLength;            // characters in use, without the terminator
  int nAllocLength;           // characters allocated, without the terminator
  long nRefs;                 // -1 when locked

  void* data() noexcept { return this + 1; }
  void AddRef() noexcept { __atomic_add_fetch(&nRefs, 1, __ATOMIC_RELAXED); }
  void Release() noexcept;
  bool IsLocked() const noexcept { return nRefs < 0; }
  bool IsShared() const noexcept { return nRefs > 1; }
  void Lock() noexcept {
    if (--nRefs == 0) nRefs = -1;
  }
  void Unlock() noexcept {
    if (IsLocked()) nRefs = 1;
  }
};

class IAtlStringMgr {
 public:
  // A block for nAllocLength characters of nCharSize bytes plus a terminator; NULL when out of memory.
  virtual CStringData* Allocate(int nAllocLength, int nCharSize) noexcept = 0;
  virtual void Free(CStringData* pData) noexcept = 0;
  // Keeps the text; NULL (and the old block untouched) when out of memory.
  virtual CStringData* Reallocate(CStringData* pData, int nAllocLength, int nCharSize) noexcept = 0;
  // The shared empty string, with a reference added.
  virtual CStringData* GetNilString() noexcept = 0;
  virtual IAtlStringMgr* Clone() noexcept = 0;

 protected:
  ~IAtlStringMgr() = default;
};

inline void CStringData::Release() noexcept {
  if (__atomic_sub_fetch(&nRefs, 1, __ATOMIC_ACQ_REL) <= 0) pStringMgr->Free(this);
}

// The process heap's string manager.
QVP_API IAtlStringMgr* AtlGetStringManager() noexcept;

// ---------------------------------------------------------------------------------------------
// CStringT

template <typename XCHAR>
class CStringT;

namespace qvp {

// What a printf-style argument passes as: a string object its text (the class library's strings
// pass as their character pointer); any other class is refused at compile time, since it would
// reach the formatter as an address.
template <typename T>
inline const T& VarArg(const T& value) noexcept {
  static_assert(std::is_trivially_copyable_v<T>, "pass text to a printf-style function as a character pointer");
  return value;
}
template <typename XCHAR>
inline const XCHAR* VarArg(const CStringT<XCHAR>& text) noexcept {
  return text.GetString();
}

// The strings' allocator: the class library's out-of-memory exception in place of std::bad_alloc.
template <typename T>
struct CAtlAllocator {
  typedef T value_type;
  CAtlAllocator() noexcept = default;
  template <typename U>
  CAtlAllocator(const CAtlAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) AtlThrow(E_OUTOFMEMORY);
    void* p = ::operator new(n * sizeof(T), std::nothrow);
    if (p == nullptr) AtlThrow(E_OUTOFMEMORY);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { ::operator delete(p); }
  template <typename U>
  bool operator==(const CAtlAllocator<U>&) const noexcept {
    return true;
  }
};

template <typename XCHAR>
using AtlStdString = std::basic_string<XCHAR, std::char_traits<XCHAR>, CAtlAllocator<XCHAR>>;

template <typename XCHAR>
struct OtherChar;
template <>
struct OtherChar<char> {
  typedef WCHAR type;
};
template <>
struct OtherChar<WCHAR> {
  typedef char type;
};

// Appends `text` (count units) converted through the ANSI code page.
QVP_API void AppendConverted(AtlStdString<WCHAR>& out, const char* text, size_t count);
QVP_API void AppendConverted(AtlStdString<char>& out, const WCHAR* text, size_t count);

// The Windows printf formatter, one routine for both widths; throws CAtlException(E_INVALIDARG) on a
// bad format (out is then unchanged).
QVP_API void AppendFormatV(AtlStdString<WCHAR>& out, const WCHAR* format, va_list args);
QVP_API void AppendFormatV(AtlStdString<char>& out, const char* format, va_list args);
// Replaces out with the formatted text; the arguments may point into out itself.
QVP_API void FormatV(AtlStdString<WCHAR>& out, const WCHAR* format, va_list args);
QVP_API void FormatV(AtlStdString<char>& out, const char* format, va_list args);

// Character classes and case of the string class.
QVP_API bool IsSpace(unsigned c) noexcept;
QVP_API unsigned ToLower(unsigned c) noexcept;
QVP_API unsigned ToUpper(unsigned c) noexcept;

template <typename XCHAR>
inline size_t Length(const XCHAR* text) noexcept {
  return std::char_traits<XCHAR>::length(text);
}

}  // namespace qvp

template <typename XCHAR>
class CStringT {
 public:
  typedef XCHAR XCHAR_T;
  typedef typename qvp::OtherChar<XCHAR>::type YCHAR;
  typedef XCHAR* PXSTR;
  typedef const XCHAR* PCXSTR;
  typedef const YCHAR* PCYSTR;

  CStringT() noexcept = default;
  CStringT(const CStringT&) = default;
  CStringT(CStringT&&) noexcept = default;
  CStringT(PCXSTR text) { SetString(text); }  // NOLINT: implicit as in the class library
  CStringT(PCYSTR text) { *this = text; }     // NOLINT
  CStringT(PCXSTR text, int length) { SetString(text, length); }
  CStringT(PCYSTR text, int length) {
    CheckRange(text, length);
    if (length > 0) qvp::AppendConverted(m_str, text, static_cast<size_t>(length));
  }
  explicit CStringT(XCHAR ch, int repeat = 1) {
    if (repeat > 0) m_str.assign(static_cast<size_t>(repeat), ch);
  }
  explicit CStringT(const CStringT<YCHAR>& other) { *this = other.GetString(); }

  CStringT& operator=(const CStringT&) = default;
  CStringT& operator=(CStringT&&) noexcept = default;
  CStringT& operator=(PCXSTR text) {
    SetString(text);
    return *this;
  }
  CStringT& operator=(PCYSTR text) {
    qvp::AtlStdString<XCHAR> converted;
    if (text != nullptr) qvp::AppendConverted(converted, text, qvp::Length(text));
    m_str.swap(converted);
    return *this;
  }
  CStringT& operator=(const CStringT<YCHAR>& other) { return *this = other.GetString(); }
  CStringT& operator=(XCHAR ch) {
    m_str.assign(1, ch);
    return *this;
  }

  CStringT& operator+=(const CStringT& other) {
    m_str.append(other.m_str);
    return *this;
  }
  CStringT& operator+=(PCXSTR text) {
    Append(text);
    return *this;
  }
  CStringT& operator+=(PCYSTR text) {
    if (text != nullptr) qvp::AppendConverted(m_str, text, qvp::Length(text));
    return *this;
  }
  CStringT& operator+=(XCHAR ch) {
    m_str.push_back(ch);
    return *this;
  }

  friend CStringT operator+(const CStringT& a, const CStringT& b) { return Concat(a, b); }
  friend CStringT operator+(const CStringT& a, PCXSTR b) { return Concat(a, b); }
  friend CStringT operator+(PCXSTR a, const CStringT& b) { return Concat(a, b); }
  friend CStringT operator+(const CStringT& a, XCHAR b) { return Concat(a, b); }
  friend CStringT operator+(XCHAR a, const CStringT& b) { return Concat(a, b); }

  friend bool operator==(const CStringT& a, const CStringT& b) noexcept { return a.m_str == b.m_str; }
  friend bool operator==(const CStringT& a, PCXSTR b) noexcept { return a.Compare(b) == 0; }
  friend bool operator==(PCXSTR a, const CStringT& b) noexcept { return b.Compare(a) == 0; }
  friend bool operator!=(const CStringT& a, const CStringT& b) noexcept { return !(a == b); }
  friend bool operator!=(const CStringT& a, PCXSTR b) noexcept { return !(a == b); }
  friend bool operator!=(PCXSTR a, const CStringT& b) noexcept { return !(a == b); }
  friend bool operator<(const CStringT& a, const CStringT& b) noexcept { return a.Compare(b.GetString()) < 0; }
  friend bool operator<(const CStringT& a, PCXSTR b) noexcept { return a.Compare(b) < 0; }
  friend bool operator>(const CStringT& a, const CStringT& b) noexcept { return a.Compare(b.GetString()) > 0; }

  // Length, access
  int GetLength() const noexcept { return static_cast<int>(m_str.size()); }
  bool IsEmpty() const noexcept { return m_str.empty(); }
  void Empty() noexcept { m_str.clear(); }
  PCXSTR GetString() const noexcept { return m_str.c_str(); }
  operator PCXSTR() const noexcept { return m_str.c_str(); }  // NOLINT: implicit as in the class library

  // The character at index; the terminator may be read at GetLength().
  XCHAR GetAt(int index) const {
    if (index < 0 || index > GetLength()) AtlThrow(E_INVALIDARG);
    return m_str.c_str()[index];
  }
  XCHAR operator[](int index) const { return GetAt(index); }
  void SetAt(int index, XCHAR ch) {
    if (index < 0 || index >= GetLength()) AtlThrow(E_INVALIDARG);
    m_str[static_cast<size_t>(index)] = ch;
  }

  // Buffers: GetBuffer(n) gives room for n characters and a terminator, keeping the text;
  // ReleaseBuffer(n) sets the length (-1: up to the first terminator).
  PXSTR GetBuffer() { return m_str.data(); }
  PXSTR GetBuffer(int minLength) {
    if (minLength < 0) AtlThrow(E_INVALIDARG);
    if (static_cast<size_t>(minLength) > m_str.size()) m_str.resize(static_cast<size_t>(minLength));
    return m_str.data();
  }
  PXSTR GetBufferSetLength(int length) {
    if (length < 0) AtlThrow(E_INVALIDARG);
    m_str.resize(static_cast<size_t>(length));
    return m_str.data();
  }
  void ReleaseBuffer(int newLength = -1) {
    if (newLength < 0) {
      newLength = static_cast<int>(std::char_traits<XCHAR>::length(m_str.c_str()));  // bounded: c_str() ends in 0
    } else if (newLength > GetLength()) {
      AtlThrow(E_INVALIDARG);  // longer than the buffer that was handed out
    }
    m_str.resize(static_cast<size_t>(newLength));
  }
  void ReleaseBufferSetLength(int newLength) {
    if (newLength < 0) AtlThrow(E_INVALIDARG);
    ReleaseBuffer(newLength);
  }
  void Preallocate(int length) {
    if (length < 0) AtlThrow(E_INVALIDARG);
    m_str.reserve(static_cast<size_t>(length));
  }
  void FreeExtra() { m_str.shrink_to_fit(); }
  int GetAllocLength() const noexcept { return static_cast<int>(m_str.capacity()); }

  // Setting and appending
  void SetString(PCXSTR text) {
    if (text == nullptr) {
      m_str.clear();
    } else {
      m_str.assign(text);
    }
  }
  void SetString(PCXSTR text, int length) {
    CheckRange(text, length);
    m_str.assign(text == nullptr ? GetString() : text, static_cast<size_t>(length));
  }
  void Append(PCXSTR text) {
    if (text != nullptr) m_str.append(text);
  }
  void Append(PCXSTR text, int length) {
    CheckRange(text, length);
    if (length > 0) m_str.append(text, static_cast<size_t>(length));
  }
  void Append(const CStringT& other) { m_str.append(other.m_str); }
  void AppendChar(XCHAR ch) { m_str.push_back(ch); }

  // Formatting (Windows printf rules)
  // String objects among the arguments pass as their text (qvp::VarArg).
  template <typename... Args>
  void Format(PCXSTR format, const Args&... args) {
    FormatArgs(format, qvp::VarArg(args)...);
  }
  void FormatV(PCXSTR format, va_list args) { qvp::FormatV(m_str, format, args); }
  template <typename... Args>
  void AppendFormat(PCXSTR format, const Args&... args) {
    AppendFormatArgs(format, qvp::VarArg(args)...);
  }
  void AppendFormatV(PCXSTR format, va_list args) { qvp::AppendFormatV(m_str, format, args); }

  // Searching: -1 when not found or when start is out of range.
  int Find(XCHAR ch, int start = 0) const noexcept {
    if (start < 0 || start >= GetLength()) return -1;
    return ToIndex(m_str.find(ch, static_cast<size_t>(start)));
  }
  int Find(PCXSTR sub, int start = 0) const noexcept {
    if (sub == nullptr || start < 0 || start > GetLength()) return -1;
    return ToIndex(m_str.find(sub, static_cast<size_t>(start)));
  }
  int ReverseFind(XCHAR ch) const noexcept { return ToIndex(m_str.rfind(ch)); }
  int FindOneOf(PCXSTR chars) const noexcept {
    if (chars == nullptr) return -1;
    return ToIndex(m_str.find_first_of(chars));
  }

  // Substrings, clipped to the text as the class library does.
  CStringT Mid(int first) const { return Mid(first, GetLength()); }
  CStringT Mid(int first, int count) const {
    if (first < 0) first = 0;
    if (count < 0) count = 0;
    if (first > GetLength()) first = GetLength();
    if (count > GetLength() - first) count = GetLength() - first;
    return CStringT(GetString() + first, count);
  }
  CStringT Left(int count) const { return Mid(0, count); }
  CStringT Right(int count) const {
    if (count < 0) count = 0;
    if (count > GetLength()) count = GetLength();
    return CStringT(GetString() + GetLength() - count, count);
  }
  CStringT SpanIncluding(PCXSTR chars) const {
    size_t n = chars == nullptr ? 0 : m_str.find_first_not_of(chars);
    return Left(n == std::string::npos ? GetLength() : static_cast<int>(n));
  }
  CStringT SpanExcluding(PCXSTR chars) const {
    size_t n = chars == nullptr ? std::string::npos : m_str.find_first_of(chars);
    return Left(n == std::string::npos ? GetLength() : static_cast<int>(n));
  }

  // Case (ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic in wide text; ASCII in narrow text).
  CStringT& MakeLower() noexcept {
    for (auto& c : m_str) c = static_cast<XCHAR>(qvp::ToLower(Unit(c)));
    return *this;
  }
  CStringT& MakeUpper() noexcept {
    for (auto& c : m_str) c = static_cast<XCHAR>(qvp::ToUpper(Unit(c)));
    return *this;
  }
  CStringT& MakeReverse() noexcept {
    for (size_t i = 0, j = m_str.size(); i + 1 < j; ++i, --j) std::swap(m_str[i], m_str[j - 1]);
    return *this;
  }

  // Trimming white space (tab to carriage return, blank), a character or a set of characters.
  CStringT& Trim() { return TrimRight().TrimLeft(); }
  CStringT& Trim(XCHAR ch) { return TrimRight(ch).TrimLeft(ch); }
  CStringT& Trim(PCXSTR chars) { return TrimRight(chars).TrimLeft(chars); }
  CStringT& TrimLeft() {
    return TrimLeftIf([](XCHAR c) { return qvp::IsSpace(Unit(c)); });
  }
  CStringT& TrimLeft(XCHAR ch) {
    return TrimLeftIf([ch](XCHAR c) { return c == ch; });
  }
  CStringT& TrimLeft(PCXSTR chars) {
    if (chars == nullptr) return *this;
    return TrimLeftIf([chars](XCHAR c) { return std::char_traits<XCHAR>::find(chars, qvp::Length(chars), c); });
  }
  CStringT& TrimRight() {
    return TrimRightIf([](XCHAR c) { return qvp::IsSpace(Unit(c)); });
  }
  CStringT& TrimRight(XCHAR ch) {
    return TrimRightIf([ch](XCHAR c) { return c == ch; });
  }
  CStringT& TrimRight(PCXSTR chars) {
    if (chars == nullptr) return *this;
    return TrimRightIf([chars](XCHAR c) { return std::char_traits<XCHAR>::find(chars, qvp::Length(chars), c); });
  }

  // Editing; each returns a count or the new length as the class library does.
  int Replace(XCHAR oldCh, XCHAR newCh) noexcept {
    int n = 0;
    for (auto& c : m_str)
      if (c == oldCh) {
        c = newCh;
        ++n;
      }
    return n;
  }
  int Replace(PCXSTR oldText, PCXSTR newText) {
    if (oldText == nullptr || *oldText == 0) return 0;
    if (newText == nullptr) newText = EmptyText();
    const size_t oldLen = qvp::Length(oldText);
    size_t pos = m_str.find(oldText, 0, oldLen);
    if (pos == std::string::npos) return 0;
    qvp::AtlStdString<XCHAR> result;
    result.reserve(m_str.size());
    size_t from = 0;
    int n = 0;
    for (; pos != std::string::npos; pos = m_str.find(oldText, from, oldLen), ++n) {
      result.append(m_str, from, pos - from);
      result.append(newText);
      from = pos + oldLen;
    }
    result.append(m_str, from, std::string::npos);
    m_str.swap(result);
    return n;
  }
  int Remove(XCHAR ch) noexcept {
    size_t before = m_str.size();
    std::erase(m_str, ch);
    return static_cast<int>(before - m_str.size());
  }
  int Insert(int index, XCHAR ch) {
    index = ClampIndex(index);
    m_str.insert(static_cast<size_t>(index), 1, ch);
    return GetLength();
  }
  int Insert(int index, PCXSTR text) {
    index = ClampIndex(index);
    if (text != nullptr) m_str.insert(static_cast<size_t>(index), text);
    return GetLength();
  }
  int Delete(int index, int count = 1) {
    index = index < 0 ? 0 : index;
    if (count > 0 && index < GetLength()) m_str.erase(static_cast<size_t>(index), static_cast<size_t>(count));
    return GetLength();
  }

  // Comparison by code unit; CompareNoCase folds case as MakeLower does.
  int Compare(PCXSTR other) const noexcept {
    if (other == nullptr) other = EmptyText();
    const XCHAR* a = GetString();
    size_t i = 0;
    for (; a[i] == other[i] && a[i] != 0; ++i) {
    }
    return Sign(Unit(a[i]), Unit(other[i]));
  }
  int CompareNoCase(PCXSTR other) const noexcept {
    if (other == nullptr) other = EmptyText();
    const XCHAR* a = GetString();
    for (size_t i = 0;; ++i) {
      unsigned x = qvp::ToLower(Unit(a[i])), y = qvp::ToLower(Unit(other[i]));
      if (x != y || x == 0) return Sign(x, y);
    }
  }

  // The next token after iStart delimited by any of `tokens`; at the end an empty string and iStart -1.
  CStringT Tokenize(PCXSTR tokens, int& iStart) const {
    if (iStart < 0) AtlThrow(E_INVALIDARG);
    if (tokens == nullptr || *tokens == 0) {
      // No delimiters: the rest of the text is one token; the next call ends the walk.
      if (iStart < GetLength()) {
        CStringT rest = Mid(iStart);
        iStart = GetLength() + 1;
        return rest;
      }
    } else if (iStart < GetLength()) {
      size_t from = m_str.find_first_not_of(tokens, static_cast<size_t>(iStart));
      if (from != std::string::npos) {
        size_t to = m_str.find_first_of(tokens, from);
        if (to == std::string::npos) to = m_str.size();
        iStart = static_cast<int>(to) + 1;
        return CStringT(GetString() + from, static_cast<int>(to - from));
      }
    }
    iStart = -1;
    return CStringT();
  }

 private:
  void FormatArgs(PCXSTR format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
  }
  void AppendFormatArgs(PCXSTR format, ...) {
    va_list args;
    va_start(args, format);
    AppendFormatV(format, args);
    va_end(args);
  }
  template <typename A, typename B>
  static CStringT Concat(const A& a, const B& b) {
    CStringT r(a);
    r += b;
    return r;
  }
  static unsigned Unit(XCHAR c) noexcept { return static_cast<unsigned>(static_cast<std::make_unsigned_t<XCHAR>>(c)); }
  static int Sign(unsigned a, unsigned b) noexcept { return a < b ? -1 : (a > b ? 1 : 0); }
  static PCXSTR EmptyText() noexcept {
    static const XCHAR empty[1] = {0};
    return empty;
  }
  static int ToIndex(size_t pos) noexcept { return pos == std::string::npos ? -1 : static_cast<int>(pos); }
  int ClampIndex(int index) const noexcept { return index < 0 ? 0 : (index > GetLength() ? GetLength() : index); }
  template <typename T>
  static void CheckRange(const T* text, int length) {
    if (length < 0 || (text == nullptr && length != 0)) AtlThrow(E_INVALIDARG);
  }
  template <typename Pred>
  CStringT& TrimLeftIf(Pred pred) {
    size_t n = 0;
    while (n < m_str.size() && pred(m_str[n])) ++n;
    m_str.erase(0, n);
    return *this;
  }
  template <typename Pred>
  CStringT& TrimRightIf(Pred pred) {
    size_t n = m_str.size();
    while (n > 0 && pred(m_str[n - 1])) --n;
    m_str.resize(n);
    return *this;
  }

  qvp::AtlStdString<XCHAR> m_str;
};

typedef CStringT<WCHAR> CStringW;
typedef CStringT<char> CStringA;
typedef CStringW CString;
typedef CStringW CAtlStringW;
typedef CStringA CAtlStringA;
