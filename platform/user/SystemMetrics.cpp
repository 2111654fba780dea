// GetSystemMetrics (clean boot) and AllowSetForegroundWindow.
#include <qvplatform/usersys.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace {

// Answers the clean boot metric and records foreground grants. A value of 0 or more from
// SetCleanBootForTest wins; a negative one, as at the start, leaves the answer to QV_CLEAN_BOOT,
// read anew on each call. Grants that pass the checks are appended under g_grantLock, repeats
// included.
std::atomic<int> g_cleanBoot{-1};
std::mutex g_grantLock;
std::vector<DWORD> g_grants;

int CleanBootFromEnvironment() {
  const char* value = getenv("QV_CLEAN_BOOT");
  if (value == nullptr) return 0;
  if (value[0] == '1' && value[1] == 0) return 1;
  if (value[0] == '2' && value[1] == 0) return 2;
  return 0;
}

}  // namespace

namespace qvp {

void SetCleanBootForTest(int value) { g_cleanBoot.store(value, std::memory_order_release); }

std::vector<DWORD> GetForegroundGrantsForTest() {
  std::lock_guard<std::mutex> guard(g_grantLock);
  return g_grants;
}

}  // namespace qvp

extern "C" {

int WINAPI GetSystemMetrics(int nIndex) {
  if (nIndex != SM_CLEANBOOT) return 0;
  int fixed = g_cleanBoot.load(std::memory_order_acquire);
  return fixed >= 0 ? fixed : CleanBootFromEnvironment();
}

BOOL WINAPI AllowSetForegroundWindow(DWORD dwProcessId) {
  // Signal 0 only tests that the process exists; a refusal for lack of rights proves that it does,
  // so just ESRCH counts. Ids above 0x7FFFFFFF would turn negative as pid_t, which kill takes for
  // process groups.
  if (dwProcessId == 0 || (dwProcessId != ASFW_ANY && dwProcessId > 0x7FFFFFFFu) ||
      (dwProcessId != ASFW_ANY && kill(static_cast<pid_t>(dwProcessId), 0) != 0 && errno == ESRCH)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(g_grantLock);
  g_grants.push_back(dwProcessId);
  return TRUE;
}

}  // extern "C"
