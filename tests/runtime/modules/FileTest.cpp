/*
 * Tests the file wrapper on a real temp file, made empty before each test and removed after it.
 * The tests cover what is less plain about it: short reads, the position after seeking and
 * resizing, and the errors kept from failed opens.
 */
#include "qvFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "qvWString.h"

namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_path =
        (std::filesystem::temp_directory_path() / ("qvfile-" + std::to_string(GetCurrentProcessId()) + "-" +
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name()))
            .string();
    // The file has to exist beforehand, because the tests open it with OPEN_EXISTING.
    std::ofstream(m_path).flush();
    m_wide = qv::WString(m_path.begin(), m_path.end());
  }
  void TearDown() override { remove(m_path.c_str()); }
  std::string m_path;
  qv::WString m_wide;
};

// With 50 bytes in the file and the position at 40, a read of 100 gets ten bytes. That is reported
// as failure, yet buffer[0] to buffer[9] are filled and the position moves to 50.
TEST_F(FileTest, ShortReadAtTheEndIsAFailure) {
  qv::CFile file;
  ASSERT_TRUE(file.Open(m_wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0));
  std::vector<char> data(50, 'x');
  ASSERT_TRUE(file.Write(data.data(), 50));
  ULONGLONG size = 0;
  EXPECT_TRUE(file.GetSize(&size));
  EXPECT_EQ(size, 50u);
  ASSERT_TRUE(file.Seek(40));
  char buffer[100] = {};
  EXPECT_FALSE(file.Read(buffer, 100));
  EXPECT_EQ(buffer[9], 'x') << "the ten bytes that were there were read";
  ULONGLONG position = 0;
  EXPECT_TRUE(file.GetPosition(&position));
  EXPECT_EQ(position, 50u);
}

TEST_F(FileTest, SeekToAllOnesLowPartSucceedsAndSetLengthLeavesThePosition) {
  qv::CFile file;
  ASSERT_TRUE(file.Open(m_wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0));
  // 0xFFFFFFFF as the low part is also what SetFilePointer returns on failure, so a seek to it
  // succeeds only if the last error is looked at too.
  EXPECT_TRUE(file.Seek(0xFFFFFFFFull));
  ULONGLONG position = 0;
  EXPECT_TRUE(file.GetPosition(&position));
  EXPECT_EQ(position, 0xFFFFFFFFull);
  EXPECT_TRUE(file.SetLength(20));
  EXPECT_EQ(file.GetSizeOrZero(), 20u);
  EXPECT_TRUE(file.GetPosition(&position));
  // After the cut to 20 bytes the position is the new end, not the far one set before.
  EXPECT_EQ(position, 20u);
}

// One object is used throughout, so a failed open must leave it closed and ready for the next try.
// The size of a closed file reads as 0.
TEST_F(FileTest, OpenFailuresKeepTheirError) {
  qv::CFile file;
  EXPECT_FALSE(file.Open(TEXT(""), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0));
  EXPECT_EQ(file.GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(file.Open(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0));
  EXPECT_FALSE(file.Open(TEXT("/tmp/qv-no-such-dir/x"), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0));
  EXPECT_EQ(file.GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.GetSizeOrZero(), 0u);
}

}  // namespace
