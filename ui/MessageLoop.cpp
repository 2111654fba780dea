/*
 * Runs a thread's messages past the registered filters, newest first, and translates and
 * dispatches those that no filter takes.
 */
#include "MessageLoop.h"

#include <algorithm>

void CMessageLoop::AddMessageFilter(CMessageFilter* filter) {
  if (filter != nullptr && std::find(m_filters.begin(), m_filters.end(), filter) == m_filters.end())
    m_filters.push_back(filter);
}

void CMessageLoop::RemoveMessageFilter(CMessageFilter* filter) {
  m_filters.erase(std::remove(m_filters.begin(), m_filters.end(), filter), m_filters.end());
}

BOOL CMessageLoop::PreTranslateMessage(MSG* msg) {
  // Latest first; a filter may remove itself while it runs.
  for (size_t k = m_filters.size(); k > 0; --k) {
    // A filter that ran may have shrunk the vector, so the index is cut back to its size: if the
    // newest of three removes two, k falls to 2 and is cut to 1.
    if (k > m_filters.size()) k = m_filters.size();
    if (k == 0) break;
    if (m_filters[k - 1]->PreTranslateMessage(msg)) return TRUE;
  }
  return FALSE;
}

int CMessageLoop::Run() {
  MSG msg{};
  for (;;) {
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == -1) continue;
    if (!got) break;
    if (!PreTranslateMessage(&msg)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return static_cast<int>(msg.wParam);
}
