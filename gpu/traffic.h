#pragma once
// What work asks of the device's queue and link, as a GPU makes it pay: kernel launches, calls that wait
// for the device, and copies between host and device memory with their bytes. The program's own launch
// (gpu/launch.cuh) and the calls below count them, the same way on both backends, for the whole process.

#include <cstddef>
#include <cstdint>

#include "gpu/check.h"
#include "gpu/runtime.h"

namespace varnhold {

struct DeviceTraffic {
    uint64_t launches = 0;
    uint64_t waits = 0;   // calls that return only once the device has finished what was queued
    uint64_t copies = 0;  // host to device and device to host
    uint64_t copiedBytes = 0;
};

// The traffic of the process so far; the difference of two readings is the traffic between them.
DeviceTraffic deviceTraffic();
DeviceTraffic operator-(const DeviceTraffic& later, const DeviceTraffic& earlier);
DeviceTraffic& operator+=(DeviceTraffic& sum, const DeviceTraffic& more);

// Counts one kernel launch (gpu/launch.cuh calls it).
void noteLaunch();

// A synchronous copy of `bytes` bytes to device memory, or to host memory; raises label + ": " + the
// runtime's text on failure. Counted as a copy and its bytes (nothing for 0 bytes, which makes no call).
void copyToDevice(void* device, const void* host, size_t bytes, const char* label);
void copyToHost(void* host, const void* device, size_t bytes, const char* label);

// The same copies queued on `stream`, returning at once: the host memory must be page-locked (HostStage)
// and left alone until a wait shows the copy done. Counted like the synchronous ones.
void copyToDeviceAsync(void* device, const void* host, size_t bytes, cudaStream_t stream, const char* label);
void copyToHostAsync(void* host, const void* device, size_t bytes, cudaStream_t stream, const char* label);

// Waits until the device has finished everything queued; raises label + ": " + the runtime's text on
// failure. Counted as a wait.
void waitForDevice(const char* label);
// Waits until the device has finished what was queued on `stream`. Counted as a wait.
void waitForStream(cudaStream_t stream, const char* label);

// Page-locked host memory for copies queued on a stream: `count` elements, allocated once (raises the
// runtime's error with the label) and freed with the object.
template <typename T>
class HostStage {
  public:
    HostStage(size_t count, const char* label) : count_(count) {
        if (count == 0) return;
        void* memory = nullptr;
        checkCuda(cudaMallocHost(&memory, count * sizeof(T)), label);
        data_ = static_cast<T*>(memory);
    }
    ~HostStage() {
        if (data_ != nullptr) cudaFreeHost(data_);
    }
    HostStage(const HostStage&) = delete;
    HostStage& operator=(const HostStage&) = delete;

    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    size_t size() const { return count_; }

  private:
    T* data_ = nullptr;
    size_t count_ = 0;
};

}  // namespace varnhold
