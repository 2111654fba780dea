// The profile-server proxy and the extension migration, in a process whose name holds
// "usersession" as the service host's does: the profile server is loaded into it through the
// service manager.
#include <gtest/gtest.h>

#include "ChromeMigrationHelper.h"
#include "CompanionTestSupport.h"
#include "SharedProfileProxy.h"
#include "StatsServerClient.h"
#include "qvCompanionServices.h"
#include "qvKorDllLifetimeMgrLocal.h"
#include "qvKeyValueCollection.h"
#include "qvModuleState.h"
#include "qvPrivilege.h"

#include "qvWString.h"

namespace {

using producttest::CCompanionFixture;

// Runs the profile-server proxy and the Chrome migration inside the test's own process, with the
// stats and policy services in a companion process that a test starts only when it needs them.
// SetUp puts the modules into the fixture's installation and registers qvSvc.dll there. Profiles
// are added before the first request, and results are read back through the settings, the object
// and lock counts and the companion's dump. The proxy keeps process-wide state, so TearDown resets
// it between tests, before the fixture goes. A test that reads the dump stops the companion first.
class UserSessionTest : public CCompanionFixture {
 protected:
  void SetUp() override {
    CCompanionFixture::SetUp();
    for (const char* module : {"qvSvc", "zrActMgr"}) CopyModuleIn(module);
    HKEY key = CreateKey(producttest::SiloRoot() + TEXT("\\OBJID\\{4CC64CC5-0FA0-4816-AE3B-AEB6D2F4D0E4}"));
    SetString(key, TEXT("InProc64"), Install() + TEXT("\\qvSvc.dll"));
    RegCloseKey(key);
  }
  void TearDown() override {
    CSharedProfileProxy::ResetForTest();
    CCompanionFixture::TearDown();
  }
  // The module host's lock count of each module the migration creates objects of through it
  // (-1: not loaded).
  std::vector<int32_t> ModuleLocks() const {
    std::vector<int32_t> locks;
    for (const WCHAR* name : {TEXT("qvIPC.dll"), TEXT("qvSet.dll")}) {
      // The full path keeps a module of the same name loaded from another folder out of the count.
      qv::WString path = Install() + TEXT("\\") + name;
      // GetModuleHandleW adds no reference, so looking does not change what is being measured.
      HMODULE module = GetModuleHandleW(path.c_str());
      locks.push_back(module != nullptr ? qv::GetDllLifetimeMgrLocal()->GetUseCountForTest(module) : -1);
    }
    return locks;
  }
  void AddProfile(const WCHAR* name, uint32_t type) {
    // Each profile is a subkey of its own name, so several calls with different names add up. The
    // type written here is the number Types() later reads back.
    SetDword((qv::WString(TEXT("ProfileServer\\Profiles\\")) + name).c_str(), TEXT("Type"), type);
  }
  static std::vector<uint32_t> Types(qv::IIndexValueCollection* list) {
    std::vector<uint32_t> types;
    // A null list gives an empty vector. An item that is no key-value collection, or that has no
    // numeric type, is left out, so it shows up as a shorter vector in the comparison.
    for (uint64_t i = 0; list != nullptr && i < list->GetCount(); ++i) {
      qv::CObjectPtr<qv::IObject> item;
      qv::CObjectPtr<qv::IKeyValueCollection> profile;
      uint32_t type = 0;
      if (list->GetObject(i, item.Receive()) && qv::Succeeded(profile.QueryFrom(item, qv::IID_IKeyValueCollection)) &&
          profile->GetDWORD(qv::PROFILE_TYPE_KEY, &type))
        types.push_back(type);
    }
    return types;
  }
  bool MigrationKeyExists(const qv::WString& path) {
    qv::CObjectPtr<qv::ISettingsManager> settings = Settings();
    qv::CObjectPtr<qv::ISettingsKey> key;
    // False covers both a key that cannot be opened and a settings manager that could not be had.
    return settings && qv::Succeeded(settings->OpenKey(path.c_str(), key.Receive()));
  }
  uint32_t MigrationDone() {
    qv::CObjectPtr<qv::ISettingsManager> settings = Settings();
    qv::CObjectPtr<qv::ISettingsKey> key;
    // 99 is neither a finished nor an unfinished state. It stays when the manager or the key
    // cannot be had, so such a failure cannot pass for the expected 1.
    uint32_t value = 99;
    if (settings && qv::Succeeded(settings->OpenKey(TEXT("Dynamic\\QEL\\Settings\\ChromeMigration"), key.Receive())))
      key->GetDWORD(TEXT("ChromeLockwellMigrationDone"), &value);
    return value;
  }
};

TEST_F(UserSessionTest, TheProfileServerIsLoadedThroughTheServiceManagerAndListsByFlag) {
  AddProfile(TEXT("Work"), 1);
  AddProfile(TEXT("Family"), 3);
  qv::CObjectPtr<qv::IIndexValueCollection> all;
  ASSERT_EQ(CSharedProfileProxy::GetProfileInfoFlag0(all.Receive()), S_OK);
  std::vector<uint32_t> types = Types(all);
  // The test makes no claim about the order of the listing, so the types are sorted before they
  // are compared.
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<uint32_t>{1, 3}));
  qv::CObjectPtr<qv::IIndexValueCollection> first;
  ASSERT_EQ(CSharedProfileProxy::GetProfileInfoFlag1(first.Receive()), S_OK);
  // With types 1 and 3 present, this flag lists just the profile of type 1.
  EXPECT_EQ(Types(first), (std::vector<uint32_t>{1}));
  // Loaded once: the service manager lists it now.
  EXPECT_EQ(CSharedProfileProxy::EnsureProfileServerLoaded(), S_OK);
}

TEST_F(UserSessionTest, TheProfileServerRefusesMalformedRequests) {
  qv::CObjectPtr<qv::IIpcClient> client;
  ASSERT_EQ(CSharedProfileProxy::ConnectProfileServer(client.Receive()), S_OK);
  qv::CObjectPtr<qv::IKeyValueCollection> request;
  request.Attach(qv::CKeyValueCollectionImpl::Create());
  request->SetBool(0, true);
  // Key 1 carries a number here. The second request sets it as a boolean, so what is left to
  // refuse there is the extra key 7.
  request->SetDWORD(1, 1);
  qv::CObjectPtr<qv::IObject> reply;
  EXPECT_EQ(client->Send(qv::CMDID_PROFILESERVER_GETPROFILEINFO, request, reply.Receive()), E_INVALIDARG);
  request->SetBool(1, false);
  request->SetBool(7, false);
  EXPECT_EQ(client->Send(qv::CMDID_PROFILESERVER_GETPROFILEINFO, request, reply.Receive()), E_INVALIDARG);
  const GUID unknown = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // The same request under an unknown command id gives a different error, which tells an unknown
  // command from bad contents.
  EXPECT_EQ(client->Send(unknown, request, reply.Receive()), E_NOTIMPL);
}

TEST_F(UserSessionTest, AFullMigrationRecordsItsEndAndReportsBothStages) {
  ASSERT_TRUE(Start({"--stats", "--policy"}));
  EXPECT_EQ(RunChromeMigration(), S_OK);
  EXPECT_EQ(MigrationDone(), 1u);
  // What the first run made for the rest of the process (module host, instance factory) is there
  // now; a second run and two writes leave nothing behind.
  uint32_t before = qv::GetLiveObjectCount();
  // Taken after the first run, because that run loads the modules: taken earlier, the entries
  // could be -1 and the later comparison would fail.
  std::vector<int32_t> locksBefore = ModuleLocks();
  EXPECT_EQ(locksBefore, (std::vector<int32_t>{0, 0}));  // the first run's objects have ended
  EXPECT_EQ(RunChromeMigration(), S_OK);
  CStringW sid;
  // The user's SID names the subkey checked next, so each user's migration has its own key under
  // the common one.
  ASSERT_TRUE(qv::GetProcessUserSidString(sid));
  EXPECT_TRUE(MigrationKeyExists(TEXT("Dynamic\\QEL\\Settings\\ChromeMigration\\") + qv::WString(sid.GetString())));
  // Two identical writes in a row: the second must work although the first one's client has
  // already ended.
  EXPECT_EQ(CStatsServerClient::WriteRequest(TEXT("S"), TEXT("k"), 20260101, 1, 1), S_OK);
  EXPECT_EQ(CStatsServerClient::WriteRequest(TEXT("S"), TEXT("k"), 20260101, 1, 1), S_OK);
  // Every client ended with its last user.
  EXPECT_FALSE(CSharedProfileProxy::HasInstanceForTest());
  EXPECT_FALSE(CStatsServerClient::HasInstanceForTest());
  // The helpers called in between hold their settings pointers only until they return, so they add
  // nothing to this count.
  EXPECT_EQ(qv::GetLiveObjectCount(), before);
  // The module host holds the same locks on every module as before.
  EXPECT_EQ(ModuleLocks(), locksBefore);
  EXPECT_EQ(MigrationDone(), 1u);
  EXPECT_EQ(Stop(), 0);
  std::string dump = Dump();
  // B=1 is the report of the first stage and B=2 that of the second. The trailing newline makes
  // each search match to the end of the journal line.
  EXPECT_NE(dump.find("journal\tstats\tevent 11031 0 B=1 h=OTH\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("journal\tstats\tevent 11031 0 B=2 h=OTH\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("journal\tpolicy\twhitelist 2\n"), std::string::npos) << dump;
}

TEST_F(UserSessionTest, WithoutThePolicyServiceTheSettingsStayUntouched) {
  ASSERT_TRUE(Start({"--stats"}));
  EXPECT_EQ(RunChromeMigration(), qv::IPC_E_NO_SERVER);
  // The parent key is checked, not the user's subkey, so a partly written migration would be
  // noticed too.
  EXPECT_FALSE(MigrationKeyExists(TEXT("Dynamic\\QEL\\Settings\\ChromeMigration")));
  EXPECT_EQ(Stop(), 0);
  std::string dump = Dump();
  // The first stage is reported before the policy service is needed, so B=1 is there. The run ends
  // at the missing service and never reaches B=2.
  EXPECT_NE(dump.find("B=1"), std::string::npos);
  EXPECT_EQ(dump.find("B=2"), std::string::npos);
}

TEST_F(UserSessionTest, AProfileOfTypeThreeEndsTheMigrationAtOnce) {
  AddProfile(TEXT("Legacy"), 3);
  // The policy service runs here, so its absence from the dump below means that the migration did
  // not ask it, not that it could not.
  ASSERT_TRUE(Start({"--policy"}));
  // Ending early counts as success: the result is S_OK although no settings key is made.
  EXPECT_EQ(RunChromeMigration(), S_OK);
  EXPECT_FALSE(MigrationKeyExists(TEXT("Dynamic\\QEL\\Settings\\ChromeMigration")));
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(Dump().find("policy"), std::string::npos);
}

TEST_F(UserSessionTest, AServiceHostFileNameNeverLoadsTheProfileServer) {
  HKEY map = CreateKey(producttest::SiloRoot() + TEXT("\\Quillon\\PathExpansionMap"));
  // This program's file name, as the service host's would be.
  SetString(map, TEXT("SERVICEFILENAME"), producttest::Wide(producttest::ThisProgram().filename().string()));
  RegCloseKey(map);
  // Comes after the map is written, so that the next expansion works from the new value and not
  // from one kept earlier in this process.
  qv::CPathExpansion::ResetForTest();
  // The capture has to exist before the first attempt, or a check made by that attempt would be
  // missing from the count.
  qvp::CTraceCapture capture(TRACE_LEVEL_INFORMATION);
  EXPECT_EQ(CSharedProfileProxy::EnsureProfileServerLoaded(), static_cast<HRESULT>(0x80070015u));
  // Every connection asks the service manager again; its library is checked once.
  for (int i = 0; i < 3; ++i) {
    qv::CObjectPtr<qv::IIpcClient> client;
    EXPECT_EQ(CSharedProfileProxy::ConnectProfileServer(client.Receive()), static_cast<HRESULT>(0x80047E00u));
  }
  // Four calls came before this, one to load and three to connect, yet the library was checked a
  // single time.
  EXPECT_EQ(testsupport::CheckedLoads(capture, "qvSvc"), 1u);
}

TEST_F(UserSessionTest, ForceLoadKnowsTheRunningExecutable) {
  EXPECT_EQ(BRAM::QKF::ForceLoad(), S_OK);
  // Nothing is reset between the two calls, so ForceLoad must look at the silo's value each time:
  // the same executable is accepted first and refused after the change.
  SetString(m_silo, TEXT("ProductSilo"), TEXT("Other"));
  EXPECT_EQ(BRAM::QKF::ForceLoad(), static_cast<HRESULT>(0x8007139Fu));
}

}  // namespace
