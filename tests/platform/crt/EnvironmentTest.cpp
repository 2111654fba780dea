/*
 * Checks how environment variables are set, read and removed through the Windows calls, including
 * the sizes and error codes they return. The variables belong to the whole process, so the two
 * tests that set one use different names and remove theirs at the end. A length of 0 can mean
 * empty or missing, and the last error tells the two apart.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// A result below 64 is the length without the terminator; 64 or more is the size that would have
// been needed, with the buffer not filled. A missing variable reads as an empty string here.
std::basic_string<WCHAR> Read(const WCHAR* name) {
  WCHAR buffer[64];
  const DWORD length = GetEnvironmentVariableW(name, buffer, 64);
  return length < 64 ? std::basic_string<WCHAR>(buffer, length) : std::basic_string<WCHAR>(TEXT("<too long>"));
}

}  // namespace

TEST(Environment, SetReadAndRemove) {
  ASSERT_TRUE(SetEnvironmentVariableW(TEXT("QV_ENV_TEST_A"), TEXT("C:\\Temp\\\u00E4")));
  EXPECT_EQ(TEXT("C:\\Temp\\\u00E4"), Read(TEXT("QV_ENV_TEST_A")));
  // Names compare without regard to case.
  EXPECT_EQ(TEXT("C:\\Temp\\\u00E4"), Read(TEXT("qv_env_test_a")));
  ASSERT_TRUE(SetEnvironmentVariableW(TEXT("qv_env_test_a"), TEXT("second")));
  EXPECT_EQ(TEXT("second"), Read(TEXT("QV_ENV_TEST_A")));

  ASSERT_TRUE(SetEnvironmentVariableW(TEXT("QV_ENV_TEST_A"), nullptr));
  // Cleared first, so the code checked below must come from the read.
  SetLastError(0);
  EXPECT_EQ(0u, GetEnvironmentVariableW(TEXT("QV_ENV_TEST_A"), nullptr, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND), GetLastError());
  EXPECT_FALSE(SetEnvironmentVariableW(TEXT("QV_ENV_TEST_A"), nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND), GetLastError());
}

TEST(Environment, SizesAsWindowsGivesThem) {
  ASSERT_TRUE(SetEnvironmentVariableW(TEXT("QV_ENV_TEST_B"), TEXT("abcd")));
  // No buffer, or one too small: the size with the terminator, the buffer untouched.
  EXPECT_EQ(5u, GetEnvironmentVariableW(TEXT("QV_ENV_TEST_B"), nullptr, 0));
  WCHAR small[4] = {TEXT('x'), TEXT('x'), TEXT('x'), TEXT('x')};
  // "abcd" needs 5 places with its terminator: a buffer of 4 gives 5, and one of 5 gives the
  // length 4.
  EXPECT_EQ(5u, GetEnvironmentVariableW(TEXT("QV_ENV_TEST_B"), small, 4));
  EXPECT_EQ(TEXT('x'), small[0]);
  WCHAR exact[5];
  EXPECT_EQ(4u, GetEnvironmentVariableW(TEXT("QV_ENV_TEST_B"), exact, 5));
  EXPECT_EQ(std::basic_string<WCHAR>(TEXT("abcd")), std::basic_string<WCHAR>(exact));

  ASSERT_TRUE(SetEnvironmentVariableW(TEXT("QV_ENV_TEST_B"), TEXT("")));
  // Preset to another code, because reading an empty value must reset the last error to success.
  SetLastError(ERROR_INVALID_PARAMETER);
  WCHAR buffer[4];
  EXPECT_EQ(0u, GetEnvironmentVariableW(TEXT("QV_ENV_TEST_B"), buffer, 4));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
  SetEnvironmentVariableW(TEXT("QV_ENV_TEST_B"), nullptr);
}

TEST(Environment, BadNamesAreRefused) {
  EXPECT_FALSE(SetEnvironmentVariableW(TEXT(""), TEXT("x")));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  // A '=' separates name and value in the environment, so a name cannot contain one.
  EXPECT_FALSE(SetEnvironmentVariableW(TEXT("A=B"), TEXT("x")));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_EQ(0u, GetEnvironmentVariableW(nullptr, nullptr, 0));
}
