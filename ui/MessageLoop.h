// A thread's message loop with message filters that see each message before it is translated
// and dispatched, in the manner of the class library's loop.
#pragma once

#include <windows.h>

#include <vector>

class CMessageFilter {
 public:
  // TRUE when the message was taken: it is then neither translated nor dispatched.
  virtual BOOL PreTranslateMessage(MSG* msg) = 0;

 protected:
  ~CMessageFilter() = default;
};

// Used by its own thread only.
class CMessageLoop {
 public:
  void AddMessageFilter(CMessageFilter* filter);
  void RemoveMessageFilter(CMessageFilter* filter);
  // Until WM_QUIT, whose wParam it gives back; an error from GetMessageW is skipped.
  int Run();

 private:
  BOOL PreTranslateMessage(MSG* msg);

  std::vector<CMessageFilter*> m_filters;
};
