#include "gpu/host/context_switch.h"

#include <cstdint>

#if VH_OWN_SWITCH

// varnhold_switch_context(save, target): push the six callee-saved registers, store the stack pointer
// in *save, load target, pop the registers saved there and return into that context.
// varnhold_fiber_start is where a new context begins: its frame was laid out by makeContext with the
// entry function in r13 and its argument in r12. It is the outermost frame of a fiber; unwinders stop.
asm(R"(
    .text
    .p2align 4
    .globl varnhold_switch_context
    .hidden varnhold_switch_context
    .type varnhold_switch_context, @function
varnhold_switch_context:
    .cfi_startproc
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    pushq %rbx
    .cfi_adjust_cfa_offset 8
    pushq %r12
    .cfi_adjust_cfa_offset 8
    pushq %r13
    .cfi_adjust_cfa_offset 8
    pushq %r14
    .cfi_adjust_cfa_offset 8
    pushq %r15
    .cfi_adjust_cfa_offset 8
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size varnhold_switch_context, .-varnhold_switch_context

    .p2align 4
    .type varnhold_fiber_start, @function
varnhold_fiber_start:
    .cfi_startproc
    .cfi_undefined rip
    movq %r12, %rdi
    callq *%r13
    ud2
    .cfi_endproc
    .size varnhold_fiber_start, .-varnhold_fiber_start
    .section .note.GNU-stack,"",@progbits
    .text
)");

extern "C" void varnhold_fiber_start();

namespace varnhold::hostgpu::detail {

void* makeContext(void* top, size_t /*size*/, FiberEntry entry, void* arg) {
    // Seven words popped by the first switch: r15, r14, r13 (entry), r12 (arg), rbx, rbp and the return
    // address. The start routine then runs with a 16-byte aligned stack, as a call site needs.
    const uintptr_t aligned = reinterpret_cast<uintptr_t>(top) & ~uintptr_t{15};
    void** sp = reinterpret_cast<void**>(aligned - 16 - 7 * sizeof(void*));
    sp[0] = nullptr;
    sp[1] = nullptr;
    sp[2] = reinterpret_cast<void*>(entry);
    sp[3] = arg;
    sp[4] = nullptr;
    sp[5] = nullptr;
    sp[6] = reinterpret_cast<void*>(&varnhold_fiber_start);
    return sp;
}

}  // namespace varnhold::hostgpu::detail

#else

#include <boost/context/detail/fcontext.hpp>

namespace varnhold::hostgpu::detail {
namespace {

namespace bc = boost::context::detail;

struct StartRecord {
    FiberEntry entry;
    void* arg;
};

// Reads its start record, hands its own context back to makeContext, and on the first real switch
// stores the switcher's context where the switcher asked, as every switch does.
void trampoline(bc::transfer_t t) {
    const StartRecord start = *static_cast<const StartRecord*>(t.data);
    t = bc::jump_fcontext(t.fctx, nullptr);
    *static_cast<void**>(t.data) = t.fctx;
    start.entry(start.arg);
}

}  // namespace

void* makeContext(void* top, size_t size, FiberEntry entry, void* arg) {
    StartRecord start{entry, arg};
    bc::fcontext_t fresh = bc::make_fcontext(top, size, trampoline);
    return bc::jump_fcontext(fresh, &start).fctx;
}

void switchContext(void** save, void* target) {
    bc::transfer_t t = bc::jump_fcontext(static_cast<bc::fcontext_t>(target), save);
    *static_cast<void**>(t.data) = t.fctx;
}

}  // namespace varnhold::hostgpu::detail

#endif
