#pragma once
// Device buffers of the host backend. Internal to gpu/host.
//
// Every buffer is a mapping of its own: an inaccessible guard page, the usable pages, another guard page.
// The buffer ends where its usable pages end once its size is rounded up to 256 bytes, and starts that
// many bytes earlier, so it keeps the device's 256-byte alignment and an access beyond its end (or
// before its start) past the few bytes of slack faults. The slack (the usable bytes outside the buffer)
// holds a canary, which the runtime checks after every launch: a write there that no guard page can
// catch still fails the launch.

#include <cstddef>

namespace varnhold::hostgpu::detail {

struct DeviceBuffer {
    char* mapping = nullptr;  // guard page, usable pages, guard page
    size_t mappingBytes = 0;
    char* usable = nullptr;  // the first usable page
    size_t usableBytes = 0;
    char* start = nullptr;  // what cudaMalloc hands out
    size_t size = 0;
};

// Maps a buffer of size bytes (0 < size, and the size rounded up to 256 must not wrap) with the canary in
// its slack and fill (0 to 255) in its bytes, or the zeros the mapping comes with when fill < 0. To the
// race check the buffer is new memory: neither the canary nor the fill is a host access. Returns false
// when the mapping cannot be made.
bool mapDeviceBuffer(size_t size, int fill, DeviceBuffer& buffer);
void unmapDeviceBuffer(const DeviceBuffer& buffer);

// Whether the slack still holds the canary. A canary that changed is written anew.
bool canaryIntact(const DeviceBuffer& buffer);

}  // namespace varnhold::hostgpu::detail
