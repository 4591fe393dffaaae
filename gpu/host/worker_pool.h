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

// Bytes of address space one worker may map to run blocks of threadsPerBlock threads: a stack per thread
// of its block (when all of them wait at once), its shared memory, its signal stack and its thread's stack.
uint64_t workerAddressBytes(unsigned threadsPerBlock);

// Fits the workers to blocks of threadsPerBlock threads under the process's address-space limit, the rest
// of the process to map laterBytes more than it has now: as many as fit, up to the workers asked for.
// Returns how many fit, 0 when not even one does (the pool then keeps one). Launches of larger blocks fit
// the workers again by themselves.
unsigned fitWorkers(unsigned threadsPerBlock, uint64_t laterBytes);

}  // namespace varnhold::hostgpu::detail
