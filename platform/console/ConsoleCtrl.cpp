// Console control handlers: SIGINT and SIGTERM become control events that the registered routines
// see on a thread of ours. The signal handler only writes the signal's number into a pipe.
#include <qvplatform/console.h>
#include <qvplatform/kernel.h>
#include <qvplatform/trace.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

struct CCtrlState {
  std::mutex lock;
  std::vector<PHANDLER_ROUTINE> routines;  // in the order they were added
  bool ignoreCtrlC = false;
  bool installed = false;
  int pipe[2] = {-1, -1};
};

CCtrlState& State() {
  static CCtrlState* state = new CCtrlState;
  return *state;
}

// Async-signal-safe: one byte into the pipe, errno kept.
void OnSignal(int signal) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal);
  ssize_t ignored = write(State().pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

void DefaultAction(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  kill(getpid(), signal);
}

void Deliver(int signal) {
  const DWORD event = signal == SIGINT ? CTRL_C_EVENT : CTRL_CLOSE_EVENT;
  std::vector<PHANDLER_ROUTINE> routines;
  {
    CCtrlState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (event == CTRL_C_EVENT && state.ignoreCtrlC) return;
    routines = state.routines;
  }
  for (auto it = routines.rbegin(); it != routines.rend(); ++it) {
    if ((*it)(event)) return;
  }
  DefaultAction(signal);
}

DWORD WINAPI CtrlThread(LPVOID) {
  SetThreadDescription(GetCurrentThread(), u"console control");
  for (;;) {
    unsigned char byte = 0;
    ssize_t n = read(State().pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    Deliver(byte);
  }
}

// Under the state's lock: the pipe, the thread and then the signal handlers, once.
bool Install(CCtrlState& state) {
  if (state.installed) return true;
  if (pipe2(state.pipe, O_CLOEXEC) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  // A full pipe drops the extra signal rather than block the handler.
  fcntl(state.pipe[1], F_SETFL, O_NONBLOCK);
  HANDLE thread = CreateThread(nullptr, 0, &CtrlThread, nullptr, 0, nullptr);
  if (thread == nullptr) {
    close(state.pipe[0]);
    close(state.pipe[1]);
    state.pipe[0] = state.pipe[1] = -1;
    return false;
  }
  CloseHandle(thread);
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  state.installed = true;
  return true;
}

}  // namespace

extern "C" {

BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add) {
  CCtrlState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (HandlerRoutine == nullptr) {
    state.ignoreCtrlC = Add != FALSE;
    return Install(state) ? TRUE : FALSE;
  }
  if (Add) {
    if (!Install(state)) return FALSE;
    state.routines.push_back(HandlerRoutine);
    return TRUE;
  }
  for (auto it = state.routines.rbegin(); it != state.routines.rend(); ++it) {
    if (*it == HandlerRoutine) {
      state.routines.erase(std::next(it).base());
      return TRUE;
    }
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

}  // extern "C"
