/*
 * Checks that a slot makes its host once however many threads ask, tries again after a failed
 * creation, and gives its reference back on destruction or Reset. CreateHost takes no arguments,
 * so the host, the failure switch and the call counter are globals that each test sets before it
 * builds a slot.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "FakeModuleHost.h"
#include "qvEvent.h"
#include "qvModuleHostSlot.h"

namespace {

std::atomic<int> g_creations{0};
qvtest::CFakeModuleHost* g_host = nullptr;
bool g_fail = false;

qv::IModuleLifetimeMgr* CreateHost() {
  ++g_creations;
  if (g_fail) return nullptr;
  g_host->AddRef();  // the slot's reference
  return g_host;
}

}  // namespace

TEST(ModuleHostSlot, ManyThreadsMakeOneHost) {
  qvtest::CFakeModuleHost host;
  g_host = &host;
  g_creations = 0;
  g_fail = false;
  {
    qv::CModuleHostSlot slot(CreateHost);
    qv::CEvent go;
    ASSERT_TRUE(go.IsValid());
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        go.Lock(INFINITE);
        for (int n = 0; n < 100; ++n) {
          if (slot.Get() != &host) ++wrong;
        }
      });
    }
    // One Set has to let all eight waiting threads through, or the joins would never return.
    go.Set();
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(g_creations.load(), 1);
    // One reference is the host's own, the other the slot's; the 800 Get calls added none.
    EXPECT_EQ(host.m_refs, 2u);
  }
  EXPECT_EQ(host.m_refs, 1u);  // released with the slot
}

TEST(ModuleHostSlot, FailedCreationIsRetriedAndResetReleases) {
  qvtest::CFakeModuleHost host;
  g_host = &host;
  g_creations = 0;
  g_fail = true;
  qv::CModuleHostSlot slot(CreateHost);
  EXPECT_EQ(slot.Get(), nullptr);
  g_fail = false;
  EXPECT_EQ(slot.Get(), &host);
  EXPECT_EQ(g_creations.load(), 2);
  slot.Reset();
  EXPECT_EQ(host.m_refs, 1u);
}
