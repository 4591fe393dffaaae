#pragma once
// What the laboratories share: their run parameters, a checked device array, and the cycle statistics
// and columns of a table row.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "gpu/check.h"
#include "gpu/runtime.h"
#include "gpu/upload.h"

namespace varnhold {

// The parts of the command line the laboratories read.
struct LabOptions {
    uint32_t boards = 65536;
    uint32_t iters = 8;
    uint32_t threads = 256;
};

// samples = max(boards, 32); reps = iters, 1 for 0.
inline uint32_t labSamples(const LabOptions& o) {
    return o.boards < 32 ? 32 : o.boards;
}
inline uint32_t labReps(const LabOptions& o) {
    return o.iters == 0 ? 1 : o.iters;
}

// A device array owned by a laboratory. Every runtime call is checked under the caller's label; release
// frees it through the check, and an array still held when the owner goes away (after an error) is freed
// then without one.
template <typename T>
class LabArray {
  public:
    LabArray(size_t count, const char* label) : count_(count) {
        checkCuda(cudaMalloc(reinterpret_cast<void**>(&device_), count * sizeof(T)), label);
    }
    LabArray(const std::vector<T>& host, const char* label) : device_(uploadVector(host, label)), count_(host.size()) {}
    LabArray(const LabArray&) = delete;
    LabArray& operator=(const LabArray&) = delete;
    ~LabArray() {
        if (device_ != nullptr) cudaFree(device_);
    }

    T* get() const { return device_; }
    void clear(const char* label) { checkCuda(cudaMemset(device_, 0, count_ * sizeof(T)), label); }
    std::vector<T> copyOut(const char* label) const {
        std::vector<T> host(count_);
        checkCuda(cudaMemcpy(host.data(), device_, count_ * sizeof(T), cudaMemcpyDeviceToHost), label);
        return host;
    }
    void release(const char* label) {
        T* device = device_;
        device_ = nullptr;
        checkCuda(cudaFree(device), label);
    }

  private:
    T* device_ = nullptr;
    size_t count_ = 0;
};

// Checks the launch just queued and waits for the device.
void checkLaunch(const char* launchLabel, const char* syncLabel);

// One row's statistics: moves = signals[0] / reps and the cycle values at the sorted positions 0,
// samples / 2, min(samples * 95 / 100, samples - 1) (in 64 bits, so that no sample count wraps it) and
// samples - 1, each divided by reps.
struct CycleStats {
    uint32_t moves = 0;
    double min = 0, median = 0, p95 = 0, max = 0;
};
CycleStats cycleStats(std::vector<uint64_t> cycles, uint32_t firstSignal, uint32_t reps);

// " | moves | min | med | p95 | max | " with the cycles in fixed notation, one digit after the point; the
// stream keeps that setting.
void writeStatColumns(std::ostream& out, const CycleStats& stats);

}  // namespace varnhold
