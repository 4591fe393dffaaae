#pragma once
// The checks the host backend runs kernels under, so that faults a GPU punishes show on the CPU too:
// the order in which a block's threads run (VARNHOLD_SCHEDULE), the byte every device allocation and
// every block's shared memory holds before it is written (VARNHOLD_FILL), and whether streams run their
// work at once or only when something waits for it (VARNHOLD_STREAMS). The race check is a build
// (-DVARNHOLD_TSAN=ON), not a setting.

#include <cstdint>
#include <string>

namespace varnhold::hostgpu {

// forward: threads start in index order and a woken thread runs in the order it was woken (the default);
// reverse: the highest-numbered ready thread runs first; shuffle: a ready thread drawn from the seed.
// Under reverse and shuffle every barrier and warp collective is a switch point for all its threads,
// and the blocks of a launch are taken in that order too.
enum class ScheduleOrder { Forward, Reverse, Shuffle };

// immediate: every stream call has done its work when it returns (the default). deferred: work queued on
// a stream runs only when something waits for it, in an order the stream rules allow.
enum class StreamMode { Immediate, Deferred };

struct DeviceChecks {
    ScheduleOrder order = ScheduleOrder::Forward;
    uint64_t seed = 0;  // of the shuffle order, and of the deferred streams' order
    int fill = -1;      // 0 to 255: the byte of fresh device and shared memory; -1: none written
    StreamMode streams = StreamMode::Immediate;
};

// The checks the environment asks for. Returns an empty string, or the error text for the first
// variable whose value is not one of its forms (then `checks` holds the defaults for it).
std::string checksFromEnvironment(DeviceChecks& checks);

// The checks in force: read from the environment at the first use (a value the environment gets wrong
// is left at its default; the programs refuse it before they start), or set by a test.
DeviceChecks deviceChecks();
void setDeviceChecks(const DeviceChecks& checks);

// The text a setting is shown as, e.g. "shuffle:7, fill 0xa5, deferred streams" (for test names).
std::string describeChecks(const DeviceChecks& checks);

}  // namespace varnhold::hostgpu
