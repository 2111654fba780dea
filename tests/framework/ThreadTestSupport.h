// A thread with a message loop for the thread callback tests, and a target that records its calls.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "IThreadCallback.h"
#include "qvHostedObject.h"

// Runs functions on its own thread, which dispatches window messages between them.
class CLoopThread {
 public:
  CLoopThread() {
    std::promise<DWORD> started;
    auto id = started.get_future();
    m_thread = std::thread([this, &started] {
      MSG msg;
      PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
      // Signalled only after the queue exists, so a message posted once the constructor has
      // returned finds a queue.
      started.set_value(GetCurrentThreadId());
      // GetMessageW gives 0 for WM_QUIT and -1 on error, and both end the loop.
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // Thread messages carry no window, so DispatchMessageW would not deliver kRun anywhere; a
        // window message with the same number still goes to its window.
        if (msg.hwnd == nullptr && msg.message == kRun) {
          (*reinterpret_cast<std::function<void()>*>(msg.lParam))();
          continue;
        }
        DispatchMessageW(&msg);
      }
    });
    m_threadId = id.get();
  }
  ~CLoopThread() { Stop(); }
  void Stop() {
    // A stopped thread is no longer joinable, so the destructor may follow an explicit Stop.
    if (m_thread.joinable()) {
      PostThreadMessageW(m_threadId, WM_QUIT, 0, 0);
      m_thread.join();
    }
  }
  // Runs fn on the thread and waits for it.
  template <class Fn>
  auto Run(Fn fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(fn);
    auto result = task.get_future();
    // lParam carries the address of this local, so Run must stay here until the thread has run it.
    // A call to Run from the loop thread itself would wait for itself forever.
    std::function<void()> call = [&task] { task(); };
    EXPECT_TRUE(PostThreadMessageW(m_threadId, kRun, 0, reinterpret_cast<LPARAM>(&call)));
    EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // After the 30 seconds a failure is recorded, but get still waits; it also rethrows what fn
    // threw.
    return result.get();
  }
  DWORD Id() const { return m_threadId; }

 private:
  static constexpr UINT kRun = WM_APP + 7;
  std::thread m_thread;
  DWORD m_threadId = 0;
};

// Holds a loop thread inside one of its calls from construction until Release: what is posted to
// it meanwhile stays queued, and none of its timers fires.
class CLoopHold {
 public:
  explicit CLoopHold(CLoopThread& loop) : m_released(m_release.get_future().share()) {
    std::future<void> held = m_held.get_future();
    m_holder = std::thread([this, &loop] {
      loop.Run([this] {
        m_held.set_value();
        m_released.wait();
        return 0;
      });
    });
    held.wait();
  }
  ~CLoopHold() { Release(); }
  void Release() {
    // A second set_value would throw, so a repeated Release, as from the destructor, leaves here.
    if (!m_holder.joinable()) return;
    m_release.set_value();
    m_holder.join();
  }

 private:
  std::promise<void> m_held;
  std::promise<void> m_release;
  // Initialized from m_release in the constructor, so it must stay declared after it.
  std::shared_future<void> m_released;
  std::thread m_holder;
};

class CTestTarget : public qv::CHostedObject, public IThreadCallbackTarget {
 public:
  static CTestTarget* New(std::function<void(uint64_t, uint64_t)> action = nullptr) {
    auto* target = new CTestTarget(std::move(action));
    target->AddRef();
    return target;
  }
  qv::Result QueryInterface(const GUID& id, void** out) override {
    return QueryInterfaceSelf(static_cast<IThreadCallbackTarget*>(this), id, out);
  }
  QV_HOSTED_OBJECT_REFCOUNT()
  HRESULT Execute(uint64_t param1, uint64_t param2) override {
    m_lastThread = GetCurrentThreadId();
    m_lastParams = {param1, param2};
    if (m_action) m_action(param1, param2);
    // Counted after the action has returned, so Calls stays behind while an action blocks.
    ++m_calls;
    // A promise takes one value only, so later calls raise just the count.
    if (m_calls == 1) m_firstCall.set_value();
    return S_OK;
  }
  bool WaitCalled(int seconds = 30) {
    return m_firstCallFuture.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
  }
  int Calls() const { return m_calls.load(); }
  DWORD LastThread() const { return m_lastThread.load(); }
  std::pair<uint64_t, uint64_t> LastParams() const { return m_lastParams; }
  uint64_t Count() const { return m_refCount.load(); }

 private:
  explicit CTestTarget(std::function<void(uint64_t, uint64_t)> action) : m_action(std::move(action)) {
    m_firstCallFuture = m_firstCall.get_future();
  }
  std::function<void(uint64_t, uint64_t)> m_action;
  std::atomic<int> m_calls{0};
  std::atomic<DWORD> m_lastThread{0};
  // Not atomic: written before the count rises, so read it after WaitCalled has returned true.
  std::pair<uint64_t, uint64_t> m_lastParams{};
  std::promise<void> m_firstCall;
  std::future<void> m_firstCallFuture;
};
