/*
 * Tests the record that carries one listener call inside the WPARAM of a window message. The
 * fixture builds records around a counting listener, and the tests pass a record's address to Run
 * or Discard. Afterwards they compare the listener's reference count with the counters that
 * CountRelease fills. The rule under test is who ends up owning the data: a listener that was
 * called keeps it, while Discard, or a Create refused for lack of a listener, gives it to the
 * release callback.
 */
#include "DomListenerCall.h"

#include <gtest/gtest.h>

#include "BridgeTestSupport.h"
#include "UIThreadId.h"

namespace {

using bridge_test::CCountingListener;

std::atomic<int> g_released{0};
uint64_t g_releasedData = 0;
// The callback gets only the data and no context, so it reports through globals, which SetUp
// clears for each test.
void CountRelease(uint64_t data) {
  g_releasedData = data;
  ++g_released;
}

class DomListenerCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_released = 0;
    g_releasedData = 0;
    VariantInit(&m_value);
    m_value.vt = VT_BSTR;
    m_value.bstrVal = SysAllocString(TEXT("payload"));
    VariantInit(&m_extra);
  }
  // Also right when a test has already cleared the value, because VariantClear leaves it as
  // VT_EMPTY.
  void TearDown() override { VariantClear(&m_value); }

  DomListenerCall* Make(CCountingListener& listener) {
    DomListenerCall* call = nullptr;
    EXPECT_EQ(DomListenerCall::Create(&listener, TEXT("zrPellick"), m_value, 2, 0x1234, m_extra, CountRelease, &call),
              S_OK);
    return call;
  }

  VARIANT m_value;
  VARIANT m_extra;
};

TEST_F(DomListenerCallTest, RunCallsListenerWithCopiesThenFreesWithoutReleasingData) {
  CCountingListener listener;
  DomListenerCall* call = Make(listener);
  ASSERT_NE(call, nullptr);
  // One reference is the listener's own, the other is held by the record until it is freed.
  EXPECT_EQ(listener.m_refs, 2u);
  // The record's value is its own copy.
  VariantClear(&m_value);

  EXPECT_TRUE(DomListenerCall::Run(call->AsWParam()));
  const auto calls = listener.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].eventName, TEXT("zrPellick"));
  EXPECT_EQ(calls[0].valueType, VT_BSTR);
  EXPECT_EQ(calls[0].valueText, TEXT("payload"));
  EXPECT_EQ(calls[0].kind, 2u);
  EXPECT_EQ(calls[0].data, 0x1234u);
  EXPECT_EQ(listener.ExtraType(), VT_EMPTY);
  EXPECT_EQ(listener.m_refs, 1u);
  EXPECT_EQ(g_released, 0) << "a listener that was called owns the data";
}

TEST_F(DomListenerCallTest, FailingListenerIsReportedAsNotTakenAndStillFreed) {
  CCountingListener listener;
  listener.m_result = E_ABORT;
  // The listener was called, so the data counts as handed over even though it failed: Run returns
  // false, yet nothing is released.
  EXPECT_FALSE(DomListenerCall::Run(Make(listener)->AsWParam()));
  EXPECT_EQ(listener.m_refs, 1u);
  EXPECT_EQ(g_released, 0);
}

TEST_F(DomListenerCallTest, DiscardReleasesListenerAndData) {
  CCountingListener listener;
  DomListenerCall::Discard(Make(listener)->AsWParam());
  EXPECT_EQ(listener.m_refs, 1u);
  EXPECT_EQ(g_released, 1);
  EXPECT_EQ(g_releasedData, 0x1234u);
  EXPECT_TRUE(listener.Calls().empty());
  DomListenerCall::Discard(static_cast<WPARAM>(0));
}

TEST_F(DomListenerCallTest, ZeroWParamIsTaken) { EXPECT_TRUE(DomListenerCall::Run(0)); }

TEST_F(DomListenerCallTest, CreateWithoutListenerReleasesData) {
  // Starts non-null so that the test sees Create write null when it fails.
  DomListenerCall* call = reinterpret_cast<DomListenerCall*>(1);
  EXPECT_EQ(DomListenerCall::Create(nullptr, TEXT("x"), m_value, 1, 7, m_extra, CountRelease, &call), E_INVALIDARG);
  EXPECT_EQ(call, nullptr);
  EXPECT_EQ(g_released, 1);
  EXPECT_EQ(g_releasedData, 7u);
}

TEST_F(DomListenerCallTest, MessageNumberAndRecordedThreadId) {
  EXPECT_EQ(WM_DOMLISTENER_CALL, 0x8191u);
  // The recorded id outlives the test, so the old value is put back at the end.
  const DWORD before = GetRecordedUIThreadId();
  RecordUIThreadId(4242);
  EXPECT_EQ(GetRecordedUIThreadId(), 4242u);
  RecordUIThreadId(before);
}

}  // namespace

namespace {

TEST_F(DomListenerCallTest, OnlyLiveRecordsOfThisProcessAreRunAndEachOnce) {
  CCountingListener listener;
  // Addresses a foreign poster could send: none of them is touched.
  alignas(16) unsigned char forged[sizeof(void*) * 16] = {};
  // The first address is readable memory full of zeros, the other two are not ordinary object
  // addresses. A check that read the record before knowing the address could crash on them.
  for (WPARAM address : {reinterpret_cast<WPARAM>(forged), WPARAM{0x1000}, ~WPARAM{0}}) {
    EXPECT_TRUE(DomListenerCall::Run(address));
    DomListenerCall::Discard(address);
  }
  DomListenerCall* call = Make(listener);
  ASSERT_NE(call, nullptr);
  // Taken before the first Run, which frees the record; after that, call must not be dereferenced.
  const WPARAM posted = call->AsWParam();
  EXPECT_TRUE(DomListenerCall::Run(posted));
  EXPECT_TRUE(DomListenerCall::Run(posted)) << "a second message with the same address is ignored";
  DomListenerCall::Discard(posted);
  EXPECT_EQ(listener.Calls().size(), 1u);
  EXPECT_EQ(listener.m_refs, 1u);
  EXPECT_EQ(g_released, 0);
}

}  // namespace
