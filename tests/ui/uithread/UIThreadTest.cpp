// The process's UI thread: one object and one thread however many ask at once, the recorded
// thread id, listener calls run there in order, and its end, also from inside a listener.
#include <windows.h>
#include <qvplatform/trace.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "bridge/DomListenerCall.h"
#include "bridge/UIThreadId.h"
#include "qvModuleState.h"
#include "ui/UIThreadImpl.h"
#include "qvWString.h"

namespace {

constexpr DWORD kBound = 30000;  // generous: the machine is shared

// A listener that runs a test's body on the UI thread and counts its references.
class CListener : public IDomEventListener {
 public:
  explicit CListener(std::function<HRESULT(const WCHAR*, const VARIANT&)> body) : m_body(std::move(body)) {}
  qv::Result QueryInterface(const GUID& id, void** out) override { return qv::CHostedObject::QueryNoInterface(id, out); }
  uint64_t AddRef() override { return ++m_refs; }
  uint64_t Release() override { return --m_refs; }
  HRESULT OnEvent(const WCHAR* eventName, VARIANT value, uint32_t, uint64_t, VARIANT*) override {
    m_thread = GetCurrentThreadId();
    return m_body(eventName, value);
  }

  std::atomic<uint64_t> m_refs{1};
  std::atomic<DWORD> m_thread{0};

 private:
  std::function<HRESULT(const WCHAR*, const VARIANT&)> m_body;
};

// Posts one listener call to the recorded UI thread, as JScriptProxy does.
bool PostCall(CListener& listener, const WCHAR* eventName, const WCHAR* text = TEXT("value")) {
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = SysAllocString(text);
  VARIANT extra;
  VariantInit(&extra);
  DomListenerCall* call = nullptr;
  HRESULT hr = DomListenerCall::Create(&listener, eventName, value, 7, 0, extra, nullptr, &call);
  VariantClear(&value);
  if (FAILED(hr)) return false;
  if (!PostThreadMessageW(GetRecordedUIThreadId(), WM_DOMLISTENER_CALL, call->AsWParam(), 0)) {
    DomListenerCall::Discard(call);
    return false;
  }
  return true;
}

// A handle of the UI thread that outlives its object.
HANDLE DuplicateThreadHandle(UIThreadImpl* thread) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), thread->GetThreadHandle(), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return nullptr;
  return copy;
}

class UIThread : public ::testing::Test {
 protected:
  void SetUp() override { m_baseObjects = qv::GetLiveObjectCount(); }
  void TearDown() override {
    EXPECT_EQ(GetRecordedUIThreadId(), 0u);
    EXPECT_EQ(qv::GetLiveObjectCount(), m_baseObjects);
  }
  uint32_t m_baseObjects = 0;
};

}  // namespace

TEST_F(UIThread, ConcurrentFirstCallersShareOneObjectAndOneThread) {
  constexpr int kCallers = 8;
  std::vector<UIThreadImpl*> got(kCallers, nullptr);
  std::vector<std::thread> callers;
  std::atomic<bool> go{false};
  for (int k = 0; k < kCallers; ++k) {
    callers.emplace_back([&, k] {
      while (!go) std::this_thread::yield();
      got[k] = GetUIThread(nullptr);
    });
  }
  go = true;
  for (std::thread& caller : callers) caller.join();
  ASSERT_NE(got[0], nullptr);
  const DWORD threadId = got[0]->GetThreadId();
  for (UIThreadImpl* thread : got) {
    EXPECT_EQ(thread, got[0]);
    EXPECT_EQ(thread->GetThreadId(), threadId);
  }
  for (UIThreadImpl* thread : got) thread->Release();
}

TEST_F(UIThread, TheIdIsRecordedWhenGetUIThreadReturnsAndRenewedAfterTheThreadIsMadeAgain) {
  UIThreadImpl* first = GetUIThread(nullptr);
  ASSERT_NE(first, nullptr);
  const DWORD firstId = GetRecordedUIThreadId();
  EXPECT_NE(firstId, 0u);  // no wait for the window: it exists already
  EXPECT_EQ(firstId, first->GetThreadId());
  HANDLE firstThread = DuplicateThreadHandle(first);
  ASSERT_NE(firstThread, nullptr);
  EXPECT_EQ(first->Release(), 0u);
  // The thread has ended before Release returned, and its id is no longer offered.
  EXPECT_EQ(WaitForSingleObject(firstThread, 0), WAIT_OBJECT_0);
  CloseHandle(firstThread);
  EXPECT_EQ(GetRecordedUIThreadId(), 0u);

  UIThreadImpl* second = GetUIThread(nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(GetRecordedUIThreadId(), 0u);
  EXPECT_NE(GetRecordedUIThreadId(), firstId);
  EXPECT_EQ(GetRecordedUIThreadId(), second->GetThreadId());
  EXPECT_EQ(second->Release(), 0u);
}

TEST_F(UIThread, ListenerCallsRunOnTheUIThreadInOrderAndAFailingOneIsFreedLikeTheOthers) {
  UIThreadImpl* thread = GetUIThread(nullptr);
  ASSERT_NE(thread, nullptr);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<qv::WString> seen;
  CListener failing([&](const WCHAR* name, const VARIANT& value) {
    seen.push_back(qv::WString(name) + TEXT("=") + value.bstrVal);
    return E_FAIL;
  });
  CListener last([&](const WCHAR* name, const VARIANT&) {
    seen.push_back(name);
    SetEvent(done);
    return S_OK;
  });
  qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
  ASSERT_TRUE(PostCall(failing, TEXT("first"), TEXT("a")));
  ASSERT_TRUE(PostCall(failing, TEXT("second"), TEXT("b")));
  ASSERT_TRUE(PostCall(last, TEXT("third")));
  ASSERT_EQ(WaitForSingleObject(done, kBound), WAIT_OBJECT_0);
  EXPECT_EQ(seen, (std::vector<qv::WString>{TEXT("first=a"), TEXT("second=b"), TEXT("third")}));
  EXPECT_EQ(failing.m_thread.load(), thread->GetThreadId());
  EXPECT_EQ(last.m_thread.load(), thread->GetThreadId());
  EXPECT_GE(capture.Count(TRACE_LEVEL_ERROR), 2u);  // each failure traced
  EXPECT_EQ(thread->Release(), 0u);
  // Each record released its listener and cleared its value (a leak would show at exit).
  EXPECT_EQ(failing.m_refs.load(), 1u);
  EXPECT_EQ(last.m_refs.load(), 1u);
  CloseHandle(done);
}

// A window that a listener makes on the UI thread gets its messages there, as they were sent;
// other thread messages pass the filter untouched.
namespace {
std::atomic<DWORD> g_windowThread{0};
std::atomic<WPARAM> g_windowWParam{0};
HANDLE g_windowEvent = nullptr;
LRESULT CALLBACK TestWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_APP + 7) {
    g_windowThread = GetCurrentThreadId();
    g_windowWParam = wParam;
    SetEvent(g_windowEvent);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}
}  // namespace

TEST_F(UIThread, OtherMessagesAndWindowMessagesPassThroughToTranslationAndDispatch) {
  UIThreadImpl* thread = GetUIThread(nullptr);
  ASSERT_NE(thread, nullptr);
  g_windowEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<HWND> window{nullptr};
  CListener makesWindow([&](const WCHAR*, const VARIANT&) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &TestWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = TEXT("UIThreadTestWindow");
    RegisterClassExW(&wc);
    window = CreateWindowExW(0, TEXT("UIThreadTestWindow"), TEXT(""), 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance,
                             nullptr);
    SetEvent(g_windowEvent);
    return S_OK;
  });
  ASSERT_TRUE(PostCall(makesWindow, TEXT("make")));
  ASSERT_EQ(WaitForSingleObject(g_windowEvent, kBound), WAIT_OBJECT_0);
  ASSERT_NE(window.load(), nullptr);
  qvp::CTraceCapture capture(TRACE_LEVEL_INFORMATION);
  ASSERT_TRUE(PostThreadMessageW(thread->GetThreadId(), WM_APP + 5, 1, 2));
  ASSERT_TRUE(PostMessageW(window, WM_APP + 7, 42, 0));
  ASSERT_EQ(WaitForSingleObject(g_windowEvent, kBound), WAIT_OBJECT_0);
  EXPECT_EQ(g_windowThread.load(), thread->GetThreadId());
  EXPECT_EQ(g_windowWParam.load(), 42u);
  EXPECT_TRUE(capture.Contains("message 0x8005 passes on"));
  EXPECT_TRUE(capture.Contains("message 0x8007 passes on"));
  CListener destroys([&](const WCHAR*, const VARIANT&) {
    DestroyWindow(window);
    return S_OK;
  });
  ASSERT_TRUE(PostCall(destroys, TEXT("destroy")));
  EXPECT_EQ(thread->Release(), 0u);
  CloseHandle(g_windowEvent);
}

TEST_F(UIThread, ALastReleaseInsideAListenerEndsTheThreadWithoutHanging) {
  UIThreadImpl* thread = GetUIThread(nullptr);
  ASSERT_NE(thread, nullptr);
  HANDLE uiThread = DuplicateThreadHandle(thread);
  ASSERT_NE(uiThread, nullptr);
  std::atomic<uint64_t> left{99};
  CListener releases([&](const WCHAR*, const VARIANT&) {
    left = thread->Release();  // the last reference goes on the UI thread itself
    return S_OK;
  });
  ASSERT_TRUE(PostCall(releases, TEXT("release")));
  // Watchdog: a self-wait would hang here for ever.
  ASSERT_EQ(WaitForSingleObject(uiThread, kBound), WAIT_OBJECT_0);
  CloseHandle(uiThread);
  EXPECT_EQ(left.load(), 0u);
  EXPECT_EQ(releases.m_refs.load(), 1u);
  // The next caller gets a new thread.
  UIThreadImpl* next = GetUIThread(nullptr);
  ASSERT_NE(next, nullptr);
  EXPECT_NE(GetRecordedUIThreadId(), 0u);
  EXPECT_EQ(next->Release(), 0u);
}

TEST_F(UIThread, TheObjectAnswersNoInterface) {
  UIThreadImpl* thread = GetUIThread(nullptr);
  ASSERT_NE(thread, nullptr);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(thread->QueryInterface(qv::PRIMARY_INTERFACE_ID, nullptr), qv::Result::InvalidArgument);
  EXPECT_EQ(thread->QueryInterface(qv::PRIMARY_INTERFACE_ID, &out), qv::Result::NoInterface);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(thread->AddRef(), 2u);
  EXPECT_EQ(thread->Release(), 1u);
  EXPECT_EQ(thread->Release(), 0u);
}

TEST_F(UIThread, WithoutAHiddenWindowTheThreadEndsAndTheObjectStillGoesAway) {
  UIThreadImpl::FailWindowCreationForTest(true);
  qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
  UIThreadImpl* thread = GetUIThread(nullptr);
  UIThreadImpl::FailWindowCreationForTest(false);
  ASSERT_NE(thread, nullptr);  // kept, but it runs no listener calls
  EXPECT_EQ(GetRecordedUIThreadId(), 0u);
  EXPECT_EQ(thread->GetWindowThreadId(), 0u);
  EXPECT_TRUE(capture.Contains("no hidden window"));
  HANDLE uiThread = DuplicateThreadHandle(thread);
  ASSERT_NE(uiThread, nullptr);
  // The thread does not wait for a close message that nothing could deliver.
  ASSERT_EQ(WaitForSingleObject(uiThread, kBound), WAIT_OBJECT_0);
  DWORD exitCode = 0;
  EXPECT_TRUE(GetExitCodeThread(uiThread, &exitCode));
  EXPECT_EQ(exitCode, 1u);
  CloseHandle(uiThread);
  EXPECT_EQ(thread->Release(), 0u);
}
