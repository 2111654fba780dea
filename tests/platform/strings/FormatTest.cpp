// The Windows printf rules of CStringW::Format and CStringA::Format.
#include <atlstr.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string W(const CStringW& s) { return std::u16string(s.GetString(), static_cast<size_t>(s.GetLength())); }

template <typename... Args>
std::u16string Fmt(const WCHAR* format, Args... args) {
  CStringW s;
  s.Format(format, args...);
  return W(s);
}

template <typename... Args>
std::string FmtA(const char* format, Args... args) {
  CStringA s;
  s.Format(format, args...);
  return std::string(s.GetString(), static_cast<size_t>(s.GetLength()));
}

const WCHAR* const kNullW = nullptr;
const char* const kNullA = nullptr;

TEST(Format, WideTableOfWindowsRules) {
  struct Case {
    std::u16string got;
    std::u16string want;
  } cases[] = {
      {Fmt(u"%s|%ls|%ws", u"wide", u"ls", u"ws"), u"wide|ls|ws"},
      {Fmt(u"%S|%hs", "narrow", "hs"), u"narrow|hs"},
      {Fmt(u"%S", "gr\xc3\xbc\xc3\x9f"), u"gr\u00fc\u00df"},
      {Fmt(u"%s|%S|%ls|%hs", kNullW, kNullA, kNullW, kNullA), u"(null)|(null)|(null)|(null)"},
      {Fmt(u"[%8s][%-8s][%.2s][%8.3s]", u"abc", u"abc", u"abc", u"abcdef"), u"[     abc][abc     ][ab][     abc]"},
      {Fmt(u"%.3s", kNullW), u"(nu"},
      {Fmt(u"%d %i %d", 42, -7, INT32_MIN), u"42 -7 -2147483648"},
      {Fmt(u"%u %u", 4000000000u, 0u), u"4000000000 0"},
      {Fmt(u"%x %X %#x %#X %#x", 0xbeefu, 0xbeefu, 255u, 255u, 0u), u"beef BEEF 0xff 0XFF 0"},
      {Fmt(u"%08X|%08x|%8X|%-8X|", 0xABCu, 0xabcu, 0xABCu, 0xABCu), u"00000ABC|00000abc|     ABC|ABC     |"},
      {Fmt(u"%o %#o %#o", 8u, 8u, 0u), u"10 010 0"},
      {Fmt(u"%I64d %I64u %I64x %lld", INT64_MIN, UINT64_MAX, 0x123456789abcull, -5ll),
       u"-9223372036854775808 18446744073709551615 123456789abc -5"},
      {Fmt(u"%I32d %I32u", -1, 4294967295u), u"-1 4294967295"},
      {Fmt(u"%Id %Iu %Ix %zd %zu", (INT_PTR)-3, (UINT_PTR)3, (UINT_PTR)0xff, (INT_PTR)-4, (size_t)4), u"-3 3 ff -4 4"},
      // Windows long is 32-bit: a 64-bit Linux long of a small value still prints right.
      {Fmt(u"%ld %lu %lx", -12L, 12UL, 0xffUL), u"-12 12 ff"},
      {Fmt(u"%ld", static_cast<long>(0x100000005L)), u"5"},
      {Fmt(u"%hd %hu %hhd %hhu", 70000, 70000, 300, 300), u"4464 4464 44 44"},
      {Fmt(u"%+d % d %+d %05d %-5d| %5.3d %.0d|", 5, 5, -5, -42, 42, 7, 0), u"+5  5 -5 -0042 42   |   007 |"},
      {Fmt(u"%*d|%-*d|%.*d|%*d", 4, 1, 4, 2, 3, 3, -4, 5), u"   1|2   |003|5   "},
      {Fmt(u"%c%c%C%hc%lc", u'a', 0x20AC, 'b', 'c', u'd'), u"a\u20acbcd"},
      {Fmt(u"%3c|%-3c|", u'x', u'y'), u"  x|y  |"},
      {Fmt(u"%p", reinterpret_cast<void*>(0x12ab)), u"00000000000012AB"},
      {Fmt(u"%f %.2f %e %G %g", 1.5, 2.345, 12345.678, 0.00001, 100.0), u"1.500000 2.35 1.234568e+04 1E-05 100"},
      {Fmt(u"%8.3f|%-8.1f|%+.1f|%08.2f", 3.14159, 2.5, 1.0, -1.5), u"   3.142|2.5     |+1.0|-0001.50"},
      {Fmt(u"100%% %s", u"sure"), u"100% sure"},
      {Fmt(u"no conversions"), u"no conversions"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, NarrowFormatSwapsTheWidths) {
  EXPECT_EQ(FmtA("%s|%S|%ls|%hs", "narrow", u"wide", u"ls", "hs"), "narrow|wide|ls|hs");
  EXPECT_EQ(FmtA("%S", u"gr\u00fc\u00df"), "gr\xc3\xbc\xc3\x9f");
  EXPECT_EQ(FmtA("%s %S", kNullA, kNullW), "(null) (null)");
  EXPECT_EQ(FmtA("%c%C%lc", 'a', u'\u00fc', u'b'),
            "a\xc3\xbc"
            "b");
  EXPECT_EQ(FmtA("%s=%d (%08X)", "key", 17, 0xBEEFu), "key=17 (0000BEEF)");
  // Precision counts output bytes and never splits a character.
  EXPECT_EQ(FmtA("%.2S|%.3S", u"\u00fc\u00fc", u"\u00fc\u00fc"), "\xc3\xbc|\xc3\xbc");
}

TEST(Format, PrecisionBoundsTheReadOfAnUnterminatedString) {
  const char chars[3] = {'a', 'b', 'c'};  // no terminator
  EXPECT_EQ(Fmt(u"%.3hs", chars), u"abc");
  const char umlauts[5] = {'a', '\xc3', '\xbc', '\xc3', '\xbc'};  // no terminator
  EXPECT_EQ(Fmt(u"%.2S|%.3S", umlauts, umlauts), u"a\u00fc|a\u00fc\u00fc");
  const char emoji[4] = {'\xf0', '\x9f', '\x94', '\x91'};
  EXPECT_EQ(Fmt(u"%.1S|%.2S", emoji, emoji), u"|\U0001F511");
  const WCHAR wide[2] = {u'x', u'y'};
  EXPECT_EQ(FmtA("%.2S", wide), "xy");
}

TEST(Format, InvalidFormatsThrowAndLeaveTheStringUnchanged) {
  int written = 0;
  const WCHAR* bad[] = {u"%n", u"%", u"abc%", u"%l", u"%I6", u"%k", u"%I64s", u"%wd", u"%99999999999d", u"%hhf"};
  for (const WCHAR* format : bad) {
    CStringW s(u"before");
    try {
      s.Format(format, &written, 1);
      ADD_FAILURE() << "no exception";
    } catch (const CAtlException& e) {
      EXPECT_EQ(static_cast<HRESULT>(e), E_INVALIDARG);
    }
    EXPECT_EQ(W(s), u"before");
    s.Append(u"+");
    EXPECT_THROW(s.AppendFormat(format, &written, 1), CAtlException);
    EXPECT_EQ(W(s), u"before+");
  }
  EXPECT_EQ(written, 0);
}

TEST(Format, AppendFormatAndTheStringAsItsOwnArgument) {
  CStringW s(u"abc");
  s.AppendFormat(u"-%d", 1);
  EXPECT_EQ(W(s), u"abc-1");
  s.Format(u"%s/%s", s.GetString(), s.GetString());
  EXPECT_EQ(W(s), u"abc-1/abc-1");
}

// Every argument and the format itself are read before the target changes: short texts that fit
// the target's room and long ones that make it move.
TEST(Format, AppendFormatReadsItsOwnTextBeforeItChanges) {
  for (int length : {3, 15, 200, 5000}) {
    const std::u16string start(static_cast<size_t>(length), u'w');
    CStringW s(start.c_str());
    s.AppendFormat(u"%s%s", s.GetString(), s.GetString());
    EXPECT_EQ(W(s), start + start + start) << length;
    CStringW f(u"%d|");
    f.AppendFormat(f.GetString(), 7);
    EXPECT_EQ(W(f), u"%d|7|");

    const std::string narrowStart(static_cast<size_t>(length), 'n');
    CStringA a(narrowStart.c_str());
    a.AppendFormat("%s-%s", a.GetString(), a.GetString());
    EXPECT_EQ(std::string(a.GetString()), narrowStart + narrowStart + "-" + narrowStart) << length;
  }
}

// As the Windows C runtime does, the 0 flag pads strings and characters with zeros on the left;
// "-" still pads with blanks on the right.
TEST(Format, ZeroFlagPadsTextWithZeros) {
  EXPECT_EQ(Fmt(u"%05s|%05S|%03c|%03C|%-05s|%05.1s", u"ab", "ab", u'x', 'y', u"ab", u"ab"),
            u"000ab|000ab|00x|00y|ab   |0000a");
  EXPECT_EQ(FmtA("%05s|%05S|%03c|%03C|%-05s|%08s", "ab", u"ab", 'x', u'y', "ab", kNullA),
            "000ab|000ab|00x|00y|ab   |00(null)");
}

TEST(Format, StringObjectsPassAsTheirText) {
  const CStringW wide(u"wide");
  const CStringA narrow("narrow");
  CStringW s;
  s.Format(u"%s|%S|%s", wide, narrow, CStringW(u"temp") + u"!");
  EXPECT_EQ(W(s), u"wide|narrow|temp!");
  s.AppendFormat(u"|%s", wide);
  EXPECT_EQ(W(s), u"wide|narrow|temp!|wide");
}

TEST(Format, ZeroCharacterIsKeptInTheText) {
  CStringW s;
  s.Format(u"a%cb", 0);
  EXPECT_EQ(s.GetLength(), 3);
  EXPECT_EQ(s[1], 0);
}

}  // namespace
