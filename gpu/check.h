#pragma once
#include "gpu/runtime.h"

namespace varnhold {

// Raises label + ": " + the runtime's text when code is not cudaSuccess.
void checkCuda(cudaError_t code, const char* label);

}  // namespace varnhold
