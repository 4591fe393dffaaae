#pragma once
// Test hooks of the host backend that are not faults: a new process, a smaller device, a number of
// workers. Tests and the benchmarks call them; the programs never do.

#include <cstddef>

namespace varnhold::hostgpu {

// Stands for ending the process and starting a new one: forgets every device resource, fault and error,
// sticky ones included (which cudaDeviceReset keeps, as the device does), and the calls counted.
void restartProcess();

// Makes the device's memory `bytes` (its total, and the limit of its buffers), as on a smaller device;
// 0 restores the default, the machine's physical memory.
void setDeviceMemory(size_t bytes);

// Number of worker threads that run blocks; 0 restores the default (one per CPU of the affinity mask).
void setWorkerCount(unsigned count);
unsigned workerCount();

}  // namespace varnhold::hostgpu
