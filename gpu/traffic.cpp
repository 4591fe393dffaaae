#include "gpu/traffic.h"

#include <atomic>

#include "gpu/check.h"
#include "gpu/runtime.h"

namespace varnhold {
namespace {

std::atomic<uint64_t> gLaunches{0}, gWaits{0}, gCopies{0}, gCopiedBytes{0};

void noteCopy(size_t bytes) {
    gCopies.fetch_add(1, std::memory_order_relaxed);
    gCopiedBytes.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace

DeviceTraffic deviceTraffic() {
    return {gLaunches.load(std::memory_order_relaxed), gWaits.load(std::memory_order_relaxed),
            gCopies.load(std::memory_order_relaxed), gCopiedBytes.load(std::memory_order_relaxed)};
}

DeviceTraffic operator-(const DeviceTraffic& later, const DeviceTraffic& earlier) {
    return {later.launches - earlier.launches, later.waits - earlier.waits, later.copies - earlier.copies,
            later.copiedBytes - earlier.copiedBytes};
}

DeviceTraffic& operator+=(DeviceTraffic& sum, const DeviceTraffic& more) {
    sum.launches += more.launches;
    sum.waits += more.waits;
    sum.copies += more.copies;
    sum.copiedBytes += more.copiedBytes;
    return sum;
}

void noteLaunch() {
    gLaunches.fetch_add(1, std::memory_order_relaxed);
}

void copyToDevice(void* device, const void* host, size_t bytes, const char* label) {
    if (bytes == 0) return;
    noteCopy(bytes);
    checkCuda(cudaMemcpy(device, host, bytes, cudaMemcpyHostToDevice), label);
}

void copyToHost(void* host, const void* device, size_t bytes, const char* label) {
    if (bytes == 0) return;
    noteCopy(bytes);
    checkCuda(cudaMemcpy(host, device, bytes, cudaMemcpyDeviceToHost), label);
}

void copyToDeviceAsync(void* device, const void* host, size_t bytes, cudaStream_t stream, const char* label) {
    if (bytes == 0) return;
    noteCopy(bytes);
    checkCuda(cudaMemcpyAsync(device, host, bytes, cudaMemcpyHostToDevice, stream), label);
}

void copyToHostAsync(void* host, const void* device, size_t bytes, cudaStream_t stream, const char* label) {
    if (bytes == 0) return;
    noteCopy(bytes);
    checkCuda(cudaMemcpyAsync(host, device, bytes, cudaMemcpyDeviceToHost, stream), label);
}

void waitForStream(cudaStream_t stream, const char* label) {
    gWaits.fetch_add(1, std::memory_order_relaxed);
    checkCuda(cudaStreamSynchronize(stream), label);
}

void waitForDevice(const char* label) {
    gWaits.fetch_add(1, std::memory_order_relaxed);
    checkCuda(cudaDeviceSynchronize(), label);
}

}  // namespace varnhold
