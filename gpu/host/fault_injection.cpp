/*
 * Keeps a list of pending faults in the Runtime, each with an operation and a countdown, and fires
 * them as calls arrive. injectFault and injectThrow append to the list, directly or through
 * faultFromEnvironment, and takeFault counts down and removes what is due. The list is shared by
 * all threads under the runtime's mutex. The functions that tests call lock it themselves, whereas
 * takeFault does not, so its caller must hold it.
 */
#include "gpu/host/fault_injection.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "gpu/host/runtime_state.h"

namespace varnhold::hostgpu {

namespace detail {

// Each pending fault of op counts down on every call: with faults at 1 and 3, the first call fires
// one and leaves the other at 2. If several fall due together, all are used up; a throw wins over
// an error, and the earliest added wins within each kind.
cudaError_t takeFault(Runtime& r, RuntimeOp op) {
    cudaError_t result = cudaSuccess;
    bool throws = false;
    Thrown thrown = Thrown::BadAlloc;
    for (size_t i = 0; i < r.faults.size();) {
        Fault& f = r.faults[i];
        if (f.op == op && --f.remaining == 0) {
            if (f.throws && !throws) throws = true, thrown = f.thrown;
            if (!f.throws && result == cudaSuccess) result = f.error;
            r.faults.erase(r.faults.begin() + static_cast<long>(i));
            // The erase moved the next fault into slot i, so i must not advance.
            continue;
        }
        ++i;
    }
    // Thrown only after the loop, when the other countdowns are done and the spent fault is gone;
    // otherwise it would fire again.
    if (throws && thrown == Thrown::BadAlloc) throw std::bad_alloc();
    if (throws) throw ForeignException{};
    return result;
}

}  // namespace detail

using detail::Fault;
using detail::rt;
using detail::Runtime;

void injectFault(RuntimeOp op, unsigned nth, cudaError_t error) {
    // A countdown starting at 0 would wrap at its first decrement instead of firing.
    if (nth == 0) return;
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.faults.push_back(Fault{op, nth, error, false, Thrown::BadAlloc});
}

void injectThrow(RuntimeOp op, unsigned nth, Thrown thrown) {
    if (nth == 0) return;
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.faults.push_back(Fault{op, nth, cudaSuccess, true, thrown});
}

unsigned callCount(RuntimeOp op) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.calls[static_cast<size_t>(op)];
}

// These names are also what faultFromEnvironment accepts, so changing one changes the values the
// variable takes.
const char* runtimeOpName(RuntimeOp op) {
    switch (op) {
        case RuntimeOp::SetDevice: return "cudaSetDevice";
        case RuntimeOp::GetDeviceProperties: return "cudaGetDeviceProperties";
        case RuntimeOp::DeviceGetAttribute: return "cudaDeviceGetAttribute";
        case RuntimeOp::Malloc: return "cudaMalloc";
        case RuntimeOp::Free: return "cudaFree";
        case RuntimeOp::MallocHost: return "cudaMallocHost";
        case RuntimeOp::FreeHost: return "cudaFreeHost";
        case RuntimeOp::Memset: return "cudaMemset";
        case RuntimeOp::MemsetAsync: return "cudaMemsetAsync";
        case RuntimeOp::MemGetInfo: return "cudaMemGetInfo";
        case RuntimeOp::Memcpy: return "cudaMemcpy";
        case RuntimeOp::MemcpyAsync: return "cudaMemcpyAsync";
        case RuntimeOp::MemcpyToSymbol: return "cudaMemcpyToSymbol";
        case RuntimeOp::GetSymbolAddress: return "cudaGetSymbolAddress";
        case RuntimeOp::Launch: return "launch";
        case RuntimeOp::DeviceSynchronize: return "cudaDeviceSynchronize";
        case RuntimeOp::EventCreate: return "cudaEventCreate";
        case RuntimeOp::EventRecord: return "cudaEventRecord";
        case RuntimeOp::EventSynchronize: return "cudaEventSynchronize";
        case RuntimeOp::EventQuery: return "cudaEventQuery";
        case RuntimeOp::EventElapsedTime: return "cudaEventElapsedTime";
        case RuntimeOp::EventDestroy: return "cudaEventDestroy";
        case RuntimeOp::StreamPriorityRange: return "cudaDeviceGetStreamPriorityRange";
        case RuntimeOp::StreamCreate: return "cudaStreamCreate";
        case RuntimeOp::StreamDestroy: return "cudaStreamDestroy";
        case RuntimeOp::StreamSynchronize: return "cudaStreamSynchronize";
        case RuntimeOp::StreamWaitEvent: return "cudaStreamWaitEvent";
    }
    return "unknown operation";
}

std::string faultFromEnvironment() {
    const char* value = std::getenv("VARNHOLD_INJECT_FAULT");
    if (value == nullptr) return "";
    const std::string text = value;
    const size_t colon = text.find(':');
    const std::string count = colon == std::string::npos ? "" : text.substr(colon + 1);
    char* end = nullptr;
    const unsigned long nth = count.empty() ? 0 : std::strtoul(count.c_str(), &end, 10);
    // The countdown is an unsigned, hence the upper bound. strtoul accepts a minus sign and wraps
    // the value, so that is refused separately; "40x" fails because end stops at the x.
    if (nth != 0 && nth <= UINT32_MAX && end != nullptr && *end == '\0' && count[0] != '-') {
        for (RuntimeOp op : RUNTIME_OPS) {
            // Compares the whole text before the colon with the whole name, so "cudaMemcpy:3" does
            // not pick cudaMemcpyAsync.
            if (text.compare(0, colon, runtimeOpName(op)) != 0) continue;
            injectFault(op, static_cast<unsigned>(nth), cudaErrorLaunchFailure);
            return "";
        }
    }
    return "VARNHOLD_INJECT_FAULT: unknown value '" + text + "' (a runtime call and its number, e.g. launch:40)";
}

// Leaves the call counts and a sticky error already raised as they are.
void clearFaults() {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.faults.clear();
}

}  // namespace varnhold::hostgpu
