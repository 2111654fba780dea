// The tab-thread task client over the framework's thread callbacks: tasks at once on the attached
// thread, queued from others, timers, and the data of tasks that never run.
#include <future>
#include <thread>

#include "InfoBarFixture.h"
#include "ui/UIThreadTaskClient.h"

namespace {

using uitest::CBarFixture;
using uitest::WAIT_MS;

// Lives on the test's stack, so the reference count is only counted and Release never deletes. A
// count back at 1 after Detach shows that the framework gave up what it took. Both task callbacks
// record their kind under m_lock, so a test can read the lists while another thread posts.
class CTestTaskClient : public CUIThreadTaskClient {
 public:
  qv::Result QueryInterface(const GUID&, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  uint64_t AddRef() override { return ++m_refs; }
  uint64_t Release() override { return --m_refs; }

  std::vector<uintptr_t> Ran() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_ran;
  }
  std::vector<uintptr_t> Discarded() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_discarded;
  }
  std::atomic<uint64_t> m_refs{1};
  std::atomic<DWORD> m_lastThread{0};

 protected:
  // Takes over `data`: a task that runs frees its own int here, and a null pointer is fine because
  // delete ignores it. A timer comes through here too and is recorded as kind 0.
  HRESULT ExecuteTask(uintptr_t kind, void* data) override {
    std::lock_guard<std::mutex> hold(m_lock);
    m_ran.push_back(kind);
    m_lastThread = GetCurrentThreadId();
    delete static_cast<int*>(data);
    return S_OK;
  }
  // The counterpart of ExecuteTask for tasks that will not run. Every posted int must reach
  // exactly one of the two, or it leaks or is freed twice.
  void DiscardTask(uintptr_t kind, void* data) override {
    std::lock_guard<std::mutex> hold(m_lock);
    m_discarded.push_back(kind);
    delete static_cast<int*>(data);
  }

 private:
  std::mutex m_lock;
  std::vector<uintptr_t> m_ran;
  std::vector<uintptr_t> m_discarded;
};

// A registry without the thread-callback service.
class CEmptyRegistry : public IServiceRegistry {
 public:
  qv::Result QueryInterface(const GUID&, void** out) override {
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  // Fixed counts suffice, since the object lives on the test's stack and nothing may delete it.
  uint64_t AddRef() override { return 2; }
  uint64_t Release() override { return 1; }
  HRESULT RegisterForContext(uint32_t, const GUID&, qv::IObject*) override { return E_NOTIMPL; }
  HRESULT Register(const GUID&, qv::IObject*) override { return E_NOTIMPL; }
  HRESULT QueryServiceForContext(uint32_t, const GUID&, qv::IObject**) override { return E_NOTIMPL; }
  // Hands out null with whatever m_answer says, so one registry can play a service that is
  // missing, refused, or reported as found without an object.
  HRESULT QueryService(const GUID&, qv::IObject** out) override {
    *out = nullptr;
    return m_answer;
  }
  HRESULT UnregisterForContext(uint32_t, const GUID&, qv::IObject*) override { return E_NOTIMPL; }
  HRESULT Unregister(const GUID&, qv::IObject*) override { return E_NOTIMPL; }
  HRESULT m_answer = S_FALSE;
};

class TaskClientTest : public CBarFixture {
 protected:
  qv::CObjectPtr<IServiceRegistry> Registry() {
    qv::CObjectPtr<IServiceRegistry> registry;
    EXPECT_EQ(m_manager->GetServiceRegistry(registry.Receive()), S_OK);
    return registry;
  }
  // Runs this thread's messages until `done` holds or the bound passes.
  static bool PumpUntil(const std::function<bool()>& done) {
    // The difference of two tick counts is unsigned, so the bound still holds when GetTickCount
    // wraps to zero between them.
    const DWORD start = GetTickCount();
    while (!done()) {
      if (GetTickCount() - start > WAIT_MS) return false;
      MSG msg;
      // The queue is emptied before the wait below, because MsgWaitForMultipleObjects wakes for
      // newly arrived input, not for messages already looked at and left there.
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      // Waits at most 20 ms, so `done` is checked again even when its condition changes without
      // any message for this thread.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
    return true;
  }
};

TEST_F(TaskClientTest, NothingRunsBeforeAttachAndAFailedAttachLeavesItDetached) {
  CTestTaskClient client;
  uint32_t timer = 0;
  // A refused post still consumes the data: the client hands it to DiscardTask before returning,
  // which is why kind 4 shows up below without an Attach.
  EXPECT_EQ(client.PostTask(4, new int(4)), E_FAIL);
  EXPECT_EQ(client.SetTimer(10, &timer), E_FAIL);
  EXPECT_EQ(client.KillTimer(1), E_FAIL);
  EXPECT_EQ(client.Ran(), std::vector<uintptr_t>{});
  EXPECT_EQ(client.Discarded(), std::vector<uintptr_t>{4});  // its data is not lost

  EXPECT_EQ(client.Attach(m_tab->GetCreationId(), nullptr), E_INVALIDARG);
  CEmptyRegistry empty;
  // S_FALSE is a success code, so a caller testing with SUCCEEDED would take this for attached.
  // The exact code is compared here, and IsAttached at the end confirms that nothing stuck.
  EXPECT_EQ(client.Attach(1, &empty), S_FALSE);
  empty.m_answer = E_ACCESSDENIED;
  EXPECT_EQ(client.Attach(1, &empty), E_ACCESSDENIED);
  empty.m_answer = S_OK;  // but no service
  EXPECT_EQ(client.Attach(1, &empty), E_NOINTERFACE);
  EXPECT_FALSE(client.IsAttached());
}

TEST_F(TaskClientTest, OnTheAttachedThreadATaskRunsBeforePostReturns) {
  CTestTaskClient client;
  auto registry = Registry();
  ASSERT_EQ(client.Attach(m_tab->GetCreationId(), registry), S_OK);
  EXPECT_EQ(client.Attach(m_tab->GetCreationId(), registry), S_FALSE);  // the first cookie stays
  // No message is pumped between this call and the check of Ran, so the task can only have run
  // inside PostTask.
  EXPECT_EQ(client.PostTask(7, new int(7)), S_OK);
  EXPECT_EQ(client.Ran(), std::vector<uintptr_t>{7});
  EXPECT_EQ(client.m_lastThread.load(), GetCurrentThreadId());
  client.Detach();
  EXPECT_FALSE(client.IsAttached());
  EXPECT_EQ(client.PostTask(8, new int(8)), E_FAIL);
  EXPECT_EQ(client.Discarded(), std::vector<uintptr_t>{8});
  // Only the test's own reference is left, so Detach ended the registration made by Attach.
  EXPECT_EQ(client.m_refs, 1u);
}

TEST_F(TaskClientTest, ACancelledTimerDeliversNothingAndOthersTaskArriveInOrder) {
  CTestTaskClient client;
  auto registry = Registry();
  ASSERT_EQ(client.Attach(m_tab->GetCreationId(), registry), S_OK);
  uint32_t cancelled = 0;
  uint32_t kept = 0;
  ASSERT_EQ(client.SetTimer(30, &cancelled), S_OK);
  ASSERT_EQ(client.KillTimer(cancelled), S_OK);
  // Posting from another thread only queues. This thread pumps no messages until PumpUntil, so a
  // PostTask that waited for its task would hang the join below.
  std::thread other([&] {
    EXPECT_EQ(client.PostTask(1, new int(1)), S_OK);
    EXPECT_EQ(client.PostTask(2, nullptr), S_OK);
  });
  // Joined before the second timer is set, so tasks 1 and 2 are already queued by then and are
  // expected ahead of the timer's 0.
  other.join();
  ASSERT_EQ(client.SetTimer(120, &kept), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return client.Ran().size() >= 3; }));
  // The cancelled timer would have come before the later one.
  EXPECT_EQ(client.Ran(), (std::vector<uintptr_t>{1, 2, 0}));
  EXPECT_EQ(client.m_lastThread.load(), GetCurrentThreadId());
  client.Detach();
}

TEST_F(TaskClientTest, DetachHandsTheDataOfTasksThatNeverRanToTheDiscard) {
  CTestTaskClient client;
  auto registry = Registry();
  ASSERT_EQ(client.Attach(m_tab->GetCreationId(), registry), S_OK);
  std::thread other([&] {
    EXPECT_EQ(client.PostTask(5, new int(5)), S_OK);
    EXPECT_EQ(client.PostTask(6, new int(6)), S_OK);
  });
  other.join();
  client.Detach();  // this thread never ran its messages
  EXPECT_EQ(client.Ran(), std::vector<uintptr_t>{});
  auto discarded = client.Discarded();
  // Sorted because the test asks only that both tasks are discarded, not in which order.
  std::sort(discarded.begin(), discarded.end());
  EXPECT_EQ(discarded, (std::vector<uintptr_t>{5, 6}));
  EXPECT_TRUE(PumpUntil([] { return true; }));
  EXPECT_EQ(client.m_refs, 1u);
}

}  // namespace
