// The module host and the instance factory while other threads use them: a sweep never frees a
// module that a creation is using, a module whose unload calls back into the host does not
// deadlock the sweep, and an unregistered loader stays loaded while a creation runs inside it.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FixtureIds.h"
#include "qvInstanceFactory.h"
#include "qvKeyValueCollection.h"
#include "qvKorDllLifetimeMgrLocal.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvWString.h"

namespace {

using qv::CObjectPtr;
using qv::Result;

// In milliseconds, like the ticks. The tests move the clock one tick past it to make an unused
// module old enough for a sweep.
constexpr DWORD TEN_MINUTES = 600000;
constexpr DWORD GENEROUS_MS = 30000;

// The clock the host reads during these tests, so a module ages without any sleeping. It is atomic
// because host calls on other threads may read it.
std::atomic<DWORD> g_tick{1000};
DWORD TestTick() { return g_tick.load(); }

qv::WString ModulePath(const std::string& name) {
  std::string path = std::string(QV_HOSTING_MODULES) + "/" + name;
  return qv::WString(path.begin(), path.end());
}
// GetModuleHandleW adds no reference, so asking does not keep the module loaded.
bool IsLoaded(const qv::WString& path) { return GetModuleHandleW(path.c_str()) != nullptr; }

// A manual-reset event that starts unsignalled. Once set it stays set, so Wait succeeds even if
// the other thread signalled first, and a signal that never comes ends as false after GENEROUS_MS
// instead of a hang.
class CEventHandle {
 public:
  CEventHandle() : m_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~CEventHandle() { CloseHandle(m_handle); }
  CEventHandle(const CEventHandle&) = delete;
  CEventHandle& operator=(const CEventHandle&) = delete;
  HANDLE Get() const { return m_handle; }
  bool Wait() const { return WaitForSingleObject(m_handle, GENEROUS_MS) == WAIT_OBJECT_0; }

 private:
  HANDLE m_handle;
};

// Creations go through m_host and sweeps through m_manager; both work on the same modules, so what
// one loads the other can free. Both come from global getters and are not released here.
class HostingRace : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests move the clock forward, so each starts again from 1000.
    g_tick = 1000;
    qv::SetHostTickSourceForTest(&TestTick);
    m_host = qv::GetModuleLifetimeMgr();
    m_manager = qv::GetDllLifetimeMgrLocal();
    ASSERT_NE(m_host, nullptr);
    ASSERT_NE(m_manager, nullptr);
  }
  void TearDown() override { qv::SetHostTickSourceForTest(nullptr); }

  Result Create(const qv::WString& path, CObjectPtr<fixture::IFixture>& object) {
    return m_host->CreateInstanceFromPath(path.c_str(), fixture::CLSID_Fixture, fixture::IID_IFixture,
                                          object.ReceiveVoid());
  }

  qv::IModuleLifetimeMgr* m_host = nullptr;
  qv::CDllLifetimeMgrLocal* m_manager = nullptr;
};

}  // namespace

TEST_F(HostingRace, ASweepLeavesAModuleAloneWhileACreationIsInsideIt) {
  qv::WString path = ModulePath("qvFixtureRace");
  {
    CObjectPtr<fixture::IFixture> first;
    ASSERT_EQ(Create(path, first), Result::Ok);  // idle from tick 1000 once released
  }
  HMODULE module = GetModuleHandleW(path.c_str());
  ASSERT_NE(module, nullptr);
  auto setGate = reinterpret_cast<fixture::SetGateFn>(GetProcAddress(module, "SetGate"));
  ASSERT_NE(setGate, nullptr);
  CEventHandle entered;
  CEventHandle proceed;
  // From here a creation in the module signals `entered` and then waits for `proceed`, which holds
  // it inside the module's code for as long as the test needs.
  setGate(entered.Get(), proceed.Get());
  // The tick becomes 701000, so the module has been idle for 700000 ms against a limit of 600000:
  // its age alone would let the sweep free it.
  g_tick = 1000 + TEN_MINUTES + 100000;  // long idle: only the creation keeps it

  CObjectPtr<fixture::IFixture> second;
  Result created = Result::Fail;
  std::thread creator([&] { created = Create(path, second); });
  // The sweep must not start earlier: before this signal the creation may not have reached the
  // module yet, and the sweep would be free to unload it.
  ASSERT_TRUE(entered.Wait());
  EXPECT_EQ(m_manager->UnloadUnusedModules(nullptr), Result::False);
  EXPECT_TRUE(IsLoaded(path));
  // The gate is taken away before the waiting creation is let go, so no later creation stops at
  // it.
  setGate(nullptr, nullptr);
  SetEvent(proceed.Get());
  creator.join();
  ASSERT_EQ(created, Result::Ok);
  EXPECT_EQ(second->GetTag(), 7u);
  // Only `second` counts now; the hold that protected the module during the creation has been
  // given back.
  EXPECT_EQ(m_manager->GetUseCountForTest(module), 1);

  second.Release();
  // From 701000 to 1301001, one tick more than ten minutes after the release.
  g_tick += TEN_MINUTES + 1;
  EXPECT_EQ(m_manager->UnloadUnusedModules(nullptr), Result::Ok);
  EXPECT_FALSE(IsLoaded(path));
}

TEST_F(HostingRace, CreationsLocksAndSweepsRunTogether) {
  qv::WString path = ModulePath("qvFixtureRace");
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  // The clock stands still: sweeps run against live entries but find nothing old enough, since a
  // module freed under a thread still inside its code would end the test, not the check.
  std::thread sweeper([&] {
    while (!stop) m_manager->UnloadUnusedModules(nullptr);
  });
  std::vector<std::thread> creators;
  for (int t = 0; t < 4; ++t) {
    creators.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        CObjectPtr<fixture::IFixture> object;
        if (Create(path, object) != Result::Ok || object->GetTag() != 7u) ++failures;
        // `object` is still alive here, so the module stays loaded and the handle valid through
        // the lock and unlock.
        HMODULE module = GetModuleHandleW(path.c_str());
        if (m_host->LockModule(module) != Result::Ok) ++failures;
        if (qv::Failed(m_host->UnlockModule(module))) ++failures;
      }
    });
  }
  for (std::thread& creator : creators) creator.join();
  // Stopped only after the creators are done, so sweeps can overlap their whole run of 4 x 200
  // creations.
  stop = true;
  sweeper.join();
  EXPECT_EQ(failures, 0);
  // Every object is released and every lock has its unlock, so the count returns to 0. The module
  // itself is still loaded, as the clock never moved.
  EXPECT_EQ(m_manager->GetUseCountForTest(GetModuleHandleW(path.c_str())), 0);
}

TEST_F(HostingRace, AModuleWhoseUnloadCallsBackIntoTheHostDoesNotDeadlockTheSweep) {
  qv::WString path = ModulePath("qvFixtureUnload");
  CEventHandle unloaded;
  {
    CObjectPtr<fixture::IFixture> object;
    ASSERT_EQ(Create(path, object), Result::Ok);
    HMODULE module = GetModuleHandleW(path.c_str());
    auto callBack = reinterpret_cast<fixture::CallBackOnUnloadFn>(GetProcAddress(module, "CallBackOnUnload"));
    ASSERT_NE(callBack, nullptr);
    // Makes the module call the host from its own unload and then signal `unloaded`. A sweep that
    // freed the module while holding a lock this call needs would never return.
    callBack(m_host, unloaded.Get());
  }
  g_tick += TEN_MINUTES + 1;
  CEventHandle done;
  Result swept = Result::Fail;
  // The sweep runs on a thread of its own so that a hang shows as a timeout on `done` instead of
  // blocking the test thread.
  std::thread sweeper([&] {
    swept = m_manager->UnloadUnusedModules(nullptr);
    SetEvent(done.Get());
  });
  ASSERT_TRUE(done.Wait()) << "the sweep hangs in the module's unload";
  sweeper.join();
  EXPECT_EQ(swept, Result::Ok);
  EXPECT_TRUE(unloaded.Wait());
  EXPECT_FALSE(IsLoaded(path));
}

TEST(InstanceFactoryRace, UnregisterWaitsForACreationInsideTheLoader) {
  // {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}
  constexpr GUID id = {0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};
  qv::WString path = ModulePath("qvFixtureA");
  CObjectPtr<qv::IInstanceFactory> factory;
  factory.Attach(qv::CreateInstanceFactory());
  ASSERT_TRUE(factory);

  HMODULE own = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(own, nullptr);
  auto setGate = reinterpret_cast<fixture::SetGateFn>(GetProcAddress(own, "SetGate"));
  ASSERT_NE(setGate, nullptr);
  CEventHandle entered;
  CEventHandle proceed;
  setGate(entered.Get(), proceed.Get());
  // Registered while `own` still holds the module, so the gate set above is the one that
  // CreateGated meets.
  ASSERT_EQ(factory->RegisterModulePathExport(id, path.c_str(), "CreateGated"), Result::Ok);
  FreeLibrary(own);  // only the registration holds the module now

  Result created = Result::Fail;
  std::thread creator([&] {
    void* out = nullptr;
    created = factory->CreateInstance(id, fixture::IID_IFixture, &out);
  });
  ASSERT_TRUE(entered.Wait());
  // Returns while the creation is still held at the gate, as `proceed` is not set yet. The id is
  // gone at once, but the unload is left to the creation.
  EXPECT_EQ(factory->Unregister(id), Result::Ok);
  EXPECT_FALSE(factory->IsRegisteredLocally(id));
  EXPECT_TRUE(IsLoaded(path));  // the creation still runs in it
  // setGate points into the module, so it must be called before `proceed` is set: after that the
  // creation may end and unload the code.
  setGate(nullptr, nullptr);
  SetEvent(proceed.Get());
  creator.join();
  EXPECT_EQ(created, Result::OutOfMemory);  // the gated export makes nothing
  EXPECT_FALSE(IsLoaded(path));             // the last user unloaded it
}

TEST(InstanceFactoryRace, CreationsRunWhileTheIdComesAndGoes) {
  // {0F1E2D3D-4B5A-6978-8796-A5B4C3D2E1F0}
  constexpr GUID id = {0x0F1E2D3D, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};
  CObjectPtr<qv::IInstanceFactory> factory;
  factory.Attach(qv::CreateInstanceFactory());
  ASSERT_TRUE(factory);
  auto create = []() -> qv::IObject* { return qv::CKeyValueCollectionImpl::Create(); };
  // Rounds of writes and creations that all end together: a creation that went to sleep just as
  // the last other user left would wait for good, since nobody comes after it in its round.
  constexpr int kCreators = 4;
  constexpr int kRounds = 400;
  constexpr int kCallsPerRound = 8;
  std::mutex lock;
  std::condition_variable changed;
  int round = 0;
  int arrived = 0;
  bool stop = false;
  std::atomic<int> failures{0};
  std::vector<std::thread> creators;
  for (int t = 0; t < kCreators; ++t) {
    creators.emplace_back([&] {
      for (int seen = 0;;) {
        {
          std::unique_lock<std::mutex> hold(lock);
          // `seen` is the last round this thread joined, so it takes part once per round and
          // sleeps until the number changes or the test stops.
          changed.wait(hold, [&] { return stop || round != seen; });
          if (stop) return;
          seen = round;
        }
        for (int i = 0; i < kCallsPerRound; ++i) {
          void* out = nullptr;
          Result result = factory->CreateInstance(id, qv::IID_IKeyValueCollection, &out);
          if (result == Result::Ok) {
            static_cast<qv::IObject*>(out)->Release();
          } else if (result != Result::InvalidArgument || out != nullptr) {
            ++failures;
          }
        }
        std::lock_guard<std::mutex> hold(lock);
        ++arrived;
        changed.notify_all();
      }
    });
  }
  bool stuck = false;
  for (int r = 1; r <= kRounds && !stuck; ++r) {
    {
      // The count is reset and the new round published under one lock, so no creator can report
      // for this round before the reset.
      std::lock_guard<std::mutex> hold(lock);
      arrived = 0;
      round = r;
      changed.notify_all();
    }
    // Four pairs of register and unregister, eight writes in all, run against 4 x 8 = 32 creations
    // in each round.
    for (int i = 0; i < kCallsPerRound / 2; ++i) {
      if (factory->RegisterCreateFunction(id, create) != Result::Ok) ++failures;
      if (factory->Unregister(id) != Result::Ok) ++failures;
    }
    std::unique_lock<std::mutex> hold(lock);
    stuck = !changed.wait_for(hold, std::chrono::milliseconds(GENEROUS_MS), [&] { return arrived == kCreators; });
    EXPECT_FALSE(stuck) << kCreators - arrived << " creations never woke in round " << r;
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    // Set before the gate is opened below, so a creator that wakes late finds it and leaves
    // instead of waiting for another round.
    stop = true;
    changed.notify_all();
  }
  if (stuck) {
    // A writer's unlock opens the gate again, so that the sleeping creation can be joined.
    factory->RegisterCreateFunction(id, create);
    factory->Unregister(id);
  }
  for (std::thread& creator : creators) creator.join();
  EXPECT_EQ(failures, 0);
}
