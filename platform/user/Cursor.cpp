// GetCursorPos and SetCursorPos: the process keeps one cursor position, which tests set.
#include <qvplatform/user.h>

#include <atomic>
#include <cstdint>

namespace {

// x in the high half, y in the low half, so that a reader never sees half of a move.
std::atomic<uint64_t> g_cursor{0};

}  // namespace

extern "C" {

BOOL WINAPI GetCursorPos(LPPOINT lpPoint) {
  if (lpPoint == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const uint64_t packed = g_cursor.load(std::memory_order_acquire);
  lpPoint->x = static_cast<LONG>(static_cast<int32_t>(packed >> 32));
  lpPoint->y = static_cast<LONG>(static_cast<int32_t>(packed & 0xFFFFFFFFu));
  return TRUE;
}

BOOL WINAPI SetCursorPos(int X, int Y) {
  const uint64_t packed = (static_cast<uint64_t>(static_cast<uint32_t>(X)) << 32) | static_cast<uint32_t>(Y);
  g_cursor.store(packed, std::memory_order_release);
  return TRUE;
}

}  // extern "C"
