#include "gpu/host_memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace varnhold {
namespace {

// A control group's limit less its usage, from two files of one number each; the limit file of cgroup
// v2 holds "max" when there is none, which reads as no number.
bool groupRoom(const std::string& limitFile, const std::string& usageFile, uint64_t& room) {
    uint64_t limit = 0, usage = 0;
    if (!(std::ifstream(limitFile) >> limit) || !(std::ifstream(usageFile) >> usage)) return false;
    room = limit > usage ? limit - usage : 0;
    return true;
}

// The least room of this process's memory control group and of every group above it: a limit anywhere up
// the tree holds. The group is the one /proc/self/cgroup names (cgroup v1's memory controller, or the v2
// group, mounted at /sys/fs/cgroup or, beside v1, at /sys/fs/cgroup/unified); inside a cgroup namespace
// it reads as the mount's root, whose files are then the group's own. False when no limit was read.
bool controlGroupRoom(uint64_t& room) {
    struct Hierarchy {
        std::string mount, limit, usage;
    };
    std::vector<std::pair<Hierarchy, std::string>> groups;
    std::ifstream self("/proc/self/cgroup");
    for (std::string line; std::getline(self, line);) {
        const size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1), path = line.substr(second + 1);
        bool memory = false;
        for (size_t at = 0; at <= controllers.size();) {
            const size_t end = std::min(controllers.find(',', at), controllers.size());
            memory = memory || controllers.compare(at, end - at, "memory") == 0;
            at = end + 1;
        }
        if (memory)
            groups.push_back({{"/sys/fs/cgroup/memory", "memory.limit_in_bytes", "memory.usage_in_bytes"}, path});
        if (controllers.empty()) {
            groups.push_back({{"/sys/fs/cgroup", "memory.max", "memory.current"}, path});
            groups.push_back({{"/sys/fs/cgroup/unified", "memory.max", "memory.current"}, path});
        }
    }
    bool found = false;
    for (const auto& [hierarchy, path] : groups) {
        for (std::string group = path;;) {
            const std::string folder = hierarchy.mount + (group == "/" ? "" : group) + "/";
            uint64_t here = 0;
            if (groupRoom(folder + hierarchy.limit, folder + hierarchy.usage, here)) {
                room = found ? std::min(room, here) : here;
                found = true;
            }
            if (group.empty() || group == "/") break;
            const size_t slash = group.rfind('/');
            group = slash == 0 || slash == std::string::npos ? "/" : group.substr(0, slash);
        }
    }
    return found;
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
        if (controlGroupRoom(group)) room.memory = std::min(room.memory, group);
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
