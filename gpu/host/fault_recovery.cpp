#include "gpu/host/fault_recovery.h"

#include <csignal>

#if defined(__x86_64__) && defined(__linux__)
#include <ucontext.h>
#define VH_FAULT_RECOVERY 1
#else
#define VH_FAULT_RECOVERY 0
#endif

namespace varnhold::hostgpu::detail {

__thread RunningCode* tRunningCode = nullptr;

AltStack::AltStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;  // one is set
    void* base = mapWorkerMemory(kAltStackBytes, 0);
    if (base == MAP_FAILED) return;
    stack_t mine{};
    mine.ss_sp = base;
    mine.ss_size = kAltStackBytes;
    if (sigaltstack(&mine, nullptr) != 0) {
        unmapWorkerMemory(base, kAltStackBytes);
        return;
    }
    base_ = base;
}

AltStack::~AltStack() {
    if (base_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    unmapWorkerMemory(base_, kAltStackBytes);
}

#if VH_FAULT_RECOVERY
namespace {

struct sigaction gPreviousSegv, gPreviousBus;

}  // namespace

// Runs on the recovery stack after a fault in device code: back to the fiber's first frame.
extern "C" [[noreturn]] void varnhold_resume_after_fault(RunningCode* code) {
    std::longjmp(code->fiber->recover, 1);
}

namespace {

// A fault in device code ends that thread, as the device ends the kernel: the handler returns into a
// recovery frame on the thread's fiber stack, below the fiber's first frame, which goes back to that
// frame. Any other fault is passed on to the handler that was there before (a sanitizer's, or the default
// one).
void onFault(int signal, siginfo_t* info, void* context) {
    RunningCode* code = tRunningCode;
    if (code != nullptr && code->device) {
        auto* uc = static_cast<ucontext_t*>(context);
        uc->uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(&varnhold_resume_after_fault);
        uc->uc_mcontext.gregs[REG_RSP] = reinterpret_cast<greg_t>(code->fiber->recoveryStack);
        uc->uc_mcontext.gregs[REG_RDI] = reinterpret_cast<greg_t>(code);
        return;
    }
    const struct sigaction& previous = signal == SIGSEGV ? gPreviousSegv : gPreviousBus;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
    } else {
        std::signal(signal, SIG_DFL);  // the access runs again and ends the process as it would have
    }
}

}  // namespace

void installFaultHandler() {
    struct sigaction action {};
    action.sa_sigaction = &onFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &gPreviousSegv);
    sigaction(SIGBUS, &action, &gPreviousBus);
}
#else
void installFaultHandler() {}
#endif

}  // namespace varnhold::hostgpu::detail
