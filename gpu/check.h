#pragma once
#include <cstdint>

#include "gpu/runtime.h"

namespace varnhold {

// Raises label + ": " + the runtime's text when code is not cudaSuccess.
void checkCuda(cudaError_t code, const char* label);

// Bytes of host address space one worker of the host backend maps to run blocks of threadsPerBlock
// threads, besides the buffers: a fiber stack per thread of its block at most (as many as wait at once),
// its shared memory, signal stack and thread stack. 0 on the cuda backend, whose launches map nothing on
// the host.
uint64_t backendWorkerBytes(unsigned threadsPerBlock);

// Fits the host backend's workers to blocks of threadsPerBlock threads under the process's address-space
// limit (ulimit -v), beside what the process has mapped and `laterBytes` it will still map: as many as
// fit, up to hostThreads(), saying once on standard error when that is fewer than asked for. Returns how
// many fit, 0 when not even one does. The cuda backend's workers are the device's: hostThreads().
unsigned fitBackendWorkers(unsigned threadsPerBlock, uint64_t laterBytes);

// Raises the error text of the first setting in the environment whose value is not known: VARNHOLD_WORKERS
// on either backend, and the host backend's device checks (VARNHOLD_SCHEDULE, VARNHOLD_FILL,
// VARNHOLD_STREAMS) and fault (VARNHOLD_INJECT_FAULT), so that a program refuses to run under settings other
// than those asked for.
void checkDeviceSettings();

}  // namespace varnhold
