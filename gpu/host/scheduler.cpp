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

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "gpu/host/context_switch.h"
#include "gpu/host/device_checks.h"
#include "gpu/host/race_check.h"
#include "gpu/host_cores.h"
#include "gpu/host_memory.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#if defined(__x86_64__) && defined(__linux__)
#include <ucontext.h>
#define VH_FAULT_RECOVERY 1
#else
#define VH_FAULT_RECOVERY 0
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
constexpr size_t kMaxSharedBytes = 48 * 1024;
// How far below the thread's first frame the recovery from a fault runs: the frames there are dead.
constexpr size_t kRecoveryDepth = 8 * 1024;
constexpr size_t kAltStackBytes = 64 * 1024;
// Race check: how many threads start on a worker before one starts on the fiber of the first again. A
// prime, so that threads of the same index in different blocks (blocks have 2^k threads) rarely meet.
constexpr size_t kRaceRotation = 257;
// The own stack of a helper thread: it runs the scheduler, never device code (that runs on fibers).
#if VH_ASAN || defined(__SANITIZE_THREAD__)
constexpr size_t kHelperStackBytes = 8 * 1024 * 1024;
#else
constexpr size_t kHelperStackBytes = 1024 * 1024;
#endif
// Address space the workers leave unmapped besides what keepHostRoom asks for: the host's own small
// allocations while launches run (results, report text, the runtime's bookkeeping).
constexpr uint64_t kHostMargin = 32ull << 20;

// Bytes the workers have mapped now (fiber stacks, shared memory, signal stacks, helper stacks), so that
// fitting them again counts what they already hold as theirs.
std::atomic<uint64_t> gWorkerMapped{0};

#if defined(__GLIBC__)
// glibc gives each thread that allocates an arena of its own, 64 MiB of address space (128 MiB while it
// is made), which no estimate of the workers' needs could foresee; with one arena a worker costs what
// workerBytes says. Set before main, so before any thread.
const bool gOneMallocArena = mallopt(M_ARENA_MAX, 1) == 1;
#endif

void* mapWorkerMemory(size_t bytes, int flags) {
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
    if (base != MAP_FAILED) gWorkerMapped.fetch_add(bytes, std::memory_order_relaxed);
    return base;
}
void unmapWorkerMemory(void* base, size_t bytes) {
    munmap(base, bytes);
    gWorkerMapped.fetch_sub(bytes, std::memory_order_relaxed);
}

enum class Status : uint8_t { NotStarted, Ready, Waiting, Exited };

// Thrown by a checked shared access out of bounds; ends the thread as a fault does.
struct SharedFault {};

class Worker;

// An execution context of a worker: its own stack, or one of its fibers.
struct Fiber {
    void* sp = nullptr;  // saved stack pointer while switched out
    void* mapping = nullptr;
    const void* stackBottom = nullptr;  // lowest usable address
    size_t stackSize = 0;
    void* fakeStack = nullptr;  // the sanitizer's fake stack of this fiber while switched out
    Worker* worker = nullptr;
    std::jmp_buf recover;           // where a fault in the device thread on this fiber returns to
    char* recoveryStack = nullptr;  // the stack pointer the recovery from a fault starts with
    void* race = nullptr;           // race check: the fiber the sanitizer knows this stack's threads by
};

struct DeviceThread {
    ThreadState state;
    Fiber* parkedOn = nullptr;  // the fiber this thread waits on
    void* race = nullptr;       // race check: the thread's own fiber while it runs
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
    unsigned completed[32];  // the lanes of the collective each lane last completed
    int param[32];
    Collective kind[32];
    uint8_t width[32];
    unsigned arrived;  // lanes waiting in a collective, or the one completing it
    unsigned exited;   // lanes that returned, and lanes beyond the block
};

// The schedule's random source: splitmix64, one stream per block, so that a block's order depends on the
// seed and the block alone, not on which worker ran it.
struct Random {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
};

uint64_t greatestCommonDivisor(uint64_t a, uint64_t b) {
    while (b != 0) a %= b, std::swap(a, b);
    return a;
}

struct Launch {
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
    std::atomic<uint64_t> nextBlock{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> exhausted{false};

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
};

size_t pageBytes() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// Race check: renews the pages of [base, base + bytes) that are in memory, which are those used since the
// last renewal (a renewed page leaves memory); base and bytes are whole pages.
bool renewTouched(void* base, size_t bytes) {
    if (!race::ENABLED) return true;
    const size_t page = pageBytes(), pages = bytes / page;
    unsigned char resident[1024];
    char* start = static_cast<char*>(base);
    for (size_t first = 0; first < pages; first += sizeof(resident)) {
        const size_t count = std::min(pages - first, sizeof(resident));
        if (mincore(start + first * page, count * page, resident) != 0) return race::renew(base, bytes);
        for (size_t k = 0; k < count;) {
            if ((resident[k] & 1) == 0) {
                ++k;
                continue;
            }
            size_t end = k;
            while (end < count && (resident[end] & 1) != 0) ++end;
            if (!race::renew(start + (first + k) * page, (end - k) * page)) return false;
            k = end;
        }
    }
    return true;
}

// A block's shared memory: static arrays from the start, the dynamic array at the end, where a guard page
// begins. Device code reaches both through checked arrays; the guard catches what a raw pointer does.
class SharedArena {
  public:
    SharedArena() = default;
    SharedArena(const SharedArena&) = delete;
    SharedArena& operator=(const SharedArena&) = delete;
    ~SharedArena() {
        if (base_ == nullptr) return;
#if VH_ASAN
        ASAN_UNPOISON_MEMORY_REGION(base_, kMaxSharedBytes);
#endif
        unmapWorkerMemory(base_, kMaxSharedBytes + pageBytes());
    }

    // Maps the arena on first use; false when it cannot be mapped.
    bool map() {
        if (base_ != nullptr) return true;
        const size_t bytes = kMaxSharedBytes + pageBytes();
        void* base = mapWorkerMemory(bytes, MAP_NORESERVE);
        if (base == MAP_FAILED) return false;
        if (mprotect(static_cast<char*>(base) + kMaxSharedBytes, pageBytes(), PROT_NONE) != 0) {
            unmapWorkerMemory(base, bytes);
            return false;
        }
        base_ = static_cast<char*>(base);
        return true;
    }

    // Starts a block whose dynamic shared memory is bytes long (rounded up to 16, the device's alignment,
    // for its start); returns the dynamic array, or null when the race check could not renew the arena.
    // Fresh memory holds the fill byte, if one is set.
    void* startBlock(size_t bytes, int fill) {
        if (!renewTouched(base_, kMaxSharedBytes)) return nullptr;  // no earlier block's accesses
        const size_t rounded = (bytes + 15) / 16 * 16;
        dynamicStart_ = kMaxSharedBytes - rounded;
        staticEnd_ = 0;
        char* start = base_ + dynamicStart_;
#if VH_ASAN
        ASAN_POISON_MEMORY_REGION(base_, kMaxSharedBytes);
        ASAN_UNPOISON_MEMORY_REGION(start, bytes);
#endif
        prepare(start, bytes, fill);
        return start;
    }

    // Places a static array of the block; null when the block's shared memory cannot hold it.
    void* place(size_t bytes, size_t align, int fill) {
        align = std::max<size_t>(align, 16);
        const size_t offset = (staticEnd_ + align - 1) / align * align;
        if (offset > dynamicStart_ || bytes > dynamicStart_ - offset) return nullptr;
        staticEnd_ = offset + bytes;
        char* start = base_ + offset;
#if VH_ASAN
        ASAN_UNPOISON_MEMORY_REGION(start, bytes);
#endif
        prepare(start, bytes, fill);
        return start;
    }

  private:
    static void prepare(char* start, size_t bytes, int fill) {
        if (fill >= 0) std::memset(start, fill, bytes);
    }

    char* base_ = nullptr;
    size_t dynamicStart_ = kMaxSharedBytes;
    size_t staticEnd_ = 0;
};

// A signal stack for the fault handler, so that a fault on an exhausted fiber stack can still be handled.
class AltStack {
  public:
    AltStack() {
        stack_t current{};
        if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;  // one is set
        void* base = mapWorkerMemory(kAltStackBytes, 0);
        if (base == MAP_FAILED) return;
        stack_t mine{};
        mine.ss_sp = base;
        mine.ss_size = kAltStackBytes;
        if (sigaltstack(&mine, nullptr) != 0) {
            unmapWorkerMemory(base, kAltStackBytes);
            return;
        }
        base_ = base;
    }
    AltStack(const AltStack&) = delete;
    AltStack& operator=(const AltStack&) = delete;
    ~AltStack() {
        if (base_ == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        unmapWorkerMemory(base_, kAltStackBytes);
    }

  private:
    void* base_ = nullptr;
};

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
            std::vector<DeviceThread>().swap(threads_);
            std::vector<WarpState>().swap(warps_);
            blockSync_.reset();
        }
        for (auto& f : fibers_) {
            if (f->race != nullptr) race::destroyFiber(f->race);
            releaseStack(*f);
        }
        fibers_.clear();
        if (raceParent_ != nullptr) {
            race::ignoreEnd();
            race::switchTo(caller);
            race::destroyFiber(raceParent_);
        }
    }

    void runBlocks(Launch& launch) {
        launch_ = &launch;
        order_ = launch.checks.order;
        fill_ = launch.checks.fill;
        homeRace_ = race::currentFiber();
        race::ignoreBegin();  // the scheduler's own accesses are not device accesses
        if (!shared_.map()) launch.fail(GridStatus::OutOfResources);
        while (!launch.stopped()) {
            const uint64_t k = launch.nextBlock.fetch_add(1, std::memory_order_relaxed);
            if (k >= launch.blockCount) break;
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
        w.width[lane] = static_cast<uint8_t>(width < 1 || width > 32 || (width & (width - 1)) != 0 ? 32 : width);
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

    // The fault handler's questions: is device code running here, and where may its recovery run.
    bool inDeviceCode() const { return deviceCode_; }
    char* recoveryStack() const { return running_->recoveryStack; }
    // Runs on the recovery stack after a fault in device code: back to the thread's first frame.
    [[noreturn]] void resumeAfterFault() { std::longjmp(running_->recover, 1); }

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
        exhausted_ = false;
        if (order_ != ScheduleOrder::Forward) orderBlock(linear);
        // Sync objects of this block alone: the barrier's, then one per lane for __syncwarp.
        if (race::ENABLED) blockSync_.reset(new uint64_t[1 + 32 * static_cast<size_t>(warpCount)]);

        // Runs until no fiber has anything left to do and one switches back here.
        running_ = &home_;
        if (Fiber* next = pickNext()) switchTo(*next, home_, nextRace_);
        tThread = nullptr;
        flushBlockSum();
        if (live_ == 0 && !exhausted_) return escaped_ ? GridStatus::Failed : GridStatus::Completed;

        // Nothing can run but some threads wait, or no fiber was left for a thread: abandon the fibers
        // of the waiting threads and fail the launch.
        for (unsigned t = 0; t < count; ++t) {
            DeviceThread& d = threads_[t];
            if (d.status == Status::Waiting && d.parkedOn != nullptr) {
                if (race::ENABLED) {
                    spent_.push_back(d.parkedOn);
                } else {
                    restartFiber(*d.parkedOn);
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
        restartFiber(*f);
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
        const size_t bytes = kGuardBytes + kStackBytes;
        void* base = mapWorkerMemory(bytes, MAP_NORESERVE | MAP_STACK);
        if (base == MAP_FAILED) {
            exhausted_ = true;
            return nullptr;
        }
        if (mprotect(base, kGuardBytes, PROT_NONE) != 0) {
            unmapWorkerMemory(base, bytes);
            exhausted_ = true;
            return nullptr;
        }
        f->mapping = base;
        // Stack tops are staggered by a few cache lines so that the hot top frames of many fibers do not
        // all fall into the same cache sets.
        const size_t colour = (fibers_.size() % 32) * 128;
        f->stackBottom = static_cast<char*>(base) + kGuardBytes;
        f->stackSize = kStackBytes - colour;
        if (race::ENABLED) f->race = newRaceFiber();
        fibers_.push_back(std::move(fiber));
        restartFiber(*f);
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
        unmapWorkerMemory(f.mapping, kGuardBytes + kStackBytes);
    }

    [[noreturn]] void fiberMain(Fiber& self) {
        for (;;) {
            while (nextUnstarted_ < count_) {
                current_ = unstartedThread(nextUnstarted_++);
                tThread = &threads_[current_].state;
                runThread();
                if (race::ENABLED) retire(self);
                // Reverse and shuffle orders decide at every switch point whether a woken thread runs
                // before the next one starts.
                if (order_ != ScheduleOrder::Forward && head_ != tail_) break;
            }
            idle_.push_back(&self);
            Fiber* next = pickNext();
            if (next == &self) continue;  // the order picked a thread not yet started: it runs on this fiber
            switchTo(next != nullptr ? *next : home_, self, nextRace_);
        }
    }

    void runThread() {
        DeviceThread& d = threads_[current_];
        Fiber& f = *running_;
        char* frame = static_cast<char*>(__builtin_frame_address(0));
        f.recoveryStack =
            reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(frame) - kRecoveryDepth) & ~uintptr_t{15}) - 8;
        if (race::ENABLED) {
            // The thread runs as its fiber's next thread (see rotateFiber), ordered after the launch's
            // start (CUDA Programming Guide, "Streams": a kernel sees the work its stream ordered before it).
            d.race = f.race;
            race::switchTo(d.race);
            race::acquire(launch_->sync.start);
        }
        if (setjmp(f.recover) == 0) {
            deviceCode_ = true;
            try {
                launch_->entry(launch_->context);
            } catch (...) {
                escaped_ = true;
            }
            deviceCode_ = false;
        } else {
            escaped_ = true;  // a fault in device code: its frames are abandoned where they stood
        }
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
        deviceCode_ = false;
        race::ignoreBegin();
    }
    VH_INLINE void leaveScheduler() {
        race::ignoreEnd();
        deviceCode_ = true;
    }

    // Thread side: give the worker to someone else until this thread is made ready again.
    VH_INLINE void park(DeviceThread& self) {
        self.status = Status::Waiting;
        Fiber* me = running_;
        self.parkedOn = me;
        Fiber* next = pickNext();
        switchTo(next != nullptr ? *next : home_, *me, nextRace_);
    }

    // Reverse and shuffle orders: the caller of a completed collective waits its turn with the others.
    void yieldSelf() {
        const unsigned me = current_;
        DeviceThread& self = threads_[me];
        Fiber* mine = running_;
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
        running_ = &target;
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
        if (race::ENABLED) {
            for (unsigned m = needed; m != 0; m &= m - 1) w.completed[__builtin_ctz(m)] = needed;
        }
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
    // earlier segment but not a later one, idx wraps the source index inside the segment. As the
    // instruction does, only the low five bits of the lane, offset or lane mask count.
    static VH_INLINE unsigned sourceLane(Collective kind, unsigned lane, int param, unsigned w) {
        const unsigned segment = lane & ~(w - 1);
        const unsigned offset = lane - segment;
        const unsigned bits = static_cast<unsigned>(param) & 31u;
        switch (kind) {
            case Collective::ShflIdx: return segment + (bits & (w - 1));
            case Collective::ShflUp: return offset >= bits ? lane - bits : lane;
            case Collective::ShflDown: return bits < w - offset ? lane + bits : lane;
            case Collective::ShflXor: {
                const unsigned src = lane ^ bits;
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
    AltStack altStack_;
    Fiber home_;  // the worker's own stack
    std::vector<std::unique_ptr<Fiber>> fibers_;
    std::vector<Fiber*> idle_;
    std::vector<Fiber*> spent_;  // race check: fibers whose threads ended, the longest ago first
    Fiber* retiring_ = nullptr;  // race check: the fiber that just left for good
    Fiber* running_ = &home_;
    Fiber* switcher_ = nullptr;
    std::vector<DeviceThread> threads_;
    std::vector<WarpState> warps_;
    std::vector<unsigned> ready_;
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
    bool exhausted_ = false;   // no fiber could be made for a thread
    bool deviceCode_ = false;  // device code runs on this worker now (not the scheduler)
};

Worker& thisWorker() {
    static thread_local Worker worker;
    return worker;
}
__thread Worker* tWorker = nullptr;  // the worker running the current block

#if VH_FAULT_RECOVERY
struct sigaction gPreviousSegv, gPreviousBus;

extern "C" [[noreturn]] void varnhold_resume_after_fault(Worker* worker) {
    worker->resumeAfterFault();
}

// A fault in device code ends that thread, as the device ends the kernel: the handler returns into a
// recovery frame on the thread's own stack, below its first frame, which goes back to that frame. Any
// other fault is passed on to the handler that was there before (a sanitizer's, or the default one).
void onFault(int signal, siginfo_t* info, void* context) {
    Worker* w = tWorker;
    if (w != nullptr && w->inDeviceCode()) {
        auto* uc = static_cast<ucontext_t*>(context);
        uc->uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(&varnhold_resume_after_fault);
        uc->uc_mcontext.gregs[REG_RSP] = reinterpret_cast<greg_t>(w->recoveryStack());
        uc->uc_mcontext.gregs[REG_RDI] = reinterpret_cast<greg_t>(w);
        return;
    }
    const struct sigaction& previous = signal == SIGSEGV ? gPreviousSegv : gPreviousBus;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
    } else {
        std::signal(signal, SIG_DFL);  // the access runs again and ends the process as it would have
    }
}

void installFaultHandler() {
    struct sigaction action {};
    action.sa_sigaction = &onFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &gPreviousSegv);
    sigaction(SIGBUS, &action, &gPreviousBus);
}
#else
void installFaultHandler() {}
#endif

// Bytes of address space one worker maps at most to run blocks of threadsPerBlock threads: a stack for each
// thread of its block (all of them may wait at once; the race check keeps kRaceRotation at least), the
// shared memory with its guard page, the signal stack and the helper thread's own stack.
uint64_t workerBytes(unsigned threadsPerBlock) {
    const size_t stacks = race::ENABLED ? std::max<size_t>(threadsPerBlock, kRaceRotation) : threadsPerBlock;
    return stacks * (kGuardBytes + kStackBytes) + kMaxSharedBytes + pageBytes() + kAltStackBytes + kHelperStackBytes +
           pageBytes();
}

// The calling thread plus size - 1 helper threads take blocks from each launch. Launches from several
// host threads take turns: one launch owns the pool from its first block to its last.
//
// The pool has the workers asked for (hostThreads(), or a test's count), but never more than fit in the
// process's address-space limit for the largest blocks launched so far, beside what the rest of the
// process has mapped and the room kept for it: a run under ulimit -v runs with fewer workers, down to
// one, rather than failing a launch, and says so once on standard error.
class WorkerPool {
  public:
    // The helpers start with the first launch or fit, so that a fit finds none of their stacks mapped.
    unsigned size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_ ? static_cast<unsigned>(helpers_.size()) + 1 : std::min(wanted(), fitted_);
    }

    // count 0 asks for hostThreads() workers.
    void setWanted(unsigned count) {
        std::lock_guard<std::mutex> turn(launchTurn_);
        wanted_ = count;
        fitted_ = fittedThreads_ != 0 ? std::max(1u, workersThatFit(fittedThreads_)) : UINT32_MAX;
        resize(std::min(wanted(), fitted_));
    }

    // Fits the workers to blocks of `threads` threads, the rest of the process to map laterBytes more.
    // Returns how many fit, 0 when not even one does (the pool then keeps one).
    unsigned fit(unsigned threads, uint64_t laterBytes) {
        std::lock_guard<std::mutex> turn(launchTurn_);
        planned_ = othersMapped() + laterBytes;
        fittedThreads_ = std::max(fittedThreads_, threads);
        const unsigned count = workersThatFit(fittedThreads_);
        fitted_ = std::max(1u, count);
        resize(std::min(wanted(), fitted_));
        return count;
    }

    // Returns once every worker has left the launch: none touches it after.
    void run(Launch& launch) {
        std::lock_guard<std::mutex> turn(launchTurn_);
        const uint64_t threads = static_cast<uint64_t>(launch.block.x) * launch.block.y * launch.block.z;
        if (!started_ || threads > fittedThreads_) {  // both written only by holders of launchTurn_
            if (threads > fittedThreads_) {
                fittedThreads_ = static_cast<unsigned>(threads);
                fitted_ = std::max(1u, workersThatFit(fittedThreads_));
            }
            resize(std::min(wanted(), fitted_));
        }
        std::unique_lock<std::mutex> lock(mutex_);
        const bool useHelpers = !helpers_.empty() && launch.blockCount > 1;
        if (useHelpers) {
            launch_ = &launch;
            busy_ = static_cast<unsigned>(helpers_.size());
            ++generation_;
        }
        lock.unlock();
        if (useHelpers) cv_.notify_all();
        runOn(launch, nullptr);
        if (useHelpers) {
            lock.lock();
            done_.wait(lock, [this] { return busy_ == 0; });
            launch_ = nullptr;
        }
    }

  private:
    unsigned wanted() const { return wanted_ != 0 ? wanted_ : hostThreads(); }

    // What the rest of the process has mapped: everything but the workers' own mappings.
    static uint64_t othersMapped() {
        const uint64_t mapped = mappedBytes(), workers = gWorkerMapped.load(std::memory_order_relaxed);
        return mapped > workers ? mapped - workers : 0;
    }

    // How many of the wanted workers fit for blocks of `threads` threads beside what the rest of the
    // process maps (now, or as fit() was told it will), and the margin; 0 when not even one does. Says once
    // when at least one but fewer than asked for fit.
    unsigned workersThatFit(unsigned threads) {
        const unsigned asked = wanted();
        rlimit limit{};
        if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return asked;
        const uint64_t taken = std::max(othersMapped(), planned_) + kHostMargin;
        const uint64_t fit = limit.rlim_cur > taken ? (limit.rlim_cur - taken) / workerBytes(threads) : 0;
        const unsigned count = static_cast<unsigned>(std::min<uint64_t>(fit, asked));
        if (count > 0 && count < asked && !noted_) {
            noted_ = true;
            std::fprintf(stderr,
                         "host backend: the address-space limit leaves room for %u of %u workers at %u threads per "
                         "block; running %u\n",
                         count, asked, threads, count);
        }
        return count;
    }

    // Stops the helpers and starts count - 1 new ones; one that cannot be started leaves the pool smaller.
    // The caller holds launchTurn_.
    void resize(unsigned count) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (started_ && helpers_.size() + 1 == count) return;
        started_ = true;
        stopping_ = true;
        ++generation_;
        lock.unlock();
        cv_.notify_all();
        for (pthread_t t : helpers_) {
            pthread_join(t, nullptr);
            gWorkerMapped.fetch_sub(kHelperStackBytes + pageBytes(), std::memory_order_relaxed);
        }
        lock.lock();
        helpers_.clear();
        stopping_ = false;
        start_ = generation_;
        try {
            helpers_.reserve(count - 1);
        } catch (const std::bad_alloc&) {
            return;
        }
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0) return;
        pthread_attr_setstacksize(&attributes, kHelperStackBytes);
        for (unsigned i = 1; i < count; ++i) {
            pthread_t helper;
            if (pthread_create(&helper, &attributes, &WorkerPool::helperMain, this) != 0) break;
            gWorkerMapped.fetch_add(kHelperStackBytes + pageBytes(), std::memory_order_relaxed);
            helpers_.push_back(helper);
        }
        pthread_attr_destroy(&attributes);
    }

    // worker: a helper's own; null for the calling thread, whose worker lives as long as the thread.
    static void runOn(Launch& launch, Worker* worker) {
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
        tWorker = w;
        w->runBlocks(launch);
        tWorker = saved;
    }

    static void* helperMain(void* pool) {
        static_cast<WorkerPool*>(pool)->helperLoop();
        return nullptr;
    }

    void helperLoop() {
        Worker worker;  // on this thread's own stack: no thread-local destructor to register
        std::unique_lock<std::mutex> lock(mutex_);
        uint64_t seen = start_;
        for (;;) {
            cv_.wait(lock, [&] { return generation_ != seen; });
            seen = generation_;
            if (stopping_) return;
            Launch* launch = launch_;
            lock.unlock();
            if (launch != nullptr) runOn(*launch, &worker);
            lock.lock();
            if (--busy_ == 0) done_.notify_one();
        }
    }

    std::mutex launchTurn_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable done_;
    std::vector<pthread_t> helpers_;
    Launch* launch_ = nullptr;
    uint64_t generation_ = 0;
    uint64_t start_ = 0;  // the generation the helpers were started in
    unsigned busy_ = 0;
    bool stopping_ = false;
    bool started_ = false;
    unsigned wanted_ = 0;         // 0: hostThreads()
    unsigned fittedThreads_ = 0;  // the largest block launched, which the workers were fitted to
    unsigned fitted_ = UINT32_MAX;
    uint64_t planned_ = 0;  // what fit() was told the rest of the process will have mapped
    bool noted_ = false;
};

WorkerPool& pool() {
    static WorkerPool* instance = [] {
        installFaultHandler();
        return new WorkerPool();  // never destroyed: helpers may outlive static destruction order
    }();
    return *instance;
}

// Race check: what __threadfence orders. Fences of the device's scope are in one total order, and each
// orders what came before it in that order before what comes after the next (CUDA Programming Guide,
// "Memory Fence Functions").
char gFenceSync;

}  // namespace

GridStatus runGrid(dim3 grid, dim3 block, size_t sharedBytes, void (*entry)(void*), void* context, LaunchSync sync) {
    Launch launch;
    launch.grid = grid;
    launch.block = block;
    launch.sharedBytes = sharedBytes;
    launch.entry = entry;
    launch.context = context;
    launch.sync = sync;
    launch.checks = deviceChecks();
    launch.blockCount = static_cast<uint64_t>(grid.x) * grid.y * grid.z;
    if (launch.checks.order == ScheduleOrder::Shuffle) {
        Random random{launch.checks.seed};
        launch.blockOffset = random.next() % launch.blockCount;
        launch.blockStep = random.next() % launch.blockCount | 1;
        while (greatestCommonDivisor(launch.blockStep, launch.blockCount) != 1) ++launch.blockStep;
    }
    WorkerPool* workers = nullptr;
    try {
        workers = &pool();
    } catch (const std::bad_alloc&) {
        return GridStatus::OutOfResources;
    }
    workers->run(launch);
    if (launch.failed.load()) return GridStatus::Failed;
    return launch.exhausted.load() ? GridStatus::OutOfResources : GridStatus::Completed;
}

unsigned poolWorkerCount() {
    return pool().size();
}
void setPoolWorkerCount(unsigned count) {
    pool().setWanted(count);
}

uint64_t workerAddressBytes(unsigned threadsPerBlock) {
    return workerBytes(threadsPerBlock);
}

unsigned fitWorkers(unsigned threadsPerBlock, uint64_t laterBytes) {
    return pool().fit(threadsPerBlock, laterBytes);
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
