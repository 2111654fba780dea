#include "ThreadCallback.h"
#include "ThreadTestSupport.h"
#include "qvObject.h"
#include "qvplatform/trace.h"

namespace {

// Posts to the thread until its queue refuses more, as Windows does at its quota of posted
// messages; false when no post was refused within many times that quota.
bool FillQueue(DWORD threadId) {
  for (int i = 0; i < 100000; ++i) {
    if (!PostThreadMessageW(threadId, WM_NULL, 0, 0)) return GetLastError() == ERROR_NOT_ENOUGH_QUOTA;
  }
  return false;
}

class ThreadCallbackTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ThreadCallback::Create(m_service.Receive()), S_OK); }
  void TearDown() override {
    m_loop.Stop();
    m_service.Release();
  }
  uint32_t RegisterOnLoop(uint32_t contextId = 5) {
    return m_loop.Run([&] {
      uint32_t cookie = 0;
      EXPECT_EQ(m_service->RegisterThread(contextId, &cookie), S_OK);
      return cookie;
    });
  }
  HRESULT UnregisterOnLoop(uint32_t cookie) {
    return m_loop.Run([&] { return m_service->UnregisterThread(cookie); });
  }
  // Lets the loop thread dispatch everything posted so far.
  void Drain() {
    m_loop.Run([] {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      return 0;
    });
  }

  CLoopThread m_loop;
  qv::CObjectPtr<ThreadCallback> m_service;
};

TEST_F(ThreadCallbackTest, OnTheRegisteredThreadACallRunsAtOnceUnlessForcedAsync) {
  const uint32_t cookie = RegisterOnLoop();
  qv::CObjectPtr<CTestTarget> target;
  target.Attach(CTestTarget::New());
  m_loop.Run([&] {
    EXPECT_EQ(m_service->Invoke(cookie, target, 1, 2, false), S_OK);
    EXPECT_EQ(target->Calls(), 1);
    EXPECT_EQ(m_service->Invoke(cookie, target, 3, 4, true), S_OK);
    EXPECT_EQ(target->Calls(), 1);  // runs when the thread next dispatches
    return 0;
  });
  Drain();
  EXPECT_EQ(target->Calls(), 2);
  EXPECT_EQ(target->LastParams(), (std::pair<uint64_t, uint64_t>(3, 4)));
  EXPECT_EQ(UnregisterOnLoop(cookie), S_OK);
  EXPECT_EQ(target->Count(), 1u);
}

TEST_F(ThreadCallbackTest, AnotherThreadsCallRunsOnTheRegisteredThread) {
  const uint32_t cookie = RegisterOnLoop();
  qv::CObjectPtr<CTestTarget> target;
  target.Attach(CTestTarget::New());
  ASSERT_EQ(m_service->Invoke(cookie, target, 7, 8, false), S_OK);
  ASSERT_TRUE(target->WaitCalled());
  EXPECT_EQ(target->LastThread(), m_loop.Id());
  EXPECT_EQ(m_service->Invoke(cookie + 1, target, 0, 0, false), E_INVALIDARG);
  EXPECT_EQ(m_service->Invoke(cookie, nullptr, 0, 0, false), E_INVALIDARG);
  EXPECT_EQ(UnregisterOnLoop(cookie), S_OK);
}

TEST_F(ThreadCallbackTest, CancelledDelayedRequestNeverRunsAndLetsItsTargetGo) {
  const uint32_t cookie = RegisterOnLoop();
  qv::CObjectPtr<CTestTarget> cancelled;
  cancelled.Attach(CTestTarget::New());
  qv::CObjectPtr<CTestTarget> later;
  later.Attach(CTestTarget::New());
  uint32_t id = 0;
  {
    // The cancel comes before the timer is due, however slowly this thread gets to it.
    CLoopHold hold(m_loop);
    ASSERT_EQ(m_service->InvokeDelayed(cookie, cancelled, 0, 0, 50, &id), S_OK);
    EXPECT_EQ(cancelled->Count(), 2u);
    EXPECT_EQ(m_service->CancelDelayed(cookie, id), S_OK);
    EXPECT_EQ(cancelled->Count(), 1u);
    EXPECT_EQ(m_service->CancelDelayed(cookie, id), E_INVALIDARG);
  }
  // A later delayed request on the same window runs, after the cancelled one's time.
  uint32_t laterId = 0;
  ASSERT_EQ(m_service->InvokeDelayed(cookie, later, 0, 0, 100, &laterId), S_OK);
  EXPECT_NE(laterId, id);
  ASSERT_TRUE(later->WaitCalled());
  EXPECT_EQ(cancelled->Calls(), 0);
  EXPECT_EQ(UnregisterOnLoop(cookie), S_OK);
}

TEST_F(ThreadCallbackTest, RegistrationsOfOneThreadShareItsWindow) {
  const uint32_t first = RegisterOnLoop(5);
  const uint32_t second = RegisterOnLoop(6);
  EXPECT_NE(first, second);
  EXPECT_EQ(UnregisterOnLoop(first), S_OK);
  qv::CObjectPtr<CTestTarget> target;
  target.Attach(CTestTarget::New());
  ASSERT_EQ(m_service->Invoke(second, target, 0, 0, false), S_OK);
  ASSERT_TRUE(target->WaitCalled());
  EXPECT_EQ(UnregisterOnLoop(second), S_OK);
  EXPECT_EQ(m_service->Invoke(second, target, 0, 0, false), E_INVALIDARG);
  EXPECT_EQ(m_service->UnregisterThread(12345), S_OK);
}

TEST_F(ThreadCallbackTest, UnregisteringDropsPendingRequestsForGood) {
  const uint32_t cookie = RegisterOnLoop();
  qv::CObjectPtr<CTestTarget> target;
  target.Attach(CTestTarget::New());
  m_loop.Run([&] {
    EXPECT_EQ(m_service->Invoke(cookie, target, 0, 0, true), S_OK);
    EXPECT_EQ(m_service->UnregisterThread(cookie), S_OK);
    return 0;
  });
  EXPECT_EQ(target->Count(), 1u);
  Drain();  // the late message finds no request
  EXPECT_EQ(target->Calls(), 0);
}

TEST_F(ThreadCallbackTest, UnregisteringTheLastCookieInsideExecuteKeepsWindowAndRegistration) {
  const uint32_t cookie = RegisterOnLoop();
  HRESULT inside = E_FAIL;
  qv::CObjectPtr<CTestTarget> target;
  target.Attach(CTestTarget::New([&](uint64_t, uint64_t) { inside = m_service->UnregisterThread(cookie); }));
  ASSERT_EQ(m_service->Invoke(cookie, target, 0, 0, false), S_OK);
  ASSERT_TRUE(target->WaitCalled());
  EXPECT_EQ(inside, S_FALSE);
  // The registration stays with its window and still takes requests.
  qv::CObjectPtr<CTestTarget> next;
  next.Attach(CTestTarget::New());
  ASSERT_EQ(m_service->Invoke(cookie, next, 0, 0, false), S_OK);
  ASSERT_TRUE(next->WaitCalled());
  // The kept window serves a new registration of the thread.
  const uint32_t again = RegisterOnLoop();
  qv::CObjectPtr<CTestTarget> third;
  third.Attach(CTestTarget::New());
  ASSERT_EQ(m_service->Invoke(again, third, 0, 0, false), S_OK);
  ASSERT_TRUE(third->WaitCalled());
  EXPECT_EQ(UnregisterOnLoop(again), S_OK);
  {
    // What the service's final release does: the kept registration is named and its window
    // forgotten, which is no logical failure.
    qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
    m_service->Uninitialize();
    EXPECT_TRUE(capture.Contains("still registered"));
    EXPECT_FALSE(capture.Contains("windows left"));
  }
  // Window and service stay for the rest of the process, as they do in the product.
  static ThreadCallback* keptForTheProcess = nullptr;
  keptForTheProcess = m_service.Detach();
  static LONG_PTR keptWindow = 0;
  keptWindow = GetWindowLongPtrW(FindWindowW(TEXT("qvThreadCallbackWindow"), nullptr), GWLP_USERDATA);
  EXPECT_NE(keptWindow, 0);
  (void)keptForTheProcess;
}

TEST_F(ThreadCallbackTest, AnotherThreadsUnregisterDuringADispatchLetsTheWindowGoOnItsThread) {
  const uint32_t cookie = RegisterOnLoop();
  std::promise<void> entered;
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  qv::CObjectPtr<CTestTarget> target;
  target.Attach(CTestTarget::New([&, resumed](uint64_t, uint64_t) {
    entered.set_value();
    resumed.wait();
  }));
  auto serviceReferences = [&] {
    m_service->AddRef();
    return m_service->Release();
  };
  const uint64_t withWindow = serviceReferences();
  ASSERT_EQ(m_service->Invoke(cookie, target, 0, 0, false), S_OK);
  entered.get_future().wait();
  // The loop thread is inside the window's dispatch; this thread is not the window's.
  EXPECT_EQ(m_service->UnregisterThread(cookie), S_OK);
  EXPECT_EQ(m_service->Invoke(cookie, target, 0, 0, false), E_INVALIDARG);
  resume.set_value();
  Drain();
  // The window was destroyed on its thread and gave its hold on the service back.
  EXPECT_EQ(serviceReferences(), withWindow - 1);
}

TEST_F(ThreadCallbackTest, AnotherThreadsRequestToAFullQueueRunsALittleLater) {
  const uint32_t cookie = RegisterOnLoop();
  for (const bool delayed : {false, true}) {
    SCOPED_TRACE(delayed ? "delayed" : "immediate");
    CLoopHold hold(m_loop);
    EXPECT_TRUE(FillQueue(m_loop.Id()));
    qv::CObjectPtr<CTestTarget> target;
    target.Attach(CTestTarget::New());
    uint32_t id = 0;
    EXPECT_EQ(delayed ? m_service->InvokeDelayed(cookie, target, 0, 0, 20, &id)
                      : m_service->Invoke(cookie, target, 0, 0, false),
              S_OK);
    hold.Release();
    ASSERT_TRUE(target->WaitCalled());
    EXPECT_EQ(target->LastThread(), m_loop.Id());
  }
  EXPECT_EQ(UnregisterOnLoop(cookie), S_OK);
}

TEST_F(ThreadCallbackTest, FullQueueFallsBackToATimer) {
  const uint32_t cookie = RegisterOnLoop();
  qv::CObjectPtr<CTestTarget> target;
  target.Attach(CTestTarget::New());
  m_loop.Run([&] {
    // The thread fills its own queue, then asks for a request that has to queue.
    EXPECT_TRUE(FillQueue(GetCurrentThreadId()));
    EXPECT_EQ(m_service->Invoke(cookie, target, 0, 0, true), S_OK);
    return 0;
  });
  ASSERT_TRUE(target->WaitCalled());
  EXPECT_EQ(UnregisterOnLoop(cookie), S_OK);
}

TEST_F(ThreadCallbackTest, AnotherThreadsDelayedRequestRunsOnTheRegisteredThread) {
  const uint32_t cookie = RegisterOnLoop();
  qv::CObjectPtr<CTestTarget> target;
  target.Attach(CTestTarget::New());
  uint32_t id = 0;
  ASSERT_EQ(m_service->InvokeDelayed(cookie, target, 5, 6, 20, &id), S_OK);
  ASSERT_TRUE(target->WaitCalled());
  EXPECT_EQ(target->LastThread(), m_loop.Id());
  EXPECT_EQ(m_service->CancelDelayed(cookie, id), E_INVALIDARG);
  EXPECT_EQ(UnregisterOnLoop(cookie), S_OK);
}

TEST_F(ThreadCallbackTest, ThreadWhoseWindowIsGoneIsRefused) {
  uint32_t cookie = 0;
  {
    CLoopThread other;
    cookie = other.Run([&] {
      uint32_t c = 0;
      EXPECT_EQ(m_service->RegisterThread(9, &c), S_OK);
      return c;
    });
  }
  qv::CObjectPtr<CTestTarget> target;
  target.Attach(CTestTarget::New());
  EXPECT_EQ(m_service->Invoke(cookie, target, 0, 0, false), E_FAIL);
  EXPECT_EQ(target->Count(), 1u);
  EXPECT_EQ(m_service->UnregisterThread(cookie), S_OK);
}

TEST_F(ThreadCallbackTest, DisabledServiceRefusesNewWorkButLetsThreadsUnregister) {
  const uint32_t cookie = RegisterOnLoop();
  qv::CObjectPtr<CTestTarget> queued;
  queued.Attach(CTestTarget::New());
  // Queued before the service is disabled, delivered after: it never runs.
  m_loop.Run([&] {
    EXPECT_EQ(m_service->Invoke(cookie, queued, 0, 0, true), S_OK);
    m_service->Disable();
    return 0;
  });
  uint32_t id = 0;
  EXPECT_EQ(m_service->Invoke(cookie, nullptr, 0, 0, false), E_ABORT);
  EXPECT_EQ(m_service->InvokeDelayed(cookie, queued, 0, 0, 10, &id), E_ABORT);
  EXPECT_EQ(m_loop.Run([&] {
    uint32_t c = 0;
    return m_service->RegisterThread(5, &c);
  }),
            E_ABORT);
  Drain();
  EXPECT_EQ(queued->Calls(), 0);
  EXPECT_EQ(queued->Count(), 2u);
  EXPECT_EQ(UnregisterOnLoop(cookie), S_OK);
  EXPECT_EQ(queued->Count(), 1u);
}

}  // namespace
