// The key event: what it was made with is what it answers, and it counts as a live object.
#include <windows.h>

#include <gtest/gtest.h>

#include "qvModuleState.h"
#include "ui/KeyboardEventImpl.h"

TEST(KeyboardEvent, AnswersTheValuesItWasMadeWith) {
  // The codes include both ends of the 32-bit range, 0 and 0xFFFFFFFF, so a narrowed or signed
  // value would show.
  struct {
    uint32_t code;
    bool flags[4];
  } cases[] = {{13, {true, false, false, true}}, {0, {false, false, false, false}},
               {0xFFFFFFFFu, {true, true, true, true}}, {65, {false, true, false, false}}};
  const uint32_t before = qv::GetLiveObjectCount();
  for (const auto& c : cases) {
    IKeyboardEvent* event = nullptr;
    ASSERT_EQ(CKeyboardEventImpl::Create(c.code, c.flags[0], c.flags[1], c.flags[2], c.flags[3], &event), S_OK);
    EXPECT_EQ(qv::GetLiveObjectCount(), before + 1);
    // No case uses code 1, so a getter that succeeds without writing is caught.
    uint32_t code = 1;
    EXPECT_EQ(event->GetKeyCode(&code), S_OK);
    EXPECT_EQ(code, c.code);
    // Each flag starts as the opposite of the expected value, so it matches only if its getter
    // wrote it.
    bool flags[4] = {!c.flags[0], !c.flags[1], !c.flags[2], !c.flags[3]};
    EXPECT_EQ(event->GetFlag1(&flags[0]), S_OK);
    EXPECT_EQ(event->GetFlag2(&flags[1]), S_OK);
    EXPECT_EQ(event->GetFlag3(&flags[2]), S_OK);
    EXPECT_EQ(event->GetFlag4(&flags[3]), S_OK);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(flags[i], c.flags[i]) << "flag " << i + 1 << " of code " << c.code;
    }
    EXPECT_EQ(event->GetFlag1(nullptr), E_POINTER);
    EXPECT_EQ(event->GetKeyCode(nullptr), E_POINTER);
    // Drops the only reference, so the live count is back at its baseline before the next case
    // expects exactly one more.
    event->Release();
  }
  EXPECT_EQ(qv::GetLiveObjectCount(), before);
  EXPECT_EQ(CKeyboardEventImpl::Create(1, false, false, false, false, nullptr), E_POINTER);
}

TEST(KeyboardEvent, QueryInterface) {
  IKeyboardEvent* event = nullptr;
  ASSERT_EQ(CKeyboardEventImpl::Create(9, false, false, false, false, &event), S_OK);
  for (const GUID& id : {qv::PRIMARY_INTERFACE_ID, IID_IKeyboardEvent}) {
    void* out = nullptr;
    EXPECT_EQ(event->QueryInterface(id, &out), qv::Result::Ok);
    // Both ids must lead to the same object pointer, since it is compared and released as
    // qv::IObject.
    EXPECT_EQ(out, static_cast<qv::IObject*>(event));
    EXPECT_EQ(static_cast<qv::IObject*>(out)->Release(), 1u);  // the query added one reference
  }
  // Starts out non-null to show that a refused query resets it to null.
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(event->QueryInterface(framework::MakeGuid("0F0E0D0C-0B0A-0908-0706-050403020100"), &out), qv::Result::NoInterface);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(event->QueryInterface(IID_IKeyboardEvent, nullptr), qv::Result::InvalidArgument);
  // Reaching 0 shows that the refused queries added no reference.
  EXPECT_EQ(event->Release(), 0u);
}
