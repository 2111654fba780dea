// Console control handlers: SIGINT and SIGTERM become control events that the registered routines
// see on a thread of ours. The signals are blocked in the thread that installs the handlers and
// so in every thread it starts afterwards, and the control thread takes them synchronously: no
// thread is ever interrupted by them, and a sanitizer that defers asynchronous handlers sees them
// at once.
#include <qvplatform/console.h>
#include <qvplatform/kernel.h>
#include <qvplatform/trace.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

namespace {

struct CCtrlState {
  std::mutex lock;
  std::vector<PHANDLER_ROUTINE> routines;  // in the order they were added
  bool ignoreCtrlC = false;
  bool installed = false;
};

CCtrlState& State() {
  static CCtrlState* state = new CCtrlState;
  return *state;
}

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// A thread started before the handlers were installed does not block the signals and may be the
// one the kernel picks: it blocks them from now on and sends the signal to the process again,
// where the control thread takes it. The mask is changed both in the context the handler returns
// to and, for a sanitizer that runs the handler later outside signal context, in the thread.
void OnStraySignal(int signal, siginfo_t*, void* context) {
  const int saved = errno;
  const sigset_t set = ControlSignals();
  auto* user = static_cast<ucontext_t*>(context);
  sigaddset(&user->uc_sigmask, SIGINT);
  sigaddset(&user->uc_sigmask, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  kill(getpid(), signal);
  errno = saved;
}

// No routine took the signal: the process ends by it as it would have without handlers.
void DefaultAction(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);  // the signal below is this thread's own
  pthread_kill(pthread_self(), signal);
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
  const sigset_t set = ControlSignals();
  for (;;) {
    siginfo_t info{};
    const int signal = sigwaitinfo(&set, &info);
    if (signal < 0) continue;  // EINTR: another signal's handler ran on this thread
    Deliver(signal);
  }
}

// Under the state's lock: the signals blocked, the thread, and the handler for threads that
// started before, once.
bool Install(CCtrlState& state) {
  if (state.installed) return true;
  const sigset_t set = ControlSignals();
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, &set, &saved);
  HANDLE thread = CreateThread(nullptr, 0, &CtrlThread, nullptr, 0, nullptr);
  if (thread == nullptr) {
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return false;
  }
  CloseHandle(thread);
  struct sigaction action {};
  action.sa_sigaction = &OnStraySignal;
  action.sa_mask = set;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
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
