// OutputDebugString: stderr when QV_DEBUG_OUTPUT asks for it, and the test captures.
#include <qvplatform/debug.h>
#include <qvplatform/nls.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// Takes debug strings in either encoding, converts each to the other, and hands the pair to
// Deliver, which appends the UTF-16 form to every registered capture and writes the UTF-8 form to
// stderr if that is enabled. A capture registers its State in the shared Sinks list when
// constructed and leaves it when destroyed. Where both locks are needed, the list's lock is taken
// before the capture's own; new code must keep that order.
struct qvp::CDebugOutputCapture::State {
  mutable std::mutex lock;
  std::vector<std::u16string> strings;
};

namespace {

struct Sinks {
  std::mutex lock;
  std::vector<qvp::CDebugOutputCapture::State*> captures;
};

Sinks& GetSinks() {
  static Sinks* sinks = new Sinks;  // never destroyed: lines may come from threads at exit
  return *sinks;
}

// The environment is read at the first call and the answer kept, so later changes have no effect.
// Unset, empty and "0" mean off; any other value, even "00", means on.
bool StderrEnabled() {
  static const bool enabled = [] {
    const char* value = getenv("QV_DEBUG_OUTPUT");
    return value != nullptr && value[0] != 0 && strcmp(value, "0") != 0;
  }();
  return enabled;
}

void Deliver(const std::u16string& text, const std::string& utf8) {
  Sinks& sinks = GetSinks();
  {
    std::lock_guard<std::mutex> guard(sinks.lock);
    for (auto* capture : sinks.captures) {
      std::lock_guard<std::mutex> captureGuard(capture->lock);
      capture->strings.push_back(text);
    }
  }
  if (StderrEnabled()) {
    // The lock is taken again so that lines from several threads do not mix on stderr.
    std::lock_guard<std::mutex> guard(sinks.lock);
    fwrite(utf8.data(), 1, utf8.size(), stderr);
    fflush(stderr);
  }
}

}  // namespace

extern "C" {

void WINAPI OutputDebugStringW(LPCWSTR outputString) {
  if (outputString == nullptr) return;
  std::u16string text(outputString);
  std::string utf8(qvp::Utf16ToUtf8(text.data(), text.size(), nullptr, 0), '\0');
  qvp::Utf16ToUtf8(text.data(), text.size(), utf8.data(), utf8.size());
  Deliver(text, utf8);
}

void WINAPI OutputDebugStringA(LPCSTR outputString) {
  if (outputString == nullptr) return;
  std::string utf8(outputString);
  std::u16string text(qvp::Utf8ToUtf16(utf8.data(), utf8.size(), nullptr, 0), u'\0');
  qvp::Utf8ToUtf16(utf8.data(), utf8.size(), text.data(), text.size());
  Deliver(text, utf8);
}

}  // extern "C"

namespace qvp {

CDebugOutputCapture::CDebugOutputCapture() : m_state(new State) {
  Sinks& sinks = GetSinks();
  std::lock_guard<std::mutex> guard(sinks.lock);
  sinks.captures.push_back(m_state);
}

CDebugOutputCapture::~CDebugOutputCapture() {
  {
    Sinks& sinks = GetSinks();
    std::lock_guard<std::mutex> guard(sinks.lock);
    // Deliver uses the list's pointers only under this lock, so once the entry is gone no delivery
    // can still reach the state deleted below.
    sinks.captures.erase(std::remove(sinks.captures.begin(), sinks.captures.end(), m_state), sinks.captures.end());
  }
  delete m_state;
}

std::vector<std::u16string> CDebugOutputCapture::Strings() const {
  std::lock_guard<std::mutex> guard(m_state->lock);
  return m_state->strings;
}

void CDebugOutputCapture::Clear() {
  std::lock_guard<std::mutex> guard(m_state->lock);
  m_state->strings.clear();
}

}  // namespace qvp
