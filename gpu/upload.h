#pragma once
#include <utility>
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

// The device buffers of one run: uploaded one by one, freed together at the end (return codes of the
// frees ignored). Buffers still held when the owner goes away, as after an error, are freed then.
class DeviceBuffers {
  public:
    DeviceBuffers() = default;
    DeviceBuffers(const DeviceBuffers&) = delete;
    DeviceBuffers& operator=(const DeviceBuffers&) = delete;
    ~DeviceBuffers() { releaseAll(); }

    template <typename T>
    T* upload(const std::vector<T>& host, const char* label) {
        T* device = uploadVector(host, label);
        if (device != nullptr) owned_.push_back(device);
        return device;
    }

    void releaseAll() {
        for (void* device : owned_) cudaFree(device);
        owned_.clear();
    }

  private:
    std::vector<void*> owned_;
};

}  // namespace varnhold
