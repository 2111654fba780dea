// The module host: one load per module, lock counting by hosted objects, the ten-minute idle
// unload and the signature check before a load.
#include "FakeModuleHost.h"
#include "HostingTestSupport.h"
#include "qvKorDllLifetimeMgrLocal.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvWString.h"

namespace {

using hosting::IsLoaded;
using hosting::ModulePath;
using qv::CObjectPtr;
using qv::Result;

// In milliseconds, the unit of the tick count: 10 * 60 * 1000.
constexpr DWORD TEN_MINUTES = 600000;

// Runs the process-wide host on a clock the tests set. Objects are made through m_host, while
// m_manager shows the use counts behind it and runs the sweeps, so a test can make ten minutes
// pass by changing g_tick.
class ModuleHost : public hosting::CInstallFixture {
 protected:
  void SetUp() override {
    CInstallFixture::SetUp();
    // g_tick is a global that an earlier test may have moved, so it is set back before the host
    // reads it.
    hosting::g_tick = 1000;
    qv::SetHostTickSourceForTest(&hosting::TestTick);
    m_host = qv::GetModuleLifetimeMgr();
    ASSERT_NE(m_host, nullptr);
    m_manager = qv::GetDllLifetimeMgrLocal();
    ASSERT_NE(m_manager, nullptr);
  }
  void TearDown() override {
    // g_tick keeps its value, since the first sweep of the base class reckons from it.
    qv::SetHostTickSourceForTest(nullptr);
    CInstallFixture::TearDown();
  }

  // The returned pointer owns the object. A caller that ignores it releases the object at the end
  // of its statement, which is a short way to leave a module idle.
  CObjectPtr<fixture::IFixture> Create(const qv::WString& path, uint8_t flags = 0, Result expected = Result::Ok) {
    CObjectPtr<fixture::IFixture> object;
    EXPECT_EQ(m_host->CreateInstanceFromPath(path.c_str(), fixture::CLSID_Fixture, fixture::IID_IFixture, flags,
                                             object.ReceiveVoid()),
              expected);
    return object;
  }
  static HMODULE Handle(const qv::WString& path) { return GetModuleHandleW(path.c_str()); }

  // Plain pointers to objects of the process: the tests use them without releasing them.
  qv::IModuleLifetimeMgr* m_host = nullptr;
  qv::CDllLifetimeMgrLocal* m_manager = nullptr;
};

}  // namespace

TEST_F(ModuleHost, AnswersItsInterfaceAndRefusesNullArguments) {
  void* out = nullptr;
  EXPECT_EQ(m_host->QueryInterface(qv::IID_IModuleLifetimeMgr, &out), Result::Ok);
  EXPECT_EQ(out, m_host);
  // Gives back the reference from the successful query; the refused one below hands out none.
  m_host->Release();
  EXPECT_EQ(m_host->QueryInterface(fixture::IID_IFixture, &out), Result::NoInterface);
  EXPECT_EQ(m_host->CreateInstanceFromPath(nullptr, fixture::CLSID_Fixture, fixture::IID_IFixture, &out),
            Result::InvalidArgument);
  EXPECT_EQ(m_host->CreateInstanceFromPathA(nullptr, fixture::CLSID_Fixture, fixture::IID_IFixture, &out),
            Result::InvalidArgument);
  EXPECT_EQ(m_host->CreateInstanceFromModule(nullptr, fixture::CLSID_Fixture, fixture::IID_IFixture, &out),
            Result::InvalidArgument);
  qv::WString path = ModulePath("qvFixtureA");
  EXPECT_EQ(m_host->CreateInstanceFromPath(path.c_str(), fixture::CLSID_Fixture, fixture::IID_IFixture, nullptr),
            Result::InvalidArgument);
  // The module's own refusal of an object id passes through.
  EXPECT_EQ(m_host->CreateInstanceFromPath(path.c_str(), fixture::IID_IFixture, fixture::IID_IFixture, &out),
            Result::InvalidArgument);
  // A missing file has a result of its own here, while the instance factory reports plain Fail for
  // it.
  EXPECT_EQ(m_host->CreateInstanceFromPath(ModulePath("qvMissing").c_str(), fixture::CLSID_Fixture,
                                           fixture::IID_IFixture, &out),
            Result::ModuleNotFound);
}

TEST_F(ModuleHost, HostedObjectsLockTheirModuleAndAnIdleModuleGoesAfterTenMinutes) {
  qv::WString path = ModulePath("qvFixtureA");
  CObjectPtr<fixture::IFixture> first = Create(path);
  ASSERT_TRUE(first);
  // The narrow form reaches the same module: one load, one load reference.
  CObjectPtr<fixture::IFixture> second;
  std::string narrow(path.begin(), path.end());
  ASSERT_EQ(m_host->CreateInstanceFromPathA(narrow.c_str(), fixture::CLSID_Fixture, fixture::IID_IFixture,
                                            second.ReceiveVoid()),
            Result::Ok);
  HMODULE module = Handle(path);
  ASSERT_NE(module, nullptr);
  // One lock for each of the two living objects. The explicit lock below makes it 3, its unlock 2
  // again, and the release of `first` leaves 1.
  EXPECT_EQ(m_manager->GetUseCountForTest(module), 2);
  EXPECT_EQ(m_host->LockModule(module), Result::Ok);
  EXPECT_EQ(m_manager->GetUseCountForTest(module), 3);
  EXPECT_EQ(m_host->UnlockModule(module), Result::False);
  first.Release();
  EXPECT_EQ(m_manager->GetUseCountForTest(module), 1);

  // The clock is moved before the release, because the module gets its idle mark at the moment its
  // last lock goes.
  hosting::g_tick = 5000;
  second.Release();  // idle from tick 5000; the unlock that makes it idle frees nothing
  EXPECT_EQ(m_manager->GetUseCountForTest(module), 0);
  EXPECT_TRUE(IsLoaded(path));

  // Ten minutes have to be exceeded, not just reached: at tick 605000 the module has been idle for
  // exactly 600000 ms and stays, at 605001 it may go.
  hosting::g_tick = 5000 + TEN_MINUTES;
  EXPECT_EQ(m_manager->UnloadUnusedModules(nullptr), Result::False);
  EXPECT_TRUE(IsLoaded(path));
  hosting::g_tick = 5000 + TEN_MINUTES + 1;
  // The module passed in is left out of the sweep although it is due. Null leaves none out, so the
  // next call frees it.
  EXPECT_EQ(m_manager->UnloadUnusedModules(module), Result::False);  // skipped
  EXPECT_EQ(m_manager->UnloadUnusedModules(nullptr), Result::Ok);
  EXPECT_FALSE(IsLoaded(path));  // the host held a single load reference
  // -1 stands for a module the manager does not know, as opposed to 0 for a known one without
  // users. The handle serves as a mere key here, since its module is gone.
  EXPECT_EQ(m_manager->GetUseCountForTest(module), -1);

  // Gone from both maps: the next creation loads it again.
  CObjectPtr<fixture::IFixture> again = Create(path);
  EXPECT_TRUE(again);
  EXPECT_TRUE(IsLoaded(path));
}

TEST_F(ModuleHost, LockingUnknownModulesIsRefused) {
  // Loaded by the test and not by the host. Being in the process is not enough: the host counts
  // locks just for modules it loaded itself.
  HMODULE unknown = LoadLibraryExW(ModulePath("qvFixtureB").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(m_host->LockModule(unknown), Result::InvalidArgument);
  EXPECT_EQ(m_host->UnlockModule(unknown), Result::InvalidArgument);
  FreeLibrary(unknown);
}

TEST_F(ModuleHost, IdleTimeIsMeasuredAcrossTheTickWrap) {
  // The idle time is an unsigned difference, which stays right across the wrap: 0x00080000 -
  // 0xFFFFFF00 gives 0x80100, or 524544 ms, and is below the limit. With the mark kept as 1, a
  // sweep at 600001 sees 600000 ms and frees nothing, while one at 600002 sees 600001 ms and does.
  struct Case {
    DWORD idleAt;
    DWORD sweepAt;
    bool freed;
  } cases[] = {
      {0xFFFFFF00u, 0x00080000u, false},                // 524544 ms after the wrap
      {0xFFFFFF00u, 0xFFFFFF00u + TEN_MINUTES, false},  // exactly ten minutes
      {0xFFFFFF00u, 0xFFFFFF00u + TEN_MINUTES + 1, true},
      {0, TEN_MINUTES + 1, false},  // an idle mark at tick 0 is kept as tick 1
      {0, TEN_MINUTES + 2, true},
  };
  qv::WString path = ModulePath("qvFixtureB");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.idleAt << " " << c.sweepAt);
    // Set before Create, whose object dies within the same statement, so that the idle mark gets
    // this tick.
    hosting::g_tick = c.idleAt;
    Create(path);  // made and released at once
    hosting::g_tick = c.sweepAt;
    EXPECT_EQ(m_manager->UnloadUnusedModules(nullptr), c.freed ? Result::Ok : Result::False);
    EXPECT_EQ(IsLoaded(path), !c.freed);
    // Frees what this case left loaded, so that the next one starts with the module unloaded and
    // not with an old idle mark.
    if (!c.freed) {
      hosting::g_tick = c.sweepAt + TEN_MINUTES + 1;
      EXPECT_EQ(m_manager->UnloadUnusedModules(nullptr), Result::Ok);
    }
  }
}

TEST_F(ModuleHost, ModulesWithPlainFactoriesAreJudgedByTheirObjectCountAndNeverMarkedIdle) {
  // This module's factory lacks the hosted form. Its objects get no host and take no lock, so the
  // manager has to ask the module how many are alive.
  qv::WString path = ModulePath("qvFixturePlain");
  CObjectPtr<fixture::IFixture> object = Create(path);
  ASSERT_TRUE(object);
  HMODULE module = Handle(path);
  EXPECT_EQ(m_manager->GetUseCountForTest(module), 1);  // its own GetObjectCount
  object.Release();
  EXPECT_EQ(m_manager->GetUseCountForTest(module), 0);
  // A hundred minutes with a count of 0 and still no unload: the idle mark is set when a last lock
  // is given back, and no lock was ever taken here.
  hosting::g_tick += 10 * TEN_MINUTES;
  EXPECT_EQ(m_manager->UnloadUnusedModules(nullptr), Result::False);
  EXPECT_TRUE(IsLoaded(path));
}

TEST_F(ModuleHost, OneFileUnderTwoPathTextsIsOneModule) {
  qv::WString path = ModulePath("qvFixtureA");
  // The same file under a text that differs in case. The loader returns the handle it already has,
  // and both objects have to be counted on that one module.
  qv::WString otherCase = ModulePath("QVFIXTUREA");
  CObjectPtr<fixture::IFixture> first = Create(path);
  CObjectPtr<fixture::IFixture> second = Create(otherCase);
  ASSERT_TRUE(first && second);
  HMODULE module = Handle(path);
  EXPECT_EQ(m_manager->GetUseCountForTest(module), 2);
  first.Release();
  second.Release();
  // The sweep gives back one load reference. If the second path had left another behind, the
  // module would still be loaded after it.
  hosting::g_tick += TEN_MINUTES + 1;
  EXPECT_EQ(m_manager->UnloadUnusedModules(nullptr), Result::Ok);
  EXPECT_FALSE(IsLoaded(path));  // the second load's reference was given back at once
}

TEST_F(ModuleHost, ASignatureCheckIsAskedOfTheVerifierBeforeTheLoad) {
  // A load needs exactly TRUST_TRUSTED from both questions; other numbers, 0 and 2 among them,
  // refuse it. "not ready" has a trusting answer for the file, so readiness alone decides there.
  // "trusted" has to stay last: its module remains loaded after its manager is gone, and a later
  // case would find it loaded.
  struct Case {
    const char* name;
    bool verifier;
    uint32_t ready;
    uint32_t verify;
    Result expected;
  } cases[] = {
      {"no verifier", false, 0, 0, Result::ModuleNotTrusted},
      {"not ready", true, 2, qv::TRUST_TRUSTED, Result::ModuleNotTrusted},
      {"not trusted", true, qv::TRUST_TRUSTED, qv::TRUST_NOT_TRUSTED, Result::ModuleNotTrusted},
      {"answer 0", true, qv::TRUST_TRUSTED, 0, Result::ModuleNotTrusted},
      {"answer 2", true, qv::TRUST_TRUSTED, 2, Result::ModuleNotTrusted},
      {"trusted", true, qv::TRUST_TRUSTED, qv::TRUST_TRUSTED, Result::Ok},
  };
  qv::WString path = ModulePath("qvFixtureB");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.verifier) {
      UseFakeVerifier(c.ready, c.verify);
    } else {
      // A folder without a verifier, so there is nobody to ask. A check that cannot be made counts
      // as failed.
      SetInstallDir(m_folder + "/empty");
    }
    // A manager of its own, which has to obtain its verifier first.
    qv::CDllLifetimeMgrLocal manager;
    CObjectPtr<fixture::IFixture> object;
    // The two flags are the signature check, here on, and the option passed on to the verifier,
    // here off.
    EXPECT_EQ(manager.CreateInstanceFromPath(path.c_str(), fixture::CLSID_Fixture, fixture::IID_IFixture, true, false,
                                             nullptr, object.ReceiveVoid()),
              c.expected);
    EXPECT_EQ(IsLoaded(path), c.expected == Result::Ok);
    if (c.expected == Result::Ok) {
      // 0 and not -1: the option was really handed to the verifier, with the value false.
      EXPECT_EQ(LastVerifierOption(), 0);  // flag bit 1 not set
    }
  }
  // Through the module host the option follows the caller's flag at every check.
  CObjectPtr<fixture::IFixture> object =
      Create(ModulePath("qvFixtureA"), qv::MODULE_CREATE_VERIFY | qv::MODULE_CREATE_VERIFIER_OPTION);
  EXPECT_EQ(LastVerifierOption(), 1);
}

TEST_F(ModuleHost, AModuleLoadedUncheckedIsCheckedWhenACallerAsksForIt) {
  qv::WString path = ModulePath("qvFixtureC");
  qv::CDllLifetimeMgrLocal manager;
  // Creates an object and drops it on return; just the result is of interest. `verify` is the one
  // thing that changes between the calls.
  auto create = [&](bool verify) {
    CObjectPtr<fixture::IFixture> object;
    return manager.CreateInstanceFromPath(path.c_str(), fixture::CLSID_Fixture, fixture::IID_IFixture, verify, false,
                                          nullptr, object.ReceiveVoid());
  };
  // No verifier has been set up yet, which shows that an unchecked creation does not need one.
  ASSERT_EQ(create(false), Result::Ok);
  UseFakeVerifier(qv::TRUST_TRUSTED, qv::TRUST_NOT_TRUSTED);
  // Refused although the module is already loaded and known from the unchecked creation: being
  // loaded does not replace the check.
  EXPECT_EQ(create(true), Result::ModuleNotTrusted);
  hosting::Export<fixture::SetAnswersFn>(m_verifier, "SetAnswers")(qv::TRUST_TRUSTED, qv::TRUST_TRUSTED);
  // Read after the refused check, which has been counted too. Of the two creations that follow,
  // the first asks again, because a refusal is not remembered as a pass, and the second does not.
  uint32_t checks = VerifyCount();
  EXPECT_EQ(create(true), Result::Ok);
  EXPECT_EQ(create(true), Result::Ok);
  EXPECT_EQ(VerifyCount(), checks + 1);  // checked once, then known as checked
}

TEST_F(ModuleHost, ObjectsMadeFromAModuleHandleGetNoHostAndTheModuleIsNotTracked) {
  qv::WString path = ModulePath("qvFixtureB");
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(module, nullptr);
  qvtest::CFakeModuleHost fake;
  qv::CDllLifetimeMgrLocal manager;
  {
    // The inner scope ends the object's life before the counters of `fake` are read; an unlock at
    // its release would show there.
    CObjectPtr<fixture::IFixture> object;
    ASSERT_EQ(manager.CreateInstanceFromModule(module, fixture::CLSID_Fixture, fixture::IID_IFixture, false, false,
                                               &fake, object.ReceiveVoid()),
              Result::Ok);
    EXPECT_EQ(object->GetTag(), 2u);
  }
  EXPECT_EQ(fake.m_unlocks, 0);
  // Just the reference the fake host started with: the object took none, although the host was
  // passed to the call.
  EXPECT_EQ(fake.m_refs, 1u);
  EXPECT_EQ(manager.GetUseCountForTest(module), -1);

  // Takes the verifier away, so that a creation with the check on is refused for a module that is
  // already loaded as well.
  SetInstallDir(m_folder + "/empty");
  void* out = nullptr;
  EXPECT_EQ(manager.CreateInstanceFromModule(module, fixture::CLSID_Fixture, fixture::IID_IFixture, true, false,
                                             nullptr, &out),
            Result::ModuleNotTrusted);
  // This module does not export its object count, and the host refuses to create from such a
  // module handle.
  HMODULE noCount = LoadLibraryExW(ModulePath("qvFixtureNoCount").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(noCount, nullptr);
  EXPECT_EQ(m_host->CreateInstanceFromModule(noCount, fixture::CLSID_Fixture, fixture::IID_IFixture, &out),
            Result::ExportNotFound);
  // Both modules were loaded by the test. Nobody tracks them, so the test has to free them itself.
  FreeLibrary(noCount);
  FreeLibrary(module);
}

TEST_F(ModuleHost, ModulesStillKnownWhenTheManagerGoesStayLoaded) {
  qv::WString busy = ModulePath("qvFixtureA");
  qv::WString idle = ModulePath("qvFixtureD");
  {
    // At the end of this scope the manager is destroyed, and its last sweep decides which of the
    // two modules goes.
    qv::CDllLifetimeMgrLocal manager;
    CObjectPtr<fixture::IFixture> object;
    ASSERT_EQ(manager.CreateInstanceFromPath(busy.c_str(), fixture::CLSID_Fixture, fixture::IID_IFixture, false, false,
                                             nullptr, object.ReceiveVoid()),
              Result::Ok);
    ASSERT_EQ(manager.CreateInstanceFromPath(idle.c_str(), fixture::CLSID_Fixture, fixture::IID_IFixture, false, false,
                                             nullptr, object.ReceiveVoid()),
              Result::Ok);
    object.Release();
    // The object was made without a host, so its release returned no lock and the test does it by
    // hand. Nobody does so for `busy`, which therefore still counts as used when the manager goes.
    EXPECT_EQ(manager.UnlockModule(Handle(idle)), Result::False);  // its lock back: idle from now
    // Moves the clock past the limit before the scope ends, so that `idle` is due by the time of
    // the destructor's sweep.
    hosting::g_tick += TEN_MINUTES + 1;
  }
  EXPECT_TRUE(IsLoaded(busy));
  EXPECT_FALSE(IsLoaded(idle));  // the destruction's sweep freed the idle one
}
