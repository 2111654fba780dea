/*
 * Checks two small building blocks: the base event object, with its handled flag and interface
 * lookup, and a property bag that stores VARIANT values under names. For the bag, the tests fix
 * that a name can be set once, that case matters, and that text is copied both in and out. Failure
 * codes differ by cause, so they are compared exactly.
 */
#include <gtest/gtest.h>

#include "ChromeData.h"
#include "EventImpl.h"
#include "FrameworkTestSupport.h"
#include "qvWString.h"

namespace {

constexpr GUID kType = framework::MakeGuid("33333333-0000-0000-0000-000000000001");
constexpr GUID kAlias = framework::MakeGuid("33333333-0000-0000-0000-000000000002");

class CAliasedEvent : public TEventObject<IEvent> {
 public:
  static CAliasedEvent* New() {
    auto* event = new CAliasedEvent();
    event->AddRef();
    return event;
  }

 private:
  // The alias is passed by address; kAlias has static storage, so the pointer stays valid for as
  // long as an event can live.
  CAliasedEvent() : TEventObject<IEvent>(kType, &kAlias) {}
};

TEST(EventBase, HandledFlagIsSetOnceAndStays) {
  qv::CObjectPtr<CAliasedEvent> event;
  event.Attach(CAliasedEvent::New());
  // Starts as true so that the check for false proves the call wrote the value.
  bool handled = true;
  EXPECT_EQ(event->IsHandled(&handled), S_OK);
  EXPECT_FALSE(handled);
  EXPECT_EQ(event->SetHandled(), S_OK);
  EXPECT_EQ(event->SetHandled(), S_OK);
  EXPECT_EQ(event->IsHandled(&handled), S_OK);
  EXPECT_TRUE(handled);
  GUID type{};
  EXPECT_EQ(event->GetType(&type), S_OK);
  EXPECT_EQ(type, kType);
}

TEST(EventBase, QueryInterfaceAnswersTheBaseTheTypeAndTheAlias) {
  qv::CObjectPtr<CAliasedEvent> event;
  event.Attach(CAliasedEvent::New());
  for (const GUID& id : {qv::PRIMARY_INTERFACE_ID, IID_IEvent, kType, kAlias}) {
    qv::CObjectPtr<IEvent> itf;
    EXPECT_EQ(event->QueryInterface(id, itf.ReceiveVoid()), qv::Result::Ok);
    // Each id has to yield the same interface pointer, not merely succeed.
    EXPECT_EQ(itf.Get(), static_cast<IEvent*>(event.Get()));
  }
  // A non-null start value shows that a failed lookup clears the out pointer.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(event->QueryInterface(IID_IPublisher, &out), qv::Result::NoInterface);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(event->QueryInterface(kType, nullptr), qv::Result::InvalidArgument);
}

TEST(ChromeDataBag, NamesAreSetOnceAndCompareWithCase) {
  ChromeData bag;
  VARIANT value;
  VariantInit(&value);
  EXPECT_EQ(bag.GetProperty(TEXT("count"), &value), E_FAIL);  // nothing in the bag yet
  EXPECT_EQ(bag.SetData(TEXT("a"), &value), E_INVALIDARG);    // empty
  value.vt = VT_I4;
  value.lVal = 1;
  EXPECT_EQ(bag.SetData(nullptr, &value), E_INVALIDARG);
  EXPECT_EQ(bag.SetData(TEXT("count"), &value), S_OK);
  value.lVal = 2;
  // The refused second set leaves the first value in place, as the read of 1 below shows.
  EXPECT_EQ(bag.SetData(TEXT("count"), &value), E_INVALIDARG);
  EXPECT_EQ(bag.SetData(TEXT("Count"), &value), S_OK);

  VARIANT read;
  EXPECT_EQ(bag.GetProperty(TEXT("count"), &read), S_OK);
  EXPECT_EQ(read.lVal, 1);
  EXPECT_EQ(bag.GetProperty(TEXT("Count"), &read), S_OK);
  EXPECT_EQ(read.lVal, 2);
  // In a bag that holds something, an unknown name is E_INVALIDARG; E_FAIL is the answer of an
  // empty bag. The out value is set to VT_EMPTY even so.
  EXPECT_EQ(bag.GetProperty(TEXT("COUNT"), &read), E_INVALIDARG);
  EXPECT_EQ(read.vt, VT_EMPTY);
  EXPECT_EQ(bag.GetProperty(TEXT(""), &read), E_INVALIDARG);
}

TEST(ChromeDataBag, TextValuesAreCopied) {
  ChromeData bag;
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = SysAllocString(TEXT("https://example.test/"));
  ASSERT_EQ(bag.SetData(TEXT("url"), &value), S_OK);
  // Frees the source string before the read, so a bag that had kept only the pointer could not
  // pass.
  VariantClear(&value);
  VARIANT read;
  ASSERT_EQ(bag.GetProperty(TEXT("url"), &read), S_OK);
  EXPECT_EQ(qv::WString(read.bstrVal), TEXT("https://example.test/"));
  VariantClear(&read);
}

}  // namespace
