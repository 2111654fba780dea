// The extension's reports about the bar's page, on the tab thread: clicks and key-ups (the close
// button among them), the page having loaded with its element list, forged senders, and events
// still pending when the tab goes.
#include <future>
#include <thread>

#include "InfoBarFixture.h"
#include "dom/HTMLElementImpl.h"
#include "ui/IEventValueData.h"
#include "ui/IKeyEventData.h"
#include "qvWString.h"

namespace {

using uitest::CBarFixture;
using uitest::CExtensionPeer;
using uitest::CTestContent;
using uitest::WAIT_MS;

// An event object of a plug-in's own, with key data or a value.
class CDataEvent : public IKeyEventData, public IEventValueData {
 public:
  qv::Result QueryInterface(const GUID& id, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    if (id == IID_IKeyEventData && m_keys) return qv::AnswerInterface(static_cast<IKeyEventData*>(this), out);
    if (id == IID_IEventValueData && m_hasValue) return qv::AnswerInterface(static_cast<IEventValueData*>(this), out);
    if (id == qv::PRIMARY_INTERFACE_ID) return qv::AnswerInterface(static_cast<IKeyEventData*>(this), out);
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  uint64_t AddRef() override { return ++m_refs; }
  uint64_t Release() override { return --m_refs; }
  uint32_t GetAltKey() override { return m_alt; }
  uint32_t GetCtrlKey() override { return m_ctrl; }
  uint32_t GetReserved5() override { return 1; }
  uint32_t GetMetaKey() override { return m_meta; }
  uint32_t GetReserved7() override { return 1; }
  uint32_t GetShiftKey() override { return m_shift; }
  uint32_t GetReserved9() override { return 1; }
  uint32_t GetKeyCode() override { return 13; }
  int32_t GetValue() override { return m_value; }

  std::atomic<uint64_t> m_refs{1};
  bool m_keys = false;
  uint32_t m_alt = 0, m_ctrl = 0, m_meta = 0, m_shift = 0;
  bool m_hasValue = false;
  int32_t m_value = 0;
};

class InfoBarEventsTest : public CBarFixture {
 protected:
  // An element event handed to the bar as the proxy hands it (one reference each).
  HRESULT Post(const char* id, uint32_t code, CDataEvent* event) {
    const uint32_t tabId = TAB;
    const uint32_t windowId = WINDOW;
    qv::CObjectPtr<IHTMLElement> element;
    EXPECT_EQ(HTMLElementImpl::CreateById(m_tab, id, "input", &tabId, &windowId, element.Receive()), S_OK);
    qv::WString wide = uitest::WidePath(id);
    event->AddRef();
    bool handled = false;
    return Impl(m_tab)->OnElementEvent(element.Detach(), wide.c_str(), code, 1, 2, static_cast<IKeyEventData*>(event),
                                       &handled);
  }
  // What reached the content since the journal was last cleared, in order, once the tab thread
  // ran every task queued so far (a window event queued after them has reached it).
  std::vector<std::string> Delivered() {
    EXPECT_EQ(Impl(m_tab)->OnWindowEvent(0, 0), S_OK);
    EXPECT_TRUE(m_content->m_journal.WaitFor("loaded"));
    std::vector<std::string> lines;
    for (const auto& line : m_content->m_journal.Lines()) {
      if (line.what == "loaded") break;
      EXPECT_EQ(line.threadId, m_tab->GetTabThreadId()) << line.what;
      lines.push_back(line.what);
    }
    m_content->m_journal.Clear();
    return lines;
  }
};

TEST_F(InfoBarEventsTest, AClickOnTheCloseButtonInAnyCaseHidesTheBar) {
  ShowWith(TEXT("Offer"));
  ASSERT_EQ(HtmlEvent("keyup", HtmlWindowInfoBar, R"({"id":"zrCloseButton","keyCode":13})"), S_OK);
  EXPECT_EQ(Delivered(), std::vector<std::string>{});
  EXPECT_TRUE(Visible());

  ASSERT_EQ(HtmlEvent("click", HtmlWindowInfoBar, R"({"id":"ZRCLOSEBUTTON"})"), S_OK);
  ASSERT_TRUE(m_peer.WaitFor("CloseInfobar", 1));
  EXPECT_FALSE(Visible());
  // The content hears the hiding, never the click.
  EXPECT_EQ(Delivered(), std::vector<std::string>{"visibility 1"});
  EXPECT_EQ(m_peer.Count("CloseInfobar"), 1u);
}

TEST_F(InfoBarEventsTest, ClicksAndKeyUpsOnOtherElementsReachTheContentOnTheTabThread) {
  ShowWith(TEXT("Offer"));
  ASSERT_EQ(HtmlEvent("click", HtmlWindowInfoBar, R"({"id":"save","type":"button"})"), S_OK);
  ASSERT_EQ(HtmlEvent("keyup", HtmlWindowInfoBar, R"({"id":"save","keyCode":65,"shiftKey":true})"), S_OK);
  ASSERT_EQ(HtmlEvent("keyup", HtmlWindowInfoBar, R"({"id":"save","keyCode":13,"altKey":true,"ctrlKey":true})"),
            S_OK);
  // The extension's key events carry their key and flags as the DOM's key event.
  EXPECT_EQ(Delivered(), (std::vector<std::string>{"event 0 save element", "event 5 save element key 65 0100",
                                                   "event 5 save element key 13 0011"}));
}

TEST_F(InfoBarEventsTest, EventCodesAndKeyDataMapToKindsAndKeyboardFlags) {
  ASSERT_EQ(m_bar->SetContent(nullptr, m_content.get()), S_OK);
  struct Case {
    const char* id;
    uint32_t code;
    bool keys;
    uint32_t alt, ctrl, meta, shift;
    bool hasValue;
    int32_t value;
    const char* delivered;  // null: nothing
  } cases[] = {
      {"a", 257, true, 1, 0, 0, 0, false, 0, "event 5 a element key 13 0001"},  // alt only: flag 4
      {"b", 257, true, 0, 0, 0, 1, false, 0, "event 5 b element key 13 0100"},  // shift only: flag 2
      {"c", 257, true, 0, 1, 0, 0, false, 0, "event 5 c element key 13 0010"},
      {"d", 257, true, 0, 0, 1, 0, false, 0, "event 5 d element key 13 1000"},
      {"e", 257, true, 2, 0, 0, 0, false, 0, "event 5 e element key 13 0000"},  // only 1 counts
      {"f", 0, true, 1, 1, 1, 1, false, 0, "event 0 f element"},  // key data only on key-up
      {"g", 2, false, 0, 0, 0, 0, false, 0, "event 1 g element"},
      {"h", 128, false, 0, 0, 0, 0, false, 0, "event 2 h element"},
      {"i", 258, false, 0, 0, 0, 0, true, 7, "event 3 i element"},
      {"j", 258, false, 0, 0, 0, 0, true, 0, "event 4 j element"},
      {"k", 258, false, 0, 0, 0, 0, false, 0, nullptr},  // no value: not delivered
      {"l", 999, false, 0, 0, 0, 0, false, 0, nullptr},
      {"", 0, false, 0, 0, 0, 0, false, 0, nullptr},  // no id
      {"", 258, false, 0, 0, 0, 0, true, 1, "event 3  element"},
  };
  std::vector<CDataEvent> events(std::size(cases));
  std::vector<std::string> expected;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    events[i].m_keys = c.keys;
    events[i].m_alt = c.alt;
    events[i].m_ctrl = c.ctrl;
    events[i].m_meta = c.meta;
    events[i].m_shift = c.shift;
    events[i].m_hasValue = c.hasValue;
    events[i].m_value = c.value;
    ASSERT_EQ(Post(c.id, c.code, &events[i]), S_OK);
    if (c.delivered != nullptr) expected.push_back(c.delivered);
  }
  EXPECT_EQ(Delivered(), expected);
  for (const CDataEvent& event : events) EXPECT_EQ(event.m_refs, 1u);
}

TEST_F(InfoBarEventsTest, ThePageLoadedWithItsElementsAndTheirLookupsNeedNoRequest) {
  ShowWith(TEXT("Offer"));
  ASSERT_EQ(HtmlEvent("docloaded", HtmlWindowInfoBar,
                      R"({"elements":[{"id":"SAVE","type":"button","left":1,"top":2,"right":30,"bottom":40}]})"),
            S_OK);
  ASSERT_TRUE(m_content->m_journal.WaitFor("loaded"));
  EXPECT_EQ(m_content->m_journal.Lines()[0].threadId, m_tab->GetTabThreadId());
  m_peer.Clear();
  qv::CObjectPtr<IUIElement> element;
  ASSERT_EQ(m_bar->GetUIElement(TEXT("save"), element.Receive()), S_OK);
  RECT rect{};
  EXPECT_EQ(element->GetRect(&rect), S_OK);
  EXPECT_EQ(rect.right, 30);
  EXPECT_EQ(rect.bottom, 40);
  EXPECT_EQ(m_peer.Count(nullptr), 0u);

  ASSERT_EQ(HtmlEvent("update_elements", HtmlWindowInfoBar, R"({"elements":[{"id":"other"}]})"), S_OK);
  qv::CObjectPtr<HTMLWindow> window;
  window.Attach(Impl(m_tab)->GetWindow());
  qv::CObjectPtr<IHTMLElement> listed;
  EXPECT_EQ(window->FindListedElement("other", listed.Receive()), S_OK);
  EXPECT_EQ(window->FindListedElement("save", listed.Receive()), S_FALSE);
}

TEST_F(InfoBarEventsTest, ForgedEventsReachNoContent) {
  ShowWith(TEXT("Offer"));
  // A second window with a tab of its own: an event naming our tab in that window is dropped.
  qv::CObjectPtr<TabInstance> other = MakeTab(8, 43);
  ASSERT_TRUE(other);
  HtmlEvent("click", HtmlWindowInfoBar, R"({"id":"zrCloseButton"})", 8, TAB);
  HtmlEvent("click", HtmlWindowInfoBar, R"({"id":"save"})", 8, TAB);
  HtmlEvent("click", HtmlWindowInfoBar, R"({"id":"zrCloseButton"})", 99, TAB);
  // Our tab's toolbar window is not the bar.
  HtmlEvent("click", HtmlWindowToolbar, R"({"id":"zrCloseButton"})");
  EXPECT_EQ(Delivered(), std::vector<std::string>{});
  EXPECT_TRUE(Visible());
  EXPECT_EQ(m_peer.Count("CloseInfobar"), 0u);
}

TEST_F(InfoBarEventsTest, ClosingATabWhoseContentWaitsForTheTabLockEnds) {
  ShowWith(TEXT("Offer"));
  std::promise<void> entered;
  bool once = false;
  TabInstance* tab = m_tab.Get();
  m_content->m_onEvent = [&] {
    if (once) return;
    once = true;
    entered.set_value();
    qv::CLockGuard guard(tab->GetTabLock());
  };
  std::future<void> closed;
  {
    qv::CLockGuard guard(m_tab->GetTabLock());
    ASSERT_EQ(HtmlEvent("click", HtmlWindowInfoBar, R"({"id":"save"})"), S_OK);
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::milliseconds(WAIT_MS)), std::future_status::ready);
    closed = std::async(std::launch::async, [this] { m_manager->RemoveTab(WINDOW, TAB); });
    Sleep(50);  // the close starts while the content still waits
  }
  ASSERT_EQ(closed.wait_for(std::chrono::milliseconds(WAIT_MS)), std::future_status::ready);
  EXPECT_EQ(m_content->m_journal.Texts(), (std::vector<std::string>{"event 0 save element", "visibility 1"}));
  EXPECT_EQ(TabInstance::GetDetachedThreadCountForTest(), 0u);
  m_bar.Release();
  m_tab.Release();
}

// A bar set up on a thread that runs no messages, so that what is posted to it stays pending.
class PendingTaskTest : public CBarFixture {
 protected:
  void SetUp() override {
    m_withoutBar = true;
    CBarFixture::SetUp();
    if (HasFatalFailure()) return;
    BrowserModelSite site = *GetBrowserModelSite();
    site.CreateInfoBar = nullptr;
    SetBrowserModelSite(site);
    m_tab = MakeTab();
    ASSERT_TRUE(m_tab);
    ASSERT_EQ(m_tab->GetInfoBar(), nullptr);
  }
};

TEST_F(PendingTaskTest, AnElementEventPendingWhenTheBarGoesReleasesItsElementAndEvent) {
  InfoBarSvcImpl* bar = nullptr;
  ASSERT_EQ(InfoBarSvcImpl::Create(3, &bar), S_OK);
  std::promise<void> leave;
  std::promise<void> attached;
  std::thread quiet([&] {
    EXPECT_EQ(bar->Initialize(m_tab), S_OK);
    attached.set_value();
    leave.get_future().wait();
  });
  const uint32_t tabId = TAB;
  const uint32_t windowId = WINDOW;
  IHTMLElement* element = nullptr;
  ASSERT_EQ(HTMLElementImpl::CreateById(m_tab, "save", "input", &tabId, &windowId, &element), S_OK);
  element->AddRef();  // ours, to see the bar's go
  CDataEvent event;
  event.AddRef();
  bool handled = false;
  ASSERT_EQ(attached.get_future().wait_for(std::chrono::milliseconds(WAIT_MS)), std::future_status::ready);
  ASSERT_TRUE(bar->IsAttached());
  EXPECT_EQ(bar->OnElementEvent(element, TEXT("save"), 0, 0, 0, static_cast<IKeyEventData*>(&event), &handled), S_OK);
  leave.set_value();
  quiet.join();
  EXPECT_EQ(bar->UninitializeBar(), S_OK);
  EXPECT_EQ(event.m_refs, 1u);
  EXPECT_EQ(element->Release(), 0u);  // the record's reference, and the tab's with it, went
  EXPECT_EQ(m_content->m_journal.Texts(), std::vector<std::string>{});
  static_cast<ITabInfoBar*>(bar)->Release();
}

}  // namespace
