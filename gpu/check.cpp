#include "gpu/check.h"

#include <stdexcept>
#include <string>

namespace varnhold {

void checkCuda(cudaError_t code, const char* label) {
    if (code != cudaSuccess) {
        throw std::runtime_error(std::string(label) + ": " + cudaGetErrorString(code));
    }
}

}  // namespace varnhold
