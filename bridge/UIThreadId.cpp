/*
 * Holds one process-wide atomic id; whoever reads it also sees the recorder's earlier writes.
 */
#include "UIThreadId.h"

#include <atomic>

namespace {
std::atomic<DWORD> g_uiThreadId{0};
}  // namespace

void RecordUIThreadId(DWORD threadId) { g_uiThreadId.store(threadId, std::memory_order_release); }

DWORD GetRecordedUIThreadId() { return g_uiThreadId.load(std::memory_order_acquire); }
