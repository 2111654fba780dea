// The UI element: which page operation each of its operations becomes, the window's element list
// preferred for lookups and positions, and the elements it makes sharing its surface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dom/IHTMLElement.h"
#include "qvIndexValueCollection.h"
#include "qvModuleState.h"
#include "qvStringObject.h"
#include "ui/HTMLWindow.h"
#include "ui/UIElementImpl.h"
#include "qvWString.h"

namespace {

// An HTML element that journals every call and answers as scripted.
class CScriptedElement : public IHTMLElement {
 public:
  // Both strings are copied, and the tag name defaults to "div", so an element made from an id
  // alone takes the HTML path when its text is read.
  explicit CScriptedElement(const char* id, const char* type = "div") : m_id(id), m_type(type) {}

  qv::Result QueryInterface(const GUID& id, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    if (id == IID_IHTMLElement || id == qv::PRIMARY_INTERFACE_ID) return qv::AnswerInterface(this, out);
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  uint64_t AddRef() override { return ++m_refs; }
  // Counts but never deletes, because the tests keep these elements on the stack. The count starts
  // at 1 for that stack owner, so finding 1 again shows that the code under test gave back every
  // reference it took.
  uint64_t Release() override { return --m_refs; }

  HRESULT GetElementByIdW(const WCHAR*, IHTMLElement**) override { return Note("GetElementByIdW"), E_NOTIMPL; }
  // Answers m_found whatever the id. The journal entry is what shows which id was asked for, and a
  // null m_found stands for an element the page does not have.
  HRESULT GetElementById(const char* id, IHTMLElement** out) override {
    Note(std::string("GetElementById ") + id);
    *out = m_found;
    // The out pointer carries a reference of its own, which the caller has to release.
    if (m_found != nullptr) m_found->AddRef();
    return m_found != nullptr ? S_OK : E_FAIL;
  }
  // Leaves no journal entry, so the expected call lists stay the same however often a lookup
  // compares ids.
  HRESULT GetId(qv::IString** inout) override { return Text(m_id, inout); }
  HRESULT GetParentElement(IHTMLElement** out) override {
    Note("GetParentElement");
    *out = m_found;
    if (m_found != nullptr) m_found->AddRef();
    return m_found != nullptr ? S_OK : E_FAIL;
  }
  HRESULT GetType(qv::IString** inout) override {
    Note("GetType");
    return Text(m_type, inout);
  }
  HRESULT GetElementText(qv::IString** out, bool encrypted) override {
    Note(std::string("GetElementText ") + (encrypted ? "1" : "0"));
    return Answer(out);
  }
  HRESULT GetElementHtml(qv::IString** out, uint32_t outer) override {
    Note("GetElementHtml " + std::to_string(outer));
    return Answer(out);
  }
  HRESULT GetAttributeByName(const char* name, qv::IString** out) override {
    Note(std::string("GetAttributeByName ") + name);
    return Answer(out);
  }
  HRESULT GetElementLocation(RECT* out, uint32_t type) override {
    Note("GetElementLocation " + std::to_string(type));
    // A failed read leaves the caller's rectangle as it was, so any clearing a test sees after a
    // failure was done by the element under test.
    if (SUCCEEDED(m_locationResult)) *out = m_location;
    return m_locationResult;
  }
  HRESULT Reserved1() override { return E_NOTIMPL; }
  HRESULT ReplaceElementHtml(const char* html, uint32_t length) override {
    Note(std::string("ReplaceElementHtml ") + html + " " + std::to_string(length));
    return S_OK;
  }
  HRESULT SetElementText(const WCHAR* text, uint32_t length) override {
    // Takes exactly length characters rather than looking for a terminator. An empty text is
    // journaled as "SetElementText  0", with two spaces. Each wide character is narrowed to one
    // char, so only ASCII text is journaled faithfully.
    Note("SetElementText " + std::string(text, text + length) + " " + std::to_string(length));
    return m_result;
  }
  HRESULT Reserved2() override { return E_NOTIMPL; }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT SetAttributeByName(const char* name, const WCHAR* value) override {
    Note(std::string("SetAttributeByName ") + name + "=" + std::string(value, value + std::char_traits<WCHAR>::length(value)));
    return m_result;
  }
  HRESULT Reserved4(uint32_t a, uint32_t b, bool flag) override {
    // All three arguments go into the entry, so a forwarded call of 3, 4, true reads "Reserved4 3
    // 4 1".
    Note("Reserved4 " + std::to_string(a) + " " + std::to_string(b) + " " + (flag ? "1" : "0"));
    return E_NOTIMPL;
  }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT SetInnerHtml(const WCHAR*) override { return E_NOTIMPL; }

  // Swaps the journal out, so each expectation covers only the calls made since the previous Take.
  std::vector<std::string> Take() {
    std::vector<std::string> calls;
    calls.swap(m_calls);
    return calls;
  }

  std::atomic<uint64_t> m_refs{1};
  HRESULT m_result = S_OK;
  bool m_withString = true;   // a successful read hands out a string
  qv::WString m_answer = TEXT("answer");
  HRESULT m_locationResult = S_OK;
  RECT m_location{1, 2, 3, 4};
  IHTMLElement* m_found = nullptr;

 private:
  void Note(const std::string& call) { m_calls.push_back(call); }
  // Scripts three outcomes for the reads that use it: a failed m_result, a success without a
  // string when m_withString is false, and a success with a new string. In the first two, out is
  // not written.
  HRESULT Answer(qv::IString** out) {
    if (FAILED(m_result) || !m_withString) return m_result;
    *out = qv::CStringImpl::CreateW(m_answer.c_str());
    return m_result;
  }
  // Fills an in-out string. An object the caller passes in is reused and a null one is replaced by
  // a new object. It ignores m_result, so reads of the id and tag name succeed even when the other
  // operations are scripted to fail.
  static HRESULT Text(const std::string& text, qv::IString** inout) {
    qv::IString* object = *inout;
    if (object == nullptr) {
      object = qv::CStringImpl::Create();
    } else {
      // The returned pointer counts as a reference in its own right, on top of the one the caller
      // already holds on the object it passed in.
      object->AddRef();
    }
    object->SetStringA(text.c_str());
    *inout = object;
    return S_OK;
  }

  std::string m_id;
  std::string m_type;
  std::vector<std::string> m_calls;
};

class COwner : public IUIElementOwner {
 public:
  HRESULT OwnerReserved() override { return E_NOTIMPL; }
};

class UIElementTest : public ::testing::Test {
 protected:
  // Remembers a baseline instead of expecting zero, so objects that were alive before the test do
  // not disturb the leak check.
  void SetUp() override { m_liveAtStart = qv::GetLiveObjectCount(); }
  void TearDown() override {
    // The window is a fixture member and would outlive TearDown, so it has to go before the live
    // objects are counted.
    m_window.Release();
    EXPECT_EQ(qv::GetLiveObjectCount(), m_liveAtStart);
  }

  // Makes an element on the fixture's owner and ids. With withWindow set, List must have run
  // first, because m_window is null until then and the element would get no window.
  qv::CObjectPtr<IUIElement> Make(IHTMLElement* element, bool withWindow = false) {
    qv::CObjectPtr<IUIElement> made;
    HTMLWindow* window = withWindow ? m_window.Get() : nullptr;
    EXPECT_EQ(UIElementImpl::Create(&m_owner, element, &m_tabId, &m_windowId, &window, made.Receive()), S_OK);
    return made;
  }
  // A window listing `elements`.
  void List(std::vector<IHTMLElement*> elements) {
    ASSERT_EQ(HTMLWindow::Create(nullptr, m_window.Receive()), S_OK);
    qv::CObjectPtr<qv::IIndexValueCollection> list;
    list.Attach(qv::CIndexValueCollectionImpl::Create());
    for (IHTMLElement* element : elements) ASSERT_TRUE(list->AddObject(element));
    qv::IIndexValueCollection* lent = list;
    m_window->SetElementList(&lent);
  }

  // A null BSTR becomes a visible "<null>", so a missing string fails the comparison with a
  // readable message. The length comes from the BSTR itself and not from a terminator.
  static qv::WString Text(BSTR text) {
    return text != nullptr ? qv::WString(text, SysStringLen(text)) : TEXT("<null>");
  }

  uint32_t m_liveAtStart = 0;
  COwner m_owner;
  uint32_t m_tabId = 12;
  uint32_t m_windowId = 7;
  qv::CObjectPtr<HTMLWindow> m_window;
};

TEST_F(UIElementTest, CreateNeedsAnOwnerAndAnElementAndAnswersItsInterface) {
  CScriptedElement element("e");
  qv::CObjectPtr<IUIElement> made;
  HTMLWindow* none = nullptr;
  EXPECT_EQ(UIElementImpl::Create(nullptr, &element, &m_tabId, &m_windowId, &none, made.Receive()), E_INVALIDARG);
  EXPECT_EQ(UIElementImpl::Create(&m_owner, nullptr, &m_tabId, &m_windowId, &none, made.Receive()), E_INVALIDARG);
  EXPECT_FALSE(made);
  // A refused Create must not keep a reference to the element it was given.
  EXPECT_EQ(element.m_refs, 1u);

  made = Make(&element);
  qv::CObjectPtr<IUIElement> same;
  EXPECT_EQ(made->QueryInterface(IID_IUIElement, same.ReceiveVoid()), qv::Result::Ok);
  EXPECT_EQ(same.Get(), made.Get());
  EXPECT_EQ(made->QueryInterface(qv::PRIMARY_INTERFACE_ID, same.ReceiveVoid()), qv::Result::Ok);
  // Starts out non-null, so the null found afterwards proves that the refused query cleared it.
  void* other = &same;
  EXPECT_EQ(made->QueryInterface(IID_IHTMLElement, &other), qv::Result::NoInterface);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(made->QueryInterface(IID_IUIElement, nullptr), qv::Result::InvalidArgument);
  // Both pointers refer to the one UI element, so both must be released before it lets go of the
  // page element.
  same.Release();
  made.Release();
  EXPECT_EQ(element.m_refs, 1u);
}

TEST_F(UIElementTest, TextOfInputsIsTheirTextAndOfOthersTheirHtml) {
  // The tag name is matched without regard to case. Only the text read uses encrypted and only the
  // HTML read uses outer: the first row sets both and gives "GetElementText 1", while the third
  // sets encrypted alone and gives "GetElementHtml 0".
  const struct {
    const char* type;
    bool outer;
    bool encrypted;
    const char* call;
  } cases[] = {{"INPUT", true, true, "GetElementText 1"},
               {"Select", false, false, "GetElementText 0"},
               {"div", false, true, "GetElementHtml 0"},
               {"div", true, false, "GetElementHtml 1"}};
  for (const auto& c : cases) {
    CScriptedElement element("e", c.type);
    auto made = Make(&element);
    BSTR text = nullptr;
    EXPECT_EQ(made->GetText(&text, c.outer, c.encrypted), S_OK);
    EXPECT_EQ(Text(text), TEXT("answer"));
    SysFreeString(text);
    EXPECT_EQ(element.Take(), (std::vector<std::string>{"GetType", c.call})) << c.type;
    // The tag name is asked for once.
    ASSERT_EQ(made->GetText(&text, c.outer, c.encrypted), S_OK);
    SysFreeString(text);
    EXPECT_EQ(element.Take(), std::vector<std::string>{c.call});
  }
}

TEST_F(UIElementTest, AReadWithoutAStringOrAFailedOneLeavesOutAlone) {
  CScriptedElement element("e", "input");
  auto made = Make(&element);
  // A marker that is only compared, never dereferenced or freed. Any write to out would replace
  // it.
  BSTR untouched = reinterpret_cast<BSTR>(0x1);
  BSTR out = untouched;
  element.m_withString = false;
  EXPECT_EQ(made->GetText(&out, false, false), S_OK);
  EXPECT_EQ(made->GetAttribute(TEXT("title"), &out), S_OK);
  // A success without a string is passed on as S_OK by GetText and GetAttribute, but GetHtml turns
  // it into E_FAIL.
  EXPECT_EQ(made->GetHtml(&out, false), E_FAIL);
  EXPECT_EQ(out, untouched);
  // The tag name read does not use m_result, so the error GetText returns comes from the text read
  // itself.
  element.m_result = E_ACCESSDENIED;
  EXPECT_EQ(made->GetText(&out, false, false), E_ACCESSDENIED);
  EXPECT_EQ(made->GetAttribute(TEXT("title"), &out), E_ACCESSDENIED);
  EXPECT_EQ(out, untouched);
  EXPECT_EQ(made->GetAttribute(nullptr, &out), E_INVALIDARG);
}

TEST_F(UIElementTest, ChangesBecomeTheirPageOperations) {
  CScriptedElement element("e");
  auto made = Make(&element);
  BSTR out = nullptr;
  // Null text is accepted and clears the element, giving a call of length 0. Null HTML is refused
  // below and reaches no page operation.
  EXPECT_EQ(made->SetText(nullptr), S_OK);
  EXPECT_EQ(made->SetText(TEXT("ab")), S_OK);
  EXPECT_EQ(made->SetHtml(nullptr), E_INVALIDARG);
  // The HTML goes to the page as UTF-8 and its length counts bytes: 3 for the opening tag, 2 for
  // the accented letter (C3 A9) and 4 for the closing tag make 9.
  EXPECT_EQ(made->SetHtml(TEXT("<i>\u00e9</i>")), S_OK);
  EXPECT_EQ(made->SetAttribute(TEXT("data-x"), TEXT("v")), S_OK);
  EXPECT_EQ(made->GetId(&out), S_OK);
  SysFreeString(out);
  EXPECT_EQ(made->GetHtml(&out, true), S_OK);
  SysFreeString(out);
  EXPECT_EQ(made->Update(), S_OK);
  EXPECT_EQ(made->Reserved(), E_NOTIMPL);
  EXPECT_EQ(made->ForwardToElement(3, 4, true), E_NOTIMPL);
  // Update and Reserved leave no entry here. GetId shows up as a read of the "id" attribute, and
  // GetHtml asks for the tag name before it reads the HTML.
  EXPECT_EQ(element.Take(), (std::vector<std::string>{"SetElementText  0", "SetElementText ab 2",
                                                      "ReplaceElementHtml <i>\xC3\xA9</i> 9", "SetAttributeByName data-x=v",
                                                      "GetAttributeByName id", "GetType", "GetElementHtml 1",
                                                      "Reserved4 3 4 1"}));
  element.m_result = E_FAIL;
  EXPECT_EQ(made->SetText(TEXT("x")), E_FAIL);
  EXPECT_EQ(made->SetAttribute(TEXT("data-x"), TEXT("v")), E_FAIL);
}

TEST_F(UIElementTest, ListedElementsAreFoundWithoutARequestIgnoringCase) {
  CScriptedElement root("root");
  CScriptedElement listed("Save", "button");
  CScriptedElement page("page");
  List({&listed});
  // The page's answer is a different element from the listed one, so the pointer found tells which
  // source was used.
  root.m_found = &page;
  auto made = Make(&root, true);

  qv::CObjectPtr<IUIElement> found;
  ASSERT_EQ(made->GetElementById(TEXT("SAVE"), found.Receive()), S_OK);
  EXPECT_EQ(static_cast<UIElementImpl*>(found.Get())->GetElement(), &listed);
  // An empty journal on the root shows that the window's list alone answered "SAVE" with the
  // element whose id is "Save".
  EXPECT_EQ(root.Take(), std::vector<std::string>{});

  ASSERT_EQ(made->GetElementById(TEXT("other"), found.Receive()), S_OK);
  EXPECT_EQ(static_cast<UIElementImpl*>(found.Get())->GetElement(), &page);
  EXPECT_EQ(root.Take(), std::vector<std::string>{"GetElementById other"});

  root.m_found = nullptr;
  EXPECT_EQ(made->GetElementById(TEXT("gone"), found.Receive()), E_FAIL);
  EXPECT_EQ(made->GetElementById(nullptr, found.Receive()), E_INVALIDARG);
  // Without a window every lookup asks the page.
  auto alone = Make(&root);
  // This id is in the window's list, but the element was made without a window, so it asks the
  // page, which now finds nothing.
  EXPECT_EQ(alone->GetElementById(TEXT("save"), found.Receive()), E_FAIL);
  EXPECT_EQ(root.Take(), (std::vector<std::string>{"GetElementById gone", "GetElementById save"}));
  // The window belongs to the fixture and would otherwise be released only in TearDown, when the
  // stack elements it lists are already destroyed.
  found.Release();
  made.Release();
  m_window.Release();  // before the listed elements go
}

TEST_F(UIElementTest, ElementsMadeFromAnElementShareItsSurface) {
  CScriptedElement root("root");
  CScriptedElement parent("parent");
  // An empty list makes the lookup by id miss and go to the page, so both new elements are built
  // from the page's answers.
  List({});
  root.m_found = &parent;
  auto made = Make(&root, true);
  qv::CObjectPtr<IUIElement> byId, up;
  ASSERT_EQ(made->GetElementById(TEXT("x"), byId.Receive()), S_OK);
  ASSERT_EQ(made->GetParent(up.Receive()), S_OK);
  for (IUIElement* other : {byId.Get(), up.Get()}) {
    auto* impl = static_cast<UIElementImpl*>(other);
    EXPECT_EQ(impl->GetOwner(), &m_owner);
    EXPECT_EQ(impl->GetTabId(), m_tabId);
    EXPECT_EQ(impl->GetWindowId(), m_windowId);
    EXPECT_EQ(impl->GetWindow(), m_window.Get());
  }
  root.m_found = nullptr;
  EXPECT_EQ(made->GetParent(up.Receive()), E_FAIL);
}

TEST_F(UIElementTest, ARectComesFromTheListedElementOrElseTheElementItself) {
  CScriptedElement self("Save");
  CScriptedElement listed("save");
  // Differs from the default location of 1, 2, 3, 4, so the rectangle shows which element supplied
  // it.
  listed.m_location = RECT{10, 20, 30, 40};
  List({&listed});
  auto made = Make(&self, true);
  RECT rect{9, 9, 9, 9};
  EXPECT_EQ(made->GetRect(&rect), S_OK);
  EXPECT_EQ(rect.left, 10);
  EXPECT_EQ(rect.bottom, 40);
  EXPECT_EQ(listed.Take(), std::vector<std::string>{"GetElementLocation 1"});
  EXPECT_EQ(self.Take(), std::vector<std::string>{});

  // A listed element whose location cannot be read: its failure, and an empty rectangle.
  listed.m_locationResult = E_FAIL;
  // The listed element's failure is final: there is no second try on the element itself, whose own
  // location would have been readable.
  EXPECT_EQ(made->GetRect(&rect), E_FAIL);
  // The rectangle held 10, 20, 30, 40 from the read before, a sum of 100. The scripted element
  // writes nothing on failure, so the zeros come from GetRect.
  EXPECT_EQ(rect.left + rect.top + rect.right + rect.bottom, 0);

  CScriptedElement unlisted("other");
  unlisted.m_locationResult = E_ACCESSDENIED;
  // No listed id matches "other", so this element's own location is read and its own error comes
  // back.
  auto second = Make(&unlisted, true);
  EXPECT_EQ(second->GetRect(&rect), E_ACCESSDENIED);
  EXPECT_EQ(unlisted.Take(), std::vector<std::string>{"GetElementLocation 1"});
  unlisted.m_locationResult = S_OK;
  EXPECT_EQ(second->GetRect(&rect), S_OK);
  EXPECT_EQ(rect.right, 3);
  second.Release();
  made.Release();
  m_window.Release();  // before the listed elements go
}

}  // namespace
