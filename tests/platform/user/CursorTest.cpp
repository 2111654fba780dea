// The process's one cursor position.
#include <windows.h>

#include <gtest/gtest.h>

TEST(Cursor, KeepsTheLastPositionSet) {
  POINT p = {7, 7};
  const struct {
    int x;
    int y;
  } moves[] = {{0, 0}, {1920, 1080}, {-300, -5}, {INT_MAX, INT_MIN}};
  for (const auto& m : moves) {
    ASSERT_TRUE(SetCursorPos(m.x, m.y));
    ASSERT_TRUE(GetCursorPos(&p));
    EXPECT_EQ(p.x, m.x);
    EXPECT_EQ(p.y, m.y);
  }
  SetLastError(0);
  EXPECT_FALSE(GetCursorPos(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}
