/*
 * Keeps one immutable set of callbacks: setting it swaps in a complete copy under a lock, and a
 * reader keeps the set it took even after a later replacement.
 */
#include "BrowserModelSite.h"

#include <mutex>

namespace {

std::mutex g_siteLock;
std::shared_ptr<const BrowserModelSite>& Site() {
  static std::shared_ptr<const BrowserModelSite> site = std::make_shared<BrowserModelSite>();
  return site;
}

}  // namespace

void SetBrowserModelSite(const BrowserModelSite& site) {
  auto copy = std::make_shared<const BrowserModelSite>(site);
  std::lock_guard<std::mutex> guard(g_siteLock);
  Site() = std::move(copy);
}

std::shared_ptr<const BrowserModelSite> GetBrowserModelSite() {
  std::lock_guard<std::mutex> guard(g_siteLock);
  return Site();
}
