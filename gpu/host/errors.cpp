// The error texts of the host backend's runtime, and the error each host thread has left.

#include <mutex>

#include "gpu/host/runtime_state.h"

namespace varnhold::hostgpu::detail {

// Each host thread has its own copy, starting at cudaSuccess, so an error left by one thread is
// not seen by another through this variable. The errors that all threads see are kept in
// Runtime::sticky instead.
__thread cudaError_t tLastError = cudaSuccess;

}  // namespace varnhold::hostgpu::detail

using varnhold::hostgpu::detail::rt;
using varnhold::hostgpu::detail::Runtime;
using varnhold::hostgpu::detail::tLastError;

// The text is a string literal: it stays valid for the whole run and the caller must not free it.
// The switch has no default, which lets a compiler warn about an enumerator without a case; a
// number outside the listed codes reaches the return at the end.
const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInitializationError: return "initialization error";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorInvalidSymbol: return "invalid device symbol";
        case cudaErrorInvalidDevicePointer: return "invalid device pointer";
        case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
        case cudaErrorInsufficientDriver: return "CUDA driver version is insufficient for CUDA runtime version";
        case cudaErrorNoDevice: return "no CUDA-capable device is detected";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorInvalidResourceHandle: return "invalid resource handle";
        case cudaErrorNotReady: return "device not ready";
        case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
        case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
        case cudaErrorLaunchFailure: return "unspecified launch failure";
        case cudaErrorUnknown: return "unknown error";
    }
    return "unrecognized error code";
}

// Needs the same cases as cudaGetErrorString, so a new code goes into both. cudaErrorUnknown has a
// name of its own and is not the answer for an unlisted code.
const char* cudaGetErrorName(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "cudaSuccess";
        case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
        case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
        case cudaErrorInitializationError: return "cudaErrorInitializationError";
        case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
        case cudaErrorInvalidSymbol: return "cudaErrorInvalidSymbol";
        case cudaErrorInvalidDevicePointer: return "cudaErrorInvalidDevicePointer";
        case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
        case cudaErrorInsufficientDriver: return "cudaErrorInsufficientDriver";
        case cudaErrorNoDevice: return "cudaErrorNoDevice";
        case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
        case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
        case cudaErrorNotReady: return "cudaErrorNotReady";
        case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
        case cudaErrorLaunchOutOfResources: return "cudaErrorLaunchOutOfResources";
        case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
        case cudaErrorUnknown: return "cudaErrorUnknown";
    }
    return "unrecognized error code";
}

// Without a sticky error this reads and resets: after one invalid value the first call returns
// cudaErrorInvalidValue and the next cudaSuccess.
cudaError_t cudaGetLastError() {
    Runtime& r = rt();
    // The lock is for sticky, which the host threads share; tLastError belongs to the calling
    // thread.
    std::lock_guard<std::mutex> lock(r.mutex);
    // A sticky error is not reset by reading it, and it hides the thread's own error, which stays
    // stored behind it.
    if (r.sticky != cudaSuccess) return r.sticky;
    const cudaError_t e = tLastError;
    tLastError = cudaSuccess;
    return e;
}

// Gives the same answer as cudaGetLastError would, sticky error first, but resets nothing, so
// repeating it does not lose the thread's error.
cudaError_t cudaPeekAtLastError() {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.sticky != cudaSuccess ? r.sticky : tLastError;
}
