// What the settings manager tests share: the library through its own exports, a data folder of
// the test's own for the product's store, and the helpers that write and read keys.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "SiblingLibrary.h"
#include "qvSettingsManager.h"
#include "qvWString.h"

namespace settingstest {

using qv::CObjectPtr;
using qv::ISettingsKey;
using qv::ISettingsManager;
using qv::Result;
namespace SR = qv::SettingsResult;

// Makes `folder` the user's data folder for this process, where the product's store lives; false
// where a process cannot have a data folder of its own (the tests of the product's store do not
// run there).
bool UseDataFolder(const std::string& folder);

// Whether a store file or folder is closed to everybody but this user (and the system).
bool IsPrivate(const std::string& path);

class SettingsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_library.IsLoaded()) << GetLastError();
    ASSERT_FALSE(m_data.Path().empty());
    UseDataFolder(m_data.Path());
  }

  CObjectPtr<ISettingsManager> Product() const {
    CObjectPtr<ISettingsManager> manager;
    EXPECT_EQ(m_library.Create(qv::CLSID_SettingsManager, qv::IID_ISettingsManager, manager), Result::Ok);
    return manager;
  }

  CObjectPtr<ISettingsManager> StoreFile(const std::string& path, uint32_t mode, Result expected = Result::Ok) const {
    CObjectPtr<ISettingsManager> manager;
    EXPECT_EQ(m_library.Create(qv::CLSID_SettingsStoreFile, qv::IID_ISettingsManager, manager), Result::Ok);
    qv::WString wide(path.begin(), path.end());
    EXPECT_EQ(manager->OpenStoreFile(wide.c_str(), mode, 0), expected);
    return manager;
  }

  static CObjectPtr<ISettingsKey> Create(ISettingsManager* manager, const WCHAR* path) {
    CObjectPtr<ISettingsKey> key;
    EXPECT_EQ(manager->CreateKey(path, key.Receive()), Result::Ok);
    return key;
  }

  // Writes one DWORD into `path` and commits it.
  static void WriteDword(ISettingsManager* manager, const WCHAR* path, const WCHAR* name, uint32_t value) {
    CObjectPtr<ISettingsKey> key = Create(manager, path);
    ASSERT_TRUE(key);
    ASSERT_EQ(key->SetDWORD(name, value), Result::Ok);
    ASSERT_EQ(manager->CommitKey(key), Result::Ok);
  }

  static qv::WString ReadString(ISettingsKey* key, const WCHAR* name) {
    WCHAR buffer[260] = {};
    size_t size = 260;
    EXPECT_EQ(key->GetString(name, buffer, &size), Result::Ok);
    return buffer;
  }

  qvtest::CSiblingLibrary m_library{QVSET_PATH};
  qvtest::CTempFolder m_data;
};

}  // namespace settingstest
