// Two tabs of one id at once: one closing, one whose creation failed and tears down what it
// reached. Both deactivate and destroy the same framework context from their own threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "FrameworkHostImpl.h"
#include "IFrameworkRuntimeSrvc.h"
#include "IRulesEngineSrvc.h"
#include "qvKorDllLifetimeMgrLocal.h"

namespace {

constexpr uint32_t kTab = 11;

TEST(ContextConcurrency, TeardownsOfOneContextOnTwoThreads) {
  qv::CObjectPtr<IFrameworkHost> host;
  host.Attach(static_cast<IFrameworkHost*>(new CFrameworkHostImpl()));
  host->AddRef();
  ASSERT_EQ(host->Initialize(3), S_OK);
  qv::CObjectPtr<IServiceRegistry> registry;
  ASSERT_EQ(host->GetServiceRegistry(registry.Receive()), S_OK);

  constexpr int kRounds = 300;
  // The closing tab: its full life, create to destroy.
  std::thread closing([&] {
    for (int i = 0; i < kRounds; ++i) {
      const HRESULT created = host->CreateContext(kTab);
      EXPECT_TRUE(created == S_OK || created == S_FALSE);
      host->ActivateContext(kTab, false);
      host->DeactivateContext(kTab);
      host->DestroyContext(kTab);
    }
  });
  // The tab whose creation failed: it reached the context of its id, which the other holds.
  std::thread failed([&] {
    for (int i = 0; i < kRounds; ++i) {
      host->CreateContext(kTab);
      host->ActivateContext(kTab, false);
      host->DeactivateContext(kTab);
      host->DestroyContext(kTab);
    }
  });
  closing.join();
  failed.join();

  qv::CObjectPtr<qv::IObject> engine;
  EXPECT_NE(registry->QueryServiceForContext(kTab, IID_IRulesEngineSrvc, engine.Receive()), S_OK);
  qv::CObjectPtr<qv::IObject> runtime;
  ASSERT_EQ(registry->QueryService(IID_IFrameworkRuntimeSrvc, runtime.Receive()), S_OK);
  uint32_t count = 1;
  static_cast<IFrameworkRuntimeSrvc*>(runtime.Get())->GetContextCount(&count);
  EXPECT_EQ(count, 0u);
  runtime.Release();
  registry.Release();
  host->Uninitialize();
  host.Release();
  qv::GetDllLifetimeMgrLocal()->UnloadUnusedModules(nullptr);
}

}  // namespace
