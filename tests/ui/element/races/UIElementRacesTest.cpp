// One UI element used from several threads: the tag name it caches is read once, and no thread
// acts on a name not yet in place.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "dom/IHTMLElement.h"
#include "qvModuleState.h"
#include "qvStringObject.h"
#include "ui/HTMLWindow.h"
#include "ui/UIElementImpl.h"

namespace {

// An input element whose calls are counted from any thread.
class CCountingInput : public IHTMLElement {
 public:
  qv::Result QueryInterface(const GUID& id, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    if (id == IID_IHTMLElement || id == qv::PRIMARY_INTERFACE_ID) return qv::AnswerInterface(this, out);
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  uint64_t AddRef() override { return ++m_refs; }
  // Never deletes, as the element lives on the test's stack. The count is atomic because threads
  // may take and drop references at the same time.
  uint64_t Release() override { return --m_refs; }

  HRESULT GetElementByIdW(const WCHAR*, IHTMLElement**) override { return E_NOTIMPL; }
  HRESULT GetElementById(const char*, IHTMLElement**) override { return E_NOTIMPL; }
  HRESULT GetId(qv::IString**) override { return E_NOTIMPL; }
  HRESULT GetParentElement(IHTMLElement**) override { return E_NOTIMPL; }
  HRESULT GetType(qv::IString** inout) override {
    // Counted on entry, so two threads that both went to read the tag name would show up as 2 even
    // if they got the same answer.
    ++m_typeReads;
    qv::IString* object = *inout;
    if (object == nullptr) {
      object = qv::CStringImpl::Create();
    } else {
      object->AddRef();
    }
    object->SetStringA("INPUT");
    *inout = object;
    return S_OK;
  }
  HRESULT GetElementText(qv::IString** out, bool) override {
    ++m_textReads;
    *out = qv::CStringImpl::CreateW(TEXT("text"));
    return S_OK;
  }
  // Succeeds with HTML instead of failing, so a thread that took the wrong branch is revealed by
  // this counter and not by its result.
  HRESULT GetElementHtml(qv::IString** out, uint32_t) override {
    ++m_htmlReads;
    *out = qv::CStringImpl::CreateW(TEXT("<input>"));
    return S_OK;
  }
  HRESULT GetAttributeByName(const char*, qv::IString**) override { return E_NOTIMPL; }
  HRESULT GetElementLocation(RECT*, uint32_t) override { return E_NOTIMPL; }
  HRESULT Reserved1() override { return E_NOTIMPL; }
  HRESULT ReplaceElementHtml(const char*, uint32_t) override { return E_NOTIMPL; }
  HRESULT SetElementText(const WCHAR*, uint32_t) override { return E_NOTIMPL; }
  HRESULT Reserved2() override { return E_NOTIMPL; }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT SetAttributeByName(const char*, const WCHAR*) override { return E_NOTIMPL; }
  HRESULT Reserved4(uint32_t, uint32_t, bool) override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT SetInnerHtml(const WCHAR*) override { return E_NOTIMPL; }

  std::atomic<uint64_t> m_refs{1};
  std::atomic<int> m_typeReads{0};
  std::atomic<int> m_textReads{0};
  std::atomic<int> m_htmlReads{0};
};

class COwner : public IUIElementOwner {
 public:
  HRESULT OwnerReserved() override { return E_NOTIMPL; }
};

TEST(UIElementRacesTest, ThreadsReadingOneElementSeeItsTagNameReadOnce) {
  const uint32_t liveAtStart = qv::GetLiveObjectCount();
  // Four threads of 200 reads make 800 text reads in each round.
  constexpr int kThreads = 4;
  constexpr int kReads = 200;
  // The tag name is uncached only once in an element's life, so every round makes a new element to
  // give the threads another chance to collide on the first read.
  for (int round = 0; round < 20; ++round) {
    CCountingInput input;
    COwner owner;
    uint32_t tabId = 3;
    uint32_t windowId = 4;
    HTMLWindow* window = nullptr;
    qv::CObjectPtr<IUIElement> element;
    ASSERT_EQ(UIElementImpl::Create(&owner, &input, &tabId, &windowId, &window, element.Receive()), S_OK);

    // All threads start their first read together, where the tag name is not cached yet.
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Captures the round's locals by reference, which holds because every thread is joined
      // before the round ends.
      threads.emplace_back([&] {
        {
          std::unique_lock<std::mutex> wait(gate);
          // The predicate is checked under the gate, so a thread that arrives after the
          // notification sees open already set and does not wait, and a spurious wakeup goes back
          // to waiting.
          opened.wait(wait, [&] { return open; });
        }
        for (int i = 0; i < kReads; ++i) {
          BSTR text = nullptr;
          // Failures are tallied in an atomic and checked once on the test thread after the join.
          if (element->GetText(&text, false, false) != S_OK) ++failures;
          // Freeing a null BSTR does nothing, so a failed read needs no special case.
          SysFreeString(text);
        }
      });
    }
    {
      std::lock_guard<std::mutex> hold(gate);
      // Set while holding the gate, so the change cannot fall between a thread's check of open and
      // its going to sleep, which would lose the wakeup.
      open = true;
    }
    opened.notify_all();
    // The counters are final only once every thread has ended.
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(input.m_typeReads.load(), 1);
    // An input gives its text: a thread that saw the mark before the name would ask for HTML.
    EXPECT_EQ(input.m_textReads.load(), kThreads * kReads);
    EXPECT_EQ(input.m_htmlReads.load(), 0);
    // The UI element must let go of the input before the input leaves the stack, and the count of
    // 1 below confirms that it did.
    element.Release();
    EXPECT_EQ(input.m_refs.load(), 1u);
  }
  EXPECT_EQ(qv::GetLiveObjectCount(), liveAtStart);
}

}  // namespace
