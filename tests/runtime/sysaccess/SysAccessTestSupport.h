// A temporary folder for the files a test writes, removed afterwards.
#pragma once

#include <windows.h>
#include <qvplatform/trace.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include "../../support/TempFolder.h"
#include "qvWString.h"

class CTempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = testsupport::MakeTempFolder("qvsys");
    ASSERT_FALSE(m_folder.empty());
  }
  void TearDown() override { testsupport::RemoveTempFolder(m_folder); }
  // Writes bytes to a file below the folder and gives its path as the code spells paths.
  qv::WString Write(const std::string& name, const std::string& bytes) const {
    std::filesystem::create_directories(std::filesystem::path(m_folder + "/" + name).parent_path());
    std::ofstream(m_folder + "/" + name, std::ios::binary) << bytes;
    return Wide(m_folder + "/" + name);
  }
  static qv::WString Wide(const std::string& text) {
    qv::WString out;
    for (char c : text) out += static_cast<WCHAR>(static_cast<unsigned char>(c));
    return out;
  }
  static std::string Utf16Le(const std::string& ascii, bool mark = true) {
    std::string out = mark ? "\xFF\xFE" : "";
    for (char c : ascii) out += c, out += '\0';
    return out;
  }
  std::string m_folder;
};
