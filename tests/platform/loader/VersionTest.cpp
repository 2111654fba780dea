/*
 * Checks reading version resources straight from module files, and comparing the system version. A
 * block is first read from the file into a byte vector, and VerQueryValueW then hands out pointers
 * into that vector, so the vector must outlive whatever is read through them. The tests move from
 * an intact file to files without the resource and to short or damaged data. The last one changes
 * the configured system version and sets it again at its end.
 */
#include "LoaderTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Returns an empty vector for any failure, so callers test empty() alone. The handle starts at 1
// so that finding 0 proves the call wrote it.
std::vector<BYTE> VersionBlock(LPCWSTR file) {
  DWORD handle = 1;
  DWORD size = GetFileVersionInfoSizeW(file, &handle);
  EXPECT_EQ(handle, 0u);
  std::vector<BYTE> block(size);
  if (size == 0 || !GetFileVersionInfoW(file, 0, size, block.data())) block.clear();
  return block;
}

// For strings the length counts the terminator, which is dropped here. Zero is handled apart
// because length is unsigned, and 0 - 1 would wrap to 4294967295.
std::basic_string<WCHAR> QueryText(const std::vector<BYTE>& block, LPCWSTR path) {
  LPVOID value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), path, &value, &length)) return TEXT("<none>");
  return length == 0 ? TEXT("") : std::basic_string<WCHAR>(static_cast<const WCHAR*>(value), length - 1);
}

class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override { MapTestDrive(); }
};

TEST_F(VersionTest, VersionResourceOfAnUnloadedFileReadsBack) {
  ASSERT_EQ(GetModuleHandleW(TEXT("QvTestMod.dll")), nullptr) << "the file is read, not the loaded module";
  std::vector<BYTE> block = VersionBlock(TEXT("T:\\QvTestMod.dll"));
  ASSERT_FALSE(block.empty()) << GetLastError();

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The path of a single backslash names the root of the block, whose value is the fixed-size
  // structure.
  ASSERT_TRUE(VerQueryValueW(block.data(), TEXT("\\"), reinterpret_cast<LPVOID*>(&fixed), &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, static_cast<DWORD>(VS_FFI_SIGNATURE));
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010002u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00030004u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00050006u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

  DWORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(block.data(), TEXT("\\VarFileInfo\\Translation"), reinterpret_cast<LPVOID*>(&translation),
                             &length));
  ASSERT_EQ(length, 4u);
  // One language and code page pair takes 4 bytes, language in the low word: 0x0409 and 0x04b0.
  // The string table's key writes the language first, hence 040904b0 in the paths below.
  EXPECT_EQ(translation[0], 0x04b00409u);

  EXPECT_EQ(QueryText(block, TEXT("\\StringFileInfo\\040904b0\\CompanyName")), TEXT("Example Software Ltd"));
  // Keys match without regard to case, both the table's hexadecimal name and the entry's.
  EXPECT_EQ(QueryText(block, TEXT("\\StringFileInfo\\040904B0\\companyname")), TEXT("Example Software Ltd"));
  EXPECT_EQ(QueryText(block, TEXT("\\StringFileInfo\\040904b0\\FileVersion")), TEXT("1.2.3.4"));
  EXPECT_EQ(QueryText(block, TEXT("\\StringFileInfo\\040904b0\\ProductVersion")), TEXT("5.6.7.8"));
  EXPECT_EQ(QueryText(block, TEXT("\\StringFileInfo\\040904b0\\LegalCopyright")), TEXT("Copyright (C) 2026 Example"));
  EXPECT_EQ(QueryText(block, TEXT("\\StringFileInfo\\040904b0\\Comments")), TEXT("<none>"));
  // Another language's table is not replaced by the one that exists.
  EXPECT_EQ(QueryText(block, TEXT("\\StringFileInfo\\040704b0\\CompanyName")), TEXT("<none>"));
}

TEST_F(VersionTest, FilesWithoutVersionResourceFail) {
  struct Case {
    LPCWSTR file;
    DWORD error;
  } cases[] = {{TEXT("T:\\QvPlain.dll"), ERROR_RESOURCE_DATA_NOT_FOUND},
               {TEXT("T:\\NoSuchFile.dll"), ERROR_FILE_NOT_FOUND},
               {TEXT(""), ERROR_INVALID_PARAMETER}};
  for (const Case& c : cases) {
    // Clears the error so that one left by the previous case cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(GetFileVersionInfoSizeW(c.file, nullptr), 0u) << Narrow(c.file);
    EXPECT_EQ(GetLastError(), c.error) << Narrow(c.file);
  }
}

TEST_F(VersionTest, ShortBufferAndDamagedFilesAreReadSafely) {
  DWORD size = GetFileVersionInfoSizeW(TEXT("T:\\QvTestMod.dll"), nullptr);
  ASSERT_GT(size, 100u);
  // 100 bytes hold just the start of the block: 6 bytes of lengths and type, 32 of key, 2 of
  // padding and 52 of fixed information make 92. The root query therefore succeeds, while the
  // translation lies beyond the end and must be reported as absent.
  std::vector<BYTE> shortBlock(100);
  ASSERT_TRUE(GetFileVersionInfoW(TEXT("T:\\QvTestMod.dll"), 0, 100, shortBlock.data()));
  LPVOID value = nullptr;
  UINT length = 0;
  EXPECT_TRUE(VerQueryValueW(shortBlock.data(), TEXT("\\"), &value, &length));
  EXPECT_FALSE(VerQueryValueW(shortBlock.data(), TEXT("\\VarFileInfo\\Translation"), &value, &length));

  // Copies of the module cut short, and with bytes overwritten: every read stays inside the file.
  std::ifstream in(TestModulePath("QvTestMod.so"), std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string damaged = TestModulePath("Damaged.so");
  for (size_t cut : {size_t(0), size_t(10), size_t(64), size_t(200), image.size() / 2, image.size() - 1}) {
    std::ofstream(damaged, std::ios::binary | std::ios::trunc).write(image.data(), static_cast<std::streamsize>(cut));
    DWORD found = GetFileVersionInfoSizeW(TEXT("T:\\Damaged.so"), nullptr);
    // Only the short cuts have a certain answer. For the longer ones the result depends on where
    // the resource lies in the file, so the call merely has to return.
    if (cut <= 200) {
      EXPECT_EQ(found, 0u) << "headers cut off at " << cut;
    }
  }
  // A step of 97 is 1 more than a multiple of 8, so successive starts 0, 97, 194 shift by one byte
  // within an 8-byte field and hit fields at every alignment. The range stays in the first 4096
  // bytes, where the ELF header lies.
  for (size_t at = 0; at < 4096 && at < image.size(); at += 97) {
    std::string copy = image;
    for (size_t k = at; k < at + 8 && k < copy.size(); ++k) copy[k] = static_cast<char>(0xFF);
    std::ofstream(damaged, std::ios::binary | std::ios::trunc)
        .write(copy.data(), static_cast<std::streamsize>(copy.size()));
    std::vector<BYTE> block = VersionBlock(TEXT("T:\\Damaged.so"));
    // Damage may miss the resource or spoil it, so neither outcome is checked. The pointer left in
    // value dies with block at the end of the round and must not be read.
    if (!block.empty()) VerQueryValueW(block.data(), TEXT("\\StringFileInfo\\040904b0\\CompanyName"), &value, &length);
  }
  remove(damaged.c_str());
}

TEST_F(VersionTest, VerifyVersionInfoComparesTheConfiguredVersion) {
  // The mask is passed through each call, which adds the condition for one field. The service pack
  // in info stays 0, so that condition asks for at least 0.
  auto atLeast = [](DWORD major, DWORD minor) {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    ULONGLONG mask = 0;
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
  };
  auto isWorkstation = [] {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    info.wProductType = VER_NT_WORKSTATION;
    return VerifyVersionInfoW(&info, VER_PRODUCT_TYPE, VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL)) != FALSE;
  };
  // These checks rely on the version in force before any change in this test being 10.0 on a
  // workstation.
  EXPECT_TRUE(atLeast(6, 0));
  EXPECT_TRUE(atLeast(10, 0));
  EXPECT_FALSE(atLeast(10, 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OLD_WIN_VERSION));
  EXPECT_TRUE(isWorkstation());

  qvp::SetWindowsVersion(5, 1, 2600, 3, VER_NT_SERVER);
  EXPECT_TRUE(atLeast(5, 1));
  EXPECT_FALSE(atLeast(5, 2));
  EXPECT_TRUE(atLeast(4, 9)) << "the minor number counts only when the major ones are equal";
  EXPECT_FALSE(isWorkstation());
  // The version stays set for later calls, so the test ends on the 10.0 workstation its first
  // checks expect.
  qvp::SetWindowsVersion(10, 0, 19045, 0, VER_NT_WORKSTATION);
  // Each field owns three bits of the mask, minor at bit 0 and major at bit 3. VER_EQUAL is 1, so
  // both together give 1 | 1 << 3, octal 011.
  EXPECT_EQ(VerSetConditionMask(0, VER_MINORVERSION | VER_MAJORVERSION, VER_EQUAL), 011u);
}

}  // namespace
