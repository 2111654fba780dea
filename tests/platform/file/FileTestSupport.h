// A private drive folder for each test: drive Q: maps to a fresh temporary folder.
#pragma once

#include <qvplatform/config.h>
#include <qvplatform/file.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class CTempDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qvfileXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_root = pattern;
    qvp::SetDriveFolder('Q', m_root);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
  }
  std::string m_root;
};
