#include "gpu/check.h"

#include <stdexcept>
#include <string>

#include "gpu/host_cores.h"

#if VARNHOLD_HOST_BACKEND
#include "gpu/host/device_checks.h"
#include "gpu/host/fault_injection.h"
#endif

namespace varnhold {

void checkCuda(cudaError_t code, const char* label) {
    if (code != cudaSuccess) {
        throw std::runtime_error(std::string(label) + ": " + cudaGetErrorString(code));
    }
}

uint64_t backendWorkerBytes(unsigned threadsPerBlock) {
#if VARNHOLD_HOST_BACKEND
    return hostgpu::workerAddressBytes(threadsPerBlock);
#else
    (void)threadsPerBlock;
    return 0;
#endif
}

unsigned fitBackendWorkers(unsigned threadsPerBlock, uint64_t laterBytes) {
#if VARNHOLD_HOST_BACKEND
    return hostgpu::fitWorkers(threadsPerBlock, laterBytes);
#else
    (void)threadsPerBlock;
    (void)laterBytes;
    return hostThreads();
#endif
}

void checkDeviceSettings() {
    std::string error = hostThreadsSettingError();
#if VARNHOLD_HOST_BACKEND
    hostgpu::DeviceChecks checks;
    if (error.empty()) error = hostgpu::checksFromEnvironment(checks);
    if (error.empty()) error = hostgpu::faultFromEnvironment();
#endif
    if (!error.empty()) throw std::runtime_error(error);
}

}  // namespace varnhold
