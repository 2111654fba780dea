// Window and tab message sequences from bytes, on a loaded session: every tab is found by its
// bound id, every active tab lies in its window, closing every window leaves no object behind,
// and so does shutting the session down.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "BrowserInstance.h"
#include "StandaloneSession.h"
#include "TabInstance.h"
#include "qvModuleState.h"

namespace {

// Every new tab sets up a context and services on its thread: 32 operations are plenty.
constexpr size_t INPUT_LIMIT = 64;
constexpr uint32_t TAB_IDS = 8;
constexpr int32_t WINDOW_IDS = 4;
// The session is loaded once and shut down and loaded again after this many inputs: its start-up
// and shut-down cost far more than an input's messages.
constexpr uint32_t INPUTS_PER_SESSION = 5000;

struct CFuzzState {
  browsersession::CSession session;
  uint32_t liveWithoutSession = 0;
  uint32_t liveInSession = 0;
  uint32_t inputs = 0;
};

CFuzzState& State() {
  static CFuzzState* state = new CFuzzState();
  return *state;
}

void OpenSession(CFuzzState& state) {
  state.liveWithoutSession = qv::GetLiveObjectCount();
  if (!state.session.Open()) __builtin_trap();
  state.liveInSession = qv::GetLiveObjectCount();
}

// The framework's own workers may drop their last references a moment after a close.
bool LiveCountReturnsTo(uint32_t live) {
  for (int wait = 0; wait < 300 && qv::GetLiveObjectCount() != live; ++wait) Sleep(10);
  return qv::GetLiveObjectCount() == live;
}

void CheckModel(PluginManager* manager) {
  for (uint32_t id = 1; id <= 2 * TAB_IDS; ++id) {
    qv::CObjectPtr<TabInstance> tab;
    if (FAILED(manager->FindTab(id, tab.Receive()))) continue;
    if (tab->GetBoundTabId() != id) __builtin_trap();
  }
  for (int32_t window = 1; window <= WINDOW_IDS + 1; ++window) {
    qv::CObjectPtr<BrowserInstance> browser;
    if (FAILED(manager->FindBrowser(window, browser.Receive()))) continue;
    qv::CObjectPtr<TabInstance> active;
    if (FAILED(browser->GetActiveTab(active.Receive()))) continue;
    qv::CObjectPtr<BrowserInstance> owner;
    if (FAILED(active->GetBrowserInstance(owner.Receive())) || owner.Get() != browser.Get()) __builtin_trap();
  }
}

}  // namespace

// The leak check between inputs runs while the session's threads run; a thread that starts or
// ends meanwhile holds its list of thread-local destructors in the C library where the check
// does not look, so those list entries would be reported, input after input.
extern "C" const char* __lsan_default_suppressions() { return "leak:__cxa_thread_atexit_impl\n"; }

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // An input's tabs run their threads through thousands of code paths; the entropic schedule's
  // bookkeeping of each of them costs many times the input itself, so this target runs without
  // it unless asked for. Inputs longer than INPUT_LIMIT are skipped, so mutations never grow past
  // it unless asked: left to itself the length control grows them, and more and more of the runs
  // would end at the size check.
  static std::vector<char*> args(*argv, *argv + *argc);
  static char noEntropic[] = "-entropic=0";
  static char maxLen[] = "-max_len=64";
  static_assert(INPUT_LIMIT == 64, "the default -max_len above");
  bool askedEntropic = false;
  bool askedMaxLen = false;
  for (char* arg : args) {
    askedEntropic = askedEntropic || std::strncmp(arg, "-entropic=", 10) == 0;
    askedMaxLen = askedMaxLen || std::strncmp(arg, "-max_len=", 9) == 0;
  }
  if (!args.empty() && (!askedEntropic || !askedMaxLen)) {
    if (!askedEntropic) args.insert(args.begin() + 1, noEntropic);
    if (!askedMaxLen) args.insert(args.begin() + 1, maxLen);
    *argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    *argv = args.data();
  }
  browsersession::PrepareProcess();
  OpenSession(State());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INPUT_LIMIT) return 0;
  CFuzzState& state = State();
  PluginManager* manager = state.session.Manager();
  for (size_t i = 0; i + 1 < size; i += 2) {
    const int32_t window = static_cast<int32_t>(data[i + 1] % WINDOW_IDS) + 1;
    const uint32_t tabId = (data[i + 1] >> 2) % TAB_IDS + 1;
    const uint32_t otherId = (data[i] >> 3) % (2 * TAB_IDS) + 1;
    qv::CObjectPtr<TabInstance> tab;
    switch (data[i] % 8) {
      case 0: manager->GetOrCreateTab(window, tabId, tab.Receive()); break;
      case 1: manager->RemoveTab(window, tabId); break;
      case 2: manager->SetActiveTab(window, tabId); break;
      case 3: manager->AttachTab(window, tabId); break;
      case 4: manager->ReplaceTab(window, tabId, otherId); break;
      case 5: manager->CloseBrowser(window); break;
      case 6: manager->RemoveAllBrowsers(); break;
      case 7:
        if (SUCCEEDED(manager->FindTab(tabId, tab.Receive()))) {
          tab->OnNavEvent(TEXT("https://a.example/"), (data[i] & 8) != 0, (data[i] & 16) != 0, 1,
                          static_cast<uint32_t>(window), nullptr);
        }
        break;
    }
    CheckModel(manager);
  }
  // Every window closed: the next input starts from an empty model, and nothing of this one lives.
  for (int32_t window = 1; window <= WINDOW_IDS; ++window) manager->CloseBrowser(window);
  manager->DrainClosingTabs();
  TabInstance::ReapDetachedThreads(5000);
  if (manager->GetBrowserCount() != 0 || !LiveCountReturnsTo(state.liveInSession)) __builtin_trap();
  if (++state.inputs % INPUTS_PER_SESSION == 0) {
    state.session.Close();
    TabInstance::ReapDetachedThreads(5000);
    if (!LiveCountReturnsTo(state.liveWithoutSession)) __builtin_trap();
    OpenSession(state);
  }
  return 0;
}
