// The saved toolbar visibility: defaults from the toolbar mode, written back, kept per user.
#include <windows.h>

#include <gtest/gtest.h>

#include "../../product/ReportFilesSupport.h"
#include "BrowserTestSupport.h"
#include "ui/ToolbarVisibility.h"
#include "qvWString.h"

using browsertest::CBrowserFixture;

namespace {

// Making the user's key on a first run files reports below the setting; those are not counted.
constexpr size_t kNotCounted = ~size_t{0};

class ToolbarVisibilityTest : public producttest::CWithReportFiles<CBrowserFixture> {
 public:
  // What the user's key holds before the load.
  enum Stored : int64_t { NoKey = -3, NotADword = -2, Absent = -1 };

 protected:
  qv::WString KeyPath() {
    qv::WString sid;
    EXPECT_EQ(m_manager->GetUserSid(sid), S_OK);
    return TEXT("Dynamic\\QEL\\Settings\\Toolbar\\") + sid;
  }
  // The stored value, or -1 when absent.
  int64_t Stored() {
    qv::CObjectPtr<qv::ISettingsKey> key;
    if (qv::Failed(Settings()->OpenKey(KeyPath().c_str(), key.Receive())) || !key) return -1;
    uint32_t value = 0;
    return qv::Succeeded(key->GetDWORD(TEXT("ChromeToolbarVisible"), &value)) ? static_cast<int64_t>(value) : -1;
  }
  qv::CObjectPtr<IServiceRegistry> Registry() {
    qv::CObjectPtr<IServiceRegistry> registry;
    EXPECT_EQ(m_manager->GetServiceRegistry(registry.Receive()), S_OK);
    return registry;
  }
  void CreateUserKey(int64_t stored) {
    if (stored == NoKey) return;
    qv::CObjectPtr<qv::ISettingsKey> key;
    ASSERT_EQ(Settings()->CreateKey(KeyPath().c_str(), key.Receive()), qv::Result::Ok);
    if (stored == NotADword) {
      ASSERT_EQ(key->SetString(TEXT("ChromeToolbarVisible"), TEXT("yes")), qv::Result::Ok);
    } else if (stored >= 0) {
      ASSERT_EQ(key->SetDWORD(TEXT("ChromeToolbarVisible"), static_cast<uint32_t>(stored)), qv::Result::Ok);
    }
    ASSERT_EQ(Settings()->CommitKey(key), qv::Result::Ok);
  }
  void ExpectLoad(int64_t stored, uint32_t mode, int16_t visibility, int64_t after, size_t reports);
};

}  // namespace

// Loads with the stored value (-1: absent) and the toolbar mode; checks the host's value, the
// process-wide flag, what is stored afterwards and the error reports filed.
void ToolbarVisibilityTest::ExpectLoad(int64_t stored, uint32_t mode, int16_t visibility, int64_t after,
                                       size_t reports) {
  FileReports();
  SetDword(TEXT("Dynamic\\QEL\\Settings\\InstOps"), TEXT("ToolbarMode"), mode);
  CreateUserKey(stored);
  CToolbarVisibilitySetting::SetProcessFlag(ToolbarVisibilityUnknown);
  qv::CObjectPtr<IServiceRegistry> registry = Registry();
  CToolbarVisibilitySetting setting;
  setting.Attach(m_manager.Get(), registry.Get());
  ASSERT_EQ(setting.LoadVisibilitySetting(), S_OK);
  EXPECT_EQ(setting.GetVisibility(), visibility) << stored << " mode " << mode;
  EXPECT_EQ(CToolbarVisibilitySetting::GetProcessFlag(), visibility) << stored << " mode " << mode;
  EXPECT_EQ(Stored(), after) << stored << " mode " << mode;
  const size_t filed = ReportFiles();
  if (reports != kNotCounted) {
    EXPECT_EQ(filed, reports) << stored << " mode " << mode;
  }
  // Loaded once: a second load keeps the host's value.
  setting.SetVisibility(visibility == ToolbarShown ? ToolbarHidden : ToolbarShown);
  ASSERT_EQ(setting.LoadVisibilitySetting(), S_OK);
  EXPECT_NE(setting.GetVisibility(), visibility);
  EXPECT_EQ(ReportFiles(), filed);  // nothing read again, nothing reported again
  setting.Detach();
}

struct LoadCase {
  int64_t stored;
  uint32_t mode;
  int16_t visibility;
  int64_t after;   // -1: no DWORD stored
  size_t reports;  // error reports filed by the load
};

std::string LoadCaseName(const ::testing::TestParamInfo<LoadCase>& info) {
  static const char* const stored[] = {"NoKey", "NotADword", "Absent", "Zero", "One"};
  return std::string(stored[info.param.stored + 3]) + "Mode" + std::to_string(info.param.mode);
}

class ToolbarVisibilityLoadTest : public ToolbarVisibilityTest, public ::testing::WithParamInterface<LoadCase> {};

// Every stored state under both toolbar modes, each on a fresh installation. Stored() reads through
// a settings manager of its own, so what it sees was committed to the store.
TEST_P(ToolbarVisibilityLoadTest, LoadsTheStoredValueOrWritesTheModesDefault) {
  const LoadCase& c = GetParam();
  ExpectLoad(c.stored, c.mode, c.visibility, c.after, c.reports);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolbarVisibilityLoadTest,
    ::testing::Values(
        // A first run, the user's key not made yet: shown unless in toolbar mode, and written back.
        LoadCase{ToolbarVisibilityTest::NoKey, 0, ToolbarShown, 1, kNotCounted},
        LoadCase{ToolbarVisibilityTest::NoKey, 1, ToolbarHidden, 0, kNotCounted},
        LoadCase{ToolbarVisibilityTest::Absent, 0, ToolbarShown, 1, 0},
        LoadCase{ToolbarVisibilityTest::Absent, 1, ToolbarHidden, 0, 0}, LoadCase{0, 0, ToolbarHidden, 0, 0},
        LoadCase{0, 1, ToolbarHidden, 0, 0}, LoadCase{1, 0, ToolbarShown, 1, 0}, LoadCase{1, 1, ToolbarShown, 1, 0},
        // A value that cannot be read hides, writes nothing and is reported once.
        LoadCase{ToolbarVisibilityTest::NotADword, 0, ToolbarHidden, -1, 1},
        LoadCase{ToolbarVisibilityTest::NotADword, 1, ToolbarHidden, -1, 1}),
    LoadCaseName);

TEST_F(ToolbarVisibilityTest, SavesAndReads) {
  CreateUserKey(-1);
  qv::CObjectPtr<IServiceRegistry> registry = Registry();
  CToolbarVisibilitySetting setting;
  EXPECT_EQ(setting.LoadVisibilitySetting(), E_FAIL);  // no session
  EXPECT_EQ(setting.SaveVisibilitySetting(1), E_FAIL);
  setting.Attach(m_manager.Get(), registry.Get());
  ASSERT_EQ(setting.LoadVisibilitySetting(), S_OK);
  ASSERT_EQ(setting.SaveVisibilitySetting(0), S_OK);
  uint32_t value = 7;
  EXPECT_EQ(setting.ReadVisibilitySetting(&value), S_OK);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(Stored(), 0);
  ASSERT_EQ(setting.SaveVisibilitySetting(1), S_OK);
  EXPECT_EQ(setting.ReadVisibilitySetting(&value), S_OK);
  EXPECT_EQ(value, 1u);

  // Without a service registry nothing is read or written, without error.
  CToolbarVisibilitySetting bare;
  bare.Attach(m_manager.Get(), nullptr);
  ASSERT_EQ(bare.LoadVisibilitySetting(), S_OK);
  value = 7;
  EXPECT_EQ(bare.ReadVisibilitySetting(&value), S_OK);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(bare.SaveVisibilitySetting(0), S_OK);
  EXPECT_EQ(Stored(), 1);
  setting.Detach();
  bare.Detach();
}
