#pragma once
// Recovery from a fault of the processor in device code (an access outside the buffers, a stack that
// overflows into its guard): the faulting device thread ends, as the device ends the kernel, and the
// launch fails. Internal to gpu/host.

#include <cstddef>

#include "gpu/host/fiber_stacks.h"

namespace varnhold::hostgpu::detail {

constexpr size_t kAltStackBytes = 64 * 1024;
// How far below the fiber's first frame the recovery from a fault runs: the frames there are dead.
constexpr size_t kRecoveryDepth = 8 * 1024;

// What the fault handler asks of the worker on the faulting thread: does device code run, and on which
// fiber (whose recover buffer and recovery stack the recovery takes).
struct RunningCode {
    Fiber* fiber;
    bool device = false;
};

// The code the worker of this thread runs, null while none does. The scheduler sets it.
extern __thread RunningCode* tRunningCode;

// Installs the handler of SIGSEGV and SIGBUS once, before the first worker runs a block.
void installFaultHandler();

// A signal stack for the fault handler, so that a fault on an exhausted fiber stack can still be handled.
class AltStack {
  public:
    AltStack();
    AltStack(const AltStack&) = delete;
    AltStack& operator=(const AltStack&) = delete;
    ~AltStack();

  private:
    void* base_ = nullptr;
};

}  // namespace varnhold::hostgpu::detail
