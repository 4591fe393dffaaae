#pragma once
// The worker pool of the host backend: the threads that take the blocks of each launch, as many as the
// machine's CPUs or a test asks for, and as fit under the process's address-space limit. Internal to
// gpu/host.

#include <cstddef>
#include <cstdint>

#include "gpu/host/scheduler.h"

namespace varnhold::hostgpu::detail {

// Runs every block of the grid and returns when all have ended or the launch failed. Never throws.
GridStatus runGrid(dim3 grid, dim3 block, size_t sharedBytes, void (*entry)(void*), void* context, LaunchSync sync);

unsigned poolWorkerCount();
// count 0 asks for hostThreads() workers; the address-space limit may allow fewer.
void setPoolWorkerCount(unsigned count);

// workerAddressBytes and fitWorkers are the pool's too (host_runtime.h).

}  // namespace varnhold::hostgpu::detail
