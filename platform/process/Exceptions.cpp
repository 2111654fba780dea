// The unhandled-exception filter over the fault signals, and the runtime's pure-call and
// invalid-parameter handlers.
//
// The filter never runs inside the signal handler: what it does (starting programs, writing
// dumps, allocating) is not safe there, and a fault inside the allocator would deadlock it on
// the allocator's own lock. The handler only records the fault into memory set aside at install,
// wakes a crash thread started at install and waits for its answer, with a bound; the crash
// thread runs the filter as the faulting thread would and hands the outcome back.
#include <qvplatform/process.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
// A report that takes longer (a hanging callback program, a deadlocked dump) ends the process
// with the fault's default action instead of hanging it.
constexpr long kReportBoundMs = 120000;
constexpr size_t kFaultStackBytes = 64 * 1024;

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
std::atomic<_purecall_handler> g_purecall{nullptr};
std::atomic<_invalid_parameter_handler> g_invalidParameter{nullptr};
std::mutex g_installLock;
bool g_installed = false;
struct sigaction g_previous[sizeof kFaultSignals / sizeof kFaultSignals[0]];

// The one fault being reported: written by the faulting thread inside its handler, read by the
// crash thread after the wake-up, answered through `result`.
struct CFaultReport {
  LPTOP_LEVEL_EXCEPTION_FILTER filter = nullptr;
  DWORD threadId = 0;
  CONTEXT context{};
  EXCEPTION_RECORD record{};
  EXCEPTION_POINTERS pointers{};
  LONG result = EXCEPTION_CONTINUE_SEARCH;
};
CFaultReport g_report;
std::atomic<pid_t> g_reporter{0};     // the thread whose fault is in g_report, 0 when none
std::atomic<pid_t> g_crashThread{0};  // 0 before install and in a forked child
std::atomic<bool> g_reporting{false};  // the crash thread is inside the filter
int g_wake[2] = {-1, -1};              // handler -> crash thread
int g_done[2] = {-1, -1};              // crash thread -> handler

pid_t ThreadIdNow() { return static_cast<pid_t>(syscall(SYS_gettid)); }

long MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

void WriteText(const char* text) {
  size_t left = strlen(text);
  while (left > 0) {
    const ssize_t n = write(STDERR_FILENO, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

DWORD CodeOf(int signal, const siginfo_t* info) {
  switch (signal) {
    case SIGILL: return EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGFPE: return info->si_code == FPE_INTDIV ? EXCEPTION_INT_DIVIDE_BY_ZERO : EXCEPTION_FLT_INVALID_OPERATION;
    case SIGBUS: return EXCEPTION_IN_PAGE_ERROR;
    default: return EXCEPTION_ACCESS_VIOLATION;
  }
}

void RestorePrevious(int signal) {
  for (size_t i = 0; i < sizeof kFaultSignals / sizeof kFaultSignals[0]; ++i)
    if (kFaultSignals[i] == signal) sigaction(signal, &g_previous[i], nullptr);
}

// The fault's default action (the process ends by the signal), after a line on standard error
// when there is something to say.
void EndWithDefaultAction(int signal, const char* why) {
  if (why != nullptr) {
    WriteText("fault not reported: ");
    WriteText(why);
    WriteText("\n");
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  syscall(SYS_tgkill, getpid(), ThreadIdNow(), signal);
  // A fault signal that came from the instruction comes again when the handler returns.
}

bool CrashThreadRuns() {
  const pid_t crash = g_crashThread.load();
  return crash != 0 && syscall(SYS_tgkill, getpid(), crash, 0) == 0;
}

void* CrashThreadMain(void*) {
  // The first allocation binds this thread to an allocator arena of its own, so that the crash
  // path does not wait on the arena lock of a thread that faulted inside the allocator.
  void* volatile warm = malloc(256);
  free(warm);
  g_crashThread.store(ThreadIdNow());
  char byte = 0;
  while (write(g_done[1], &byte, 1) < 0 && errno == EINTR) {
  }
  for (;;) {
    const ssize_t n = read(g_wake[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    g_reporting.store(true);
    g_report.result = g_report.filter(&g_report.pointers);
    g_reporting.store(false);
    while (write(g_done[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  g_crashThread.store(0);
  return nullptr;
}

void ClosePipes() {
  for (int* fd : {&g_wake[0], &g_wake[1], &g_done[0], &g_done[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

// A forked child has no crash thread, and the pipes it inherited still reach the parent's one:
// it gets pipes and a thread of its own when it installs a filter.
void ForgetCrashThreadInChild() {
  g_crashThread.store(0);
  ClosePipes();
}

// Under g_installLock.
bool StartCrashThread() {
  if (g_crashThread.load() != 0) return true;
  static bool s_atforkSet = false;
  if (!s_atforkSet) s_atforkSet = pthread_atfork(nullptr, nullptr, ForgetCrashThreadInChild) == 0;
  if (g_wake[0] < 0 && (pipe2(g_wake, O_CLOEXEC) != 0 || pipe2(g_done, O_CLOEXEC) != 0)) {
    ClosePipes();
    return false;
  }
  // The thread takes no signal meant for the process; its own faults still reach the handler.
  sigset_t all, saved;
  sigfillset(&all);
  for (int signal : kFaultSignals) sigdelset(&all, signal);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, CrashThreadMain, nullptr);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (rc != 0) return false;
  pthread_setname_np(thread, "qv-crash");
  char ready = 0;
  ssize_t n;
  while ((n = read(g_done[0], &ready, 1)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

// Takes the report for this thread; false (after the default action) when it cannot be made.
bool ClaimReport(int signal, pid_t self) {
  const long deadline = MonotonicMs() + kReportBoundMs;
  for (;;) {
    pid_t expected = 0;
    if (g_reporter.compare_exchange_strong(expected, self)) return true;
    if (expected == self) {  // a second fault while its own report runs
      EndWithDefaultAction(signal, nullptr);
      return false;
    }
    if (MonotonicMs() >= deadline) {
      EndWithDefaultAction(signal, "another fault is still being reported");
      return false;
    }
    const timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// Wakes the crash thread and waits for its answer until the bound.
bool RunReport() {
  char byte = 1;
  ssize_t n;
  while ((n = write(g_wake[1], &byte, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) return false;
  const long deadline = MonotonicMs() + kReportBoundMs;
  for (;;) {
    const long left = deadline - MonotonicMs();
    if (left <= 0) return false;
    pollfd done{g_done[0], POLLIN, 0};
    const int ready = poll(&done, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    n = read(g_done[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

void HandleFault(int signal, siginfo_t* info, ucontext_t* uc) {
  const LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load();
  if (filter == nullptr) {
    RestorePrevious(signal);
    return;  // the fault repeats with the previous handling
  }
  const pid_t self = ThreadIdNow();
  if (self == g_crashThread.load()) {  // the crash path itself faulted
    EndWithDefaultAction(signal, nullptr);
    return;
  }
  if (!ClaimReport(signal, self)) return;
  if (!CrashThreadRuns()) {
    EndWithDefaultAction(signal, "the crash thread is not running");
    return;
  }
  CFaultReport& report = g_report;
  report.filter = filter;
  report.threadId = static_cast<DWORD>(self);
  qvp::ContextFromMachine(uc, report.context);
  report.record = EXCEPTION_RECORD{};
  report.record.ExceptionCode = CodeOf(signal, info);
  report.record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  report.record.ExceptionAddress = reinterpret_cast<PVOID>(report.context.Rip);
  if (report.record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION ||
      report.record.ExceptionCode == EXCEPTION_IN_PAGE_ERROR) {
    report.record.NumberParameters = 2;
    report.record.ExceptionInformation[0] = (uc->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;  // 1: a write
    report.record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(info->si_addr);
  }
  report.pointers = EXCEPTION_POINTERS{&report.record, &report.context};
  report.result = EXCEPTION_CONTINUE_SEARCH;
  if (!RunReport()) {
    EndWithDefaultAction(signal, "the crash thread did not answer in time");
    return;
  }
  const LONG result = report.result;
  if (result == EXCEPTION_CONTINUE_EXECUTION) {
    qvp::ContextToMachine(report.context, uc);  // what the filter changed, the thread resumes with
    g_reporter.store(0);
    return;
  }
  if (result == EXCEPTION_EXECUTE_HANDLER) _exit(static_cast<int>(report.record.ExceptionCode & 0xFF));
  RestorePrevious(signal);
  g_reporter.store(0);
}

void OnFault(int signal, siginfo_t* info, void* raw) {
  const int saved = errno;
  HandleFault(signal, info, static_cast<ucontext_t*>(raw));
  errno = saved;
}

// An alternate stack of the installing thread that lives as long as the process.
void EnsureInstallerFaultStack() {
  static thread_local qvp::CFaultStack* t_stack = nullptr;
  if (t_stack == nullptr) t_stack = new (std::nothrow) qvp::CFaultStack();
}

}  // namespace

namespace qvp {

namespace {

// Stacks of ended threads, kept for the next ones: a thread start then costs no mapping, and a
// thread end no unmapping, which stops every processor running this process to flush its tables.
constexpr size_t kKeptFaultStacks = 64;
std::mutex g_keptStacksLock;
void* g_keptStacks[kKeptFaultStacks];
size_t g_keptStackCount = 0;

size_t FaultStackMappingBytes() {
  static const size_t bytes = kFaultStackBytes + static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return bytes;
}

void* TakeFaultStackMapping() {
  {
    std::lock_guard<std::mutex> guard(g_keptStacksLock);
    if (g_keptStackCount > 0) return g_keptStacks[--g_keptStackCount];
  }
  const size_t bytes = FaultStackMappingBytes();
  void* mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  mprotect(mapping, bytes - kFaultStackBytes, PROT_NONE);  // an overflow of the handler itself faults
  return mapping;
}

void GiveBackFaultStackMapping(void* mapping) {
  {
    std::lock_guard<std::mutex> guard(g_keptStacksLock);
    if (g_keptStackCount < kKeptFaultStacks) {
      g_keptStacks[g_keptStackCount++] = mapping;
      return;
    }
  }
  munmap(mapping, FaultStackMappingBytes());
}

}  // namespace

CFaultStack::CFaultStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;  // one stands
  void* mapping = TakeFaultStackMapping();
  if (mapping == nullptr) return;
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + (FaultStackMappingBytes() - kFaultStackBytes);
  stack.ss_size = kFaultStackBytes;
  if (sigaltstack(&stack, nullptr) != 0) {
    GiveBackFaultStackMapping(mapping);
    return;
  }
  m_mapping = mapping;
  m_size = FaultStackMappingBytes();
}

CFaultStack::~CFaultStack() {
  if (m_mapping == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  // Still in use when this runs on it (an unwinding from a handler): then it is left as it is.
  if (sigaltstack(&off, nullptr) == 0) GiveBackFaultStackMapping(m_mapping);
}

DWORD GetReportingThreadId() {
  if (g_reporting.load() && ThreadIdNow() == g_crashThread.load()) return g_report.threadId;
  return GetCurrentThreadId();
}

}  // namespace qvp

namespace qvp {

void ContextFromMachine(const void* machine, CONTEXT& context) {
  const ucontext_t& uc = *static_cast<const ucontext_t*>(machine);
  const greg_t* g = uc.uc_mcontext.gregs;
  memset(&context, 0, sizeof context);
  context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS | CONTEXT_FLOATING_POINT;
  context.Rax = static_cast<DWORD64>(g[REG_RAX]);
  context.Rbx = static_cast<DWORD64>(g[REG_RBX]);
  context.Rcx = static_cast<DWORD64>(g[REG_RCX]);
  context.Rdx = static_cast<DWORD64>(g[REG_RDX]);
  context.Rsi = static_cast<DWORD64>(g[REG_RSI]);
  context.Rdi = static_cast<DWORD64>(g[REG_RDI]);
  context.Rbp = static_cast<DWORD64>(g[REG_RBP]);
  context.Rsp = static_cast<DWORD64>(g[REG_RSP]);
  context.R8 = static_cast<DWORD64>(g[REG_R8]);
  context.R9 = static_cast<DWORD64>(g[REG_R9]);
  context.R10 = static_cast<DWORD64>(g[REG_R10]);
  context.R11 = static_cast<DWORD64>(g[REG_R11]);
  context.R12 = static_cast<DWORD64>(g[REG_R12]);
  context.R13 = static_cast<DWORD64>(g[REG_R13]);
  context.R14 = static_cast<DWORD64>(g[REG_R14]);
  context.R15 = static_cast<DWORD64>(g[REG_R15]);
  context.Rip = static_cast<DWORD64>(g[REG_RIP]);
  context.EFlags = static_cast<DWORD>(g[REG_EFL]);
  const auto csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
  context.SegCs = static_cast<WORD>(csgsfs & 0xFFFF);
  context.SegGs = static_cast<WORD>((csgsfs >> 16) & 0xFFFF);
  context.SegFs = static_cast<WORD>((csgsfs >> 32) & 0xFFFF);
  if (uc.uc_mcontext.fpregs != nullptr) {
    static_assert(sizeof(XMM_SAVE_AREA32) == 512);
    memcpy(&context.FltSave, uc.uc_mcontext.fpregs, sizeof context.FltSave);
    context.MxCsr = context.FltSave.MxCsr;
  }
}

void ContextToMachine(const CONTEXT& context, void* machine) {
  ucontext_t& uc = *static_cast<ucontext_t*>(machine);
  greg_t* g = uc.uc_mcontext.gregs;
  g[REG_RAX] = static_cast<greg_t>(context.Rax);
  g[REG_RBX] = static_cast<greg_t>(context.Rbx);
  g[REG_RCX] = static_cast<greg_t>(context.Rcx);
  g[REG_RDX] = static_cast<greg_t>(context.Rdx);
  g[REG_RSI] = static_cast<greg_t>(context.Rsi);
  g[REG_RDI] = static_cast<greg_t>(context.Rdi);
  g[REG_RBP] = static_cast<greg_t>(context.Rbp);
  g[REG_RSP] = static_cast<greg_t>(context.Rsp);
  g[REG_R8] = static_cast<greg_t>(context.R8);
  g[REG_R9] = static_cast<greg_t>(context.R9);
  g[REG_R10] = static_cast<greg_t>(context.R10);
  g[REG_R11] = static_cast<greg_t>(context.R11);
  g[REG_R12] = static_cast<greg_t>(context.R12);
  g[REG_R13] = static_cast<greg_t>(context.R13);
  g[REG_R14] = static_cast<greg_t>(context.R14);
  g[REG_R15] = static_cast<greg_t>(context.R15);
  g[REG_RIP] = static_cast<greg_t>(context.Rip);
}

}  // namespace qvp

extern "C" {

LPTOP_LEVEL_EXCEPTION_FILTER WINAPI SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  std::lock_guard<std::mutex> guard(g_installLock);
  if (filter != nullptr) {
    EnsureInstallerFaultStack();
    if (!StartCrashThread()) WriteText("no crash thread: faults will not be reported\n");
  }
  LPTOP_LEVEL_EXCEPTION_FILTER previous = g_filter.exchange(filter);
  if (filter != nullptr && !g_installed) {
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof kFaultSignals / sizeof kFaultSignals[0]; ++i)
      sigaction(kFaultSignals[i], &action, &g_previous[i]);
    g_installed = true;
  } else if (filter == nullptr && g_installed) {
    for (size_t i = 0; i < sizeof kFaultSignals / sizeof kFaultSignals[0]; ++i)
      sigaction(kFaultSignals[i], &g_previous[i], nullptr);
    g_installed = false;
  }
  return previous;
}

_purecall_handler __cdecl _set_purecall_handler(_purecall_handler handler) { return g_purecall.exchange(handler); }
_purecall_handler __cdecl _get_purecall_handler(void) { return g_purecall.load(); }

int __cdecl _purecall(void) {
  if (_purecall_handler handler = g_purecall.load()) handler();
  abort();
}

_invalid_parameter_handler __cdecl _set_invalid_parameter_handler(_invalid_parameter_handler handler) {
  return g_invalidParameter.exchange(handler);
}
_invalid_parameter_handler __cdecl _get_invalid_parameter_handler(void) { return g_invalidParameter.load(); }

void __cdecl _invalid_parameter_noinfo(void) {
  if (_invalid_parameter_handler handler = g_invalidParameter.load()) {
    handler(nullptr, nullptr, nullptr, 0, 0);
    return;
  }
  abort();
}

}  // extern "C"
