#pragma once
// Runs the blocks of a launch on the worker pool. Internal to the host backend.

#include <cstddef>

#include "gpu/host/host_runtime.h"

namespace varnhold::hostgpu::detail {

// Runs every block of the grid and returns when all have ended. Returns false when the launch failed:
// a barrier or warp collective that could never complete, or an exception escaping device code.
bool runGrid(dim3 grid, dim3 block, size_t sharedBytes, void (*entry)(void*), void* context);

unsigned poolWorkerCount();
void setPoolWorkerCount(unsigned count);

}  // namespace varnhold::hostgpu::detail
