// A private registry folder per test; the hives are loaded afresh from it.
#pragma once

#include <qvplatform/config.h>
#include <qvplatform/registry.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// The registry folder is a setting of the whole process, so two of these tests cannot run at once
// in one process.
class CRegistryFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/qvregXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_folder = pattern;
    qvp::SetConfigFolder(qvp::ConfigKey::RegistryDir, m_folder);
    qvp::ResetRegistry();
  }
  void TearDown() override {
    // The loaded hives are dropped before their folder is deleted.
    qvp::ResetRegistry();
    qvp::SetConfigFolder(qvp::ConfigKey::RegistryDir, ":memory:");
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
  }
  std::string HiveFile(const char* hive = "HKEY_LOCAL_MACHINE") const { return m_folder + "/" + hive + ".reg"; }
  // A file that cannot be opened reads as an empty string.
  std::string ReadHiveBytes(const char* hive = "HKEY_LOCAL_MACHINE") const {
    std::ifstream in(HiveFile(hive), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The hive file's text as ASCII (the file is UTF-16 LE).
  std::string ReadHiveText(const char* hive = "HKEY_LOCAL_MACHINE") const {
    std::string bytes = ReadHiveBytes(hive), text;
    // Starts after the two-byte mark and keeps the low byte of each unit: 41 00 gives 'A'.
    for (size_t k = 2; k + 1 < bytes.size(); k += 2) text += bytes[k];
    return text;
  }
  std::string m_folder;
};

inline std::vector<BYTE> Bytes(std::initializer_list<int> list) {
  std::vector<BYTE> out;
  for (int b : list) out.push_back(static_cast<BYTE>(b));
  return out;
}

// Widens char by char, so it suits ASCII text only.
inline std::basic_string<WCHAR> Wide(const std::string& text) {
  return std::basic_string<WCHAR>(text.begin(), text.end());
}
