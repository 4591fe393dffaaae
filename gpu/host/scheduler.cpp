// Block execution of the host backend.
//
// A launch's blocks are taken from a shared counter by the workers (the calling thread is one of them).
// A block runs to completion on the worker that took it: its threads are fibers that switch only inside
// __syncthreads and the warp collectives, and a scheduler loop on the worker resumes whichever threads
// are ready. A thread that never synchronises runs from start to end in one go. When no thread of a block
// is ready while some have not exited, the block can never finish: its suspended fibers are unwound and
// the launch fails, as a hung kernel would be reported by the device.

#include "gpu/host/scheduler.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <boost/context/fiber.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif
#include <chrono>

#if defined(__SANITIZE_ADDRESS__)
#define VH_ASAN 1
#include <sanitizer/common_interface_defs.h>
#else
#define VH_ASAN 0
#endif

namespace ctx = boost::context;

namespace varnhold::hostgpu::detail {

__thread ThreadState* tThread = nullptr;
__thread BlockState* tBlock = nullptr;

namespace {

#if VH_ASAN
constexpr size_t kStackBytes = 1024 * 1024;
#else
constexpr size_t kStackBytes = 256 * 1024;
#endif
constexpr size_t kDynamicSharedBytes = 48 * 1024;

// Fiber stacks of one worker, reused from launch to launch. Each ends in a guard page below its lowest
// address, so an overflow faults instead of running into a neighbour.
class StackPool {
public:
    ~StackPool() {
        for (void* base : free_) munmap(base, kStackBytes + page_);
    }
    ctx::stack_context allocate() {
        void* base;
        if (!free_.empty()) {
            base = free_.back();
            free_.pop_back();
        } else {
            base = mmap(nullptr, kStackBytes + page_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
            if (base == MAP_FAILED) throw std::bad_alloc();
            if (mprotect(base, page_, PROT_NONE) != 0) {
                munmap(base, kStackBytes + page_);
                throw std::bad_alloc();
            }
        }
        lastBottom_ = static_cast<char*>(base) + page_;
        ctx::stack_context sc;
        sc.size = kStackBytes;
        sc.sp = static_cast<char*>(base) + page_ + kStackBytes;
        return sc;
    }
    // Lowest usable address of the stack handed out last.
    const void* lastBottom() const { return lastBottom_; }
    void deallocate(ctx::stack_context& sc) {
        free_.push_back(static_cast<char*>(sc.sp) - kStackBytes - page_);
    }

private:
    size_t page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<void*> free_;
    const void* lastBottom_ = nullptr;
};

struct PooledStack {
    StackPool* pool;
    ctx::stack_context allocate() { return pool->allocate(); }
    void deallocate(ctx::stack_context& sc) noexcept { pool->deallocate(sc); }
};

enum class Status : uint8_t { NotStarted, Ready, Waiting, Exited };

struct DeviceThread {
    ThreadState state;
    Status status = Status::NotStarted;
    bool atBarrier = false;
    ctx::fiber fiber;
    const void* stackBottom = nullptr;
    void* fake = nullptr;  // the sanitizer's saved fake stack while suspended
    // The collective this thread waits in, and what it receives.
    Collective kind = Collective::SyncWarp;
    unsigned mask = 0;
    int param = 0;
    int width = 32;
    uint64_t value = 0;
    uint64_t result = 0;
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

// Everything one worker needs to run blocks; one per OS thread.
class Worker {
public:
    Worker() : shared_(std::aligned_alloc(256, kDynamicSharedBytes)) {}
    ~Worker() { std::free(shared_); }

    void runBlocks(Launch& launch) {
        launch_ = &launch;
        while (!launch.failed.load(std::memory_order_relaxed)) {
            const uint64_t b = launch.nextBlock.fetch_add(1, std::memory_order_relaxed);
            if (b >= launch.blockCount) break;
            if (!runBlock(b)) launch.failed.store(true, std::memory_order_relaxed);
        }
        launch_ = nullptr;
    }

    void syncThreads() {
        DeviceThread& self = threads_[current_];
        self.atBarrier = true;
        if (++barrierCount_ < live_) {
            suspend(self);
            return;
        }
        releaseBarrier();
    }

    uint64_t warpCollective(Collective kind, unsigned mask, uint64_t value, int param, int width) {
        const unsigned lane = current_ & 31u;
        const unsigned warp = current_ >> 5;
        DeviceThread& self = threads_[current_];
        mask |= 1u << lane;  // a lane always takes part in its own collective
        self.kind = kind;
        self.mask = mask;
        self.value = value;
        self.param = param;
        self.width = width;
        unsigned& arrived = warpArrived_[warp];
        arrived |= 1u << lane;
        if ((arrived & mask) == mask && sameMask(warp, mask)) {
            complete(warp, mask, lane);
            return self.result;
        }
        suspend(self);
        return self.result;
    }

private:
    bool runBlock(uint64_t linear) {
        const dim3 grid = launch_->grid;
        block_.grid = grid;
        block_.size = launch_->block;
        block_.index = uint3{static_cast<unsigned>(linear % grid.x),
                                static_cast<unsigned>((linear / grid.x) % grid.y),
                                static_cast<unsigned>(linear / (static_cast<uint64_t>(grid.x) * grid.y))};
        block_.dynamicShared = shared_;
        tBlock = &block_;

        const dim3 b = launch_->block;
        const unsigned count = b.x * b.y * b.z;
        if (threads_.size() < count) threads_.resize(count);
        warpArrived_.assign((count + 31) / 32, 0u);
        ready_.assign(count + 1, 0u);
        head_ = tail_ = 0;
        for (unsigned t = 0; t < count; ++t) {
            DeviceThread& d = threads_[t];
            d.state.index = uint3{t % b.x, (t / b.x) % b.y, t / (b.x * b.y)};
            d.status = Status::NotStarted;
            d.atBarrier = false;
            pushReady(t);
        }
        count_ = count;
        live_ = count;
        barrierCount_ = 0;
        escaped_ = false;

        while (head_ != tail_) {
            current_ = popReady();
            DeviceThread& d = threads_[current_];
            tThread = &d.state;
            if (d.status == Status::NotStarted) start(d);
            d.status = Status::Ready;
            switchIn(d);
        }
        tThread = nullptr;
        if (live_ == 0) return !escaped_;

        // Nothing can run but some threads wait: unwind their stacks and fail the launch.
        for (unsigned t = 0; t < count; ++t) {
            DeviceThread& d = threads_[t];
            if (d.status != Status::Exited && d.fiber) {
                current_ = t;
                tThread = &d.state;
                switchIn(d, false);
            }
            d.status = Status::Exited;
        }
        tThread = nullptr;
        return false;
    }

    void start(DeviceThread& d) {
        d.fiber = ctx::fiber(std::allocator_arg, PooledStack{&stacks_}, [this, &d](ctx::fiber&& scheduler) {
            scheduler_ = std::move(scheduler);
            enteredFiber(d);
            try {
                launch_->entry(launch_->context);
            } catch (const ctx::detail::forced_unwind&) {
                leavingFiber(d, true);
                throw;
            } catch (...) {
                escaped_ = true;
            }
            threadExited();
            leavingFiber(d, true);
            return std::move(scheduler_);
        });
        d.stackBottom = stacks_.lastBottom();
    }

    void threadExited() {
        DeviceThread& self = threads_[current_];
        self.status = Status::Exited;
        --live_;
        // Exited threads never hold up a barrier.
        if (barrierCount_ > 0 && barrierCount_ == live_) releaseBarrier();
    }

    void releaseBarrier() {
        barrierCount_ = 0;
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

    bool sameMask(unsigned warp, unsigned mask) const {
        const DeviceThread* base = &threads_[warp * 32];
        for (unsigned m = mask; m != 0; m &= m - 1) {
            const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
            if (warp * 32 + l >= count_ || base[l].mask != mask) return false;
        }
        return true;
    }

    // Hands every lane of the mask its result and makes the waiting ones ready.
    void complete(unsigned warp, unsigned mask, unsigned callerLane) {
        DeviceThread* base = &threads_[warp * 32];
        unsigned ballot = 0;
        for (unsigned m = mask; m != 0; m &= m - 1) {
            const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
            if (base[l].value != 0) ballot |= 1u << l;
        }
        for (unsigned m = mask; m != 0; m &= m - 1) {
            const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
            DeviceThread& d = base[l];
            switch (d.kind) {
                case Collective::SyncWarp: d.result = 0; break;
                case Collective::Ballot: d.result = ballot; break;
                case Collective::Any: d.result = ballot != 0; break;
                case Collective::All: d.result = ballot == mask; break;
                default: {
                    const unsigned src = sourceLane(d.kind, l, d.param, d.width);
                    // Reading a lane outside the mask is unspecified; the caller gets its own value.
                    d.result = (mask >> src) & 1u ? base[src].value : d.value;
                }
            }
            d.mask = 0;
        }
        warpArrived_[warp] &= ~mask;
        for (unsigned m = mask & ~(1u << callerLane); m != 0; m &= m - 1) {
            const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
            base[l].status = Status::Ready;
            pushReady(warp * 32 + l);
        }
    }

    // The lane whose value lane receives, by the rules of the shuffle kinds: width splits the warp into
    // segments; up and down never leave the segment (the caller keeps its own value), xor may read an
    // earlier segment but not a later one, idx wraps the source index inside the segment.
    static unsigned sourceLane(Collective kind, unsigned lane, int param, int width) {
        if (width < 1 || width > 32 || (width & (width - 1)) != 0) width = 32;
        const unsigned w = static_cast<unsigned>(width);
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

    void pushReady(unsigned t) {
        ready_[tail_] = t;
        tail_ = tail_ + 1 == ready_.size() ? 0 : tail_ + 1;
    }
    unsigned popReady() {
        const unsigned t = ready_[head_];
        head_ = head_ + 1 == ready_.size() ? 0 : head_ + 1;
        return t;
    }

    // Scheduler side: run thread d until it suspends or exits. Resuming an empty fiber is never done;
    // replacing a suspended one (resume == false) unwinds its stack.
    void switchIn(DeviceThread& d, bool resume = true) {
#if VH_ASAN
        __sanitizer_start_switch_fiber(&schedulerFake_, d.stackBottom, kStackBytes);
#endif
        if (resume) {
            d.fiber = std::move(d.fiber).resume();
        } else {
            d.fiber = ctx::fiber();
        }
#if VH_ASAN
        __sanitizer_finish_switch_fiber(schedulerFake_, nullptr, nullptr);
#endif
    }

    // Thread side: give the worker back to the scheduler until this thread is made ready again.
    void suspend(DeviceThread& self) {
        self.status = Status::Waiting;
        leavingFiber(self, false);
        try {
            scheduler_ = std::move(scheduler_).resume();
        } catch (const ctx::detail::forced_unwind&) {
            enteredFiber(self);
            throw;
        }
        enteredFiber(self);
    }

#if VH_ASAN
    void enteredFiber(DeviceThread& self) {
        __sanitizer_finish_switch_fiber(self.fake, &schedulerBottom_, &schedulerSize_);
    }
    void leavingFiber(DeviceThread& self, bool exiting) {
        __sanitizer_start_switch_fiber(exiting ? nullptr : &self.fake, schedulerBottom_, schedulerSize_);
    }
    void* schedulerFake_ = nullptr;
    const void* schedulerBottom_ = nullptr;
    size_t schedulerSize_ = 0;
#else
    void enteredFiber(DeviceThread&) {}
    void leavingFiber(DeviceThread&, bool) {}
#endif

    Launch* launch_ = nullptr;
    BlockState block_{};
    void* shared_;
    StackPool stacks_;
    ctx::fiber scheduler_;
    std::vector<DeviceThread> threads_;
    std::vector<unsigned> warpArrived_;
    std::vector<unsigned> ready_;
    size_t head_ = 0;
    size_t tail_ = 0;
    unsigned current_ = 0;
    unsigned count_ = 0;
    unsigned live_ = 0;
    unsigned barrierCount_ = 0;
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

// The calling thread plus count - 1 helper threads take blocks from each launch.
class WorkerPool {
public:
    ~WorkerPool() { resize(1); }

    unsigned size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<unsigned>(helpers_.size()) + 1;
    }

    void resize(unsigned count) {
        if (count == 0) count = affinityCpuCount();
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

unsigned poolWorkerCount() { return pool().size(); }
void setPoolWorkerCount(unsigned count) { pool().resize(count); }

void syncThreads() { tWorker->syncThreads(); }

uint64_t warpCollective(Collective kind, unsigned mask, uint64_t value, int param, int width) {
    return tWorker->warpCollective(kind, mask, value, param, width);
}

long long clockCounter() {
#if defined(__x86_64__) || defined(__i386__)
    return static_cast<long long>(__rdtsc());
#else
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
#endif
}

}  // namespace varnhold::hostgpu::detail
