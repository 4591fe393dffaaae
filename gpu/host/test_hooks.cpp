#include "gpu/host/test_hooks.h"

#include <mutex>

#include "gpu/host/ops.h"
#include "gpu/host/runtime_state.h"
#include "gpu/host/worker_pool.h"

namespace varnhold::hostgpu {

using detail::rt;
using detail::Runtime;

void restartProcess() {
    Runtime& r = rt();
    std::unique_lock<std::mutex> lock(r.mutex);
    detail::dropQueued(r, lock);
    detail::releaseAll(r);
    r.faults.clear();
    r.calls.fill(0);
    r.pending = r.sticky = cudaSuccess;
    r.outOfResources = false;
    r.work.restartOrder();
    detail::tLastError = cudaSuccess;
}

void setDeviceMemory(size_t bytes) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.deviceMemory = bytes;
}

void setWorkerCount(unsigned count) {
    detail::setPoolWorkerCount(count);
}
unsigned workerCount() {
    return detail::poolWorkerCount();
}

}  // namespace varnhold::hostgpu
