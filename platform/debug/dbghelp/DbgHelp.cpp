// Stack walks over libunwind, function tables and module bases from the loader, and name
// undecoration with the C++ ABI's demangler. Only the own process can be walked.
#include "DbgHelpInternal.h"

#include <qvplatform/loader.h>
#include <qvplatform/nls.h>

#define UNW_LOCAL_ONLY
#include <cxxabi.h>
#include <libunwind.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace qvdbg {

// Walks the stack of the own process from a saved register context, finds the function and module
// behind an address, and turns mangled C++ names into readable ones. StackWalk64 is called
// repeatedly with the same frame record and context, and StepContext moves that context one caller
// further each time. The lookups by address can serve as its callbacks or be called alone. Calls
// that take a process handle first pass it through IsOwnProcess, because libunwind is used here in
// its local-only form.
bool IsOwnProcess(HANDLE process) {
  return process == GetCurrentProcess() || GetProcessId(process) == GetCurrentProcessId();
}

}  // namespace qvdbg

namespace {

// Marks a frame record that StackWalk64 has already started on.
constexpr DWORD64 kWalkStarted = 0x51564B4C41575453ull;

// Fills a libunwind context from the saved registers and sets the cursor on it. The caller owns
// both objects and must keep uc alive while it uses the cursor, which reads registers through it.
bool InitCursor(const CONTEXT& context, unw_context_t& uc, unw_cursor_t& cursor) {
  if (unw_getcontext(&uc) != 0) return false;  // sane defaults for what the context does not hold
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
  return unw_init_local(&cursor, &uc) == 0;
}

// Unwinds the context by one frame; false at the end of the stack or when the unwind fails.
bool StepContext(CONTEXT& context) {
  unw_context_t uc;
  unw_cursor_t cursor;
  if (!InitCursor(context, uc, cursor)) return false;
  // unw_step gives a positive value for a new frame, 0 after the last one and a negative value on
  // error; the last two both end the walk.
  if (unw_step(&cursor) <= 0) return false;
  // The instruction pointer, the stack pointer and the registers that the x86-64 System V
  // convention preserves across calls are recovered. The other registers keep the values of the
  // frame before.
  struct {
    int reg;
    DWORD64 CONTEXT::*field;
  } const regs[] = {{UNW_X86_64_RIP, &CONTEXT::Rip}, {UNW_X86_64_RSP, &CONTEXT::Rsp}, {UNW_X86_64_RBP, &CONTEXT::Rbp},
                    {UNW_X86_64_RBX, &CONTEXT::Rbx}, {UNW_X86_64_R12, &CONTEXT::R12}, {UNW_X86_64_R13, &CONTEXT::R13},
                    {UNW_X86_64_R14, &CONTEXT::R14}, {UNW_X86_64_R15, &CONTEXT::R15}};
  // Work goes into a copy, so a register that cannot be read leaves the caller's context as it
  // was.
  CONTEXT next = context;
  for (const auto& r : regs) {
    unw_word_t value = 0;
    if (unw_get_reg(&cursor, r.reg, &value) != 0) return false;
    next.*r.field = value;
  }
  // A zero return address marks the outermost frame.
  if (next.Rip == 0) return false;
  context = next;
  return true;
}

void SetFlat(ADDRESS64& address, DWORD64 offset) {
  address.Offset = offset;
  address.Segment = 0;
  address.Mode = AddrModeFlat;
}

std::string Demangle(const std::string& name) {
  int status = 0;
  // The demangler allocates the text with malloc, hence free and not delete below.
  char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return name;  // not a decorated name: given back as it is
  std::string out(text);
  free(text);
  return out;
}

// Copies as much of the text as fits with its terminator; the characters copied.
template <class C>
DWORD CopyOut(const std::basic_string<C>& text, C* out, DWORD max) {
  // max must be at least 1, or max - 1 wraps around; both callers turn 0 away first. With max 5,
  // "foo::bar" is cut to "foo:" and 4 is returned.
  const size_t n = std::min<size_t>(text.size(), max - 1);
  memcpy(out, text.data(), n * sizeof(C));
  out[n] = C(0);
  return static_cast<DWORD>(n);
}

// The start and end of the function that holds an address, and its unwind data, as offsets from
// the module's image start, in the shape of the system's function-table entries.
struct CFunctionEntry {
  DWORD BeginAddress;
  DWORD EndAddress;
  DWORD UnwindInfoAddress;
};
// One entry per thread: the returned pointer stays good until the same thread asks again, which
// overwrites it, and other threads do not disturb it.
thread_local CFunctionEntry t_entry;

}  // namespace

extern "C" {

// Each call reports one frame. If f was called by g, the first call reports f with an address in g
// as its return address, and the second reports g. The context record is changed in place, so the
// caller must pass it and the frame record back unaltered.
__attribute__((visibility("default"))) BOOL WINAPI
StackWalk64(DWORD machineType, HANDLE process, HANDLE, LPSTACKFRAME64 stackFrame, PVOID contextRecord,
            PREAD_PROCESS_MEMORY_ROUTINE64, PFUNCTION_TABLE_ACCESS_ROUTINE64 functionTableAccessRoutine,
            PGET_MODULE_BASE_ROUTINE64, PTRANSLATE_ADDRESS_ROUTINE64) {
  if (machineType != IMAGE_FILE_MACHINE_AMD64 || stackFrame == nullptr || contextRecord == nullptr ||
      !qvdbg::IsOwnProcess(process)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  CONTEXT& context = *static_cast<PCONTEXT>(contextRecord);
  // The mark in Reserved[0] tells a first call from a later one, so a new walk needs a frame
  // record without it.
  if (stackFrame->Reserved[0] != kWalkStarted) {
    // The first call gives the frame of the context itself.
    stackFrame->Reserved[0] = kWalkStarted;
  } else if (!StepContext(context)) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  if (context.Rip == 0) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  SetFlat(stackFrame->AddrPC, context.Rip);
  SetFlat(stackFrame->AddrStack, context.Rsp);
  SetFlat(stackFrame->AddrFrame, context.Rbp);
  // Looks one frame ahead on a copy, so that the walk itself does not advance; without a caller
  // the return address is 0.
  CONTEXT caller = context;
  SetFlat(stackFrame->AddrReturn, StepContext(caller) ? caller.Rip : 0);
  stackFrame->FuncTableEntry =
      functionTableAccessRoutine != nullptr ? functionTableAccessRoutine(process, context.Rip) : nullptr;
  memset(stackFrame->Params, 0, sizeof stackFrame->Params);
  stackFrame->Far = FALSE;
  stackFrame->Virtual = FALSE;
  return TRUE;
}

__attribute__((visibility("default"))) PVOID WINAPI SymFunctionTableAccess64(HANDLE process, DWORD64 addrBase) {
  if (!qvdbg::IsOwnProcess(process)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HMODULE module = qvp::ModuleFromAddress(reinterpret_cast<const void*>(addrBase));
  unw_proc_info_t info{};
  if (module == nullptr || unw_get_proc_info_by_ip(unw_local_addr_space, addrBase, &info, nullptr) != 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  const auto base = reinterpret_cast<uintptr_t>(module);
  // With the module at 0x400000, a function starting at 0x401230 gets BeginAddress 0x1230.
  t_entry.BeginAddress = static_cast<DWORD>(info.start_ip - base);
  t_entry.EndAddress = static_cast<DWORD>(info.end_ip - base);
  t_entry.UnwindInfoAddress =
      info.unwind_info != nullptr ? static_cast<DWORD>(reinterpret_cast<uintptr_t>(info.unwind_info) - base) : 0;
  return &t_entry;
}

__attribute__((visibility("default"))) DWORD64 WINAPI SymGetModuleBase64(HANDLE process, DWORD64 address) {
  if (!qvdbg::IsOwnProcess(process)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  HMODULE module = qvp::ModuleFromAddress(reinterpret_cast<const void*>(address));
  if (module == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
  // Without a module this is 0, and the last error tells why.
  return reinterpret_cast<DWORD64>(module);
}

__attribute__((visibility("default"))) DWORD WINAPI UnDecorateSymbolName(PCSTR name, PSTR outputString,
                                                                         DWORD maxStringLength, DWORD) {
  if (name == nullptr || outputString == nullptr || maxStringLength == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return CopyOut(Demangle(name), outputString, maxStringLength);
}

__attribute__((visibility("default"))) DWORD WINAPI UnDecorateSymbolNameW(PCWSTR name, PWSTR outputString,
                                                                          DWORD maxStringLength, DWORD) {
  if (name == nullptr || outputString == nullptr || maxStringLength == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The demangler takes byte strings, so the name goes through UTF-8 and back. The cut to
  // maxStringLength comes last and counts UTF-16 units.
  std::u16string wide(name);
  std::string narrow(qvp::Utf16ToUtf8(wide.data(), wide.size(), nullptr, 0), '\0');
  qvp::Utf16ToUtf8(wide.data(), wide.size(), narrow.data(), narrow.size());
  std::string text = Demangle(narrow);
  std::u16string out(qvp::Utf8ToUtf16(text.data(), text.size(), nullptr, 0), u'\0');
  qvp::Utf8ToUtf16(text.data(), text.size(), out.data(), out.size());
  return CopyOut(out, outputString, maxStringLength);
}

}  // extern "C"
