#pragma once
// The race check's view of the host backend (-DVARNHOLD_TSAN=ON builds it under ThreadSanitizer).
// Internal to gpu/host.
//
// ThreadSanitizer sees a device thread as a fiber of its own, created when the thread starts and
// destroyed when it ends, so that nothing orders two device threads but what orders them on the device.
// Switching between fibers orders nothing (the no-sync switch). What does order memory is passed on as
// release and acquire on a sync object: the address of something the runtime owns for as long as the
// order matters. The scheduler's own code is not instrumented, and runs with the fiber's accesses
// ignored, so that its bookkeeping (and the library calls it makes) is never taken for device accesses.
// Memory that passes from one device thread to another on the host but is new on the device (a stack,
// a block's shared memory) is mapped afresh, which is how the sanitizer learns to forget it.
//
// Outside that build every function here is empty and inlined away.

#include <cstddef>

#if VARNHOLD_TSAN
#include <sanitizer/tsan_interface.h>
extern "C" {
void __tsan_ignore_thread_begin();
void __tsan_ignore_thread_end();
}
#include <sys/mman.h>
#endif

namespace varnhold::hostgpu::detail::race {

#if VARNHOLD_TSAN
constexpr bool ENABLED = true;
inline void* currentFiber() {
    return __tsan_get_current_fiber();
}
inline void* createFiber() {
    return __tsan_create_fiber(0);
}
inline void destroyFiber(void* fiber) {
    __tsan_destroy_fiber(fiber);
}
// Makes fiber the one the checker attributes accesses to; orders nothing.
inline void switchTo(void* fiber) {
    __tsan_switch_to_fiber(fiber, __tsan_switch_to_fiber_no_sync);
}
inline void release(const void* sync) {
    __tsan_release(const_cast<void*>(sync));
}
inline void acquire(const void* sync) {
    __tsan_acquire(const_cast<void*>(sync));
}
// The current fiber's accesses are not checked until ignoreEnd (nested calls count).
inline void ignoreBegin() {
    __tsan_ignore_thread_begin();
}
inline void ignoreEnd() {
    __tsan_ignore_thread_end();
}
// Maps the pages afresh (page-aligned address and size): they read zero, and every access made to them so
// far is forgotten. Memory a new owner takes over (a stack, a block's shared memory) is renewed so; the
// sanitizer forgets accesses only when memory is mapped or freed.
// False when the pages could not be mapped (they may then be gone).
inline bool renew(void* address, size_t bytes) {
    return mmap(address, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1,
                0) != MAP_FAILED;
}
#else
constexpr bool ENABLED = false;
inline void* currentFiber() {
    return nullptr;
}
inline void* createFiber() {
    return nullptr;
}
inline void destroyFiber(void*) {}
inline void switchTo(void*) {}
inline void release(const void*) {}
inline void acquire(const void*) {}
inline void ignoreBegin() {}
inline void ignoreEnd() {}
inline bool renew(void*, size_t) {
    return true;
}
#endif

}  // namespace varnhold::hostgpu::detail::race
