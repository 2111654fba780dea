// MultiByteToWideChar / WideCharToMultiByte: buffer rules and invalid input.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Converts in two passes: the first call only measures, the second fills a buffer of exactly that
// size and must report the same count. An empty input has length 0, which the call rejects with 0,
// so the result is empty as well.
std::basic_string<WCHAR> ToWide(const std::string& s, DWORD flags = 0) {
  int n = MultiByteToWideChar(CP_UTF8, flags, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::basic_string<WCHAR> out(static_cast<size_t>(n), 0);
  if (n > 0) {
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, flags, s.data(), static_cast<int>(s.size()), out.data(), n), n);
  }
  return out;
}

// The same two passes in the other direction. No default character is passed, because CP_UTF8
// refuses one.
std::string ToNarrow(const std::basic_string<WCHAR>& s, DWORD flags = 0) {
  int n = WideCharToMultiByte(CP_UTF8, flags, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), 0);
  if (n > 0) {
    EXPECT_EQ(
        WideCharToMultiByte(CP_UTF8, flags, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr), n);
  }
  return out;
}

// Bytes that begin a valid sequence but break off share one replacement: E2 82 before z gives one.
// A byte that cannot follow its predecessor ends the sequence, so in E0 80 80 each byte gets its
// own, three in all.
TEST(Nls, InvalidUtf8BecomesReplacementPerMaximalSubpart) {
  struct {
    std::string in;
    std::basic_string<WCHAR> out;
  } cases[] = {
      {"a\x80z", TEXT("a\uFFFDz")},                            // stray continuation
      {"\xC3", TEXT("\uFFFD")},                                // truncated at the end
      {"\xE2\x82z", TEXT("\uFFFDz")},                          // truncated three-byte: one replacement
      {"\xC0\xAF", TEXT("\uFFFD\uFFFD")},                      // overlong
      {"\xE0\x80\x80", TEXT("\uFFFD\uFFFD\uFFFD")},            // overlong three-byte
      {"\xED\xA0\x80", TEXT("\uFFFD\uFFFD\uFFFD")},            // encoded surrogate
      {"\xF4\x90\x80\x80", TEXT("\uFFFD\uFFFD\uFFFD\uFFFD")},  // above U+10FFFF
      {"\xFF\xFE", TEXT("\uFFFD\uFFFD")},
      {"\xF0\x9F\x98\x80", TEXT("\U0001F600")},
      {"\xE2\x82\xAC", TEXT("\u20AC")},
  };
  for (const auto& c : cases) EXPECT_EQ(ToWide(c.in), c.out) << c.in;
}

// EF BF BD is U+FFFD in UTF-8. A high surrogate without its partner must not swallow the z that
// follows it.
TEST(Nls, LoneSurrogatesBecomeReplacement) {
  EXPECT_EQ(ToNarrow(TEXT("a\xD800z")), "a\xEF\xBF\xBDz");
  EXPECT_EQ(ToNarrow(std::basic_string<WCHAR>(1, 0xDC00)), "\xEF\xBF\xBD");
  EXPECT_EQ(ToNarrow(std::basic_string<WCHAR>(1, 0xD83D)), "\xEF\xBF\xBD");  // high surrogate at the end
  EXPECT_EQ(ToNarrow(TEXT("\U0001F600")), "\xF0\x9F\x98\x80");
}

TEST(Nls, ErrInvalidCharsFlagsRefuseInvalidInput) {
  WCHAR wide[8];
  // Cleared first, so the code read afterwards must come from the call under test.
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\x80", 2, wide, 8), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  // Measuring fails as well, so a caller learns of invalid input before it allocates anything.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\x80", 2, nullptr, 0), 0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "ok", 2, wide, 8), 2);
  char narrow[8];
  // A low surrogate with no high one before it; with the flag it is an error instead of a
  // replacement.
  const WCHAR lone[] = {TEXT('a'), 0xDC01};
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 2, narrow, 8, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

TEST(Nls, BufferRules) {
  WCHAR wide[8];
  // -1: the terminator is converted and counted.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);
  // Exactly enough: three characters and the terminator.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, wide, 4), 4);
  EXPECT_EQ(std::basic_string<WCHAR>(wide), TEXT("abc"));
  // An explicit length adds no terminator.
  EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, "abc", 3, wide, 8), 3);
  SetLastError(0);
  // One element short gives 0 and an error, not the length of a shortened text.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wide, 3), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  char narrow[8];
  // The euro sign takes three bytes in UTF-8, and the terminator makes four.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, TEXT("\u20AC"), -1, nullptr, 0, nullptr, nullptr), 4);
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, TEXT("\u20AC"), -1, narrow, 3, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // Starts as TRUE to show that the call itself clears it. CP_ACP accepts this pointer, while
  // CP_UTF8 refuses it in the next test.
  BOOL used = TRUE;
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, TEXT("ab"), 2, narrow, 8, nullptr, &used), 2);
  EXPECT_FALSE(used);
}

TEST(Nls, ParameterAndFlagErrors) {
  WCHAR wide[8];
  char narrow[8];
  // Needs no value: with CP_UTF8, passing its address is already the error.
  BOOL used;
  // The calls are stored as functions so that each one runs in the loop, right after the last
  // error was cleared, and not while the table is built.
  struct {
    std::function<int()> call;
    DWORD error;
  } cases[] = {
      {[&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 0, wide, 8); }, ERROR_INVALID_PARAMETER},
      {[&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, 3, wide, 8); }, ERROR_INVALID_PARAMETER},
      {[&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", -2, wide, 8); }, ERROR_INVALID_PARAMETER},
      {[&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 3, nullptr, 8); }, ERROR_INVALID_PARAMETER},
      {[&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 3, wide, -1); }, ERROR_INVALID_PARAMETER},
      {[&] { return MultiByteToWideChar(1252, 0, "abc", 3, wide, 8); }, ERROR_INVALID_PARAMETER},
      {[&] { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "abc", 3, wide, 8); }, ERROR_INVALID_FLAGS},
      {[&] { return MultiByteToWideChar(CP_ACP, 0x100, "abc", 3, wide, 8); }, ERROR_INVALID_FLAGS},
      {[&] { return WideCharToMultiByte(CP_UTF8, 0, TEXT("abc"), 0, narrow, 8, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
      {[&] { return WideCharToMultiByte(CP_UTF8, 0, nullptr, 3, narrow, 8, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
      {[&] { return WideCharToMultiByte(CP_UTF8, 0, TEXT("abc"), 3, nullptr, 8, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
      {[&] { return WideCharToMultiByte(CP_UTF8, 0, TEXT("abc"), 3, narrow, 8, "?", nullptr); },
       ERROR_INVALID_PARAMETER},
      {[&] { return WideCharToMultiByte(CP_UTF8, 0, TEXT("abc"), 3, narrow, 8, nullptr, &used); },
       ERROR_INVALID_PARAMETER},
      {[&] { return WideCharToMultiByte(CP_UTF8, WC_NO_BEST_FIT_CHARS, TEXT("abc"), 3, narrow, 8, nullptr, nullptr); },
       ERROR_INVALID_FLAGS},
  };
  int index = 0;
  for (const auto& c : cases) {
    SetLastError(0);
    // The index tells which row failed, since the rows have no names.
    EXPECT_EQ(c.call(), 0) << index;
    EXPECT_EQ(GetLastError(), c.error) << index;
    ++index;
  }
}

}  // namespace
