#pragma once
// Runs the blocks of a launch on the worker pool. Internal to the host backend.

#include <cstddef>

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
void setPoolWorkerCount(unsigned count);

// Bytes of address space the pool may map to run blocks of threadsPerBlock threads: on every worker a
// stack per thread of its block (when all of them wait at once), the shared memory and the signal stack.
size_t fiberStackBytes(unsigned threadsPerBlock);

}  // namespace varnhold::hostgpu::detail
