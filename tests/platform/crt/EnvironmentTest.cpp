#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string Read(const WCHAR* name) {
  WCHAR buffer[64];
  const DWORD length = GetEnvironmentVariableW(name, buffer, 64);
  return length < 64 ? std::u16string(buffer, length) : std::u16string(u"<too long>");
}

}  // namespace

TEST(Environment, SetReadAndRemove) {
  ASSERT_TRUE(SetEnvironmentVariableW(u"QV_ENV_TEST_A", u"C:\\Temp\\\u00E4"));
  EXPECT_EQ(u"C:\\Temp\\\u00E4", Read(u"QV_ENV_TEST_A"));
  // Names compare without regard to case.
  EXPECT_EQ(u"C:\\Temp\\\u00E4", Read(u"qv_env_test_a"));
  ASSERT_TRUE(SetEnvironmentVariableW(u"qv_env_test_a", u"second"));
  EXPECT_EQ(u"second", Read(u"QV_ENV_TEST_A"));

  ASSERT_TRUE(SetEnvironmentVariableW(u"QV_ENV_TEST_A", nullptr));
  SetLastError(0);
  EXPECT_EQ(0u, GetEnvironmentVariableW(u"QV_ENV_TEST_A", nullptr, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND), GetLastError());
  EXPECT_FALSE(SetEnvironmentVariableW(u"QV_ENV_TEST_A", nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND), GetLastError());
}

TEST(Environment, SizesAsWindowsGivesThem) {
  ASSERT_TRUE(SetEnvironmentVariableW(u"QV_ENV_TEST_B", u"abcd"));
  // No buffer, or one too small: the size with the terminator, the buffer untouched.
  EXPECT_EQ(5u, GetEnvironmentVariableW(u"QV_ENV_TEST_B", nullptr, 0));
  WCHAR small[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(5u, GetEnvironmentVariableW(u"QV_ENV_TEST_B", small, 4));
  EXPECT_EQ(u'x', small[0]);
  WCHAR exact[5];
  EXPECT_EQ(4u, GetEnvironmentVariableW(u"QV_ENV_TEST_B", exact, 5));
  EXPECT_EQ(std::u16string(u"abcd"), std::u16string(exact));

  ASSERT_TRUE(SetEnvironmentVariableW(u"QV_ENV_TEST_B", u""));
  SetLastError(ERROR_INVALID_PARAMETER);
  WCHAR buffer[4];
  EXPECT_EQ(0u, GetEnvironmentVariableW(u"QV_ENV_TEST_B", buffer, 4));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
  SetEnvironmentVariableW(u"QV_ENV_TEST_B", nullptr);
}

TEST(Environment, BadNamesAreRefused) {
  EXPECT_FALSE(SetEnvironmentVariableW(u"", u"x"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_FALSE(SetEnvironmentVariableW(u"A=B", u"x"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_EQ(0u, GetEnvironmentVariableW(nullptr, nullptr, 0));
}
