#pragma once
// What a launcher writes: a u32 per board (its first-pass value) and the block partials, whose sum is the
// launch's signal. One owner of these device buffers for the lab's timed runs, the tests' single launches
// and the tools that count with a variant.

#include <cstdint>
#include <vector>

#include "kernels/family.h"

namespace varnhold {

// The device buffers a launch writes, allocated and cleared for `boards` boards. A failing runtime call
// raises its step's label ("alloc first", "clear partials", ...) and the runtime's text. Released under
// their labels by release(); a failed run's buffers are freed without checks once the device is idle.
class LaunchBuffers {
  public:
    explicit LaunchBuffers(uint32_t boards);
    ~LaunchBuffers();
    LaunchBuffers(const LaunchBuffers&) = delete;
    LaunchBuffers& operator=(const LaunchBuffers&) = delete;

    uint32_t* first() const { return first_; }
    uint64_t* partials() const { return partials_; }
    // Clears both for another launch; the labels name the step ("clear timed first", ...).
    void clear(const char* firstLabel, const char* partialsLabel);
    // The sum of every partial slot, modulo 2^64.
    uint64_t signal() const;
    // The first `count` boards' values.
    std::vector<uint32_t> firstValues(uint32_t count) const;
    void release();

  private:
    // After the device finished what was queued; no check, as the run is failing already.
    void freeUnchecked();

    uint32_t boards_;
    uint32_t* first_ = nullptr;
    uint64_t* partials_ = nullptr;
};

// Every board's first-pass value and the signal of one launch.
struct LaunchOutputs {
    std::vector<uint32_t> first;
    uint64_t signal = 0;
};

// One untimed launch on fresh, cleared outputs of `boards` boards, waited for and read back. Raises on a
// runtime failure.
LaunchOutputs launchOnce(uint32_t boards, const Launcher& launcher);

}  // namespace varnhold
