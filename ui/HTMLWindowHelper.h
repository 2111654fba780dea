// Two orders about a tab's HTML windows that go to the extension without an HTMLWindow: whether
// its toolbar is visible (answered within a short time), and close the toolbar or the information
// bar (posted).
#pragma once

#include <windows.h>

#include <cstdint>

class HTMLWindowHelper {
 public:
  static constexpr uint32_t VISIBILITY_TIMEOUT_MS = 100;

  // True only when the extension answered within VISIBILITY_TIMEOUT_MS that it is visible.
  static bool IsToolbarVisible(const uint32_t& windowId, const uint32_t& tabId);
  // Posts "CloseToolbar" (type 0) or "CloseInfobar" (type 1); false for any other type or when
  // the post fails.
  static bool CloseWindow(const uint32_t& windowId, const uint32_t& tabId, uint32_t windowType);
};
