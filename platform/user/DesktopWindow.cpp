// The desktop window: one top-level window of the system, without size or visibility, so that it
// takes part in no point or class search of the browser's windows.
#include <windows.h>

#include <mutex>

extern "C" {

HWND WINAPI GetDesktopWindow(void) {
  static std::mutex lock;
  static HWND desktop = nullptr;
  std::lock_guard<std::mutex> guard(lock);
  if (desktop == nullptr || !IsWindow(desktop)) {
    qvp::ForeignWindow spec;
    spec.className = u"#32769";
    spec.style = 0;
    desktop = qvp::AddForeignWindow(spec);
  }
  return desktop;
}

}  // extern "C"
