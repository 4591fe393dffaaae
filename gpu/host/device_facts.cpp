/*
 * Answers what the emulated device is from fixed limits and from what the operating system tells
 * about the machine. Memory size comes from sysconf unless the caller configures one; CPU name and
 * clock are read from /proc/cpuinfo on each call, with a fallback when it gives none. The launch
 * limits stand both in validLaunchShape, which enforces them, and in fillDeviceProperties, which
 * reports them, so the two must change together.
 */
#include "gpu/host/device_facts.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace varnhold::hostgpu::detail {
namespace {

size_t physicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 for a value it cannot give; the device then has 8 GiB.
    if (pages <= 0 || pageSize <= 0) return size_t{8} << 30;
    return static_cast<size_t>(pages) * static_cast<size_t>(pageSize);
}

std::string cpuModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                size_t start = line.find_first_not_of(" \t", colon + 1);
                if (start != std::string::npos) return line.substr(start);
            }
        }
    }
    return "unknown CPU";
}

}  // namespace

bool validLaunchShape(dim3 grid, dim3 block, size_t sharedBytes) {
    // A block of 64 x 32 x 1 has each side in range but 2048 threads, so the product is tested
    // too. Sides large enough to wrap the 64-bit product fail their own limits.
    const uint64_t threads = static_cast<uint64_t>(block.x) * block.y * block.z;
    const bool badBlock = threads < 1 || threads > 1024 || block.x > 1024 || block.y > 1024 || block.z > 64;
    const bool badGrid =
        grid.x < 1 || grid.x > 0x7fffffffu || grid.y < 1 || grid.y > 65535 || grid.z < 1 || grid.z > 65535;
    return !badBlock && !badGrid && sharedBytes <= kMaxSharedBytes;
}

size_t deviceMemoryBytes(size_t configured) {
    return configured != 0 ? configured : physicalMemory();
}

int cpuClockKhz() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("cpu MHz", 0) != 0) continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) break;
        const double mhz = std::strtod(line.c_str() + colon + 1, nullptr);
        // 2400.5 MHz gives 2400500 kHz. The upper bound keeps the result within an int, and text
        // that is no number gives 0.
        return mhz > 0 && mhz < 1e6 ? static_cast<int>(mhz * 1000 + 0.5) : 0;
    }
    return 0;
}

void fillDeviceProperties(cudaDeviceProp& prop, size_t memory, unsigned workers) {
    std::memset(&prop, 0, sizeof(prop));
    const std::string name = "Varnhold host emulation on " + cpuModel();
    // A long CPU name is cut to fit the array and stays null-terminated.
    std::snprintf(prop.name, sizeof(prop.name), "%s", name.c_str());
    prop.totalGlobalMem = memory;
    prop.sharedMemPerBlock = kMaxSharedBytes;
    prop.regsPerBlock = 65536;
    prop.warpSize = 32;
    prop.maxThreadsPerBlock = 1024;
    prop.maxThreadsDim[0] = 1024;
    prop.maxThreadsDim[1] = 1024;
    prop.maxThreadsDim[2] = 64;
    prop.maxGridSize[0] = 0x7fffffff;
    prop.maxGridSize[1] = 65535;
    prop.maxGridSize[2] = 65535;
    prop.totalConstMem = 65536;
    prop.major = 12;
    prop.minor = 0;
    prop.multiProcessorCount = static_cast<int>(workers);
    prop.maxThreadsPerMultiProcessor = 1536;
}

}  // namespace varnhold::hostgpu::detail
