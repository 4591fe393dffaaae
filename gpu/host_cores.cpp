#include "gpu/host_cores.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

namespace varnhold {
namespace {

std::atomic<unsigned> gThreadLimit{0};

// VARNHOLD_WORKERS as a count from 1 to MAX_HOST_THREADS in plain decimal; 0 when unset or invalid.
unsigned workersSetting() {
    const char* value = std::getenv("VARNHOLD_WORKERS");
    if (value == nullptr || *value < '1' || *value > '9') return 0;
    unsigned count = 0;
    for (const char* c = value; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return 0;
        count = count * 10 + static_cast<unsigned>(*c - '0');
        if (count > MAX_HOST_THREADS) return 0;
    }
    return count;
}

}  // namespace

unsigned usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

unsigned hostThreads() {
    unsigned count = std::min(usableCores(), MAX_HOST_THREADS);
    if (const unsigned setting = workersSetting(); setting != 0) count = std::min(count, setting);
    if (const unsigned limit = gThreadLimit.load(); limit != 0) count = std::min(count, limit);
    return count;
}

void limitHostThreads(unsigned count) {
    gThreadLimit.store(count);
}

std::string hostThreadsSettingError() {
    const char* value = std::getenv("VARNHOLD_WORKERS");
    if (value == nullptr || workersSetting() != 0) return "";
    return "VARNHOLD_WORKERS: unknown value '" + std::string(value) + "' (a number of worker threads from 1 to " +
           std::to_string(MAX_HOST_THREADS) + ")";
}

}  // namespace varnhold
