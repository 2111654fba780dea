/*
 * Tests qv::CRegistry against an in-memory registry that is emptied before and after each fixture
 * test. The fixture holds one open key; tests write raw bytes under it with the system call, so
 * that malformed values are possible, and read them back through the class. A failed call returns
 * FALSE and leaves its reason in GetLastError, which the tests check right after the call. Other
 * tests cover volatile keys, deleting trees, listing and the registry view flags.
 */
#include "qvRegistry.h"

#include <qvplatform/config.h>
#include <qvplatform/registry.h>
#include <qvplatform/trace.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>
#include "qvWString.h"

namespace {

class RegistryKey : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store must be chosen before the reset, so that the reset and all keys that follow use
    // memory.
    qvp::SetConfigFolder(qvp::ConfigKey::RegistryDir, ":memory:");
    qvp::ResetRegistry();
    ASSERT_TRUE(m_key.Create(HKEY_CURRENT_USER, TEXT("Software\\KeyTest"), KEY_ALL_ACCESS, 0));
  }
  void TearDown() override {
    // Closed first, so that no handle is open when the registry is emptied.
    m_key.Close();
    qvp::ResetRegistry();
  }
  // The first `size` bytes of data (all of it unless given).
  void Set(const WCHAR* name, DWORD type, const std::vector<BYTE>& data, size_t size = SIZE_MAX) {
    ASSERT_EQ(
        RegSetValueExW(m_key.GetKey(), name, 0, type, data.data(), static_cast<DWORD>(std::min(size, data.size()))),
        ERROR_SUCCESS);
  }
  qv::CRegistry m_key;
};

// Gives the text as little-endian pairs of bytes, so a becomes 61 00 in hex. The terminator can be
// left out to build a malformed value.
std::vector<BYTE> Text(const qv::WString& text, bool terminator = true) {
  std::vector<BYTE> out;
  for (WCHAR c : text) out.push_back(static_cast<BYTE>(c)), out.push_back(static_cast<BYTE>(c >> 8));
  if (terminator) out.push_back(0), out.push_back(0);
  return out;
}

}  // namespace

TEST_F(RegistryKey, MissingKeyFailsWithFileNotFoundTracedOnlyVerbosely) {
  qvp::CTraceCapture capture(TRACE_LEVEL_INFORMATION);
  qv::CRegistry key;
  EXPECT_FALSE(key.Open(HKEY_CURRENT_USER, TEXT("Software\\Missing"), KEY_READ));
  EXPECT_EQ(key.GetLastError(), ERROR_FILE_NOT_FOUND);
  // The failed Open leaves no view flags behind.
  EXPECT_EQ(key.GetViewFlags(), 0u);
  EXPECT_TRUE(capture.Records().empty());
  // Closing a closed key reports the previous result again.
  EXPECT_FALSE(key.Close());
  EXPECT_EQ(key.GetLastError(), ERROR_FILE_NOT_FOUND);
  // The last argument lets Open create the missing key. Of the access mask only the view bit is
  // kept as a flag.
  EXPECT_TRUE(key.Open(HKEY_CURRENT_USER, TEXT("Software\\Missing"), KEY_ALL_ACCESS | KEY_WOW64_32KEY, TRUE));
  EXPECT_EQ(key.GetViewFlags(), static_cast<DWORD>(KEY_WOW64_32KEY));
}

TEST_F(RegistryKey, StringReadsCheckTypeSizeAndTerminator) {
  Set(TEXT("Expand"), REG_EXPAND_SZ, Text(TEXT("%TEMP%\\x")));
  // Followed by more text: the system adds the terminator that a caller left out of the size when
  // one follows the data.
  Set(TEXT("Bare"), REG_SZ, Text(TEXT("abcd"), false), 6);
  // Three bytes do not make whole 16-bit characters, so both kinds of read must refuse the value.
  Set(TEXT("Odd"), REG_SZ, {'a', 0, 'b'});
  Set(TEXT("Multi"), REG_MULTI_SZ, Text(qv::WString(TEXT("a\0b\0"), 4)));
  Set(TEXT("Empty"), REG_SZ, {});
  CStringW out;
  WCHAR buffer[32];
  // The size is in bytes and is also an output, so it is set again before each call that uses it.
  DWORD size = sizeof buffer;
  ASSERT_TRUE(m_key.QueryStringValue(TEXT("Expand"), out));
  EXPECT_EQ(qv::WString(out.GetString()), TEXT("%TEMP%\\x"));  // never expanded
  ASSERT_TRUE(m_key.QueryStringValue(TEXT("Expand"), buffer, &size));
  EXPECT_EQ(qv::WString(buffer), TEXT("%TEMP%\\x"));

  // Only 6 of the 8 bytes were stored, which is abc without a terminator. The string object
  // accepts that, while the raw buffer read refuses it, since its caller would get text without an
  // end.
  ASSERT_TRUE(m_key.QueryStringValue(TEXT("Bare"), out));
  EXPECT_EQ(qv::WString(out.GetString()), TEXT("abc"));
  size = sizeof buffer;
  EXPECT_FALSE(m_key.QueryStringValue(TEXT("Bare"), buffer, &size));
  EXPECT_EQ(m_key.GetLastError(), ERROR_INVALID_DATA);

  out = TEXT("kept");
  EXPECT_FALSE(m_key.QueryStringValue(TEXT("Odd"), out));
  EXPECT_EQ(m_key.GetLastError(), ERROR_INVALID_DATA);
  size = sizeof buffer;
  EXPECT_FALSE(m_key.QueryStringValue(TEXT("Odd"), buffer, &size));
  EXPECT_EQ(m_key.GetLastError(), ERROR_INVALID_DATA);

  // The string object takes single strings only; the raw buffer read also accepts a list of
  // strings.
  EXPECT_FALSE(m_key.QueryStringValue(TEXT("Multi"), out));
  EXPECT_EQ(m_key.GetLastError(), ERROR_INVALID_DATA);
  size = sizeof buffer;
  EXPECT_TRUE(m_key.QueryStringValue(TEXT("Multi"), buffer, &size));

  size = sizeof buffer;
  // A value of no bytes has no terminator either, so the buffer read fails where the string object
  // just becomes empty.
  EXPECT_FALSE(m_key.QueryStringValue(TEXT("Empty"), buffer, &size));
  EXPECT_EQ(m_key.GetLastError(), ERROR_INVALID_DATA);
  ASSERT_TRUE(m_key.QueryStringValue(TEXT("Empty"), out));
  EXPECT_TRUE(out.IsEmpty());

  size = 4;
  EXPECT_FALSE(m_key.QueryStringValue(TEXT("Expand"), buffer, &size));
  EXPECT_EQ(m_key.GetLastError(), ERROR_MORE_DATA);
  // A size of zero is an error together with a buffer, but together with null it asks for the size
  // needed.
  size = 0;
  EXPECT_FALSE(m_key.QueryStringValue(TEXT("Expand"), buffer, &size));
  EXPECT_EQ(m_key.GetLastError(), ERROR_INVALID_PARAMETER);
  size = 0;
  EXPECT_TRUE(m_key.QueryStringValue(TEXT("Expand"), nullptr, &size));
  // %TEMP%\x has 8 characters; with the terminator that makes 9, or 18 bytes.
  EXPECT_EQ(size, 18u);
}

TEST_F(RegistryKey, DwordAndBinaryReads) {
  Set(TEXT("Four"), REG_BINARY, {1, 2, 3, 4});
  Set(TEXT("Number"), REG_DWORD, {7, 0, 0, 0});
  Set(TEXT("Short"), REG_DWORD, {7, 0});
  DWORD value = 0xFFFFFFFF;
  // This read checks the type only after the data has arrived, so the bytes 1, 2, 3, 4 are already
  // in value as 0x04030201 when it fails. Do not use the output after a failure.
  EXPECT_FALSE(m_key.QueryDWORDValue(TEXT("Four"), &value));
  EXPECT_EQ(m_key.GetLastError(), ERROR_INVALID_DATA);
  EXPECT_EQ(value, 0x04030201u);  // already written
  value = 0xFFFFFFFF;
  // QueryValue, in contrast, leaves the output alone when the type is wrong.
  EXPECT_FALSE(m_key.QueryValue(TEXT("Four"), &value));
  EXPECT_EQ(value, 0xFFFFFFFFu);
  // The type is right, but 2 bytes are too few for a DWORD.
  EXPECT_FALSE(m_key.QueryValue(TEXT("Short"), &value));
  EXPECT_EQ(m_key.GetLastError(), ERROR_INVALID_DATA);
  ASSERT_TRUE(m_key.QueryValue(TEXT("Number"), &value));
  EXPECT_EQ(value, 7u);

  qv::CMemory memory;
  ASSERT_TRUE(m_key.QueryBinaryValue(TEXT("Four"), memory));
  ASSERT_EQ(memory.GetSize(), 4u);
  EXPECT_EQ(static_cast<BYTE*>(memory.GetData())[3], 4);
  // A number is refused although its 4 bytes would fit, because only REG_BINARY is accepted.
  EXPECT_FALSE(m_key.QueryBinaryValue(TEXT("Number"), memory));
  EXPECT_EQ(m_key.GetLastError(), ERROR_INVALID_DATA);
}

TEST_F(RegistryKey, CreatingVolatileReplacesAStoredKeyAndKeepsAVolatileOne) {
  qv::CRegistry stored;
  // Creating the child also creates Session as a stored key, which the volatile Create below then
  // meets.
  ASSERT_TRUE(stored.Create(m_key.GetKey(), TEXT("Session\\Child"), KEY_ALL_ACCESS, 0));
  ASSERT_TRUE(stored.SetDWORDValue(TEXT("Old"), 1));
  stored.Close();
  qv::CRegistry session;
  // The system ignores the volatile option for a key that exists already, so the stored key has to
  // be deleted with its subkeys and made anew.
  ASSERT_TRUE(session.Create(m_key.GetKey(), TEXT("Session"), KEY_ALL_ACCESS, REG_OPTION_VOLATILE));
  DWORD value = 0;
  EXPECT_FALSE(session.QueryValue(TEXT("Old"), &value));
  HKEY child = nullptr;
  // The missing child shows that the whole old tree went, not just the key's own values.
  EXPECT_EQ(RegOpenKeyExW(session.GetKey(), TEXT("Child"), 0, KEY_READ, &child), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(session.SetDWORDValue(TEXT("New"), 2));
  session.Close();
  // Volatile already: opened as it is, with its values.
  ASSERT_TRUE(session.Create(m_key.GetKey(), TEXT("Session"), KEY_ALL_ACCESS, REG_OPTION_VOLATILE));
  EXPECT_TRUE(session.QueryValue(TEXT("New"), &value));
  EXPECT_EQ(value, 2u);
  // A null name is refused before it could stand for the parent key itself.
  EXPECT_FALSE(session.Create(m_key.GetKey(), nullptr, KEY_ALL_ACCESS, 0));
  EXPECT_EQ(session.GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryKey, TreesAreDeletedThroughTheAdvancedServicesLibrary) {
  qv::CRegistry key;
  ASSERT_TRUE(key.Create(m_key.GetKey(), TEXT("Tree\\a\\b"), KEY_ALL_ACCESS, 0));
  ASSERT_TRUE(key.Create(m_key.GetKey(), TEXT("Tree\\c"), KEY_ALL_ACCESS, 0));
  key.Close();
  // Tree still has subkeys, which a plain RegDeleteKey would refuse to delete.
  EXPECT_TRUE(m_key.DeleteSubKey(TEXT("Tree")));
  EXPECT_FALSE(key.Open(m_key.GetKey(), TEXT("Tree"), KEY_READ));
  EXPECT_FALSE(m_key.DeleteSubKey(TEXT("Tree")));
  EXPECT_EQ(m_key.GetLastError(), ERROR_FILE_NOT_FOUND);

  WCHAR name[64];
  // Counts characters on the way in and out, so it is set back to 64 before each listing call.
  DWORD length = 64;
  ASSERT_TRUE(key.Create(m_key.GetKey(), TEXT("Listed"), KEY_ALL_ACCESS, 0));
  // Tree is gone, so Listed is the only subkey: index 0 finds it and index 1 is already past the
  // end.
  EXPECT_EQ(m_key.EnumKey(0, name, &length), ERROR_SUCCESS);
  EXPECT_EQ(qv::WString(name), TEXT("Listed"));
  length = 64;
  EXPECT_EQ(m_key.EnumKey(1, name, &length), ERROR_NO_MORE_ITEMS);
  ASSERT_TRUE(key.SetStringValue(TEXT("s"), TEXT("text")));
  length = 64;
  EXPECT_EQ(key.EnumValue(0, name, &length), ERROR_SUCCESS);
  CStringW text;
  ASSERT_TRUE(key.QueryStringValue(TEXT("s"), text));
  EXPECT_EQ(qv::WString(text.GetString()), TEXT("text"));
}

TEST(RegistryKeyViews, BothViewBitsAreTracedAndKept) {
  qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
  // 0x300 holds both KEY_WOW64_64KEY (0x100) and KEY_WOW64_32KEY (0x200), which contradict each
  // other. Both come back unchanged, with one error traced.
  EXPECT_EQ(qv::CRegistry::ExtractViewFlags(0x300 | KEY_READ), 0x300u);
  EXPECT_EQ(capture.Count(TRACE_LEVEL_ERROR), 1u);
  // The access rights in KEY_READ are masked out, and a single view bit adds no further error.
  EXPECT_EQ(qv::CRegistry::ExtractViewFlags(KEY_READ | KEY_WOW64_64KEY), static_cast<REGSAM>(KEY_WOW64_64KEY));
}
