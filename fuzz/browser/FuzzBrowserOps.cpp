// Window and tab message sequences from bytes, on a loaded session: every tab is found by its
// bound id, every active tab lies in its window, and shutting down leaves no object behind.
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "BrowserInstance.h"
#include "StandaloneSession.h"
#include "TabInstance.h"
#include "qvModuleState.h"

namespace {

constexpr uint32_t TAB_IDS = 8;
constexpr int32_t WINDOW_IDS = 4;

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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  browsersession::PrepareProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64) return 0;  // every new tab starts a thread
  const uint32_t live = qv::GetLiveObjectCount();
  {
    browsersession::CSession session;
    if (!session.Open()) __builtin_trap();
    PluginManager* manager = session.Manager();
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
    session.Close();
  }
  TabInstance::ReapDetachedThreads(5000);
  // The framework's own workers may drop their last references a moment after the shut-down.
  for (int wait = 0; wait < 300 && qv::GetLiveObjectCount() != live; ++wait) Sleep(10);
  if (qv::GetLiveObjectCount() != live) __builtin_trap();
  return 0;
}
