/*
 * Fetches the layout string from the plug-in manager and tests whether it starts with "rtl"; a
 * missing manager, failed call or null string counts as left to right.
 */
#include "PageLayout.h"

#include "browser/PluginManager.h"
#include "qvTrace.h"

bool IsRightToLeftLayout(const WCHAR* layout) {
  if (layout == nullptr) {
    return false;
  }
  const WCHAR rtl[] = TEXT("rtl");
  for (int i = 0; i < 3; ++i) {
    // A shorter string ends the loop here: its terminating zero differs from the expected letter,
    // so nothing behind it is read.
    WCHAR c = layout[i];
    if (c >= TEXT('A') && c <= TEXT('Z')) c = static_cast<WCHAR>(c - TEXT('A') + TEXT('a'));
    if (c != rtl[i]) {
      return false;
    }
  }
  return true;
}

bool ReadRightToLeftLayout(PluginManager* manager) {
  if (manager == nullptr) {
    return false;
  }
  BSTR layout = nullptr;
  const HRESULT hr = manager->GetLayout(&layout);
  const bool rtl = SUCCEEDED(hr) && IsRightToLeftLayout(layout);
  if (FAILED(hr) || layout == nullptr) {
    QV_TRACE_INFO(1, TEXT("no page layout (0x%08X): left to right"), static_cast<unsigned>(hr));
  }
  SysFreeString(layout);
  return rtl;
}
