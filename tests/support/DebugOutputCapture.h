// Collects what every thread of the process writes with OutputDebugStringW while it lives (one
// capture at a time).
// The platform layer has a capture of its own; on Windows the text reaches a debugger as an
// exception that the process's vectored handlers see first.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "qvWString.h"

#if defined(_WIN32)

namespace testsupport {

class CDebugOutputCapture {
 public:
  CDebugOutputCapture() : m_handler(AddVectoredExceptionHandler(1, &Handler)) {
    std::lock_guard<std::mutex> hold(Lock());
    Current() = this;
  }
  ~CDebugOutputCapture() {
    RemoveVectoredExceptionHandler(m_handler);
    std::lock_guard<std::mutex> hold(Lock());
    Current() = nullptr;
  }
  CDebugOutputCapture(const CDebugOutputCapture&) = delete;
  CDebugOutputCapture& operator=(const CDebugOutputCapture&) = delete;

  std::vector<qv::WString> Strings() const {
    std::lock_guard<std::mutex> hold(Lock());
    return m_strings;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(Lock());
    m_strings.clear();
  }

 private:
  static constexpr DWORD kPrintWide = 0x4001000A;  // DBG_PRINTEXCEPTION_WIDE_C
  static constexpr DWORD kPrint = 0x40010006;      // DBG_PRINTEXCEPTION_C

  // The wide form carries the text; the system raises the narrow form after it when no debugger
  // took the wide one, which this thread then skips. Both hold the length with the terminator.
  static LONG CALLBACK Handler(EXCEPTION_POINTERS* pointers) {
    static thread_local bool wideSeen = false;
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    if ((record->ExceptionCode != kPrintWide && record->ExceptionCode != kPrint) || record->NumberParameters < 2)
      return EXCEPTION_CONTINUE_SEARCH;
    qv::WString text;
    const size_t length = static_cast<size_t>(record->ExceptionInformation[0]);
    if (record->ExceptionCode == kPrintWide) {
      wideSeen = true;
      const auto* wide = reinterpret_cast<const WCHAR*>(record->ExceptionInformation[1]);
      text.assign(wide, length > 0 ? length - 1 : 0);
    } else if (wideSeen) {
      wideSeen = false;
      return EXCEPTION_CONTINUE_SEARCH;
    } else {
      const auto* narrow = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
      const int size = length > 1 ? static_cast<int>(length - 1) : 0;
      text.resize(static_cast<size_t>(size));
      text.resize(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, narrow, size, text.data(), size)));
    }
    std::lock_guard<std::mutex> hold(Lock());
    if (Current() != nullptr) Current()->m_strings.push_back(text);
    return EXCEPTION_CONTINUE_SEARCH;
  }
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static CDebugOutputCapture*& Current() {
    static CDebugOutputCapture* current = nullptr;
    return current;
  }

  PVOID m_handler;
  std::vector<qv::WString> m_strings;
};

}  // namespace testsupport

#else

#include <qvplatform/debug.h>

namespace testsupport {
using CDebugOutputCapture = qvp::CDebugOutputCapture;
}  // namespace testsupport

#endif
