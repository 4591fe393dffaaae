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
// from a fresh frame the next time it is needed. A thread that faults (an access outside its block's
// shared memory, a fault of the processor in device code, an exception) is abandoned the same way, and
// the launch fails with it.
//
// The checks (device_checks.h) are modes of this one scheduler: the schedule order decides which ready
// thread runs at each switch point and the order of the blocks, the fill byte is written into every
// block's shared memory before the block starts, and the race check (race_check.h) announces every
// device thread to ThreadSanitizer as a fiber of its own, ordered only by what orders device threads.
// The forward order without fill is the default, and costs the hot paths one predictable branch.

#include "gpu/host/scheduler.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "gpu/host/context_switch.h"
#include "gpu/host/device_checks.h"
#include "gpu/host/fault_recovery.h"
#include "gpu/host/fiber_stacks.h"
#include "gpu/host/race_check.h"
#include "gpu/host/shared_arena.h"
#include "gpu/host/warp_arithmetic.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

// The switch path is kept in one frame: every return taken after a fiber switch is one the CPU's return
// predictor has not seen, so fewer frames between device code and the switch make switches cheaper.
#define VH_INLINE inline __attribute__((always_inline))

namespace varnhold::hostgpu::detail {

__thread ThreadState* tThread = nullptr;
__thread BlockState* tBlock = nullptr;

namespace {

enum class Status : uint8_t { NotStarted, Ready, Waiting, Exited };  // Ready: runs or may run

// Thrown by a checked shared access out of bounds; ends the thread as a fault does.
struct SharedFault {};

uint64_t greatestCommonDivisor(uint64_t a, uint64_t b) {
    while (b != 0) a %= b, std::swap(a, b);
    return a;
}

struct DeviceThread {
    ThreadState state;
    Fiber* parkedOn = nullptr;  // the fiber this thread waits on
    void* race = nullptr;       // race check: the thread's own fiber while it runs
    Status status = Status::NotStarted;
    bool atBarrier = false;
};

// The allocator of what a worker writes for every thread it runs: whole cache lines, so that two workers'
// bookkeeping, which the one malloc arena (worker_pool.cpp) may put side by side, shares none.
template <typename T>
struct LineAllocator {
    using value_type = T;
    static constexpr size_t kLine = 64;

    LineAllocator() = default;
    template <typename U>
    LineAllocator(const LineAllocator<U>&) {}
    T* allocate(size_t n) {
        const size_t bytes = (n * sizeof(T) + kLine - 1) / kLine * kLine;
        return static_cast<T*>(::operator new (bytes, std::align_val_t{kLine}));
    }
    void deallocate(T* p, size_t) { ::operator delete (p, std::align_val_t{kLine}); }
    template <typename U>
    bool operator==(const LineAllocator<U>&) const {
        return true;
    }
    template <typename U>
    bool operator!=(const LineAllocator<U>&) const {
        return false;
    }
};
template <typename T>
using LineVector = std::vector<T, LineAllocator<T>>;

// A block sum after the first (see blockSumAdd).
struct LaterSum {
    uint64_t sum;
    uint64_t* dst;
    unsigned arrived;
};

}  // namespace

// Everything one worker needs to run blocks; one per OS thread.
class Worker {
  public:
    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() {
        // Idle fibers never run again; their stacks are simply released. The race check's fibers go with
        // them, and the bookkeeping device threads read (their indices) goes on a fiber that ignores it.
        void* caller = race::currentFiber();
        if (raceParent_ != nullptr) {
            race::switchTo(raceParent_);
            race::ignoreBegin();
            LineVector<DeviceThread>().swap(threads_);
            LineVector<WarpState>().swap(warps_);
            blockSync_.reset();
        }
        for (auto& f : fibers_) {
            if (f->race != nullptr) race::destroyFiber(f->race);
            releaseFiberStack(*f);
        }
        fibers_.clear();
        if (raceParent_ != nullptr) {
            race::ignoreEnd();
            race::switchTo(caller);
            race::destroyFiber(raceParent_);
        }
    }

    void runBlocks(Launch& launch, unsigned index) {
        launch_ = &launch;
        order_ = launch.checks.order;
        fill_ = launch.checks.fill;
        homeRace_ = race::currentFiber();
        race::ignoreBegin();  // the scheduler's own accesses are not device accesses
        if (!shared_.map()) launch.fail(GridStatus::OutOfResources);
        unsigned share = index % launch.shareCount;
        uint64_t k = 0;
        while (!launch.stopped() && launch.take(share, k)) {
            GridStatus status = GridStatus::OutOfResources;
            try {
                status = runBlock(launch.blockAt(k));
            } catch (const std::bad_alloc&) {  // the block's bookkeeping could not grow
            }
            if (status != GridStatus::Completed) launch.fail(status);
        }
        race::ignoreEnd();
        launch_ = nullptr;
    }

    VH_INLINE int syncThreads(BarrierKind kind, int predicate) {
        enterScheduler();
        DeviceThread& self = threads_[current_];
        race::release(barrierSync());
        self.atBarrier = true;
        barrierVotes_ += predicate;
        if (kind != BarrierKind::Plain) barrierKind_ = kind;
        if (++barrierCount_ < live_) {
            park(self);
        } else {
            releaseBarrier();
            if (order_ != ScheduleOrder::Forward) yieldSelf();
        }
        race::acquire(barrierSync());
        leaveScheduler();
        return barrierResult_;
    }

    VH_INLINE uint64_t warpCollective(Collective kind, unsigned mask, uint64_t value, int param, int width) {
        const unsigned lane = current_ & 31u;
        WarpState& w = warps_[current_ >> 5];
        if (kind == Collective::ActiveMask) return 1u << lane;
        enterScheduler();
        mask |= 1u << lane;  // a lane always takes part in its own collective
        w.kind[lane] = kind;
        w.mask[lane] = mask;
        w.value[lane] = value;
        w.param[lane] = param;
        w.width[lane] = segmentWidth(width);
        w.arrived |= 1u << lane;
        if (race::ENABLED && kind == Collective::SyncWarp) race::release(laneSync(current_));
        const unsigned needed = mask & ~w.exited;
        if ((w.arrived & needed) == needed && sameMask(w, needed, mask)) {
            complete(w, current_ & ~31u, needed, 1u << lane);
            if (order_ != ScheduleOrder::Forward) yieldSelf();
        } else {
            park(threads_[current_]);
        }
        // __syncwarp orders memory among the lanes it names; shuffles, votes, matches and reductions
        // exchange values and order nothing (CUDA Programming Guide, "Synchronization Functions" and the
        // warp shuffle, vote, match and reduce function sections).
        if (race::ENABLED && kind == Collective::SyncWarp) {
            const unsigned warpBase = current_ & ~31u;
            for (unsigned m = w.completed[current_ & 31u]; m != 0; m &= m - 1) {
                race::acquire(laneSync(warpBase + static_cast<unsigned>(__builtin_ctz(m))));
            }
        }
        leaveScheduler();
        return w.result[current_ & 31u];
    }

    uint64_t* blockSumJoin(uint64_t value, uint64_t* dst, uint64_t* sum) {
        race::ignoreBegin();
        const unsigned round = tThread->sums++;
        uint64_t* out = nullptr;
        if (round == 0) {
            block_.sum += value;
            block_.sumDst = dst;
            if (++block_.summed == block_.threads) out = dst, *sum = block_.sum;
        } else {
            if (laterSums_.size() < round) laterSums_.resize(round, LaterSum{0, nullptr, 0});
            LaterSum& s = laterSums_[round - 1];
            s.sum += value;
            s.dst = dst;
            if (++s.arrived == count_) out = dst, *sum = s.sum;
        }
        race::ignoreEnd();
        return out;
    }

    void* staticShared(const StaticSharedSite& site) {
        race::ignoreBegin();
        void* found = nullptr;
        for (const auto& [key, address] : staticArrays_) {
            if (key == &site) found = address;
        }
        if (found == nullptr) {
            found = shared_.place(site.bytes, site.align, fill_);
            if (found != nullptr) staticArrays_.emplace_back(&site, found);
        }
        race::ignoreEnd();
        if (found == nullptr) sharedAccessFault();  // more static shared memory than the block has
        return found;
    }

    // What the fault handler asks of this worker.
    RunningCode& runningCode() { return code_; }

    // Entry of every fiber: run the threads not yet started, then wait idle for the next block.
    static void fiberEntry(void* arg) {
        Fiber& self = *static_cast<Fiber*>(arg);
        Worker& w = *self.worker;
        w.arrived(self);
        w.fiberMain(self);
    }

  private:
    static constexpr unsigned NONE = ~0u;

    GridStatus runBlock(uint64_t linear) {
        const dim3 grid = launch_->grid;
        block_.grid = grid;
        block_.size = launch_->block;
        block_.index = uint3{static_cast<unsigned>(linear % grid.x), static_cast<unsigned>((linear / grid.x) % grid.y),
                             static_cast<unsigned>(linear / (static_cast<uint64_t>(grid.x) * grid.y))};
        block_.dynamicShared = shared_.startBlock(launch_->sharedBytes, fill_);
        if (block_.dynamicShared == nullptr) return GridStatus::OutOfResources;
        block_.dynamicSharedBytes = launch_->sharedBytes;
        staticArrays_.clear();
        tBlock = &block_;

        const dim3 b = launch_->block;
        const unsigned count = b.x * b.y * b.z;
        block_.threads = count;
        block_.summed = 0;
        block_.sum = 0;
        block_.sumDst = nullptr;
        laterSums_.clear();
        // A thread's own entry is set when it starts (startThread): what the last block left there is a
        // thread that returned or was abandoned, neither waiting nor parked.
        if (threads_.size() < count) threads_.resize(count);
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
        exhausted_ = false;
        if (order_ != ScheduleOrder::Forward) orderBlock(linear);
        // Sync objects of this block alone: the barrier's, then one per lane for __syncwarp.
        if (race::ENABLED) blockSync_.reset(new uint64_t[1 + 32 * static_cast<size_t>(warpCount)]);

        // Runs until no fiber has anything left to do and one switches back here.
        code_.fiber = &home_;
        if (Fiber* next = pickNext()) switchTo(*next, home_, nextRace_);
        tThread = nullptr;
        flushBlockSum();
        if (live_ == 0 && !exhausted_) return escaped_ ? GridStatus::Failed : GridStatus::Completed;

        // Nothing can run but some threads wait, or no fiber was left for a thread: abandon the fibers
        // of the waiting threads and fail the launch.
        for (unsigned k = 0; k < nextUnstarted_; ++k) {
            DeviceThread& d = threads_[unstartedThread(k)];
            if (d.status == Status::Waiting && d.parkedOn != nullptr) {
                if (race::ENABLED) {
                    spent_.push_back(d.parkedOn);
                } else {
                    restartFiber(*d.parkedOn, &Worker::fiberEntry);
                    idle_.push_back(d.parkedOn);
                }
                d.parkedOn = nullptr;
            }
            if (d.race != nullptr) {  // parked inside the scheduler, so ignoring its accesses
                race::switchTo(d.race);
                race::ignoreEnd();
                race::switchTo(homeRace_);
                d.race = nullptr;
            }
            d.status = Status::Exited;
        }
        return exhausted_ ? GridStatus::OutOfResources : GridStatus::Failed;
    }

    // Reverse and shuffle orders: the order the block's threads start in, and the block's random source.
    void orderBlock(uint64_t linear) {
        random_ = Random{launch_->checks.seed ^ (linear * 0xD1B54A32D192ED03ull)};
        startOrder_.resize(count_);
        for (unsigned t = 0; t < count_; ++t) startOrder_[t] = order_ == ScheduleOrder::Reverse ? count_ - 1 - t : t;
        if (order_ == ScheduleOrder::Shuffle) {
            for (unsigned t = count_; t > 1; --t) std::swap(startOrder_[t - 1], startOrder_[random_.below(t)]);
        }
    }

    VH_INLINE unsigned unstartedThread(unsigned k) const {
        return order_ == ScheduleOrder::Forward ? k : startOrder_[k];
    }

    // Sums that some threads never joined (they returned first) are written when the block ends.
    void flushBlockSum() {
        if (block_.summed != 0 && block_.summed != count_) *block_.sumDst = block_.sum;
        for (const LaterSum& s : laterSums_) {
            if (s.arrived != 0 && s.arrived != count_) *s.dst = s.sum;
        }
    }

    // The context to run next: a ready thread's fiber, a fiber for the threads not yet started, or none.
    // nextRace_ is the race check's fiber to switch to with it.
    VH_INLINE Fiber* pickNext() {
        const unsigned ready = order_ == ScheduleOrder::Forward ? (head_ != tail_ ? 0 : NONE) : chooseOrdered();
        if (ready != NONE) {
            current_ = takeReady(ready);
            DeviceThread& d = threads_[current_];
            tThread = &d.state;
            nextRace_ = d.race;
            Fiber* f = d.parkedOn;
            d.parkedOn = nullptr;
            return f;
        }
        nextRace_ = homeRace_;
        if (nextUnstarted_ < count_) {
            if (!idle_.empty()) {
                Fiber* f = idle_.back();
                idle_.pop_back();
                return f;
            }
            return race::ENABLED ? rotateFiber() : newFiber();
        }
        return nullptr;
    }

    // Race check: the fiber for the next thread to start. Each thread starts on the fiber that ended its
    // last thread longest ago, and the sanitizer sees the threads of one fiber in program order, so
    // threads kRaceRotation starts apart on a worker are ordered (and a race between just those two is
    // missed), while the threads between them are not. Their stack, local memory on the device, then
    // passes between ordered threads only.
    Fiber* rotateFiber() {
        if (fibers_.size() < kRaceRotation || spent_.empty()) return newFiber();
        Fiber* f = spent_.front();
        spent_.erase(spent_.begin());
        restartFiber(*f, &Worker::fiberEntry);
        return f;
    }

    // Reverse and shuffle orders: the position in the ready queue of the thread to run next, or NONE when
    // the next thread not yet started goes first (or nothing is ready).
    unsigned chooseOrdered() {
        const unsigned ready = static_cast<unsigned>((tail_ + (count_ + 1) - head_) % (count_ + 1));
        const bool canStart = nextUnstarted_ < count_;
        if (ready == 0) return NONE;
        if (order_ == ScheduleOrder::Shuffle) {
            const unsigned pick = random_.below(ready + (canStart ? 1 : 0));
            return pick < ready ? pick : NONE;
        }
        unsigned best = 0;
        for (unsigned k = 1; k < ready; ++k) {
            if (ready_[(head_ + k) % (count_ + 1)] > ready_[(head_ + best) % (count_ + 1)]) best = k;
        }
        if (canStart && unstartedThread(nextUnstarted_) > ready_[(head_ + best) % (count_ + 1)]) return NONE;
        return best;
    }

    // Removes the thread at position k of the ready queue and returns it.
    VH_INLINE unsigned takeReady(unsigned k) {
        if (k != 0) std::swap(ready_[(head_ + k) % (count_ + 1)], ready_[head_]);
        return popReady();
    }

    Fiber* newFiber() {
        std::unique_ptr<Fiber> fiber;
        try {
            fiber = std::make_unique<Fiber>();
            fibers_.reserve(fibers_.size() + 1);
        } catch (const std::bad_alloc&) {
            exhausted_ = true;
            return nullptr;
        }
        Fiber* f = fiber.get();
        f->worker = this;
        if (!mapFiberStack(*f, fibers_.size())) {
            exhausted_ = true;
            return nullptr;
        }
        if (race::ENABLED) f->race = newRaceFiber();
        fibers_.push_back(std::move(fiber));
        restartFiber(*f, &Worker::fiberEntry);
        return f;
    }

    // Race check: a fiber for a stack. A new fiber is ordered after what its creator did, so all are made
    // from one that has done nothing since the worker began.
    void* newRaceFiber() {
        void* caller = race::currentFiber();
        if (raceParent_ == nullptr) raceParent_ = race::createFiber();
        race::switchTo(raceParent_);
        void* fiber = race::createFiber();
        race::switchTo(caller);
        return fiber;
    }

    // A fiber's threads share one recovery point, set in the fiber's outermost frame, which lives as long
    // as the fiber: a thread that returns costs no save of the registers, and one whose device code faults
    // comes back here (fault_recovery.h) with its frames abandoned where they stood. Under the race check
    // each thread sets its own (see runCheckedThread).
    [[noreturn]] void fiberMain(Fiber& self) {
        if (!race::ENABLED) {
            self.recoveryStack = recoveryStackBelow(__builtin_frame_address(0));
            if (setjmp(self.recover) != 0) {
                code_.device = false;
                escaped_ = true;
                fiberLoop(self, threadEnded(self));
            }
        }
        fiberLoop(self, true);
    }

    // The stack pointer a recovery from a fault starts with: far enough below frame to leave it intact.
    static char* recoveryStackBelow(void* frame) {
        return reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(frame) - kRecoveryDepth) & ~uintptr_t{15}) - 8;
    }

    // Runs the threads not yet started one after another, then waits idle for the next block. startMore
    // false: a woken thread runs before the next one starts (see threadEnded).
    [[noreturn]] void fiberLoop(Fiber& self, bool startMore) {
        for (;;) {
            while (startMore && nextUnstarted_ < count_) {
                startThread(unstartedThread(nextUnstarted_++));
                runThread(self);
                startMore = threadEnded(self);
            }
            startMore = true;
            idle_.push_back(&self);
            Fiber* next = pickNext();
            if (next == &self) continue;  // the order picked a thread not yet started: it runs on this fiber
            switchTo(next != nullptr ? *next : home_, self, nextRace_);
        }
    }

    // Makes thread t of the block the current one, with an entry of its own.
    VH_INLINE void startThread(unsigned t) {
        current_ = t;
        DeviceThread& d = threads_[t];
        const dim3 b = block_.size;
        d.state.index = b.y == 1 && b.z == 1 ? uint3{t, 0, 0} : uint3{t % b.x, t / b.x % b.y, t / (b.x * b.y)};
        d.state.sums = 0;
        d.status = Status::Ready;
        d.atBarrier = false;
        tThread = &d.state;
    }

    // The current thread's device code on self; returns when it returns or throws (or, under the race
    // check, faults).
    VH_INLINE void runThread(Fiber& self) {
        if (race::ENABLED) {
            runCheckedThread(self);
        } else {
            runDeviceCode();
        }
    }

    VH_INLINE void runDeviceCode() {
        code_.device = true;
        try {
            launch_->entry(launch_->context);
        } catch (...) {
            escaped_ = true;
        }
        code_.device = false;
    }

    // Race check: the thread runs as its fiber's next thread (see rotateFiber), ordered after the launch's
    // start (CUDA Programming Guide, "Streams": a kernel sees the work its stream ordered before it). The
    // sanitizer keeps the recovery point with the fiber it knows the thread by, so the thread sets its own.
    __attribute__((noinline)) void runCheckedThread(Fiber& self) {
        DeviceThread& d = threads_[current_];
        d.race = self.race;
        race::switchTo(d.race);
        race::acquire(launch_->sync.start);
        self.recoveryStack = recoveryStackBelow(__builtin_frame_address(0));
        if (setjmp(self.recover) == 0) {
            runDeviceCode();
        } else {
            code_.device = false;
            escaped_ = true;  // a fault in device code: its frames are abandoned where they stood
        }
    }

    // The current thread has returned or faulted. Returns whether its fiber goes on to the next thread not
    // yet started: the reverse and shuffle orders decide at every switch point whether a woken thread runs
    // first. Under the race check the fiber leaves for good instead (see retire).
    VH_INLINE bool threadEnded(Fiber& self) {
        DeviceThread& d = threads_[current_];
        if (race::ENABLED) {
            race::release(launch_->sync.end);
            race::switchTo(homeRace_);
            d.race = nullptr;
        }
        d.status = Status::Exited;
        --live_;
        // Exited threads never hold up a barrier or a warp collective.
        if (barrierCount_ > 0 && barrierCount_ == live_) releaseBarrier();
        WarpState& w = warps_[current_ >> 5];
        w.exited |= 1u << (current_ & 31u);
        if (w.arrived != 0) completeAfterExit(w, current_ & ~31u);
        if (race::ENABLED) retire(self);
        return order_ == ScheduleOrder::Forward || head_ == tail_;
    }

    // Race check: the next thread never starts on the fiber that ran the last one (see rotateFiber). The
    // fiber leaves for good and restarts when its turn comes (arrived() files it, once nothing runs on it).
    [[noreturn]] void retire(Fiber& self) {
        retiring_ = &self;
        Fiber* next = pickNext();
        switchTo(next != nullptr ? *next : home_, self, nextRace_);
        __builtin_unreachable();
    }

    // Device code calls into the scheduler, and the scheduler returns to device code.
    VH_INLINE void enterScheduler() {
        code_.device = false;
        race::ignoreBegin();
    }
    VH_INLINE void leaveScheduler() {
        race::ignoreEnd();
        code_.device = true;
    }

    // Thread side: give the worker to someone else until this thread is made ready again.
    VH_INLINE void park(DeviceThread& self) {
        self.status = Status::Waiting;
        Fiber* me = code_.fiber;
        self.parkedOn = me;
        Fiber* next = pickNext();
        switchTo(next != nullptr ? *next : home_, *me, nextRace_);
    }

    // Reverse and shuffle orders: the caller of a completed collective waits its turn with the others.
    void yieldSelf() {
        const unsigned me = current_;
        DeviceThread& self = threads_[me];
        Fiber* mine = code_.fiber;
        self.status = Status::Ready;
        self.parkedOn = mine;
        pushReady(me);
        Fiber* next = pickNext();
        if (next == mine) return;  // picked again
        switchTo(*next, *mine, nextRace_);
    }

    // Switches from the running context self to target; returns when some context switches back.
    // raceTarget is the race check's fiber of whatever runs there next.
    VH_INLINE void switchTo(Fiber& target, Fiber& self, void* raceTarget) {
        switcher_ = &self;
        code_.fiber = &target;
        race::switchTo(raceTarget);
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
        if (race::ENABLED && retiring_ != nullptr) {
            spent_.push_back(retiring_);
            retiring_ = nullptr;
        }
    }

    // Race check sync objects of the running block.
    const void* barrierSync() const {
        return blockSync_.get();
    }
    const void* laneSync(unsigned thread) const {
        return blockSync_.get() + 1 + thread;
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
        warpResults(w, needed);
        w.arrived &= ~needed;
        if (race::ENABLED) {
            for (unsigned m = needed; m != 0; m &= m - 1) w.completed[__builtin_ctz(m)] = needed;
        }
        for (unsigned m = needed & ~callerBit; m != 0; m &= m - 1) {
            const unsigned t = warpBase + static_cast<unsigned>(__builtin_ctz(m));
            threads_[t].status = Status::Ready;
            pushReady(t);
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
    AltStack altStack_;
    Fiber home_;  // the worker's own stack
    std::vector<std::unique_ptr<Fiber>> fibers_;
    std::vector<Fiber*> idle_;
    std::vector<Fiber*> spent_;  // race check: fibers whose threads ended, the longest ago first
    Fiber* retiring_ = nullptr;  // race check: the fiber that just left for good
    // The running context, and whether device code runs on it now (not the scheduler).
    RunningCode code_{&home_};
    Fiber* switcher_ = nullptr;
    LineVector<DeviceThread> threads_;
    LineVector<WarpState> warps_;
    LineVector<unsigned> ready_;
    std::vector<unsigned> startOrder_;  // reverse and shuffle orders: the threads in the order they start
    std::vector<std::pair<const StaticSharedSite*, void*>> staticArrays_;
    std::unique_ptr<uint64_t[]> blockSync_;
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
    ScheduleOrder order_ = ScheduleOrder::Forward;
    int fill_ = -1;
    Random random_{0};
    void* homeRace_ = nullptr;    // race check: the fiber of whoever called runBlocks
    void* raceParent_ = nullptr;  // race check: what the stacks' fibers are made from
    void* nextRace_ = nullptr;
    bool escaped_ = false;
    bool exhausted_ = false;  // no fiber could be made for a thread
};

namespace {

Worker& thisWorker() {
    static thread_local Worker worker;
    return worker;
}
__thread Worker* tWorker = nullptr;  // the worker running the current block

// Race check: what __threadfence orders. Fences of the device's scope are in one total order, and each
// orders what came before it in that order before what comes after the next (CUDA Programming Guide,
// "Memory Fence Functions").
char gFenceSync;

}  // namespace

Launch::Launch(dim3 grid_, dim3 block_, size_t sharedBytes_, void (*entry_)(void*), void* context_, LaunchSync sync_,
               const DeviceChecks& checks_)
    : grid(grid_),
      block(block_),
      sharedBytes(sharedBytes_),
      entry(entry_),
      context(context_),
      sync(sync_),
      checks(checks_),
      blockCount(static_cast<uint64_t>(grid_.x) * grid_.y * grid_.z) {
    if (checks.order == ScheduleOrder::Shuffle) {
        Random random{checks.seed};
        blockOffset = random.next() % blockCount;
        blockStep = random.next() % blockCount | 1;
        while (greatestCommonDivisor(blockStep, blockCount) != 1) ++blockStep;
    }
    whole_.end = blockCount;
}

void Launch::deal(BlockShare* shares, unsigned count) {
    if (count == 0) return;
    for (unsigned i = 0; i < count; ++i) {
        shares[i].next.store(static_cast<uint64_t>(static_cast<unsigned __int128>(blockCount) * i / count),
                             std::memory_order_relaxed);
        shares[i].end = static_cast<uint64_t>(static_cast<unsigned __int128>(blockCount) * (i + 1) / count);
    }
    shares_ = shares;
    shareCount = count;
}

void runBlocks(Launch& launch, Worker* worker, unsigned index) {
    Worker* w = worker;
    if (w == nullptr) {
        try {
            w = &thisWorker();
        } catch (const std::bad_alloc&) {
            launch.fail(GridStatus::OutOfResources);
            return;
        }
    }
    Worker* saved = tWorker;
    RunningCode* savedCode = tRunningCode;
    tWorker = w;
    tRunningCode = &w->runningCode();
    w->runBlocks(launch, index);
    tWorker = saved;
    tRunningCode = savedCode;
}

void withStackWorker(void (*body)(void*, Worker&), void* arg) {
    Worker worker;  // on this thread's own stack: no thread-local destructor to register
    body(arg, worker);
}

int syncThreads(BarrierKind kind, int predicate) {
    return tWorker->syncThreads(kind, predicate);
}

uint64_t warpCollective(Collective kind, unsigned mask, uint64_t value, int param, int width) {
    return tWorker->warpCollective(kind, mask, value, param, width);
}

uint64_t* blockSumJoin(uint64_t value, uint64_t* dst, uint64_t* sum) {
    return tWorker->blockSumJoin(value, dst, sum);
}

void* staticShared(const StaticSharedSite& site) {
    return tWorker->staticShared(site);
}

void sharedAccessFault() {
    throw SharedFault{};
}

void fenceOrder() {
    race::release(&gFenceSync);
    race::acquire(&gFenceSync);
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
