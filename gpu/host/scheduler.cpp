// Block execution of the host backend.
//
// A launch's blocks are taken from a shared counter by the workers (the calling thread is one of them).
// A block runs to completion on the worker that took it. Its threads run on fibers of that worker and
// switch only inside __syncthreads and the warp collectives: a fiber runs not-yet-started threads one
// after another, so a thread that never synchronises runs from start to end with no switch at all; a
// thread that must wait parks its fiber, and the worker switches directly to a ready thread's fiber, or
// to an idle (or new) fiber for the threads not yet started. Fibers and their stacks are kept from block
// to block. When nothing can run but some threads wait, the block can never finish: the waiting fibers
// are unwound and the launch fails, as a hung kernel is reported by the device.

#include "gpu/host/scheduler.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <boost/context/fiber.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif
#include <chrono>

#if defined(__SANITIZE_ADDRESS__)
#define VH_ASAN 1
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#else
#define VH_ASAN 0
#endif

namespace ctx = boost::context;

// The switch path is kept in one frame: every return taken after a fiber switch is one the CPU's return
// predictor has not seen, so fewer frames between device code and the switch make switches cheaper.
#define VH_INLINE inline __attribute__((always_inline))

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
        for (void* base : free_) {
#if VH_ASAN
            // Abandoned frames leave poisoned shadow; a later mapping at this address must not inherit it.
            ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(base) + page_, kStackBytes);
#endif
            munmap(base, kStackBytes + page_);
        }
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
        // Stack tops are staggered by a few cache lines so that the hot top frames of many fibers do not
        // all fall into the same cache sets.
        const size_t colour = (handedOut_++ % 32) * 128;
        lastBottom_ = static_cast<char*>(base) + page_;
        lastSize_ = kStackBytes - colour;
#if VH_ASAN
        // A reused stack may still carry the poisoned frames of a fiber that never returned.
        ASAN_UNPOISON_MEMORY_REGION(lastBottom_, kStackBytes);
#endif
        ctx::stack_context sc;
        sc.size = lastSize_;
        sc.sp = static_cast<char*>(base) + page_ + sc.size;
        return sc;
    }
    // Lowest usable address and size of the stack handed out last.
    const void* lastBottom() const {
        return lastBottom_;
    }
    size_t lastSize() const {
        return lastSize_;
    }
    void deallocate(ctx::stack_context& sc) {
        free_.push_back(static_cast<char*>(sc.sp) - sc.size - page_);
    }

  private:
    size_t page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<void*> free_;
    const void* lastBottom_ = nullptr;
    size_t lastSize_ = 0;
    size_t handedOut_ = 0;
};

struct PooledStack {
    StackPool* pool;
    ctx::stack_context allocate() { return pool->allocate(); }
    void deallocate(ctx::stack_context& sc) noexcept { pool->deallocate(sc); }
};

enum class Status : uint8_t { NotStarted, Ready, Waiting, Exited };

// An execution context of a worker: its own stack, or one of its fibers.
struct Fiber {
    ctx::fiber continuation;  // empty while running
    const void* stackBottom = nullptr;
    size_t stackSize = 0;
    void* fakeStack = nullptr;  // the sanitizer's saved fake stack while switched out
};

struct DeviceThread {
    ThreadState state;
    Status status = Status::NotStarted;
    bool atBarrier = false;
    Fiber* parkedOn = nullptr;  // the fiber this thread waits on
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
    ~Worker() {
        // Idle fibers wait inside switchTo; dropping their continuations unwinds them.
        for (auto& f : fibers_) dropContinuation(*f);
        std::free(shared_);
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

    VH_INLINE void syncThreads() {
        DeviceThread& self = threads_[current_];
        self.atBarrier = true;
        if (++barrierCount_ < live_) {
            park(self);
            return;
        }
        releaseBarrier();
    }

    VH_INLINE uint64_t warpCollective(Collective kind, unsigned mask, uint64_t value, int param, int width) {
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
        park(self);
        return self.result;
    }

  private:
    bool runBlock(uint64_t linear) {
        const dim3 grid = launch_->grid;
        block_.grid = grid;
        block_.size = launch_->block;
        block_.index = uint3{static_cast<unsigned>(linear % grid.x), static_cast<unsigned>((linear / grid.x) % grid.y),
                             static_cast<unsigned>(linear / (static_cast<uint64_t>(grid.x) * grid.y))};
        block_.dynamicShared = shared_;
        tBlock = &block_;

        const dim3 b = launch_->block;
        const unsigned count = b.x * b.y * b.z;
        if (threads_.size() < count) threads_.resize(count);
        for (unsigned t = 0; t < count; ++t) {
            DeviceThread& d = threads_[t];
            d.state.index = uint3{t % b.x, (t / b.x) % b.y, t / (b.x * b.y)};
            d.status = Status::NotStarted;
            d.atBarrier = false;
            d.parkedOn = nullptr;
            d.mask = 0;
        }
        warpArrived_.assign((count + 31) / 32, 0u);
        ready_.assign(count + 1, 0u);
        head_ = tail_ = 0;
        count_ = count;
        live_ = count;
        nextUnstarted_ = 0;
        barrierCount_ = 0;
        escaped_ = false;

        // Runs until no fiber has anything left to do and one switches back here.
        running_ = &home_;
        if (Fiber* next = pickNext()) switchTo(*next, home_);
        tThread = nullptr;
        if (live_ == 0) return !escaped_;

        // Nothing can run but some threads wait: unwind their fibers and fail the launch.
        for (unsigned t = 0; t < count; ++t) {
            DeviceThread& d = threads_[t];
            if (d.status == Status::Waiting && d.parkedOn != nullptr) {
                retireFiber(*d.parkedOn);
                d.parkedOn = nullptr;
            }
            d.status = Status::Exited;
        }
        return false;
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
        fibers_.push_back(std::make_unique<Fiber>());
        Fiber* f = fibers_.back().get();
        f->continuation = ctx::fiber(std::allocator_arg, PooledStack{&stacks_}, [this, f](ctx::fiber&& from) {
            arrived(std::move(from));
            try {
                fiberMain(*f);
            } catch (const ctx::detail::forced_unwind&) {
#if VH_ASAN
                // Unwinding ends this fiber and returns to the worker's own stack.
                __sanitizer_start_switch_fiber(nullptr, home_.stackBottom, home_.stackSize);
#endif
                throw;
            }
            return std::move(home_.continuation);  // never reached: fiberMain only ends by unwinding
        });
        f->stackBottom = stacks_.lastBottom();
        f->stackSize = stacks_.lastSize();
        return f;
    }

    // From the worker's own stack: unwinds a waiting fiber's stack, which ends the fiber.
    void dropContinuation(Fiber& f) {
        if (!f.continuation) return;
#if VH_ASAN
        __sanitizer_start_switch_fiber(&home_.fakeStack, f.stackBottom, f.stackSize);
#endif
        f.continuation = ctx::fiber();
#if VH_ASAN
        __sanitizer_finish_switch_fiber(home_.fakeStack, nullptr, nullptr);
#endif
    }

    // Ends a parked fiber and forgets it.
    void retireFiber(Fiber& f) {
        dropContinuation(f);
        for (auto it = fibers_.begin(); it != fibers_.end(); ++it) {
            if (it->get() == &f) {
                fibers_.erase(it);
                break;
            }
        }
    }

    // Body of every fiber: run the threads not yet started, then wait idle for the next block.
    void fiberMain(Fiber& self) {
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
        } catch (const ctx::detail::forced_unwind&) {
            throw;
        } catch (...) {
            escaped_ = true;
        }
        DeviceThread& self = threads_[current_];
        self.status = Status::Exited;
        --live_;
        // Exited threads never hold up a barrier.
        if (barrierCount_ > 0 && barrierCount_ == live_) releaseBarrier();
    }

    // Thread side: give the worker to someone else until this thread is made ready again.
    VH_INLINE void park(DeviceThread& self) {
        self.status = Status::Waiting;
        Fiber* me = running_;
        self.parkedOn = me;
        Fiber* next = pickNext();
        switchTo(next != nullptr ? *next : home_, *me);
    }

    // Switches from the running context self to target. Whoever switches back to self later leaves its
    // own continuation in the context it named as switcher_.
    VH_INLINE void switchTo(Fiber& target, Fiber& self) {
        switcher_ = &self;
        running_ = &target;
#if VH_ASAN
        __sanitizer_start_switch_fiber(&self.fakeStack, target.stackBottom, target.stackSize);
#endif
        try {
            arrived(std::move(target.continuation).resume());
        } catch (const ctx::detail::forced_unwind&) {
#if VH_ASAN
            __sanitizer_finish_switch_fiber(self.fakeStack, nullptr, nullptr);
#endif
            throw;
        }
    }

    VH_INLINE void arrived(ctx::fiber&& from) {
#if VH_ASAN
        const void* bottom = nullptr;
        size_t size = 0;
        __sanitizer_finish_switch_fiber(running_->fakeStack, &bottom, &size);
        if (switcher_->stackBottom == nullptr) {
            switcher_->stackBottom = bottom;
            switcher_->stackSize = size;
        }
#endif
        switcher_->continuation = std::move(from);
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
        }
        for (unsigned m = mask; m != 0; m &= m - 1) base[__builtin_ctz(m)].mask = 0;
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

    VH_INLINE void pushReady(unsigned t) {
        ready_[tail_] = t;
        tail_ = tail_ + 1 == ready_.size() ? 0 : tail_ + 1;
    }
    VH_INLINE unsigned popReady() {
        const unsigned t = ready_[head_];
        head_ = head_ + 1 == ready_.size() ? 0 : head_ + 1;
        return t;
    }

    Launch* launch_ = nullptr;
    BlockState block_{};
    void* shared_;
    StackPool stacks_;
    Fiber home_;  // the worker's own stack
    std::vector<std::unique_ptr<Fiber>> fibers_;
    std::vector<Fiber*> idle_;
    Fiber* running_ = &home_;
    Fiber* switcher_ = nullptr;
    std::vector<DeviceThread> threads_;
    std::vector<unsigned> warpArrived_;
    std::vector<unsigned> ready_;
    size_t head_ = 0;
    size_t tail_ = 0;
    unsigned current_ = 0;
    unsigned count_ = 0;
    unsigned live_ = 0;
    unsigned nextUnstarted_ = 0;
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

unsigned poolWorkerCount() {
    return pool().size();
}
void setPoolWorkerCount(unsigned count) {
    pool().resize(count);
}

void syncThreads() {
    tWorker->syncThreads();
}

uint64_t warpCollective(Collective kind, unsigned mask, uint64_t value, int param, int width) {
    return tWorker->warpCollective(kind, mask, value, param, width);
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
