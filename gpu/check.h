#pragma once
#include "gpu/runtime.h"

namespace varnhold {

// Raises label + ": " + the runtime's text when code is not cudaSuccess.
void checkCuda(cudaError_t code, const char* label);

// Raises the error text of the first device-check setting in the environment (VARNHOLD_SCHEDULE,
// VARNHOLD_FILL, VARNHOLD_STREAMS) whose value the host backend does not know, so that a program refuses
// to run under checks other than those asked for. The cuda backend has no such settings.
void checkDeviceSettings();

}  // namespace varnhold
