#pragma once
// The memory a worker maps to run blocks, and the fibers its device threads run on. Internal to gpu/host.
//
// Every mapping a worker makes (fiber stacks, shared memory, signal stacks, helper stacks) is counted, so
// that fitting the workers under the address-space limit counts what they already hold as theirs.

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <csetjmp>
#include <cstddef>
#include <cstdint>

#include "gpu/host/context_switch.h"

#if defined(__SANITIZE_ADDRESS__)
#define VH_ASAN 1
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#else
#define VH_ASAN 0
#endif

namespace varnhold::hostgpu::detail {

// A device thread may use 512 KiB of local memory; its stack holds that and the frames around it.
// Stacks are reserved, not committed: only the pages a kernel touches cost memory.
#if VH_ASAN
constexpr size_t kStackBytes = 4 * 1024 * 1024;
#else
constexpr size_t kStackBytes = 1024 * 1024;
#endif
// Below every stack: a region that faults. Kernels are built with stack-clash protection, so a frame
// larger than a page touches its pages in order and meets this region before anything beyond it.
constexpr size_t kGuardBytes = 64 * 1024;

inline size_t pageBytes() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// Bytes the workers have mapped now.
extern std::atomic<uint64_t> gWorkerMapped;

// mmap of bytes of fresh memory (MAP_FAILED when it cannot be had), counted as the workers'.
void* mapWorkerMemory(size_t bytes, int flags);
void unmapWorkerMemory(void* base, size_t bytes);

class Worker;

// An execution context of a worker: its own stack, or one of its fibers. Written at every switch to and
// from it, so on cache lines of its own, never beside another worker's fiber.
struct alignas(64) Fiber {
    void* sp = nullptr;  // saved stack pointer while switched out
    void* mapping = nullptr;
    const void* stackBottom = nullptr;  // lowest usable address
    size_t stackSize = 0;
    void* fakeStack = nullptr;  // the sanitizer's fake stack of this fiber while switched out
    Worker* worker = nullptr;
    std::jmp_buf recover;           // where a fault in the device thread on this fiber returns to
    char* recoveryStack = nullptr;  // the stack pointer the recovery from a fault starts with
    void* race = nullptr;           // race check: the fiber the sanitizer knows this stack's threads by
};

// Maps the stack of the index-th fiber of a worker, with its guard below; false when it cannot be mapped.
bool mapFiberStack(Fiber& f, size_t index);
// Gives the fiber a fresh start frame that calls entry(&f); whatever its stack held is forgotten.
void restartFiber(Fiber& f, FiberEntry entry);
void releaseFiberStack(Fiber& f);

}  // namespace varnhold::hostgpu::detail
