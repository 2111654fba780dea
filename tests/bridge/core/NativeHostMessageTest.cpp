/*
 * Checks that NativeHostMessage::Create packs a JSON text, a window id and a browser kind into a
 * collection of three keys, and that it refuses a null out pointer.
 */
#include "NativeHostMessage.h"

#include <gtest/gtest.h>

#include "qvKeyValueCollection.h"
#include "qvStringObject.h"

namespace {

TEST(NativeHostMessageTest, CreateFillsPayloadWindowAndKind) {
  qv::CObjectPtr<qv::IKeyValueCollection> message;
  // The text carries a two-byte UTF-8 character (C3 A9) and a closing newline; both have to come
  // back unchanged from GetStringA at the end.
  ASSERT_EQ(NativeHostMessage::Create(BROWSER_KIND_CHROME, 5, "{\"a\":\"\xC3\xA9\"}\n", message.Receive()), S_OK);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->GetCount(), 3u);
  uint32_t value = 0;
  EXPECT_TRUE(message->GetDWORD(NativeHostMessageKey::WindowId, &value));
  EXPECT_EQ(value, 5u);
  EXPECT_TRUE(message->GetDWORD(NativeHostMessageKey::BrowserKind, &value));
  EXPECT_EQ(value, 3u);
  qv::CObjectPtr<qv::IObject> payload;
  ASSERT_TRUE(message->GetObject(NativeHostMessageKey::Payload, payload.Receive()));
  qv::CObjectPtr<qv::IString> text;
  ASSERT_TRUE(qv::Succeeded(text.QueryFrom(payload, qv::IID_IString)));
  EXPECT_STREQ(text->GetStringA(), "{\"a\":\"\xC3\xA9\"}\n");
}

TEST(NativeHostMessageTest, CreateRefusesNullOut) {
  EXPECT_EQ(NativeHostMessage::Create(BROWSER_KIND_CHROME, 5, "{}\n", nullptr), E_POINTER);
}

}  // namespace
