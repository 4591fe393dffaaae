#include "gpu/host_memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <limits>
#include <string>

namespace varnhold {
namespace {

// A control group's limit less its usage, from two files of one number each; the limit file of cgroup
// v2 holds "max" when there is none, which reads as no number.
bool groupRoom(const char* limitFile, const char* usageFile, uint64_t& room) {
    uint64_t limit = 0, usage = 0;
    if (!(std::ifstream(limitFile) >> limit) || !(std::ifstream(usageFile) >> usage)) return false;
    room = limit > usage ? limit - usage : 0;
    return true;
}

std::atomic<uint64_t> gAssumedMemory{0};

}  // namespace

void assumeHostMemory(uint64_t bytes) {
    gAssumedMemory.store(bytes);
}

uint64_t mappedBytes() {
    uint64_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

HostRoom hostRoom() {
    HostRoom room;
#ifdef __linux__
    if (const uint64_t assumed = gAssumedMemory.load(); assumed != 0) {
        room.memory = assumed;
    } else {
        std::ifstream meminfo("/proc/meminfo");
        for (std::string key; meminfo >> key;) {
            uint64_t kib = 0;
            if (key == "MemAvailable:" && meminfo >> kib) room.memory = std::min(room.memory, kib * 1024);
            meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        }
        uint64_t group = 0;
        if (groupRoom("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory.current", group) ||
            groupRoom("/sys/fs/cgroup/memory/memory.limit_in_bytes", "/sys/fs/cgroup/memory/memory.usage_in_bytes",
                      group)) {
            room.memory = std::min(room.memory, group);
        }
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const uint64_t mapped = mappedBytes();
        room.addressSpace = limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
        room.memory = std::min(room.memory, room.addressSpace);
    }
#endif
    return room;
}

}  // namespace varnhold
