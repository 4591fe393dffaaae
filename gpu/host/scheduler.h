#pragma once
// Runs the blocks of a launch on the worker pool. Internal to the host backend.

#include <cstddef>
#include <cstdint>

#include "gpu/host/host_runtime.h"

namespace varnhold::hostgpu::detail {

// How a launch ended: every block ran; a block faulted or could never finish (a barrier or warp
// collective that cannot complete, an access outside shared memory, a fault in device code, an exception
// escaping it), which the device reports as a launch failure; or a block's resources (a fiber stack, its
// shared memory) could not be mapped, which the device refuses as too many resources for the launch.
enum class GridStatus { Completed, Failed, OutOfResources };

// The addresses the race check orders a launch's threads by: each thread acquires `start` before it runs
// and releases `end` when it returns. The caller releases `start` before the launch and acquires `end`
// after it, and owns both addresses (distinct, 8 bytes apart) for that long.
struct LaunchSync {
    const void* start;
    const void* end;
};

// Runs every block of the grid and returns when all have ended or the launch failed. Never throws.
GridStatus runGrid(dim3 grid, dim3 block, size_t sharedBytes, void (*entry)(void*), void* context, LaunchSync sync);

unsigned poolWorkerCount();
// count 0 asks for hostThreads() workers; the address-space limit may allow fewer.
void setPoolWorkerCount(unsigned count);

// Bytes of address space one worker may map to run blocks of threadsPerBlock threads: a stack per thread
// of its block (when all of them wait at once), its shared memory, its signal stack and its thread's stack.
uint64_t workerAddressBytes(unsigned threadsPerBlock);

// Fits the workers to blocks of threadsPerBlock threads under the process's address-space limit, the rest
// of the process to map laterBytes more than it has now: as many as fit, up to the workers asked for.
// Returns how many fit, 0 when not even one does (the pool then keeps one). Launches of larger blocks fit
// the workers again by themselves.
unsigned fitWorkers(unsigned threadsPerBlock, uint64_t laterBytes);

}  // namespace varnhold::hostgpu::detail
