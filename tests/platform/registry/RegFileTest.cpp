/*
 * Runs the .reg parser through ParseRegFileForTest, which answers success or failure, can give an
 * error text, and hands back what it parsed formatted as wide text. The round-trip tests turn that
 * text into UTF-16 LE bytes and parse it again, so both 8-bit and UTF-16 input are covered.
 */
#include <qvplatform/registry.h>

#include <gtest/gtest.h>

namespace {
// FF FE is the byte order mark. Each unit follows low byte first, so 'A' (0x0041) becomes 41 00.
std::string Utf16Le(const std::basic_string<WCHAR>& text) {
  std::string out = "\xFF\xFE";
  for (WCHAR c : text) out += static_cast<char>(c & 0xFF), out += static_cast<char>(c >> 8);
  return out;
}
}  // namespace

TEST(RegFile, WrittenTextParsesBackToTheSameText) {
  const char text[] =
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\A]\r\n@=\"x\"\r\n"
      "\"b\"=hex(7):61,00,00,00,00,00\r\n\r\n[hkey_current_user\\Software\\A\\Sub]\r\n\"d\"=dword:00000001\r\n";
  std::string error;
  std::basic_string<WCHAR> formatted;
  // The - 1 keeps the literal's closing zero out of the parsed text.
  ASSERT_TRUE(qvp::ParseRegFileForTest(text, sizeof text - 1, &error, &formatted)) << error;
  std::string bytes = Utf16Le(formatted);
  std::basic_string<WCHAR> again;
  ASSERT_TRUE(qvp::ParseRegFileForTest(bytes.data(), bytes.size(), &error, &again)) << error;
  EXPECT_EQ(formatted, again);
  // The input spells this root in lower case, and the formatted text has it in capitals.
  EXPECT_NE(formatted.find(TEXT("[HKEY_CURRENT_USER\\Software\\A\\Sub]\r\n\"d\"=dword:00000001")),
            std::basic_string<WCHAR>::npos);
}

TEST(RegFile, ErrorsNameTheLine) {
  const char text[] = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"b\"=hex:zz\r\n";
  std::string error;
  EXPECT_FALSE(qvp::ParseRegFileForTest(text, sizeof text - 1, &error, nullptr));
  // The blank line counts: header 1, blank 2, key 3, bad hex digits 4.
  EXPECT_EQ(error.rfind("line 4: ", 0), 0u) << error;
}

TEST(RegFile, AFileWithoutKeysWritesBackWithoutKeys) {
  const char text[] = "Windows Registry Editor Version 5.00\r\n\r\n";
  std::basic_string<WCHAR> formatted;
  ASSERT_TRUE(qvp::ParseRegFileForTest(text, sizeof text - 1, nullptr, &formatted));
  std::string bytes = Utf16Le(formatted);
  std::basic_string<WCHAR> again;
  EXPECT_TRUE(qvp::ParseRegFileForTest(bytes.data(), bytes.size(), nullptr, &again));
  EXPECT_EQ(formatted.find(TEXT('[')), std::basic_string<WCHAR>::npos);
}
