#include "gpu/host/worker_pool.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>

#include "gpu/host/device_checks.h"
#include "gpu/host/device_facts.h"
#include "gpu/host/fault_recovery.h"
#include "gpu/host/fiber_stacks.h"
#include "gpu/host/race_check.h"
#include "gpu/host_cores.h"
#include "gpu/host_memory.h"

namespace varnhold::hostgpu::detail {
namespace {

// The own stack of a helper thread: it runs the scheduler, never device code (that runs on fibers).
#if VH_ASAN || defined(__SANITIZE_THREAD__)
constexpr size_t kHelperStackBytes = 8 * 1024 * 1024;
#else
constexpr size_t kHelperStackBytes = 1024 * 1024;
#endif
// Address space the workers leave unmapped besides what keepHostRoom asks for: the host's own small
// allocations while launches run (results, report text, the runtime's bookkeeping).
constexpr uint64_t kHostMargin = 32ull << 20;

#if defined(__GLIBC__)
// glibc gives each thread that allocates an arena of its own, 64 MiB of address space (128 MiB while it
// is made), which no estimate of the workers' needs could foresee; with one arena a worker costs what
// workerBytes says. Set before main, so before any thread.
const bool gOneMallocArena = mallopt(M_ARENA_MAX, 1) == 1;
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
// host threads take turns: one launch owns the pool from its first block to its last. A launch of n
// blocks wakes no more than n - 1 helpers, each through a mailbox of its own, and the caller sleeps only
// when a helper is still at work once its own share is done.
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
        return started_ ? helperCount_ + 1 : std::min(wanted(), fitted_);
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
        // helperCount_ and helpers_ too are written only by holders of launchTurn_.
        const uint64_t others = launch.blockCount > 0 ? launch.blockCount - 1 : 0;
        const unsigned helpers = static_cast<unsigned>(std::min<uint64_t>(helperCount_, others));
        if (helpers > 0) {
            if (shares_ != nullptr) launch.deal(shares_.get(), helpers + 1);
            busy_.store(helpers, std::memory_order_relaxed);  // each mailbox's mutex hands it on
            for (unsigned i = 0; i < helpers; ++i) {
                Helper& h = helpers_[i];
                {
                    std::lock_guard<std::mutex> lock(h.mutex);
                    h.launch = &launch;
                }
                h.wake.notify_one();
            }
        }
        runBlocks(launch, nullptr, 0);
        if (helpers > 0 && busy_.load(std::memory_order_acquire) != 0) {
            std::unique_lock<std::mutex> lock(doneMutex_);
            done_.wait(lock, [this] { return busy_.load(std::memory_order_acquire) == 0; });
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

    // One helper's mailbox: the launch it is to run, or the word to stop.
    struct alignas(64) Helper {
        WorkerPool* pool = nullptr;
        unsigned index = 0;  // its place among the workers, the caller's being 0
        pthread_t thread{};
        std::mutex mutex;
        std::condition_variable wake;
        Launch* launch = nullptr;
        bool stop = false;
    };

    // Stops the helpers and starts count - 1 new ones; one that cannot be started leaves the pool smaller.
    // The caller holds launchTurn_.
    void resize(unsigned count) {
        if (started_ && helperCount_ + 1 == count) return;
        for (unsigned i = 0; i < helperCount_; ++i) {
            Helper& h = helpers_[i];
            {
                std::lock_guard<std::mutex> lock(h.mutex);
                h.stop = true;
            }
            h.wake.notify_one();
            pthread_join(h.thread, nullptr);
            gWorkerMapped.fetch_sub(kHelperStackBytes + pageBytes(), std::memory_order_relaxed);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            started_ = true;
            helperCount_ = 0;
        }
        helpers_.reset();
        shares_.reset();
        if (count <= 1) return;
        try {
            helpers_ = std::make_unique<Helper[]>(count - 1);
            shares_ = std::make_unique<BlockShare[]>(count);
        } catch (const std::bad_alloc&) {  // without shares every worker takes from the whole launch
            if (helpers_ == nullptr) return;
        }
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0) return;
        pthread_attr_setstacksize(&attributes, kHelperStackBytes);
        unsigned started = 0;
        for (unsigned i = 1; i < count; ++i) {
            Helper& h = helpers_[i - 1];
            h.pool = this;
            h.index = i;
            if (pthread_create(&h.thread, &attributes, &WorkerPool::helperMain, &h) != 0) break;
            gWorkerMapped.fetch_add(kHelperStackBytes + pageBytes(), std::memory_order_relaxed);
            ++started;
        }
        pthread_attr_destroy(&attributes);
        std::lock_guard<std::mutex> lock(mutex_);
        helperCount_ = started;
    }

    static void* helperMain(void* helper) {
        withStackWorker(
            [](void* self, Worker& worker) {
                Helper& h = *static_cast<Helper*>(self);
                h.pool->helperLoop(h, worker);
            },
            helper);
        return nullptr;
    }

    // worker lives on this thread's own stack: no thread-local destructor to register.
    void helperLoop(Helper& self, Worker& worker) {
        for (;;) {
            Launch* launch = nullptr;
            {
                std::unique_lock<std::mutex> lock(self.mutex);
                self.wake.wait(lock, [&] { return self.launch != nullptr || self.stop; });
                if (self.stop) return;
                std::swap(launch, self.launch);
            }
            runBlocks(*launch, &worker, self.index);
            if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {  // the last helper out wakes the caller
                std::lock_guard<std::mutex> lock(doneMutex_);
                done_.notify_one();
            }
        }
    }

    std::mutex launchTurn_;
    std::mutex mutex_;  // guards started_ and helperCount_ for size()
    std::unique_ptr<Helper[]> helpers_;
    unsigned helperCount_ = 0;              // helpers started, the first ones of helpers_
    std::unique_ptr<BlockShare[]> shares_;  // one per worker, dealt to each launch that has helpers
    std::atomic<unsigned> busy_{0};         // helpers not yet out of the launch
    std::mutex doneMutex_;
    std::condition_variable done_;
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

}  // namespace

GridStatus runGrid(dim3 grid, dim3 block, size_t sharedBytes, void (*entry)(void*), void* context, LaunchSync sync) {
    Launch launch(grid, block, sharedBytes, entry, context, sync, deviceChecks());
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

}  // namespace varnhold::hostgpu::detail

namespace varnhold::hostgpu {

uint64_t workerAddressBytes(unsigned threadsPerBlock) {
    return detail::workerBytes(threadsPerBlock);
}

unsigned fitWorkers(unsigned threadsPerBlock, uint64_t laterBytes) {
    return detail::pool().fit(threadsPerBlock, laterBytes);
}

}  // namespace varnhold::hostgpu
