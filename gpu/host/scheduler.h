#pragma once
// The block scheduler: runs the blocks of a launch on a worker, their threads on the worker's fibers.
// Internal to gpu/host.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/splitmix64.h"
#include "gpu/host/device_checks.h"
#include "gpu/host/host_runtime.h"

namespace varnhold::hostgpu::detail {

// How a launch ended: every block ran; a block faulted or could never finish (a barrier or warp
// collective that cannot complete, an access outside shared memory, a fault in device code, an exception
// escaping it), which the device reports as a launch failure; or a block's resources (a fiber stack, its
// shared memory) could not be mapped, which the device refuses as too many resources for the launch.
enum class GridStatus { Completed, Failed, OutOfResources };

// The addresses the race check orders a launch's threads by: each thread acquires `start` before it runs
// and releases `end` when it returns. The caller releases `start` before the launch and acquires `end`
// after it, and owns both addresses (distinct, 8 bytes apart) for that long.
struct LaunchSync {
    const void* start;
    const void* end;
};

// Race check: how many threads start on a worker before one starts on the fiber of the first again. A
// prime, so that threads of the same index in different blocks (blocks have 2^k threads) rarely meet.
constexpr size_t kRaceRotation = 257;

// The schedule's random source: splitmix64, one stream per block, so that a block's order depends on the
// seed and the block alone, not on which worker ran it.
struct Random {
    uint64_t state;
    uint64_t next() { return splitmix64(state); }
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
};

// A run [next, end) of a launch's blocks in the schedule's order, on a cache line of its own.
struct alignas(64) BlockShare {
    std::atomic<uint64_t> next{0};
    uint64_t end = 0;
};

// One launch as the workers share it: they take its blocks in the schedule's order from its shares.
struct alignas(64) Launch {
    // The shuffle order draws its block order from the checks' seed.
    Launch(dim3 grid, dim3 block, size_t sharedBytes, void (*entry)(void*), void* context, LaunchSync sync,
           const DeviceChecks& checks);
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;

    dim3 grid;
    dim3 block;
    size_t sharedBytes;
    void (*entry)(void*);
    void* context;
    LaunchSync sync;
    DeviceChecks checks;
    uint64_t blockCount;
    uint64_t blockStep = 1;  // shuffle order: block k of the order is (k * step + offset) mod count
    uint64_t blockOffset = 0;
    std::atomic<bool> failed{false};
    std::atomic<bool> exhausted{false};

    // Deals the blocks to count workers in contiguous shares (shares holds count): worker i takes the
    // blocks of share i first, in order, and then what is left of the others'. Launches over the same
    // items give each worker the same blocks, so what one launch wrote is still in that worker's caches
    // when the next one reads it, and no counter is taken by every worker for every block.
    void deal(BlockShare* shares, unsigned count);
    // The next block for a worker whose search is at share (its own first): its place k in the schedule's
    // order. False when none is left.
    bool take(unsigned& share, uint64_t& k) {
        for (unsigned tried = 0; tried < shareCount; ++tried) {
            BlockShare& s = shares_[share];
            if (s.next.load(std::memory_order_relaxed) < s.end) {
                const uint64_t taken = s.next.fetch_add(1, std::memory_order_relaxed);
                if (taken < s.end) return k = taken, true;
            }
            share = share + 1 == shareCount ? 0 : share + 1;
        }
        return false;
    }
    unsigned shareCount = 1;

    // The block the k-th taken block is, in the schedule's order.
    uint64_t blockAt(uint64_t k) const {
        switch (checks.order) {
            case ScheduleOrder::Forward: break;
            case ScheduleOrder::Reverse: return blockCount - 1 - k;
            case ScheduleOrder::Shuffle:
                return static_cast<uint64_t>((static_cast<unsigned __int128>(k) * blockStep + blockOffset) %
                                             blockCount);
        }
        return k;
    }
    void fail(GridStatus status) { (status == GridStatus::Failed ? failed : exhausted).store(true); }
    bool stopped() const { return failed.load(std::memory_order_relaxed) || exhausted.load(std::memory_order_relaxed); }

  private:
    BlockShare whole_;  // the one share of a launch that is not dealt
    BlockShare* shares_ = &whole_;
};

// Everything one OS thread needs to run blocks (scheduler.cpp).
class Worker;

// Runs blocks of the launch on worker (null: the calling thread's own, made at its first launch) until
// none is left or the launch stopped; index is the worker's place in the pool, 0 for the caller.
void runBlocks(Launch& launch, Worker* worker, unsigned index);

// Calls body(arg, worker) with a worker that lives on the calling thread's stack while body runs.
void withStackWorker(void (*body)(void*, Worker&), void* arg);

}  // namespace varnhold::hostgpu::detail
