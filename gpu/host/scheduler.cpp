// Block execution of the host backend.
//
// A launch's blocks are taken from a shared counter by the workers (the calling thread is one of them).
// A block runs to completion on the worker that took it. Its threads run on fibers of that worker and
// switch only inside __syncthreads and the warp collectives: a fiber runs not-yet-started threads one
// after another, so a thread that never synchronises runs from start to end with no switch at all; a
// thread that must wait parks its fiber, and the worker switches directly to a ready thread's fiber, or
// to an idle (or new) fiber for the threads not yet started. Fibers and their stacks are kept from block
// to block.
//
// When nothing can run but some threads wait, the block can never finish and the launch fails, as a
// hung kernel is reported by the device. The waiting fibers are abandoned where they stand: nothing on
// their stacks runs again (no destructor, no unwinding through device code), and each fiber restarts
// from a fresh frame the next time it is needed.

#include "gpu/host/scheduler.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "gpu/host/context_switch.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define VH_ASAN 1
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#else
#define VH_ASAN 0
#endif

// The switch path is kept in one frame: every return taken after a fiber switch is one the CPU's return
// predictor has not seen, so fewer frames between device code and the switch make switches cheaper.
#define VH_INLINE inline __attribute__((always_inline))

namespace varnhold::hostgpu::detail {

__thread ThreadState* tThread = nullptr;
__thread BlockState* tBlock = nullptr;

namespace {

// A device thread may use 512 KiB of local memory; its stack holds that and the frames around it.
// Stacks are reserved, not committed: only the pages a kernel touches cost memory.
#if VH_ASAN
constexpr size_t kStackBytes = 4 * 1024 * 1024;
#else
constexpr size_t kStackBytes = 1024 * 1024;
#endif
// Below every stack: a region that faults. Kernels are built with stack-clash protection, so a frame
// larger than a page touches its pages in order and meets this region before anything beyond it.
constexpr size_t kGuardBytes = 64 * 1024;
constexpr size_t kMaxDynamicSharedBytes = 48 * 1024;

enum class Status : uint8_t { NotStarted, Ready, Waiting, Exited };

class Worker;

// An execution context of a worker: its own stack, or one of its fibers.
struct Fiber {
    void* sp = nullptr;  // saved stack pointer while switched out
    void* mapping = nullptr;
    const void* stackBottom = nullptr;  // lowest usable address
    size_t stackSize = 0;
    void* fakeStack = nullptr;  // the sanitizer's fake stack of this fiber while switched out
    Worker* worker = nullptr;
};

struct DeviceThread {
    ThreadState state;
    Fiber* parkedOn = nullptr;  // the fiber this thread waits on
    Status status = Status::NotStarted;
    bool atBarrier = false;
};

// A block sum after the first (see blockSumAdd).
struct LaterSum {
    uint64_t sum;
    uint64_t* dst;
    unsigned arrived;
};

// The collective state of one warp: what each waiting lane passed in and receives.
struct WarpState {
    uint64_t value[32];
    uint64_t result[32];
    unsigned mask[32];
    int param[32];
    Collective kind[32];
    uint8_t width[32];
    unsigned arrived;  // lanes waiting in a collective, or the one completing it
    unsigned exited;   // lanes that returned, and lanes beyond the block
};

struct Launch {
    dim3 grid;
    dim3 block;
    size_t sharedBytes;
    void (*entry)(void*);
    void* context;
    uint64_t blockCount;
    std::atomic<uint64_t> nextBlock{0};
    std::atomic<bool> failed{false};
};

size_t pageBytes() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// The block's dynamic shared memory ends where a guard page begins, so a kernel that writes beyond the
// bytes its launch asked for faults (and is reported to the byte under the sanitizer).
class SharedArena {
  public:
    SharedArena() {
        const size_t bytes = kMaxDynamicSharedBytes + pageBytes();
        base_ = static_cast<char*>(
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        if (base_ == MAP_FAILED) throw std::bad_alloc();
        if (mprotect(base_ + kMaxDynamicSharedBytes, pageBytes(), PROT_NONE) != 0) throw std::bad_alloc();
    }
    ~SharedArena() {
#if VH_ASAN
        ASAN_UNPOISON_MEMORY_REGION(base_, kMaxDynamicSharedBytes);
#endif
        munmap(base_, kMaxDynamicSharedBytes + pageBytes());
    }
    // The region of bytes (rounded up to 16, the device's alignment) for the next block.
    void* region(size_t bytes) {
        const size_t rounded = (bytes + 15) / 16 * 16;
        char* start = base_ + kMaxDynamicSharedBytes - rounded;
#if VH_ASAN
        ASAN_POISON_MEMORY_REGION(base_, kMaxDynamicSharedBytes);
        ASAN_UNPOISON_MEMORY_REGION(start, bytes);
#endif
        return start;
    }

  private:
    char* base_;
};

// Everything one worker needs to run blocks; one per OS thread.
class Worker {
  public:
    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() {
        // Idle fibers never run again; their stacks are simply released.
        for (auto& f : fibers_) releaseStack(*f);
    }

    void runBlocks(Launch& launch) {
        launch_ = &launch;
        while (!launch.failed.load(std::memory_order_relaxed)) {
            const uint64_t b = launch.nextBlock.fetch_add(1, std::memory_order_relaxed);
            if (b >= launch.blockCount) break;
            if (!runBlock(b)) launch.failed.store(true, std::memory_order_relaxed);
        }
        launch_ = nullptr;
    }

    VH_INLINE int syncThreads(BarrierKind kind, int predicate) {
        DeviceThread& self = threads_[current_];
        self.atBarrier = true;
        barrierVotes_ += predicate;
        if (kind != BarrierKind::Plain) barrierKind_ = kind;
        if (++barrierCount_ < live_) {
            park(self);
            return barrierResult_;
        }
        releaseBarrier();
        return barrierResult_;
    }

    VH_INLINE uint64_t warpCollective(Collective kind, unsigned mask, uint64_t value, int param, int width) {
        const unsigned lane = current_ & 31u;
        WarpState& w = warps_[current_ >> 5];
        if (kind == Collective::ActiveMask) return 1u << lane;
        mask |= 1u << lane;  // a lane always takes part in its own collective
        w.kind[lane] = kind;
        w.mask[lane] = mask;
        w.value[lane] = value;
        w.param[lane] = param;
        w.width[lane] = static_cast<uint8_t>(width < 1 || width > 32 || (width & (width - 1)) != 0 ? 32 : width);
        w.arrived |= 1u << lane;
        const unsigned needed = mask & ~w.exited;
        if ((w.arrived & needed) == needed && sameMask(w, needed, mask)) {
            complete(w, current_ & ~31u, needed, 1u << lane);
            return w.result[lane];
        }
        park(threads_[current_]);
        return w.result[lane];
    }

    void blockSumAddLater(unsigned round, uint64_t value, uint64_t* dst) {
        if (laterSums_.size() < round) laterSums_.resize(round, LaterSum{0, nullptr, 0});
        LaterSum& s = laterSums_[round - 1];
        s.sum += value;
        s.dst = dst;
        if (++s.arrived == count_) *dst = s.sum;
    }

    // Entry of every fiber: run the threads not yet started, then wait idle for the next block.
    static void fiberEntry(void* arg) {
        Fiber& self = *static_cast<Fiber*>(arg);
        Worker& w = *self.worker;
        w.arrived(self);
        w.fiberMain(self);
    }

  private:
    bool runBlock(uint64_t linear) {
        const dim3 grid = launch_->grid;
        block_.grid = grid;
        block_.size = launch_->block;
        block_.index = uint3{static_cast<unsigned>(linear % grid.x), static_cast<unsigned>((linear / grid.x) % grid.y),
                             static_cast<unsigned>(linear / (static_cast<uint64_t>(grid.x) * grid.y))};
        block_.dynamicShared = shared_.region(launch_->sharedBytes);
        tBlock = &block_;

        const dim3 b = launch_->block;
        const unsigned count = b.x * b.y * b.z;
        block_.threads = count;
        block_.summed = 0;
        block_.sum = 0;
        block_.sumDst = nullptr;
        laterSums_.clear();
        if (threads_.size() < count) threads_.resize(count);
        unsigned x = 0, y = 0, z = 0;
        for (unsigned t = 0; t < count; ++t) {
            DeviceThread& d = threads_[t];
            d.state.index = uint3{x, y, z};
            d.state.sums = 0;
            d.status = Status::NotStarted;
            d.atBarrier = false;
            d.parkedOn = nullptr;
            if (++x == b.x) {
                x = 0;
                if (++y == b.y) y = 0, ++z;
            }
        }
        const unsigned warpCount = (count + 31) / 32;
        if (warps_.size() < warpCount) warps_.resize(warpCount);
        for (unsigned i = 0; i < warpCount; ++i) {
            warps_[i].arrived = 0;
            warps_[i].exited = 0;
        }
        if (count % 32 != 0) warps_[warpCount - 1].exited = ~0u << (count % 32);  // lanes beyond the block
        if (ready_.size() < count + 1) ready_.resize(count + 1);
        head_ = tail_ = 0;
        count_ = count;
        live_ = count;
        nextUnstarted_ = 0;
        barrierCount_ = 0;
        barrierVotes_ = 0;
        barrierKind_ = BarrierKind::Plain;
        escaped_ = false;

        // Runs until no fiber has anything left to do and one switches back here.
        running_ = &home_;
        if (Fiber* next = pickNext()) switchTo(*next, home_);
        tThread = nullptr;
        flushBlockSum();
        if (live_ == 0) return !escaped_;

        // Nothing can run but some threads wait: abandon their fibers and fail the launch.
        for (unsigned t = 0; t < count; ++t) {
            DeviceThread& d = threads_[t];
            if (d.status == Status::Waiting && d.parkedOn != nullptr) {
                restartFiber(*d.parkedOn);
                idle_.push_back(d.parkedOn);
                d.parkedOn = nullptr;
            }
            d.status = Status::Exited;
        }
        return false;
    }

    // Sums that some threads never joined (they returned first) are written when the block ends.
    void flushBlockSum() {
        if (block_.summed != 0 && block_.summed != count_) *block_.sumDst = block_.sum;
        for (const LaterSum& s : laterSums_) {
            if (s.arrived != 0 && s.arrived != count_) *s.dst = s.sum;
        }
    }

    // The context to run next: a ready thread's fiber, a fiber for the threads not yet started, or none.
    VH_INLINE Fiber* pickNext() {
        if (head_ != tail_) {
            current_ = popReady();
            DeviceThread& d = threads_[current_];
            tThread = &d.state;
            Fiber* f = d.parkedOn;
            d.parkedOn = nullptr;
            return f;
        }
        if (nextUnstarted_ < count_) {
            if (!idle_.empty()) {
                Fiber* f = idle_.back();
                idle_.pop_back();
                return f;
            }
            return newFiber();
        }
        return nullptr;
    }

    Fiber* newFiber() {
        auto fiber = std::make_unique<Fiber>();
        Fiber* f = fiber.get();
        f->worker = this;
        const size_t bytes = kGuardBytes + kStackBytes;
        void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (base == MAP_FAILED) throw std::bad_alloc();
        if (mprotect(base, kGuardBytes, PROT_NONE) != 0) {
            munmap(base, bytes);
            throw std::bad_alloc();
        }
        f->mapping = base;
        // Stack tops are staggered by a few cache lines so that the hot top frames of many fibers do not
        // all fall into the same cache sets.
        const size_t colour = (fibers_.size() % 32) * 128;
        f->stackBottom = static_cast<char*>(base) + kGuardBytes;
        f->stackSize = kStackBytes - colour;
        fibers_.push_back(std::move(fiber));
        restartFiber(*f);
        return f;
    }

    // Gives the fiber a fresh start frame; whatever its stack held is forgotten.
    void restartFiber(Fiber& f) {
#if VH_ASAN
        // Frames that never returned leave poisoned shadow behind.
        ASAN_UNPOISON_MEMORY_REGION(f.stackBottom, f.stackSize);
#endif
        f.sp = makeContext(static_cast<char*>(const_cast<void*>(f.stackBottom)) + f.stackSize, f.stackSize,
                           &Worker::fiberEntry, &f);
    }

    void releaseStack(Fiber& f) {
#if VH_ASAN
        ASAN_UNPOISON_MEMORY_REGION(f.stackBottom, f.stackSize);
#endif
        munmap(f.mapping, kGuardBytes + kStackBytes);
    }

    [[noreturn]] void fiberMain(Fiber& self) {
        for (;;) {
            while (nextUnstarted_ < count_) {
                current_ = nextUnstarted_++;
                tThread = &threads_[current_].state;
                runThread();
            }
            idle_.push_back(&self);
            Fiber* next = pickNext();
            switchTo(next != nullptr ? *next : home_, self);
        }
    }

    void runThread() {
        try {
            launch_->entry(launch_->context);
        } catch (...) {
            escaped_ = true;
        }
        threads_[current_].status = Status::Exited;
        --live_;
        // Exited threads never hold up a barrier or a warp collective.
        if (barrierCount_ > 0 && barrierCount_ == live_) releaseBarrier();
        WarpState& w = warps_[current_ >> 5];
        w.exited |= 1u << (current_ & 31u);
        if (w.arrived != 0) completeAfterExit(w, current_ & ~31u);
    }

    // Thread side: give the worker to someone else until this thread is made ready again.
    VH_INLINE void park(DeviceThread& self) {
        self.status = Status::Waiting;
        Fiber* me = running_;
        self.parkedOn = me;
        Fiber* next = pickNext();
        switchTo(next != nullptr ? *next : home_, *me);
    }

    // Switches from the running context self to target; returns when some context switches back.
    VH_INLINE void switchTo(Fiber& target, Fiber& self) {
        switcher_ = &self;
        running_ = &target;
#if VH_ASAN
        __sanitizer_start_switch_fiber(&self.fakeStack, target.stackBottom, target.stackSize);
#endif
        switchContext(&self.sp, target.sp);
        arrived(self);
    }

    VH_INLINE void arrived(Fiber& self) {
#if VH_ASAN
        const void* bottom = nullptr;
        size_t size = 0;
        __sanitizer_finish_switch_fiber(self.fakeStack, &bottom, &size);
        if (switcher_->stackBottom == nullptr) {  // the worker's own stack, learned on the first switch
            switcher_->stackBottom = bottom;
            switcher_->stackSize = size;
        }
#else
        (void)self;
#endif
    }

    void releaseBarrier() {
        switch (barrierKind_) {
            case BarrierKind::Plain: barrierResult_ = 0; break;
            case BarrierKind::Count: barrierResult_ = barrierVotes_; break;
            case BarrierKind::And: barrierResult_ = static_cast<unsigned>(barrierVotes_) == barrierCount_; break;
            case BarrierKind::Or: barrierResult_ = barrierVotes_ != 0; break;
        }
        barrierCount_ = 0;
        barrierVotes_ = 0;
        barrierKind_ = BarrierKind::Plain;
        for (unsigned t = 0; t < count_; ++t) {
            DeviceThread& d = threads_[t];
            if (!d.atBarrier) continue;
            d.atBarrier = false;
            if (t != current_ && d.status == Status::Waiting) {
                d.status = Status::Ready;
                pushReady(t);
            }
        }
    }

    static VH_INLINE bool sameMask(const WarpState& w, unsigned needed, unsigned mask) {
        for (unsigned m = needed; m != 0; m &= m - 1) {
            if (w.mask[__builtin_ctz(m)] != mask) return false;
        }
        return true;
    }

    // After a lane returned: completes every collective of the warp that waited only for it.
    void completeAfterExit(WarpState& w, unsigned warpBase) {
        for (unsigned pending = w.arrived; pending != 0;) {
            const unsigned mask = w.mask[__builtin_ctz(pending)];
            const unsigned needed = mask & ~w.exited;
            if (needed != 0 && (w.arrived & needed) == needed && sameMask(w, needed, mask)) {
                complete(w, warpBase, needed, 0);
            }
            pending &= ~mask;
        }
    }

    // Hands every lane of needed (the mask's lanes that have not returned) its result and makes the
    // waiting ones ready; the caller (its lane bit, or 0 after an exit) goes on running.
    void complete(WarpState& w, unsigned warpBase, unsigned needed, unsigned callerBit) {
        const unsigned first = static_cast<unsigned>(__builtin_ctz(needed));
        const Collective kind = w.kind[first];
        bool uniform = true;
        for (unsigned m = needed & (needed - 1); m != 0; m &= m - 1) {
            const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
            uniform = uniform && w.kind[l] == kind;
        }
        // The lock-step cases: the whole warp in one kind of collective, as lane-group code runs.
        if (uniform && needed == 0xffffffffu && (kind == Collective::ShflDown || kind == Collective::ShflIdx)) {
            for (unsigned l = 0; l < 32; ++l) {
                const unsigned src = sourceLane(kind, l, w.param[l], w.width[l]);
                w.result[l] = w.value[src];
            }
        } else if (uniform && needed == 0xffffffffu && kind == Collective::SumDownTree) {
            sumDownTreeFullWarp(w);
        } else if (uniform && kind == Collective::OrAll) {
            uint64_t all = 0;
            for (unsigned m = needed; m != 0; m &= m - 1) all |= w.value[__builtin_ctz(m)];
            for (unsigned m = needed; m != 0; m &= m - 1) w.result[__builtin_ctz(m)] = all;
        } else if (uniform && kind == Collective::SumDownTree) {
            sumDownTree(w, needed);
        } else {
            completeGeneric(w, needed);
        }
        w.arrived &= ~needed;
        for (unsigned m = needed & ~callerBit; m != 0; m &= m - 1) {
            const unsigned t = warpBase + static_cast<unsigned>(__builtin_ctz(m));
            threads_[t].status = Status::Ready;
            pushReady(t);
        }
    }

    // What the device's shuffle-down sum over groups of width lanes leaves in every lane: at each step a
    // lane adds the value offset lanes above it, or its own value where that lane is outside its group
    // or not taking part.
    static void sumDownTree(WarpState& w, unsigned needed) {
        uint64_t v[32];
        for (unsigned l = 0; l < 32; ++l) v[l] = w.value[l];
        const unsigned width = w.width[__builtin_ctz(needed)];
        for (unsigned offset = width / 2; offset > 0; offset /= 2) {
            uint64_t next[32];
            for (unsigned m = needed; m != 0; m &= m - 1) {
                const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
                const unsigned src = (l & (width - 1)) + offset < width ? l + offset : l;
                next[l] = v[l] + ((needed >> src) & 1u ? v[src] : v[l]);
            }
            for (unsigned m = needed; m != 0; m &= m - 1) v[__builtin_ctz(m)] = next[__builtin_ctz(m)];
        }
        for (unsigned m = needed; m != 0; m &= m - 1) w.result[__builtin_ctz(m)] = v[__builtin_ctz(m)];
    }

    // sumDownTree when every lane takes part: straight loops over the 32 lanes.
    static void sumDownTreeFullWarp(WarpState& w) {
        const unsigned width = w.width[0];
        uint64_t v[32], next[32];
        std::copy(w.value, w.value + 32, v);
        for (unsigned offset = width / 2; offset > 0; offset /= 2) {
            for (unsigned l = 0; l < 32; ++l) {
                const bool inside = (l & (width - 1)) + offset < width;
                next[l] = v[l] + (inside ? v[(l + offset) & 31u] : v[l]);
            }
            std::copy(next, next + 32, v);
        }
        std::copy(v, v + 32, w.result);
    }

    static void completeGeneric(WarpState& w, unsigned needed) {
        unsigned ballot = 0;
        uint64_t orAll = 0;
        uint32_t add = 0, andAll = ~0u, orLow = 0, xorAll = 0, minU = ~0u, maxU = 0;
        int32_t minS = INT32_MAX, maxS = INT32_MIN;
        for (unsigned m = needed; m != 0; m &= m - 1) {
            const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
            const uint64_t v = w.value[l];
            const uint32_t v32 = static_cast<uint32_t>(v);
            if (v != 0) ballot |= 1u << l;
            orAll |= v;
            add += v32;
            andAll &= v32;
            orLow |= v32;
            xorAll ^= v32;
            minU = std::min(minU, v32);
            maxU = std::max(maxU, v32);
            minS = std::min(minS, static_cast<int32_t>(v32));
            maxS = std::max(maxS, static_cast<int32_t>(v32));
        }
        for (unsigned m = needed; m != 0; m &= m - 1) {
            const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
            uint64_t& r = w.result[l];
            switch (w.kind[l]) {
                case Collective::SyncWarp: r = 0; break;
                case Collective::Ballot: r = ballot; break;
                case Collective::Any: r = ballot != 0; break;
                case Collective::All: r = ballot == needed; break;
                case Collective::ReduceAdd: r = add; break;
                case Collective::ReduceMinUnsigned: r = minU; break;
                case Collective::ReduceMinSigned: r = static_cast<uint32_t>(minS); break;
                case Collective::ReduceMaxUnsigned: r = maxU; break;
                case Collective::ReduceMaxSigned: r = static_cast<uint32_t>(maxS); break;
                case Collective::ReduceAnd: r = andAll; break;
                case Collective::ReduceOr: r = orLow; break;
                case Collective::ReduceXor: r = xorAll; break;
                case Collective::OrAll: r = orAll; break;
                case Collective::MatchAny:
                case Collective::MatchAll: {
                    unsigned same = 0;
                    for (unsigned o = needed; o != 0; o &= o - 1) {
                        if (w.value[__builtin_ctz(o)] == w.value[l]) same |= 1u << __builtin_ctz(o);
                    }
                    r = w.kind[l] == Collective::MatchAny ? same : (same == needed ? needed : 0);
                    break;
                }
                case Collective::SumDownTree: {
                    // Mixed with other kinds in one mask: the device result is undefined; give the tree's.
                    sumDownTree(w, needed);
                    break;
                }
                default: {
                    const unsigned src = sourceLane(w.kind[l], l, w.param[l], w.width[l]);
                    // Reading a lane outside the mask, or one that returned, is unspecified on the device;
                    // the caller gets its own value.
                    r = (needed >> src) & 1u ? w.value[src] : w.value[l];
                }
            }
        }
    }

    // The lane whose value lane receives, by the rules of the shuffle kinds: width splits the warp into
    // segments; up and down never leave the segment (the caller keeps its own value), xor may read an
    // earlier segment but not a later one, idx wraps the source index inside the segment.
    static VH_INLINE unsigned sourceLane(Collective kind, unsigned lane, int param, unsigned w) {
        const unsigned segment = lane & ~(w - 1);
        const unsigned offset = lane - segment;
        switch (kind) {
            case Collective::ShflIdx: return segment + (static_cast<unsigned>(param) & (w - 1));
            case Collective::ShflUp: {
                const unsigned delta = static_cast<unsigned>(param);
                return offset >= delta ? lane - delta : lane;
            }
            case Collective::ShflDown: {
                const unsigned delta = static_cast<unsigned>(param);
                return delta < w - offset ? lane + delta : lane;
            }
            case Collective::ShflXor: {
                const unsigned src = lane ^ static_cast<unsigned>(param);
                return src < segment + w ? src : lane;
            }
            default: return lane;
        }
    }

    VH_INLINE void pushReady(unsigned t) {
        ready_[tail_] = t;
        tail_ = tail_ + 1 == count_ + 1 ? 0 : tail_ + 1;
    }
    VH_INLINE unsigned popReady() {
        const unsigned t = ready_[head_];
        head_ = head_ + 1 == count_ + 1 ? 0 : head_ + 1;
        return t;
    }

    Launch* launch_ = nullptr;
    BlockState block_{};
    SharedArena shared_;
    Fiber home_;  // the worker's own stack
    std::vector<std::unique_ptr<Fiber>> fibers_;
    std::vector<Fiber*> idle_;
    Fiber* running_ = &home_;
    Fiber* switcher_ = nullptr;
    std::vector<DeviceThread> threads_;
    std::vector<WarpState> warps_;
    std::vector<unsigned> ready_;
    size_t head_ = 0;
    size_t tail_ = 0;
    unsigned current_ = 0;
    unsigned count_ = 0;
    unsigned live_ = 0;
    unsigned nextUnstarted_ = 0;
    unsigned barrierCount_ = 0;
    int barrierVotes_ = 0;
    int barrierResult_ = 0;
    BarrierKind barrierKind_ = BarrierKind::Plain;
    std::vector<LaterSum> laterSums_;
    bool escaped_ = false;
};

Worker& thisWorker() {
    static thread_local Worker worker;
    return worker;
}
__thread Worker* tWorker = nullptr;  // the worker running the current block

unsigned affinityCpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

// The calling thread plus count - 1 helper threads take blocks from each launch. Launches from several
// host threads take turns: one launch owns the pool from its first block to its last.
class WorkerPool {
  public:
    ~WorkerPool() { resize(1); }

    unsigned size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<unsigned>(helpers_.size()) + 1;
    }

    void resize(unsigned count) {
        if (count == 0) count = affinityCpuCount();
        std::lock_guard<std::mutex> turn(launchTurn_);
        std::unique_lock<std::mutex> lock(mutex_);
        if (helpers_.size() + 1 == count) return;
        stopping_ = true;
        ++generation_;
        lock.unlock();
        cv_.notify_all();
        for (std::thread& t : helpers_) t.join();
        lock.lock();
        helpers_.clear();
        stopping_ = false;
        const uint64_t start = generation_;
        for (unsigned i = 1; i < count; ++i) helpers_.emplace_back([this, start] { helperLoop(start); });
    }

    void run(Launch& launch) {
        std::lock_guard<std::mutex> turn(launchTurn_);
        std::unique_lock<std::mutex> lock(mutex_);
        const bool useHelpers = !helpers_.empty() && launch.blockCount > 1;
        if (useHelpers) {
            launch_ = &launch;
            busy_ = static_cast<unsigned>(helpers_.size());
            ++generation_;
        }
        lock.unlock();
        if (useHelpers) cv_.notify_all();
        runOn(launch);
        if (useHelpers) {
            lock.lock();
            done_.wait(lock, [this] { return busy_ == 0; });
            launch_ = nullptr;
        }
    }

  private:
    static void runOn(Launch& launch) {
        Worker& w = thisWorker();
        Worker* saved = tWorker;
        tWorker = &w;
        w.runBlocks(launch);
        tWorker = saved;
    }

    void helperLoop(uint64_t seen) {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [&] { return generation_ != seen; });
            seen = generation_;
            if (stopping_) return;
            Launch* launch = launch_;
            lock.unlock();
            if (launch != nullptr) runOn(*launch);
            lock.lock();
            if (--busy_ == 0) done_.notify_one();
        }
    }

    std::mutex launchTurn_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable done_;
    std::vector<std::thread> helpers_;
    Launch* launch_ = nullptr;
    uint64_t generation_ = 0;
    unsigned busy_ = 0;
    bool stopping_ = false;
};

WorkerPool& pool() {
    static WorkerPool* instance = [] {
        auto* p = new WorkerPool();  // never destroyed: helpers may outlive static destruction order
        p->resize(0);
        return p;
    }();
    return *instance;
}

}  // namespace

bool runGrid(dim3 grid, dim3 block, size_t sharedBytes, void (*entry)(void*), void* context) {
    Launch launch;
    launch.grid = grid;
    launch.block = block;
    launch.sharedBytes = sharedBytes;
    launch.entry = entry;
    launch.context = context;
    launch.blockCount = static_cast<uint64_t>(grid.x) * grid.y * grid.z;
    pool().run(launch);
    return !launch.failed.load();
}

unsigned poolWorkerCount() {
    return pool().size();
}
void setPoolWorkerCount(unsigned count) {
    pool().resize(count);
}

int syncThreads(BarrierKind kind, int predicate) {
    return tWorker->syncThreads(kind, predicate);
}

uint64_t warpCollective(Collective kind, unsigned mask, uint64_t value, int param, int width) {
    return tWorker->warpCollective(kind, mask, value, param, width);
}

void blockSumAddLater(unsigned round, uint64_t value, uint64_t* dst) {
    tWorker->blockSumAddLater(round, value, dst);
}

long long clockCounter() {
#if defined(__x86_64__) || defined(__i386__)
    return static_cast<long long>(__rdtsc());
#else
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
#endif
}

}  // namespace varnhold::hostgpu::detail
