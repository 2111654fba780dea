// The pump's wait on Windows: an auto-reset wake-up event, the listener's connect event and the
// events of the watched connections' writes.
#include "IpcPump.h"

#include <algorithm>

namespace qvipc {
namespace {

// With more connections waiting than one wait takes, the rest are looked at this often.
constexpr DWORD CROWDED_ROUND_MS = 10;

}  // namespace

CPump::CPump() { m_io.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr); }

CPump::~CPump() {
  Stop();
  if (m_io.wake != nullptr) CloseHandle(m_io.wake);
}

void CPump::Wake() {
  if (m_io.wake != nullptr) SetEvent(m_io.wake);
}

bool CPump::WaitRound(const std::vector<std::shared_ptr<CConnection>>& watched, int64_t timeoutMs, bool& acceptable) {
  MarkPumpThread();
  std::vector<HANDLE>& handles = m_io.handles;
  handles.clear();
  handles.push_back(m_io.wake);
  if (m_listen != NO_WAIT) handles.push_back(m_listen);
  for (auto& connection : watched) handles.push_back(connection->OutputWait());
  DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(std::min<int64_t>(timeoutMs, INFINITE - 1));
  DWORD count = static_cast<DWORD>(handles.size());
  if (count > MAXIMUM_WAIT_OBJECTS) {
    count = MAXIMUM_WAIT_OBJECTS;
    timeout = std::min(timeout, CROWDED_ROUND_MS);
  }
  if (WaitForMultipleObjects(count, handles.data(), FALSE, timeout) == WAIT_FAILED) return false;
  acceptable = m_listen != NO_WAIT && WaitForSingleObject(m_listen, 0) == WAIT_OBJECT_0;
  return true;
}

}  // namespace qvipc
