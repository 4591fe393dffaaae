#include "gpu/host/device_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "gpu/host/race_check.h"

namespace varnhold::hostgpu::detail {
namespace {

constexpr size_t kAlignment = 256;

size_t pageBytes() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// The canary repeats every 8 bytes and depends on the address, so that a run of equal bytes written
// into the slack never matches it.
const unsigned char* canaryPattern() {
    static const std::vector<unsigned char> pattern = [] {
        static const unsigned char WORD[8] = {0xc7, 0x3a, 0x95, 0x5e, 0x0b, 0xe4, 0x71, 0xad};
        std::vector<unsigned char> bytes(pageBytes() + 8);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = WORD[i % 8];
        return bytes;
    }();
    return pattern.data();
}

// The canary as it reads at address: no slack is longer than a page.
const unsigned char* canaryAt(const char* address) {
    return canaryPattern() + (reinterpret_cast<uintptr_t>(address) % 8);
}

void writeCanary(char* begin, char* end) {
    if (end > begin) std::memcpy(begin, canaryAt(begin), static_cast<size_t>(end - begin));
}

bool keepsCanary(char* begin, char* end) {
    if (end <= begin || std::memcmp(begin, canaryAt(begin), static_cast<size_t>(end - begin)) == 0) return true;
    writeCanary(begin, end);
    return false;
}

}  // namespace

bool mapDeviceBuffer(size_t size, int fill, DeviceBuffer& buffer) {
    const size_t page = pageBytes();
    const size_t rounded = (size + kAlignment - 1) / kAlignment * kAlignment;
    const size_t usableBytes = (rounded + page - 1) / page * page;
    const size_t mappingBytes = usableBytes + 2 * page;
    if (rounded < size || usableBytes < rounded || mappingBytes < usableBytes) return false;
    void* mapping = mmap(nullptr, mappingBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) return false;
    char* usable = static_cast<char*>(mapping) + page;
    if (mprotect(usable, usableBytes, PROT_READ | PROT_WRITE) != 0) {
        munmap(mapping, mappingBytes);
        return false;
    }
    buffer.mapping = static_cast<char*>(mapping);
    buffer.mappingBytes = mappingBytes;
    buffer.usable = usable;
    buffer.usableBytes = usableBytes;
    buffer.start = usable + usableBytes - rounded;
    buffer.size = size;
    // The mapping is new memory to the race check; the runtime's own writes to it are no host accesses.
    race::ignoreBegin();
    writeCanary(usable, buffer.start);
    writeCanary(buffer.start + size, usable + usableBytes);
    if (fill >= 0) std::memset(buffer.start, fill, size);
    race::ignoreEnd();
    return true;
}

void unmapDeviceBuffer(const DeviceBuffer& buffer) {
    munmap(buffer.mapping, buffer.mappingBytes);
}

bool canaryIntact(const DeviceBuffer& buffer) {
    // The runtime's own reading, not a host access to device memory.
    race::ignoreBegin();
    const bool before = keepsCanary(buffer.usable, buffer.start);
    const bool after = keepsCanary(buffer.start + buffer.size, buffer.usable + buffer.usableBytes);
    race::ignoreEnd();
    return before && after;
}

}  // namespace varnhold::hostgpu::detail
