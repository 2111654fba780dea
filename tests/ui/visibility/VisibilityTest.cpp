// The saved toolbar visibility: defaults from the toolbar mode, written back, kept per user.
#include <windows.h>

#include <gtest/gtest.h>

#include "BrowserTestSupport.h"
#include "ui/ToolbarVisibility.h"

using browsertest::CBrowserFixture;

namespace {

class ToolbarVisibilityTest : public CBrowserFixture {
 protected:
  std::u16string KeyPath() {
    std::u16string sid;
    EXPECT_EQ(m_manager->GetUserSid(sid), S_OK);
    return u"Dynamic\\QEL\\Settings\\Toolbar\\" + sid;
  }
  // The stored value, or -1 when absent.
  int64_t Stored() {
    qv::CObjectPtr<qv::ISettingsKey> key;
    if (qv::Failed(Settings()->OpenKey(KeyPath().c_str(), key.Receive())) || !key) return -1;
    uint32_t value = 0;
    return qv::Succeeded(key->GetDWORD(u"ChromeToolbarVisible", &value)) ? value : -1;
  }
  qv::CObjectPtr<IServiceRegistry> Registry() {
    qv::CObjectPtr<IServiceRegistry> registry;
    EXPECT_EQ(m_manager->GetServiceRegistry(registry.Receive()), S_OK);
    return registry;
  }
  // The user's key, with the value unless it is -1.
  void CreateUserKey(int64_t stored) {
    qv::CObjectPtr<qv::ISettingsKey> key;
    ASSERT_EQ(Settings()->CreateKey(KeyPath().c_str(), key.Receive()), qv::Result::Ok);
    if (stored >= 0) {
      ASSERT_EQ(key->SetDWORD(u"ChromeToolbarVisible", static_cast<uint32_t>(stored)), qv::Result::Ok);
    }
    ASSERT_EQ(Settings()->CommitKey(key), qv::Result::Ok);
  }
  void ExpectLoad(int64_t stored, uint32_t mode, int16_t visibility, int64_t after);
};

}  // namespace

// Loads with the stored value (-1: absent) and the toolbar mode; checks the host's value, the
// process-wide flag and what is stored afterwards.
void ToolbarVisibilityTest::ExpectLoad(int64_t stored, uint32_t mode, int16_t visibility, int64_t after) {
  SetDword(u"Dynamic\\QEL\\Settings\\InstOps", u"ToolbarMode", mode);
  CreateUserKey(stored);
  CToolbarVisibilitySetting::SetProcessFlag(ToolbarVisibilityUnknown);
  qv::CObjectPtr<IServiceRegistry> registry = Registry();
  CToolbarVisibilitySetting setting;
  setting.Attach(m_manager.Get(), registry.Get());
  ASSERT_EQ(setting.Load(), S_OK);
  EXPECT_EQ(setting.GetVisibility(), visibility) << stored << " mode " << mode;
  EXPECT_EQ(CToolbarVisibilitySetting::GetProcessFlag(), visibility) << stored << " mode " << mode;
  EXPECT_EQ(Stored(), after) << stored << " mode " << mode;
  // Loaded once: a second load keeps the host's value.
  setting.SetVisibility(visibility == ToolbarShown ? ToolbarHidden : ToolbarShown);
  ASSERT_EQ(setting.Load(), S_OK);
  EXPECT_NE(setting.GetVisibility(), visibility);
  setting.Detach();
}

TEST_F(ToolbarVisibilityTest, FirstRunShowsAndWritesOneWithoutToolbarMode) { ExpectLoad(-1, 0, ToolbarShown, 1); }

TEST_F(ToolbarVisibilityTest, FirstRunHidesAndWritesZeroInToolbarMode) { ExpectLoad(-1, 1, ToolbarHidden, 0); }

TEST_F(ToolbarVisibilityTest, AStoredValueHoldsWhateverTheMode) {
  const struct {
    int64_t stored;
    uint32_t mode;
    int16_t visibility;
  } cases[] = {{0, 0, ToolbarHidden}, {0, 1, ToolbarHidden}, {1, 0, ToolbarShown}, {1, 1, ToolbarShown}};
  for (const auto& c : cases) {
    ExpectLoad(c.stored, c.mode, c.visibility, c.stored);
  }
}

TEST_F(ToolbarVisibilityTest, SavesAndReads) {
  CreateUserKey(-1);
  qv::CObjectPtr<IServiceRegistry> registry = Registry();
  CToolbarVisibilitySetting setting;
  EXPECT_EQ(setting.Load(), E_FAIL);  // no session
  EXPECT_EQ(setting.Save(1), E_FAIL);
  setting.Attach(m_manager.Get(), registry.Get());
  ASSERT_EQ(setting.Load(), S_OK);
  ASSERT_EQ(setting.Save(0), S_OK);
  uint32_t value = 7;
  EXPECT_EQ(setting.Read(&value), S_OK);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(Stored(), 0);
  ASSERT_EQ(setting.Save(1), S_OK);
  EXPECT_EQ(setting.Read(&value), S_OK);
  EXPECT_EQ(value, 1u);

  // Without a service registry nothing is read or written, without error.
  CToolbarVisibilitySetting bare;
  bare.Attach(m_manager.Get(), nullptr);
  ASSERT_EQ(bare.Load(), S_OK);
  value = 7;
  EXPECT_EQ(bare.Read(&value), S_OK);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(bare.Save(0), S_OK);
  EXPECT_EQ(Stored(), 1);
  setting.Detach();
  bare.Detach();
}

TEST_F(ToolbarVisibilityTest, AnUnreadableKeyHidesAndWritesNothing) {
  // Without the user's key the runtime service cannot open it: a read failure, not an absent value.
  CToolbarVisibilitySetting::SetProcessFlag(ToolbarShown);
  qv::CObjectPtr<IServiceRegistry> registry = Registry();
  CToolbarVisibilitySetting setting;
  setting.Attach(m_manager.Get(), registry.Get());
  ASSERT_EQ(setting.Load(), S_OK);
  EXPECT_EQ(setting.GetVisibility(), ToolbarHidden);
  EXPECT_EQ(CToolbarVisibilitySetting::GetProcessFlag(), ToolbarHidden);
  EXPECT_EQ(Stored(), -1);
  setting.Detach();
}
