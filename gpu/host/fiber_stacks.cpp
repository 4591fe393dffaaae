#include "gpu/host/fiber_stacks.h"

namespace varnhold::hostgpu::detail {

std::atomic<uint64_t> gWorkerMapped{0};

void* mapWorkerMemory(size_t bytes, int flags) {
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
    if (base != MAP_FAILED) gWorkerMapped.fetch_add(bytes, std::memory_order_relaxed);
    return base;
}
void unmapWorkerMemory(void* base, size_t bytes) {
    munmap(base, bytes);
    gWorkerMapped.fetch_sub(bytes, std::memory_order_relaxed);
}

bool mapFiberStack(Fiber& f, size_t index) {
    const size_t bytes = kGuardBytes + kStackBytes;
    void* base = mapWorkerMemory(bytes, MAP_NORESERVE | MAP_STACK);
    if (base == MAP_FAILED) return false;
    if (mprotect(base, kGuardBytes, PROT_NONE) != 0) {
        unmapWorkerMemory(base, bytes);
        return false;
    }
    f.mapping = base;
    // Stack tops are staggered by a few cache lines so that the hot top frames of many fibers do not
    // all fall into the same cache sets.
    const size_t colour = (index % 32) * 128;
    f.stackBottom = static_cast<char*>(base) + kGuardBytes;
    f.stackSize = kStackBytes - colour;
    return true;
}

void restartFiber(Fiber& f, FiberEntry entry) {
#if VH_ASAN
    // Frames that never returned leave poisoned shadow behind.
    ASAN_UNPOISON_MEMORY_REGION(f.stackBottom, f.stackSize);
#endif
    f.sp = makeContext(static_cast<char*>(const_cast<void*>(f.stackBottom)) + f.stackSize, f.stackSize, entry, &f);
}

void releaseFiberStack(Fiber& f) {
#if VH_ASAN
    ASAN_UNPOISON_MEMORY_REGION(f.stackBottom, f.stackSize);
#endif
    unmapWorkerMemory(f.mapping, kGuardBytes + kStackBytes);
}

}  // namespace varnhold::hostgpu::detail
