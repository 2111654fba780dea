// The Windows printf rules of CStringW::Format and CStringA::Format.
#include <atlstr.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

// Copies by length and not up to the terminator, so a zero character inside the text is compared
// too.
std::basic_string<WCHAR> W(const CStringW& s) {
  return std::basic_string<WCHAR>(s.GetString(), static_cast<size_t>(s.GetLength()));
}

// Formats into a fresh string and returns a standard one, which the test macros can compare and
// print.
template <typename... Args>
std::basic_string<WCHAR> Fmt(const WCHAR* format, Args... args) {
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

// Typed null pointers: a bare nullptr would be deduced as nullptr_t by the templates above instead
// of as a string pointer.
const WCHAR* const kNullW = nullptr;
const char* const kNullA = nullptr;

// Arguments are cut to the size the format names. %hd of 70000 gives 70000 - 65536 = 4464, %hhd of
// 300 gives 300 - 256 = 44, and %ld of 0x100000005 keeps the low 32 bits, 5. Null strings print as
// "(null)" and obey the precision, so %.3s leaves "(nu".
TEST(Format, WideTableOfWindowsRules) {
  // Both texts are built while the table is initialized, so all formatting is done before the
  // first comparison. In the rows with * the width comes from the arguments, and a negative one
  // means left alignment: -4 with 5 gives "5" and three blanks. A precision of 0 prints nothing
  // for the value 0, and %p fills up to 16 upper-case digits.
  struct Case {
    std::basic_string<WCHAR> got;
    std::basic_string<WCHAR> want;
  } cases[] = {
      {Fmt(TEXT("%s|%ls|%ws"), TEXT("wide"), TEXT("ls"), TEXT("ws")), TEXT("wide|ls|ws")},
      {Fmt(TEXT("%S|%hs"), "narrow", "hs"), TEXT("narrow|hs")},
      {Fmt(TEXT("%S"), "gr\xc3\xbc\xc3\x9f"), TEXT("gr\u00fc\u00df")},
      {Fmt(TEXT("%s|%S|%ls|%hs"), kNullW, kNullA, kNullW, kNullA), TEXT("(null)|(null)|(null)|(null)")},
      {Fmt(TEXT("[%8s][%-8s][%.2s][%8.3s]"), TEXT("abc"), TEXT("abc"), TEXT("abc"), TEXT("abcdef")),
       TEXT("[     abc][abc     ][ab][     abc]")},
      {Fmt(TEXT("%.3s"), kNullW), TEXT("(nu")},
      {Fmt(TEXT("%d %i %d"), 42, -7, INT32_MIN), TEXT("42 -7 -2147483648")},
      {Fmt(TEXT("%u %u"), 4000000000u, 0u), TEXT("4000000000 0")},
      {Fmt(TEXT("%x %X %#x %#X %#x"), 0xbeefu, 0xbeefu, 255u, 255u, 0u), TEXT("beef BEEF 0xff 0XFF 0")},
      {Fmt(TEXT("%08X|%08x|%8X|%-8X|"), 0xABCu, 0xabcu, 0xABCu, 0xABCu), TEXT("00000ABC|00000abc|     ABC|ABC     |")},
      {Fmt(TEXT("%o %#o %#o"), 8u, 8u, 0u), TEXT("10 010 0")},
      {Fmt(TEXT("%I64d %I64u %I64x %lld"), INT64_MIN, UINT64_MAX, 0x123456789abcull, -5ll),
       TEXT("-9223372036854775808 18446744073709551615 123456789abc -5")},
      {Fmt(TEXT("%I32d %I32u"), -1, 4294967295u), TEXT("-1 4294967295")},
      {Fmt(TEXT("%Id %Iu %Ix %zd %zu"), (INT_PTR)-3, (UINT_PTR)3, (UINT_PTR)0xff, (INT_PTR)-4, (size_t)4),
       TEXT("-3 3 ff -4 4")},
      // Windows long is 32-bit: a 64-bit Linux long of a small value still prints right.
      {Fmt(TEXT("%ld %lu %lx"), -12L, 12UL, 0xffUL), TEXT("-12 12 ff")},
      {Fmt(TEXT("%ld"), static_cast<long>(0x100000005L)), TEXT("5")},
      {Fmt(TEXT("%hd %hu %hhd %hhu"), 70000, 70000, 300, 300), TEXT("4464 4464 44 44")},
      {Fmt(TEXT("%+d % d %+d %05d %-5d| %5.3d %.0d|"), 5, 5, -5, -42, 42, 7, 0), TEXT("+5  5 -5 -0042 42   |   007 |")},
      {Fmt(TEXT("%*d|%-*d|%.*d|%*d"), 4, 1, 4, 2, 3, 3, -4, 5), TEXT("   1|2   |003|5   ")},
      {Fmt(TEXT("%c%c%C%hc%lc"), TEXT('a'), 0x20AC, 'b', 'c', TEXT('d')), TEXT("a\u20acbcd")},
      {Fmt(TEXT("%3c|%-3c|"), TEXT('x'), TEXT('y')), TEXT("  x|y  |")},
      {Fmt(TEXT("%p"), reinterpret_cast<void*>(0x12ab)), TEXT("00000000000012AB")},
      {Fmt(TEXT("%f %.2f %e %G %g"), 1.5, 2.345, 12345.678, 0.00001, 100.0),
       TEXT("1.500000 2.35 1.234568e+04 1E-05 100")},
      {Fmt(TEXT("%8.3f|%-8.1f|%+.1f|%08.2f"), 3.14159, 2.5, 1.0, -1.5), TEXT("   3.142|2.5     |+1.0|-0001.50")},
      {Fmt(TEXT("100%% %s"), TEXT("sure")), TEXT("100% sure")},
      {Fmt(TEXT("no conversions")), TEXT("no conversions")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, NarrowFormatSwapsTheWidths) {
  EXPECT_EQ(FmtA("%s|%S|%ls|%hs", "narrow", TEXT("wide"), TEXT("ls"), "hs"), "narrow|wide|ls|hs");
  EXPECT_EQ(FmtA("%S", TEXT("gr\u00fc\u00df")), "gr\xc3\xbc\xc3\x9f");
  EXPECT_EQ(FmtA("%s %S", kNullA, kNullW), "(null) (null)");
  // The expected literal is split because a hex escape takes all hex digits that follow, and
  // "\xbcb" would swallow the b.
  EXPECT_EQ(FmtA("%c%C%lc", 'a', TEXT('\u00fc'), TEXT('b')),
            "a\xc3\xbc"
            "b");
  EXPECT_EQ(FmtA("%s=%d (%08X)", "key", 17, 0xBEEFu), "key=17 (0000BEEF)");
  // Precision counts output bytes and never splits a character.
  EXPECT_EQ(FmtA("%.2S|%.3S", TEXT("\u00fc\u00fc"), TEXT("\u00fc\u00fc")), "\xc3\xbc|\xc3\xbc");
}

// The arrays have exactly the bytes the format may read, so the converter has to stop at the
// precision and must not look for a terminator first.
TEST(Format, PrecisionBoundsTheReadOfAnUnterminatedString) {
  const char chars[3] = {'a', 'b', 'c'};  // no terminator
  EXPECT_EQ(Fmt(TEXT("%.3hs"), chars), TEXT("abc"));
  // In a wide result the precision counts wide characters, not input bytes: 2 consumes three bytes
  // here and 3 consumes all five.
  const char umlauts[5] = {'a', '\xc3', '\xbc', '\xc3', '\xbc'};  // no terminator
  EXPECT_EQ(Fmt(TEXT("%.2S|%.3S"), umlauts, umlauts), TEXT("a\u00fc|a\u00fc\u00fc"));
  // This character needs two WCHAR units. A precision of 1 therefore yields nothing rather than
  // half a pair, and 2 yields the whole character.
  const char emoji[4] = {'\xf0', '\x9f', '\x94', '\x91'};
  EXPECT_EQ(Fmt(TEXT("%.1S|%.2S"), emoji, emoji), TEXT("|\U0001F511"));
  const WCHAR wide[2] = {TEXT('x'), TEXT('y')};
  EXPECT_EQ(FmtA("%.2S", wide), "xy");
}

TEST(Format, InvalidFormatsThrowAndLeaveTheStringUnchanged) {
  // Passed as the first argument so that a %n that was carried out would show up here as a changed
  // value.
  int written = 0;
  // Formats that end too early, name an unknown conversion or size, combine a size with a
  // conversion it does not fit, or give a width too large for an int.
  const WCHAR* bad[] = {TEXT("%n"),    TEXT("%"),   TEXT("abc%"),          TEXT("%l"),  TEXT("%I6"), TEXT("%k"),
                        TEXT("%I64s"), TEXT("%wd"), TEXT("%99999999999d"), TEXT("%hhf")};
  for (const WCHAR* format : bad) {
    CStringW s(TEXT("before"));
    try {
      s.Format(format, &written, 1);
      ADD_FAILURE() << "no exception";
    } catch (const CAtlException& e) {
      EXPECT_EQ(static_cast<HRESULT>(e), E_INVALIDARG);
    }
    EXPECT_EQ(W(s), TEXT("before"));
    // Changes the text between the two checks, so the second one proves that AppendFormat kept the
    // current text and not merely the first one.
    s.Append(TEXT("+"));
    EXPECT_THROW(s.AppendFormat(format, &written, 1), CAtlException);
    EXPECT_EQ(W(s), TEXT("before+"));
  }
  EXPECT_EQ(written, 0);
}

TEST(Format, AppendFormatAndTheStringAsItsOwnArgument) {
  CStringW s(TEXT("abc"));
  s.AppendFormat(TEXT("-%d"), 1);
  EXPECT_EQ(W(s), TEXT("abc-1"));
  // Both arguments point into the string being overwritten, so the result must be complete before
  // the old text is given up.
  s.Format(TEXT("%s/%s"), s.GetString(), s.GetString());
  EXPECT_EQ(W(s), TEXT("abc-1/abc-1"));
}

// Every argument and the format itself are read before the target changes: short texts that fit
// the target's room and long ones that make it move.
TEST(Format, AppendFormatReadsItsOwnTextBeforeItChanges) {
  // The result is three times as long as the start: 9 characters for 3 and 15000 for 5000.
  for (int length : {3, 15, 200, 5000}) {
    const std::basic_string<WCHAR> start(static_cast<size_t>(length), TEXT('w'));
    CStringW s(start.c_str());
    s.AppendFormat(TEXT("%s%s"), s.GetString(), s.GetString());
    EXPECT_EQ(W(s), start + start + start) << length;
    CStringW f(TEXT("%d|"));
    // Here the format itself is the target's own text; "%d|" stays and "7|" is added.
    f.AppendFormat(f.GetString(), 7);
    EXPECT_EQ(W(f), TEXT("%d|7|"));

    const std::string narrowStart(static_cast<size_t>(length), 'n');
    CStringA a(narrowStart.c_str());
    a.AppendFormat("%s-%s", a.GetString(), a.GetString());
    EXPECT_EQ(std::string(a.GetString()), narrowStart + narrowStart + "-" + narrowStart) << length;
  }
}

// As the Windows C runtime does, the 0 flag pads strings and characters with zeros on the left;
// "-" still pads with blanks on the right.
TEST(Format, ZeroFlagPadsTextWithZeros) {
  // The precision is applied before the padding: %05.1s cuts "ab" to "a" and then puts four zeros
  // in front.
  EXPECT_EQ(Fmt(TEXT("%05s|%05S|%03c|%03C|%-05s|%05.1s"), TEXT("ab"), "ab", TEXT('x'), 'y', TEXT("ab"), TEXT("ab")),
            TEXT("000ab|000ab|00x|00y|ab   |0000a"));
  // The replacement text for null is padded as well: "(null)" has 6 characters, so %08s adds two
  // zeros.
  EXPECT_EQ(FmtA("%05s|%05S|%03c|%03C|%-05s|%08s", "ab", TEXT("ab"), 'x', TEXT('y'), "ab", kNullA),
            "000ab|000ab|00x|00y|ab   |00(null)");
}

TEST(Format, StringObjectsPassAsTheirText) {
  const CStringW wide(TEXT("wide"));
  const CStringA narrow("narrow");
  CStringW s;
  // The temporary lives until the end of the full expression, so its text is still valid while
  // Format reads it.
  s.Format(TEXT("%s|%S|%s"), wide, narrow, CStringW(TEXT("temp")) + TEXT("!"));
  EXPECT_EQ(W(s), TEXT("wide|narrow|temp!"));
  s.AppendFormat(TEXT("|%s"), wide);
  EXPECT_EQ(W(s), TEXT("wide|narrow|temp!|wide"));
}

TEST(Format, ZeroCharacterIsKeptInTheText) {
  CStringW s;
  // The length has to count the zero character; reading up to the first zero would see only "a".
  s.Format(TEXT("a%cb"), 0);
  EXPECT_EQ(s.GetLength(), 3);
  EXPECT_EQ(s[1], 0);
}

// Destructors that run after a thread's own thread-local objects (later thread-local ones at
// thread exit, static ones at process exit, such as a module manager torn down by exit) still
// format, narrow and wide alike.
struct CFormatsWhenDestroyed {
  // Where the destructor stores its text. When null it writes to stderr instead, which is what the
  // exit test can observe.
  std::string* into = nullptr;
  ~CFormatsWhenDestroyed() {
    const std::string text = FmtA("%s and %d", "formatted after the thread's scratch was gone", 42) +
                             (Fmt(TEXT("%s"), TEXT("wide too")) == TEXT("wide too") ? "; wide too" : "");
    if (into != nullptr) {
      *into = text;
    } else {
      fprintf(stderr, "%s\n", text.c_str());
    }
  }
};

TEST(Format, FormattingStillWorksInDestructorsAfterTheThreadsScratchIsGone) {
  std::string seen;
  // Thread-local objects are destroyed in reverse order of construction, before join returns. So
  // seen is complete, and still alive, when it is checked below.
  std::thread([&] {
    thread_local CFormatsWhenDestroyed early;  // built before the scratch, so destroyed after it
    early.into = &seen;
    // Large enough that the scratch holds a block of its own on the heap.
    EXPECT_EQ(FmtA("%s", std::string(200, 'x').c_str()).size(), 200u);
    EXPECT_EQ(Fmt(TEXT("%S"), std::string(200, 'y').c_str()).size(), 200u);
  }).join();
  EXPECT_EQ(seen, "formatted after the thread's scratch was gone and 42; wide too");

  // The block runs in a child process. exit destroys the main thread's thread-local objects before
  // the static ones, and the last argument is matched against the child's stderr, where the
  // destructor writes.
  EXPECT_EXIT(
      {
        static CFormatsWhenDestroyed atExit;
        FmtA("%s", std::string(200, 'x').c_str());
        Fmt(TEXT("%S"), std::string(200, 'y').c_str());
        exit(0);
      },
      ::testing::ExitedWithCode(0), "formatted after the thread's scratch was gone and 42; wide too");
}

}  // namespace
