// The writer when memory runs out part way through a message. Its own binary: every allocation of
// the process goes through the replaced operator new.
#include "JsonText.h"
#include "ReplacedAllocation.h"

#include <gtest/gtest.h>

#include <string>

// The next allocation of at least this many bytes on the arming thread fails; zero fails none.
namespace {
thread_local size_t t_failFrom = 0;
}

bool FailThisAllocation(size_t size) noexcept {
  if (t_failFrom == 0 || size < t_failFrom) return false;
  t_failFrom = 0;
  return true;
}

namespace {

TEST(JsonTextAllocTest, TextThatCannotGrowIsAFailureNotATruncatedMessage) {
  // Many short members: the writer's own pieces stay small while the text grows past the bound.
  // One growth of the text fails; the writer goes on and later allocations succeed, so nothing but
  // the stream's state tells that a piece is missing.
  Json::Value value(Json::arrayValue);
  for (int i = 0; i < 20000; ++i) {
    value.append(std::string(100, 'a'));
  }
  std::string text = "previous";
  t_failFrom = 1024 * 1024;
  const HRESULT hr = JsonText::Write(value, text);
  EXPECT_EQ(t_failFrom, 0u) << "no allocation failed";
  t_failFrom = 0;
  EXPECT_EQ(hr, E_OUTOFMEMORY);
  EXPECT_TRUE(text.empty()) << text.size() << " bytes left";

  // With memory back the same value is written whole.
  ASSERT_EQ(JsonText::Write(value, text), S_OK);
  // Each member is 102 bytes and a comma; the last has a bracket instead, then one more and the line feed.
  EXPECT_EQ(text.size(), 20000u * 103u + 2u);
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
