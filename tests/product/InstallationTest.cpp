// The product information of an installation that the installation program makes.
#include <gtest/gtest.h>
#include <qvplatform/config.h>
#include <qvplatform/registry.h>

#include <cstdlib>
#include <filesystem>

#include "ProductInfo.h"
#include "TLK_SettingsHelper.h"
#include "qvKorObjectRepository.h"
#include "qvKorResourceModuleLocatorBase.h"
#include "qvPathExpansion.h"
#include "qvSiloInfo.h"
#include "../support/TempFolder.h"
#include "ProductSystem.h"

namespace {

// Runs the real installation program into a fresh folder and then points the process at the
// result, so the tests read what the installer wrote and not values prepared by hand.
class InstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = testsupport::MakeTempFolder("qvinst");
    ASSERT_FALSE(m_root.empty());
    // The quotes keep a path with spaces as one argument. Standard output is discarded, so the
    // exit status decides whether the setup goes on.
    std::string command = "'" + std::string(QV_BIN_DIR) + "/qvInstall' '" + m_root + "' >/dev/null";
    ASSERT_EQ(system(command.c_str()), 0);
    const qv::WString driveC = producttest::UseDriveC(m_root);
    qvp::SetConfigFolder(qvp::ConfigKey::Root, m_root);
    qvp::SetConfigFolder(qvp::ConfigKey::DataDir, m_root + "/data");
    qvp::SetConfigFolder(qvp::ConfigKey::RegistryDir, m_root + "/registry");
    // The resets come after the folders are set, so that state kept in the process from an earlier
    // test does not stand in for this installation.
    qvp::ResetRegistry();
    qv::CSiloInfo::ResetForTest();
    qv::CPathExpansion::ResetForTest();
    qv::CResourceModuleLocatorBase::ResetForTest();
    qv::GetObjectRepository().ResetForTest();
    qv::CSiloInfo::SetModulePathForTest((driveC + TEXT("\\bin\\qvSvcChromiumPlugin.dll")).c_str());
    ASSERT_TRUE(producttest::UseUiLanguages(0x0409, 0x0409));
  }
  // The language and module path overrides belong to the process and would reach later tests, so
  // they are undone before the folder goes.
  void TearDown() override {
    producttest::UseUiLanguages(0, 0);
    qv::CSiloInfo::SetModulePathForTest(nullptr);
    testsupport::RemoveTempFolder(m_root);
  }
  std::string m_root;
};

TEST_F(InstallationTest, TheProductIsKnownFromItsInstalledFiles) {
  CProductInfo info;
  ASSERT_EQ(info.Load(), S_OK);
  EXPECT_EQ(info.GetProductName(), CStringW(TEXT("Quillon Password Safe")));
  EXPECT_NE(info.GetIcon(), nullptr);
  CStringA cat;
  ASSERT_EQ(info.GetCatId(cat), S_OK);
  // The stamp is 64 bytes, written as two hex digits each.
  EXPECT_EQ(cat.GetLength(), 128);
  EXPECT_EQ(info.GetProductCode(), CStringW(TEXT("ktrd2015")));
  CStringW layout;
  info.GetLayoutCode(layout);
  EXPECT_EQ(layout, CStringW(TEXT("KTRD")));
  // Language 0x0409 splits into primary language 09 and sublanguage 01, and the code puts them in
  // that order.
  EXPECT_EQ(info.GetUILanguageCode(), CStringW(TEXT("0901")));
  EXPECT_EQ(info.GetInstallCacheName(), CStringW(TEXT("QEL-Install")));
  CStringW id;
  EXPECT_TRUE(CProductInfo::GetProductID(id));
  EXPECT_EQ(id, CStringW(TEXT("QEL")));
  CStringW mid;
  EXPECT_TRUE(tlk::GetMachineId(mid));
  EXPECT_EQ(mid.GetLength(), 32);
  tlk::CSettingsHelper helper;
  ASSERT_EQ(helper.Open(), S_OK);
  // Starting from 9 shows that the call really writes the 0, and does not merely return success.
  uint32_t disabled = 9;
  EXPECT_EQ(helper.GetDisableExtensionFeedback(&disabled), S_OK);
  EXPECT_EQ(disabled, 0u);
  CStringW layoutOut, cache, country, locale, channel;
  ASSERT_EQ(info.GetSearchPartnerInfo(242, layoutOut, cache, country, locale, channel), S_OK);
  EXPECT_EQ(channel, CStringW(TEXT("0810")));  // flags 0x10 with the installed partner id
}

}  // namespace
