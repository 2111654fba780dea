// The Windows printf formatter of the string class, one routine for wide and narrow formats.
//
// Rules (those of the Windows C runtime):
//  - %s, %c take text of the format's own width; %S, %C the other width; h (%hs, %hc) narrow,
//    l and w (%ls, %lc, %ws, %wc) wide. Text of the other width is converted through the ANSI code
//    page (UTF-8). A NULL string prints "(null)". Precision limits the characters printed.
//  - Integer sizes: none and l 32-bit (Windows long), h 16, hh 8, ll, L and I64 64, I32 32,
//    I, z, t and j pointer-sized. %p prints 16 upper-case hex digits without a prefix.
//  - Flags - + space # 0, width and precision with *; floating conversions e E f F g G a A. The 0
//    flag pads %s and %c with zeros too ("%05s" of "ab" is "000ab").
//  - %n is refused: it would write memory. An unknown conversion, a size that does not fit its
//    conversion or a format that ends inside a conversion throws CAtlException(E_INVALIDARG);
//    the output is then left as it was. The format is never read past its terminator.
#include <atlstr.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace {

enum class Size { None, Char, Short, Long, LongLong, Int32, Int64, Ptr, LongDouble, Wide };

struct Spec {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alt = false;
  bool zero = false;
  int width = 0;
  int precision = -1;  // -1: none given
  Size size = Size::None;
};

[[noreturn]] void Invalid() { AtlThrow(E_INVALIDARG); }

const char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the digits of v in base 10, 16 or 8 backwards ending at `end`; returns the first digit.
char* Digits(uint64_t v, unsigned base, bool upper, char* end) {
  char* p = end;
  if (base == 10) {
    while (v >= 100) {
      unsigned r = static_cast<unsigned>(v % 100);
      v /= 100;
      p -= 2;
      memcpy(p, kDigitPairs + 2 * r, 2);
    }
    if (v >= 10) {
      p -= 2;
      memcpy(p, kDigitPairs + 2 * v, 2);
    } else {
      *--p = static_cast<char>('0' + v);
    }
    return p;
  }
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  const unsigned shift = base == 16 ? 4 : 3;
  do {
    *--p = hex[v & (base - 1)];
    v >>= shift;
  } while (v != 0);
  return p;
}

template <typename XCHAR>
class CFormatter {
 public:
  typedef typename qvp::OtherChar<XCHAR>::type YCHAR;

  explicit CFormatter(qvp::AtlStdString<XCHAR>& out) : m_out(out) {}

  void Run(const XCHAR* p, va_list& ap) {
    for (;;) {
      const XCHAR* q = p;
      while (*q != 0 && *q != '%') ++q;
      m_out.append(p, static_cast<size_t>(q - p));
      if (*q == 0) return;
      p = q + 1;
      if (*p == '%') {
        m_out.push_back('%');
        ++p;
        continue;
      }
      p = Conversion(p, ap);
    }
  }

 private:
  static int ReadNumber(const XCHAR*& p) {
    int n = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      if (n > (INT_MAX - 9) / 10) Invalid();
      n = n * 10 + (*p - '0');
    }
    return n;
  }

  // Parses one conversion after its '%' and writes it; returns the position after it.
  const XCHAR* Conversion(const XCHAR* p, va_list& ap) {
    Spec spec;
    for (;; ++p) {
      if (*p == '-') {
        spec.left = true;
      } else if (*p == '+') {
        spec.plus = true;
      } else if (*p == ' ') {
        spec.space = true;
      } else if (*p == '#') {
        spec.alt = true;
      } else if (*p == '0') {
        spec.zero = true;
      } else {
        break;
      }
    }
    if (*p == '*') {
      int w = va_arg(ap, int);
      if (w < 0) {
        spec.left = true;
        w = w == INT_MIN ? INT_MAX : -w;
      }
      spec.width = w;
      ++p;
    } else {
      spec.width = ReadNumber(p);
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        int pr = va_arg(ap, int);
        spec.precision = pr < 0 ? -1 : pr;
        ++p;
      } else {
        spec.precision = ReadNumber(p);
      }
    }
    switch (*p) {
      case 'h':
        ++p;
        spec.size = *p == 'h' ? (++p, Size::Char) : Size::Short;
        break;
      case 'l':
        ++p;
        spec.size = *p == 'l' ? (++p, Size::LongLong) : Size::Long;
        break;
      case 'L': ++p, spec.size = Size::LongDouble; break;
      case 'w': ++p, spec.size = Size::Wide; break;
      case 'z':
      case 't':
      case 'j': ++p, spec.size = Size::Ptr; break;
      case 'I':
        ++p;
        if (p[0] == '3' && p[1] == '2') {
          p += 2;
          spec.size = Size::Int32;
        } else if (p[0] == '6' && p[1] == '4') {
          p += 2;
          spec.size = Size::Int64;
        } else {
          spec.size = Size::Ptr;
        }
        break;
      default: break;
    }
    const XCHAR type = *p;
    if (type == 0) Invalid();  // the format ends inside a conversion
    ++p;
    switch (type) {
      case 'd':
      case 'i': Signed(spec, ap); break;
      case 'u': Unsigned(spec, ap, 10, false); break;
      case 'x': Unsigned(spec, ap, 16, false); break;
      case 'X': Unsigned(spec, ap, 16, true); break;
      case 'o': Unsigned(spec, ap, 8, false); break;
      case 'p': Pointer(spec, ap); break;
      case 's': String(spec, ap, false); break;
      case 'S': String(spec, ap, true); break;
      case 'c': Character(spec, ap, false); break;
      case 'C': Character(spec, ap, true); break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A': Floating(spec, ap, static_cast<char>(type)); break;
      default: Invalid();  // includes %n
    }
    return p;
  }

  void Pad(int count, XCHAR c) {
    if (count > 0) m_out.append(static_cast<size_t>(count), c);
  }

  void AppendAscii(const char* text, size_t n) {
    if constexpr (sizeof(XCHAR) == 1) {
      m_out.append(text, n);
    } else {
      size_t start = m_out.size();
      m_out.resize(start + n);
      for (size_t i = 0; i < n; ++i) m_out[start + i] = static_cast<XCHAR>(static_cast<unsigned char>(text[i]));
    }
  }

  // prefix (sign or 0x), leading zeros, digits, with the width's padding on either side.
  void Integer(const Spec& spec, uint64_t v, const char* prefix, unsigned base, bool upper) {
    char buf[24];
    char* end = buf + sizeof buf;
    char* first = end;
    if (!(v == 0 && spec.precision == 0)) first = Digits(v, base, upper, end);
    int digits = static_cast<int>(end - first);
    if (base == 8 && spec.alt && (digits == 0 || *first != '0')) {
      *--first = '0';
      ++digits;
    }
    const int prefixLen = static_cast<int>(strlen(prefix));
    int zeros = spec.precision > digits ? spec.precision - digits : 0;
    if (spec.zero && !spec.left && spec.precision < 0 && spec.width > prefixLen + digits)
      zeros = spec.width - prefixLen - digits;
    const int total = prefixLen + zeros + digits;
    if (!spec.left) Pad(spec.width - total, ' ');
    AppendAscii(prefix, static_cast<size_t>(prefixLen));
    Pad(zeros, '0');
    AppendAscii(first, static_cast<size_t>(digits));
    if (spec.left) Pad(spec.width - total, ' ');
  }

  static void CheckIntegerSize(const Spec& spec) {
    if (spec.size == Size::Wide) Invalid();
  }

  void Signed(const Spec& spec, va_list& ap) {
    CheckIntegerSize(spec);
    int64_t v;
    switch (spec.size) {
      case Size::Char: v = static_cast<signed char>(va_arg(ap, int)); break;
      case Size::Short: v = static_cast<short>(va_arg(ap, int)); break;
      case Size::LongLong:
      case Size::LongDouble:
      case Size::Int64: v = va_arg(ap, long long); break;
      case Size::Ptr: v = va_arg(ap, INT_PTR); break;
      default: v = va_arg(ap, int); break;  // none, l, I32: 32-bit as on Windows
    }
    uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    const char* sign = v < 0 ? "-" : (spec.plus ? "+" : (spec.space ? " " : ""));
    Integer(spec, magnitude, sign, 10, false);
  }

  void Unsigned(const Spec& spec, va_list& ap, unsigned base, bool upper) {
    CheckIntegerSize(spec);
    uint64_t v;
    switch (spec.size) {
      case Size::Char: v = static_cast<unsigned char>(va_arg(ap, unsigned)); break;
      case Size::Short: v = static_cast<unsigned short>(va_arg(ap, unsigned)); break;
      case Size::LongLong:
      case Size::LongDouble:
      case Size::Int64: v = va_arg(ap, unsigned long long); break;
      case Size::Ptr: v = va_arg(ap, UINT_PTR); break;
      default: v = va_arg(ap, unsigned); break;
    }
    const char* prefix = (base == 16 && spec.alt && v != 0) ? (upper ? "0X" : "0x") : "";
    Integer(spec, v, prefix, base, upper);
  }

  void Pointer(const Spec& spec, va_list& ap) {
    char buf[16];
    uint64_t v = reinterpret_cast<uintptr_t>(va_arg(ap, void*));
    for (int i = 15; i >= 0; --i, v >>= 4) buf[i] = "0123456789ABCDEF"[v & 15];
    if (!spec.left) Pad(spec.width - 16, ' ');
    AppendAscii(buf, 16);
    if (spec.left) Pad(spec.width - 16, ' ');
  }

  // Whether a conversion of this size and letter takes text of the other width.
  static bool OtherWidth(const Spec& spec, bool upperLetter) {
    switch (spec.size) {
      case Size::None: return upperLetter;
      case Size::Short: return sizeof(XCHAR) != 1;
      case Size::Long:
      case Size::Wide: return sizeof(XCHAR) == 1;
      default: Invalid();
    }
  }

  template <typename T>
  static size_t BoundedLength(const T* text, int precision) {
    if (precision < 0) return qvp::Length(text);
    size_t n = 0;
    while (n < static_cast<size_t>(precision) && text[n] != 0) ++n;
    return n;
  }

  // The bytes of narrow text that give at most `precision` wide units: read a character at a time,
  // so that an unterminated array is read no further than the characters printed.
  static size_t NarrowSourceLength(const char* text, int precision) {
    if (precision < 0) return qvp::Length(text);
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t n = 0, units = 0;
    while (units < static_cast<size_t>(precision) && p[n] != 0) {
      const unsigned b = p[n];
      const size_t length = b < 0xC2 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF5 ? 4 : 1;
      const size_t produces = length == 4 ? 2 : 1;
      if (units + produces > static_cast<size_t>(precision)) break;
      size_t k = 1;
      while (k < length && (p[n + k] & 0xC0) == 0x80) ++k;  // stops at the terminator too
      n += k;
      units += k == length ? produces : 1;  // a cut sequence becomes one replacement
    }
    return n;
  }
  static size_t SourceLength(const YCHAR* text, int precision) {
    if constexpr (sizeof(YCHAR) == 1) {
      return NarrowSourceLength(text, precision);
    } else {
      return BoundedLength(text, precision);  // every wide unit gives at least one byte
    }
  }

  // Appends text already in the output's width, padded to the width; the 0 flag pads on the left
  // with zeros, text included.
  void Text(const Spec& spec, const XCHAR* text, size_t n) {
    const int pad = spec.width > static_cast<int>(n > INT_MAX ? INT_MAX : n) ? spec.width - static_cast<int>(n) : 0;
    if (!spec.left) Pad(pad, spec.zero ? '0' : ' ');
    m_out.append(text, n);
    if (spec.left) Pad(pad, ' ');
  }

  // Cuts converted text to at most `precision` units without splitting a character.
  static size_t CutAtCharacter(const qvp::AtlStdString<XCHAR>& text, int precision) {
    if (precision < 0 || text.size() <= static_cast<size_t>(precision)) return text.size();
    size_t n = static_cast<size_t>(precision);
    if constexpr (sizeof(XCHAR) == 1) {
      while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    } else {
      if (n > 0 && text[n] >= 0xDC00 && text[n] <= 0xDFFF && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    }
    return n;
  }

  void String(const Spec& spec, va_list& ap, bool upperLetter) {
    static const XCHAR kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
    if (!OtherWidth(spec, upperLetter)) {
      const XCHAR* text = va_arg(ap, const XCHAR*);
      if (text == nullptr) text = kNull;
      Text(spec, text, BoundedLength(text, spec.precision));
      return;
    }
    const YCHAR* text = va_arg(ap, const YCHAR*);
    if (text == nullptr) {
      Text(spec, kNull, BoundedLength(kNull, spec.precision));
      return;
    }
    qvp::AtlStdString<XCHAR> converted;
    qvp::AppendConverted(converted, text, SourceLength(text, spec.precision));
    Text(spec, converted.data(), CutAtCharacter(converted, spec.precision));
  }

  void Character(const Spec& spec, va_list& ap, bool upperLetter) {
    const unsigned value = va_arg(ap, unsigned);  // char and WCHAR arrive promoted
    if (!OtherWidth(spec, upperLetter)) {
      const XCHAR c = static_cast<XCHAR>(value);
      Text(spec, &c, 1);
      return;
    }
    const YCHAR c = static_cast<YCHAR>(value);
    qvp::AtlStdString<XCHAR> converted;
    qvp::AppendConverted(converted, &c, 1);
    Text(spec, converted.data(), converted.size());
  }

  void Floating(const Spec& spec, va_list& ap, char type) {
    if (spec.size != Size::None && spec.size != Size::Long && spec.size != Size::LongDouble) Invalid();
    char format[16];
    char* f = format;
    *f++ = '%';
    if (spec.left) *f++ = '-';
    if (spec.plus) *f++ = '+';
    if (spec.space) *f++ = ' ';
    if (spec.alt) *f++ = '#';
    if (spec.zero) *f++ = '0';
    *f++ = '*';
    *f++ = '.';
    *f++ = '*';
    if (spec.size == Size::LongDouble) *f++ = 'L';
    *f++ = type;
    *f = 0;
    const int precision = spec.precision;  // negative: the conversion's default
    char small[128];
    std::unique_ptr<char[]> large;
    char* text = small;
    auto print = [&](auto v) {
      int n = snprintf(small, sizeof small, format, spec.width, precision, v);
      if (n >= static_cast<int>(sizeof small)) {
        large.reset(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
        if (!large) AtlThrow(E_OUTOFMEMORY);
        text = large.get();
        n = snprintf(text, static_cast<size_t>(n) + 1, format, spec.width, precision, v);
      }
      return n;
    };
    const int n = spec.size == Size::LongDouble ? print(va_arg(ap, long double)) : print(va_arg(ap, double));
    if (n < 0) Invalid();
    AppendAscii(text, static_cast<size_t>(n));
  }

  qvp::AtlStdString<XCHAR>& m_out;
};

template <typename XCHAR>
void FormatInto(qvp::AtlStdString<XCHAR>& out, const XCHAR* format, va_list args) {
  if (format == nullptr) Invalid();
  va_list ap;
  va_copy(ap, args);
  try {
    CFormatter<XCHAR>(out).Run(format, ap);
  } catch (...) {
    va_end(ap);
    throw;
  }
  va_end(ap);
}

// Formats into a string of the call's own and only then changes the target: the format and the
// arguments may be the target's own text, which every change of the target may move or free; a
// failed format leaves the target as it was. No thread-local buffer: where thread-local objects
// are emulated (mingw-w64), their destructors may run after the storage they live in was freed at
// the thread's end.
template <typename XCHAR>
void FormatThenStore(qvp::AtlStdString<XCHAR>& out, const XCHAR* format, va_list args, bool append) {
  qvp::AtlStdString<XCHAR> text;
  FormatInto(text, format, args);
  if (append) {
    out.append(text);
  } else {
    out = std::move(text);
  }
}

}  // namespace

namespace qvp {

void FormatV(AtlStdString<WCHAR>& out, const WCHAR* format, va_list args) { FormatThenStore(out, format, args, false); }
void FormatV(AtlStdString<char>& out, const char* format, va_list args) { FormatThenStore(out, format, args, false); }

void AppendFormatV(AtlStdString<WCHAR>& out, const WCHAR* format, va_list args) {
  FormatThenStore(out, format, args, true);
}
void AppendFormatV(AtlStdString<char>& out, const char* format, va_list args) {
  FormatThenStore(out, format, args, true);
}

}  // namespace qvp
