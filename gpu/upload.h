#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gpu/check.h"
#include "gpu/traffic.h"

namespace varnhold {

// Copies a host array into a new device buffer; an empty array gives null and makes no runtime call.
template <typename T>
T* uploadVector(const std::vector<T>& host, const char* label) {
    if (host.empty()) return nullptr;
    T* device = nullptr;
    const size_t bytes = host.size() * sizeof(T);
    checkCuda(cudaMalloc(reinterpret_cast<void**>(&device), bytes), label);
    copyToDevice(device, host.data(), bytes, label);
    return device;
}

// Gives a host array's memory back (clear() would keep it).
template <typename T>
void releaseHost(std::vector<T>& host) {
    std::vector<T>().swap(host);
}

// A device allocation the device has no room for (host memory on the host backend).
struct DeviceMemoryShortage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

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
        bytes_ += host.size() * sizeof(T);
        return device;
    }

    // A new buffer of count elements, uninitialised; count 0 gives null. Raises DeviceMemoryShortage when
    // the device has no room, and the runtime's error otherwise.
    template <typename T>
    T* allocate(size_t count, const char* label) {
        if (count == 0) return nullptr;
        T* device = nullptr;
        const cudaError_t code = cudaMalloc(reinterpret_cast<void**>(&device), count * sizeof(T));
        if (code == cudaErrorMemoryAllocation) {
            cudaGetLastError();  // not sticky: the next call must not see it
            throw DeviceMemoryShortage(std::string(label) + ": " + cudaGetErrorString(code));
        }
        checkCuda(code, label);
        owned_.push_back(device);
        bytes_ += count * sizeof(T);
        return device;
    }

    // Bytes of the buffers allocated and uploaded so far.
    uint64_t bytes() const { return bytes_; }

    void releaseAll() {
        for (void* device : owned_) cudaFree(device);
        owned_.clear();
        bytes_ = 0;
    }

  private:
    std::vector<void*> owned_;
    uint64_t bytes_ = 0;
};

}  // namespace varnhold
