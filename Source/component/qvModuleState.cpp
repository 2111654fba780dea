/*
 * Keeps the live-object count and the module handle in two atomics, so that threads can use them
 * without a lock; the handle stays null until SetCurrentModule is called.
 */
#include "qvModuleState.h"

#include <atomic>

namespace qv {
namespace {

std::atomic<uint32_t> g_liveObjects{0};
std::atomic<HMODULE> g_module{nullptr};

}  // namespace

uint32_t GetLiveObjectCount() { return g_liveObjects.load(std::memory_order_acquire); }
void IncrementLiveObjectCount() { g_liveObjects.fetch_add(1, std::memory_order_acq_rel); }
void DecrementLiveObjectCount() { g_liveObjects.fetch_sub(1, std::memory_order_acq_rel); }

HMODULE GetCurrentModule() { return g_module.load(std::memory_order_acquire); }
void SetCurrentModule(HMODULE module) { g_module.store(module, std::memory_order_release); }

}  // namespace qv
