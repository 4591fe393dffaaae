#pragma once
// The state of the host backend's runtime behind the API: buffers, symbols, streams, events, the work
// queue, injected faults and the errors the calls report. Internal to gpu/host.
//
// Errors follow the device: a call returns its code and leaves it for the cudaGetLastError of the same
// host thread; a launch that fails while running is reported by the next call that waits for earlier
// work and from then on by every call. Such an error, like every error of the class the device calls
// sticky, outlives cudaDeviceReset: the device's process must end to be rid of it (tests have a hook
// that stands for a new process). A launch whose resources cannot be had is refused with
// cudaErrorLaunchOutOfResources, which does not stick: the launch call reports it under immediate
// streams, the wait that ran the launch under deferred ones.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "gpu/host/device_memory.h"
#include "gpu/host/fault_injection.h"
#include "gpu/host/streams.h"
#include "gpu/runtime.h"

namespace varnhold::hostgpu::detail {

struct Fault {
    RuntimeOp op;
    unsigned remaining;
    cudaError_t error;
    bool throws;
    Thrown thrown;
};

constexpr size_t OP_COUNT = std::size(RUNTIME_OPS);

struct Runtime {
    std::mutex mutex;
    std::condition_variable opEnded;                // an op that ran without the mutex has ended
    cudaError_t pending = cudaSuccess;              // launch failure not yet reported by a synchronisation
    cudaError_t sticky = cudaSuccess;               // launch failure already reported: every call returns it
    bool outOfResources = false;                    // a queued launch was refused; the wait that ran it reports it
    std::map<uintptr_t, DeviceBuffer> allocations;  // device buffers by start address
    std::map<uintptr_t, size_t> symbols;            // device variables whose address was handed out
    std::set<void*> hostBuffers;                    // page-locked host memory cudaMallocHost handed out
    std::set<VhStream*> streams;  // every stream object, destroyed ones whose work has not ended included
    std::set<VhEvent*> events;    // the events whose handles are valid
    WorkQueue work;
    unsigned running = 0;  // ops running without the mutex
    std::vector<Fault> faults;
    std::array<unsigned, OP_COUNT> calls{};
    size_t deviceMemory = 0;  // bytes of the emulated device; 0: the machine's physical memory
    size_t taken = 0;         // bytes of the device buffers, each rounded up to 256
    // The race check's sync objects of the null stream, of all device work, and of the blocking streams
    // that are gone: later null-stream work and copies still come after what those did.
    uint64_t nullSync = 0;
    void* nullRace = nullptr;  // the race check's fiber of the null stream's work
    uint64_t deviceSync = 0;
    uint64_t retiredSync = 0;
};

// The one runtime of the process (never destroyed: worker threads may outlive statics).
Runtime& rt();

// The error cudaGetLastError of this host thread returns, as on the device (errors.cpp).
extern __thread cudaError_t tLastError;

// Errors after which the device's context is unusable for the rest of the process.
inline bool isSticky(cudaError_t code) {
    return code == cudaErrorIllegalAddress || code == cudaErrorLaunchFailure;
}

// Leaves code for cudaGetLastError, unless a sticky error already answers every call; returns code.
inline cudaError_t record(Runtime& r, cudaError_t code) {
    if (code != cudaSuccess && r.sticky == cudaSuccess) tLastError = code;
    return code;
}

// Calls that wait for earlier work report a launch failure once it happened; from then on it sticks.
inline cudaError_t reportPending(Runtime& r) {
    if (r.pending == cudaSuccess) return cudaSuccess;
    r.sticky = r.pending;
    r.pending = cudaSuccess;
    return r.sticky;
}

// What a wait reports of the work it waited for: a launch failure, else a refused launch (once).
inline cudaError_t reportWaited(Runtime& r) {
    if (cudaError_t e = reportPending(r)) return e;
    if (!r.outOfResources) return cudaSuccess;
    r.outOfResources = false;
    return record(r, cudaErrorLaunchOutOfResources);
}

// Returns the injected error of this call of op, if any, or throws what was injected
// (fault_injection.cpp). The caller holds the runtime's mutex.
cudaError_t takeFault(Runtime& r, RuntimeOp op);

}  // namespace varnhold::hostgpu::detail
