#pragma once
// What work asks of the device's queue and link, as a GPU makes it pay: kernel launches, calls that wait
// for the device, and copies between host and device memory with their bytes. The program's own launch
// (gpu/launch.cuh) and the calls below count them, the same way on both backends, for the whole process.

#include <cstddef>
#include <cstdint>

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

// Waits until the device has finished everything queued; raises label + ": " + the runtime's text on
// failure. Counted as a wait.
void waitForDevice(const char* label);

}  // namespace varnhold
