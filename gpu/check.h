#pragma once
#include <cstdint>

#include "gpu/runtime.h"

namespace varnhold {

// Raises label + ": " + the runtime's text when code is not cudaSuccess.
void checkCuda(cudaError_t code, const char* label);

// Bytes of host address space the backend maps to run blocks of threadsPerBlock threads, besides the
// buffers: the host backend's fiber stacks, one per thread of a block on every worker at most (as many as
// wait at once); none on the cuda backend.
uint64_t backendLaunchBytes(unsigned threadsPerBlock);

// Raises the error text of the first device-check setting in the environment (VARNHOLD_SCHEDULE,
// VARNHOLD_FILL, VARNHOLD_STREAMS) whose value the host backend does not know, so that a program refuses
// to run under checks other than those asked for. The cuda backend has no such settings.
void checkDeviceSettings();

}  // namespace varnhold
