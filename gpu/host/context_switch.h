#pragma once
// The fiber context switch of the host backend. Internal to gpu/host.
//
// A context is a stack pointer. switchContext saves the callee-saved registers of the caller on its own
// stack, stores the resulting stack pointer in *save, loads target and restores the registers saved
// there. The x86-64 switch is ours (six registers and a return); elsewhere the switch is built on
// Boost.Context's fcontext primitives. The floating-point control words (MXCSR, x87) are not switched:
// device code never changes them, so every fiber of a worker runs with the worker's own settings.

#include <cstddef>

#if defined(__x86_64__) && !defined(VARNHOLD_BOOST_SWITCH)
#define VH_OWN_SWITCH 1
#else
#define VH_OWN_SWITCH 0
#endif

namespace varnhold::hostgpu::detail {

using FiberEntry = void (*)(void* arg);

// A context that starts entry(arg) on the stack whose highest address is top, when first switched to.
// entry must never return: a fiber ends by switching away for good.
void* makeContext(void* top, size_t size, FiberEntry entry, void* arg);

}  // namespace varnhold::hostgpu::detail

#if VH_OWN_SWITCH
extern "C" void varnhold_switch_context(void** save, void* target);
namespace varnhold::hostgpu::detail {
inline void switchContext(void** save, void* target) {
    varnhold_switch_context(save, target);
}
}  // namespace varnhold::hostgpu::detail
#else
namespace varnhold::hostgpu::detail {
void switchContext(void** save, void* target);
}  // namespace varnhold::hostgpu::detail
#endif
