#pragma once
#include <vector>

#include "gpu/check.h"

namespace varnhold {

// Copies a host array into a new device buffer; an empty array gives null and makes no runtime call.
template <typename T>
T* uploadVector(const std::vector<T>& host, const char* label) {
    if (host.empty()) return nullptr;
    T* device = nullptr;
    const size_t bytes = host.size() * sizeof(T);
    checkCuda(cudaMalloc(reinterpret_cast<void**>(&device), bytes), label);
    checkCuda(cudaMemcpy(device, host.data(), bytes, cudaMemcpyHostToDevice), label);
    return device;
}

}  // namespace varnhold
