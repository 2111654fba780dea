// The unhandled-exception filter over the fault signals, and the runtime's pure-call and
// invalid-parameter handlers.
#include <qvplatform/process.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ucontext.h>
#include <unistd.h>

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
std::atomic<_purecall_handler> g_purecall{nullptr};
std::atomic<_invalid_parameter_handler> g_invalidParameter{nullptr};
std::mutex g_installLock;
bool g_installed = false;
struct sigaction g_previous[sizeof kFaultSignals / sizeof kFaultSignals[0]];

}  // namespace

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

namespace {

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

void OnFault(int signal, siginfo_t* info, void* raw) {
  auto* uc = static_cast<ucontext_t*>(raw);
  LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load();
  if (filter == nullptr) {
    RestorePrevious(signal);
    return;  // the fault repeats with the previous handling
  }
  CONTEXT context;
  qvp::ContextFromMachine(uc, context);
  EXCEPTION_RECORD record{};
  record.ExceptionCode = CodeOf(signal, info);
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = reinterpret_cast<PVOID>(context.Rip);
  if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION || record.ExceptionCode == EXCEPTION_IN_PAGE_ERROR) {
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = (uc->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;  // 1: a write
    record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(info->si_addr);
  }
  EXCEPTION_POINTERS pointers{&record, &context};
  const LONG result = filter(&pointers);
  if (result == EXCEPTION_CONTINUE_EXECUTION) {
    qvp::ContextToMachine(context, uc);  // what the filter changed, the thread resumes with
    return;
  }
  if (result == EXCEPTION_EXECUTE_HANDLER) _exit(static_cast<int>(record.ExceptionCode & 0xFF));
  RestorePrevious(signal);
}

}  // namespace

extern "C" {

LPTOP_LEVEL_EXCEPTION_FILTER WINAPI SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  std::lock_guard<std::mutex> guard(g_installLock);
  LPTOP_LEVEL_EXCEPTION_FILTER previous = g_filter.exchange(filter);
  if (filter != nullptr && !g_installed) {
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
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
