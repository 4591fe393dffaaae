#pragma once
// What the host backend's device is: its limits, its memory, its clock and the properties it reports.
// Internal to gpu/host.

#include <cstddef>

#include "gpu/runtime.h"

namespace varnhold::hostgpu::detail {

// Shared memory of a block, static arrays and the dynamic one together.
constexpr size_t kMaxSharedBytes = 48 * 1024;
constexpr int kLeastPriority = 0;
constexpr int kGreatestPriority = -5;

// Whether the device takes a launch of grid x block threads with sharedBytes of dynamic shared memory.
bool validLaunchShape(dim3 grid, dim3 block, size_t sharedBytes);

// The device's memory: configured bytes, or the machine's physical memory when configured is 0.
size_t deviceMemoryBytes(size_t configured);

// The CPU's clock in kHz as /proc/cpuinfo gives it ("cpu MHz"); 0 when it does not. The workers that
// stand for the multiprocessors run at it.
int cpuClockKhz();

// The properties of a device of memory bytes whose multiprocessors are the pool's workers.
void fillDeviceProperties(cudaDeviceProp& prop, size_t memory, unsigned workers);

}  // namespace varnhold::hostgpu::detail
