#include "kernels/launch_outputs.h"

#include "gpu/check.h"
#include "gpu/runtime.h"
#include "kernels/launch_limits.h"

namespace varnhold {
namespace {

constexpr size_t PARTIAL_BYTES = static_cast<size_t>(PARTIAL_SLOTS) * sizeof(uint64_t);

}  // namespace

LaunchBuffers::LaunchBuffers(uint32_t boards) : boards_(boards) {
    const size_t firstBytes = static_cast<size_t>(boards) * sizeof(uint32_t);
    checkCuda(cudaMalloc(reinterpret_cast<void**>(&first_), firstBytes), "alloc first");
    try {
        checkCuda(cudaMalloc(reinterpret_cast<void**>(&partials_), PARTIAL_BYTES), "alloc partials");
        clear("clear first", "clear partials");
    } catch (...) {
        freeUnchecked();
        throw;
    }
}

LaunchBuffers::~LaunchBuffers() {
    freeUnchecked();
}

void LaunchBuffers::freeUnchecked() {
    if (first_ == nullptr && partials_ == nullptr) return;
    cudaDeviceSynchronize();
    if (first_ != nullptr) cudaFree(first_);
    if (partials_ != nullptr) cudaFree(partials_);
    first_ = nullptr;
    partials_ = nullptr;
}

void LaunchBuffers::clear(const char* firstLabel, const char* partialsLabel) {
    checkCuda(cudaMemset(first_, 0, static_cast<size_t>(boards_) * sizeof(uint32_t)), firstLabel);
    checkCuda(cudaMemset(partials_, 0, PARTIAL_BYTES), partialsLabel);
}

uint64_t LaunchBuffers::signal() const {
    std::vector<uint64_t> partials(PARTIAL_SLOTS, 0);
    checkCuda(cudaMemcpy(partials.data(), partials_, PARTIAL_BYTES, cudaMemcpyDeviceToHost), "copy partials");
    uint64_t signal = 0;
    for (uint64_t partial : partials) signal += partial;
    return signal;
}

std::vector<uint32_t> LaunchBuffers::firstValues(uint32_t count) const {
    std::vector<uint32_t> values(count);
    if (count > 0) {
        checkCuda(cudaMemcpy(values.data(), first_, count * sizeof(uint32_t), cudaMemcpyDeviceToHost), "copy first");
    }
    return values;
}

void LaunchBuffers::release() {
    checkCuda(cudaFree(first_), "free first");
    first_ = nullptr;
    checkCuda(cudaFree(partials_), "free partials");
    partials_ = nullptr;
}

LaunchOutputs launchOnce(uint32_t boards, const Launcher& launcher) {
    LaunchBuffers buffers(boards);
    launcher(buffers.first(), buffers.partials());
    checkCuda(cudaGetLastError(), "launch");
    checkCuda(cudaDeviceSynchronize(), "sync");
    LaunchOutputs out;
    out.signal = buffers.signal();
    out.first = buffers.firstValues(boards);
    buffers.release();
    return out;
}

}  // namespace varnhold
