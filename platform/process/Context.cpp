// RtlCaptureContext: the caller's registers in the x64 CONTEXT layout.
#include <qvplatform/process.h>

#include <cstddef>

static_assert(offsetof(CONTEXT, ContextFlags) == 48 && offsetof(CONTEXT, MxCsr) == 52);
static_assert(offsetof(CONTEXT, SegCs) == 56 && offsetof(CONTEXT, EFlags) == 68);
static_assert(offsetof(CONTEXT, Rax) == 120 && offsetof(CONTEXT, Rsp) == 152 && offsetof(CONTEXT, Rip) == 248);
static_assert(offsetof(CONTEXT, FltSave) == 256 && offsetof(CONTEXT, VectorRegister) == 768);

// A leaf without a frame of its own: what it records is the state the caller sees after the call,
// so the stack pointer is the one above the return address and Rip is that return address.
asm(R"(
  .text
  .globl RtlCaptureContext
  .type RtlCaptureContext, @function
  .p2align 4
RtlCaptureContext:
  .cfi_startproc
  movq %rax, 120(%rdi)
  movq %rcx, 128(%rdi)
  movq %rdx, 136(%rdi)
  movq %rbx, 144(%rdi)
  leaq 8(%rsp), %rax
  movq %rax, 152(%rdi)
  movq %rbp, 160(%rdi)
  movq %rsi, 168(%rdi)
  movq %rdi, 176(%rdi)
  movq %r8, 184(%rdi)
  movq %r9, 192(%rdi)
  movq %r10, 200(%rdi)
  movq %r11, 208(%rdi)
  movq %r12, 216(%rdi)
  movq %r13, 224(%rdi)
  movq %r14, 232(%rdi)
  movq %r15, 240(%rdi)
  movq (%rsp), %rax
  movq %rax, 248(%rdi)
  pushfq
  .cfi_adjust_cfa_offset 8
  popq %rax
  .cfi_adjust_cfa_offset -8
  movl %eax, 68(%rdi)
  movw %cs, 56(%rdi)
  movw %ds, 58(%rdi)
  movw %es, 60(%rdi)
  movw %fs, 62(%rdi)
  movw %gs, 64(%rdi)
  movw %ss, 66(%rdi)
  fxsave 256(%rdi)
  stmxcsr 52(%rdi)
  movl $0x0010000F, 48(%rdi)
  movq 120(%rdi), %rax
  ret
  .cfi_endproc
  .size RtlCaptureContext, .-RtlCaptureContext
)");
