// The runtime API of the host backend: device, memory, symbols, launches, events, streams and errors.
//
// Streams. Kernels, memsets and event records are queued ops; streams.h says what each waits for. Under
// immediate streams (the default) an op has run when its call returns. Under deferred streams an op runs
// only when a call waits for it, as on the device, so a missing wait shows as a wrong result:
// cudaDeviceSynchronize and cudaFree wait for everything (cudaFree synchronises the device in practice),
// cudaStreamSynchronize for the stream's latest op, cudaEventSynchronize for the event's latest record,
// and the synchronous copies (cudaMemcpy and the symbol copies, on the null stream) for what an op of the
// null stream queued at that moment would wait for; then the host thread copies. A wait runs only the ops
// it needs, one at a time, picking among the ready ones in the order the checks ask for: enqueue order,
// the latest first, or drawn from the seed. cudaDeviceReset runs nothing: it drops the queued work.
//
// The race check (race_check.h) sees the order the runtime gives and no more. An op runs on a fiber of
// its own that acquires the host's enqueue and the sync objects of what it waits for (its own stream; on
// the null stream every blocking stream's; on a blocking stream the null stream's), and releases its
// stream's object and the device-wide one when it ends. A host wait acquires what it waited for: the
// device-wide object, the stream's or the event's. A synchronous copy is the host thread's own access,
// ordered after the null stream and the blocking streams, never after a non-blocking stream: copying
// back what a kernel on a non-blocking stream wrote, without a wait for that stream, is a race in either
// mode. Immediate streams run their ops through the same path, so the model does not depend on the mode.
//
// Errors follow the device: a call returns its code and leaves it for the cudaGetLastError of the same
// host thread; a launch that fails while running is reported by the next call that waits for earlier
// work and from then on by every call. Such an error, like every error of the class the device calls
// sticky, outlives cudaDeviceReset: the device's process must end to be rid of it (tests have a hook
// that stands for a new process). A launch whose resources cannot be had is refused with
// cudaErrorLaunchOutOfResources, which does not stick: the launch call reports it under immediate
// streams, the wait that ran the launch under deferred ones.

#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "gpu/host/device_checks.h"
#include "gpu/host/device_memory.h"
#include "gpu/host/fault_injection.h"
#include "gpu/host/race_check.h"
#include "gpu/host/scheduler.h"
#include "gpu/host/streams.h"

namespace varnhold::hostgpu {
namespace {

using detail::DeviceBuffer;
using detail::GridStatus;
using detail::isBlocking;
using detail::OpKind;
using detail::QueuedOp;
using detail::WorkQueue;
namespace race = detail::race;

constexpr int kLeastPriority = 0;
constexpr int kGreatestPriority = -5;
constexpr size_t kMaxSharedBytes = 48 * 1024;

struct Fault {
    RuntimeOp op;
    unsigned remaining;
    cudaError_t error;
    bool throws;
    Thrown thrown;
};

constexpr size_t OP_COUNT = std::size(RUNTIME_OPS);

struct Runtime {
    std::mutex mutex;
    std::condition_variable opEnded;                // an op that ran without the mutex has ended
    cudaError_t pending = cudaSuccess;              // launch failure not yet reported by a synchronisation
    cudaError_t sticky = cudaSuccess;               // launch failure already reported: every call returns it
    bool outOfResources = false;                    // a queued launch was refused; the wait that ran it reports it
    std::map<uintptr_t, DeviceBuffer> allocations;  // device buffers by start address
    std::map<uintptr_t, size_t> symbols;            // device variables whose address was handed out
    std::set<VhStream*> streams;  // every stream object, destroyed ones whose work has not ended included
    std::set<VhEvent*> events;    // the events whose handles are valid
    WorkQueue work;
    unsigned running = 0;  // ops running without the mutex
    std::vector<Fault> faults;
    std::array<unsigned, OP_COUNT> calls{};
    size_t deviceMemory = 0;  // bytes of the emulated device; 0: the machine's physical memory
    size_t taken = 0;         // bytes of the device buffers, each rounded up to 256
    // The race check's sync objects of the null stream, of all device work, and of the blocking streams
    // that are gone: later null-stream work and copies still come after what those did.
    uint64_t nullSync = 0;
    void* nullRace = nullptr;  // the race check's fiber of the null stream's work
    uint64_t deviceSync = 0;
    uint64_t retiredSync = 0;
};

thread_local cudaError_t tLastError = cudaSuccess;  // per host thread, as on the device
thread_local const char tHostThread = 0;            // its address names the host thread

// Errors after which the device's context is unusable for the rest of the process.
bool isSticky(cudaError_t code) {
    return code == cudaErrorIllegalAddress || code == cudaErrorLaunchFailure;
}

Runtime& rt() {
    static Runtime* instance = new Runtime();  // never destroyed: worker threads may outlive statics
    return *instance;
}

// Returns the injected error of this call of op, if any, or throws what was injected.
cudaError_t takeFault(Runtime& r, RuntimeOp op) {
    cudaError_t result = cudaSuccess;
    bool throws = false;
    Thrown thrown = Thrown::BadAlloc;
    for (size_t i = 0; i < r.faults.size();) {
        Fault& f = r.faults[i];
        if (f.op == op && --f.remaining == 0) {
            if (f.throws && !throws) throws = true, thrown = f.thrown;
            if (!f.throws && result == cudaSuccess) result = f.error;
            r.faults.erase(r.faults.begin() + static_cast<long>(i));
            continue;
        }
        ++i;
    }
    if (throws && thrown == Thrown::BadAlloc) throw std::bad_alloc();
    if (throws) throw ForeignException{};
    return result;
}

cudaError_t record(Runtime& r, cudaError_t code) {
    if (code != cudaSuccess && r.sticky == cudaSuccess) tLastError = code;
    return code;
}

// Common entry of every call: sticky errors first, then an injected fault (sticky if its class is).
cudaError_t enter(Runtime& r, RuntimeOp op) {
    ++r.calls[static_cast<size_t>(op)];
    if (r.sticky != cudaSuccess) return r.sticky;
    const cudaError_t fault = takeFault(r, op);
    if (isSticky(fault)) r.sticky = fault;
    return record(r, fault);
}

// Calls that wait for earlier work report a launch failure once it happened; from then on it sticks.
cudaError_t reportPending(Runtime& r) {
    if (r.pending == cudaSuccess) return cudaSuccess;
    r.sticky = r.pending;
    r.pending = cudaSuccess;
    return r.sticky;
}

// What a wait reports of the work it waited for: a launch failure, else a refused launch (once).
cudaError_t reportWaited(Runtime& r) {
    if (cudaError_t e = reportPending(r)) return e;
    if (!r.outOfResources) return cudaSuccess;
    r.outOfResources = false;
    return record(r, cudaErrorLaunchOutOfResources);
}

size_t regionBytes(size_t size) {
    return size;
}
size_t regionBytes(const DeviceBuffer& buffer) {
    return buffer.size;
}

template <typename Regions>
bool inRegion(const Regions& regions, const void* p, size_t count) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    auto it = regions.upper_bound(a);
    if (it == regions.begin()) return false;
    --it;
    const size_t size = regionBytes(it->second);
    return a - it->first <= size && count <= size - (a - it->first);
}

bool isDevice(Runtime& r, const void* p, size_t count) {
    return inRegion(r.allocations, p, count) || inRegion(r.symbols, p, count);
}

size_t roundedBytes(size_t size) {
    return (size + 255) / 256 * 256;
}

bool validStream(Runtime& r, cudaStream_t stream) {
    return stream == nullptr || (r.streams.count(stream) != 0 && !stream->destroyed);
}

// ---- The race check's fibers ----

// The fiber op fibers are created from. A new fiber starts ordered after everything its creator did, so
// one created by the waiting host thread would be ordered after host accesses that nothing orders the
// device's work after; this one has done nothing since its thread's first op.
void* fiberParent() {
    thread_local void* parent = nullptr;
    if (parent == nullptr) {
        void* host = race::currentFiber();
        parent = race::createFiber();
        race::switchTo(parent);
        race::ignoreBegin();  // for good: it makes no accesses of its own
        race::switchTo(host);
    }
    return parent;
}

// A new fiber, ordered after nothing of the calling host thread's; it ignores its accesses until told.
void* freshFiber() {
    if (!race::ENABLED) return nullptr;
    void* host = race::currentFiber();
    race::switchTo(fiberParent());
    void* fiber = race::createFiber();
    race::switchTo(fiber);
    race::ignoreBegin();  // the fiber reads the runtime's bookkeeping, which is no device access
    race::switchTo(host);
    return fiber;
}

void destroyFiber(void* fiber) {
    if (fiber == nullptr) return;
    void* host = race::currentFiber();
    race::switchTo(fiber);
    race::ignoreEnd();  // a fiber must end its ignores before it is destroyed
    race::switchTo(host);
    race::destroyFiber(fiber);
}

// The fiber a stream's work runs on (the null stream's for null), made at its first op. One fiber per
// stream makes the stream's order the fiber's program order, as the device runs a stream's work in
// order, and costs one fiber per stream rather than one per op.
void* streamFiber(Runtime& r, VhStream* stream) {
    void*& fiber = stream != nullptr ? stream->race : r.nullRace;
    if (fiber == nullptr) fiber = freshFiber();
    return fiber;
}

// Passes what `from` holds on to `to`, on a fiber of its own.
void passOrder(const void* from, const void* to) {
    if (!race::ENABLED) return;
    void* host = race::currentFiber();
    void* fiber = freshFiber();
    race::switchTo(fiber);
    race::acquire(from);
    race::release(to);
    race::switchTo(host);
    destroyFiber(fiber);
}

// ---- Queued work ----

// A destroyed stream whose work has ended is released; the device still orders later null-stream work
// after what a blocking one did.
void retireStream(Runtime& r, VhStream* stream) {
    if (isBlocking(stream)) passOrder(&stream->sync, &r.retiredSync);
    r.streams.erase(stream);
    destroyFiber(stream->race);
    delete stream;
}

// Hands back what an op that ran, or never will, held: the launch's context, and its event and stream
// once they are destroyed and nothing else holds them.
void releaseOp(Runtime& r, QueuedOp& op) {
    if (op.kind == OpKind::Kernel) {
        race::ignoreBegin();  // the arguments are the runtime's copy
        op.release(op.context);
        race::ignoreEnd();
    }
    VhEvent* event = op.event;
    if (event != nullptr && --event->queued == 0 && event->destroyed) delete event;
    VhStream* stream = op.stream;
    if (stream != nullptr && stream->queued == 0 && stream->destroyed) retireStream(r, stream);
}

// What a null-stream op, or a synchronous copy, is ordered after: the null stream's work and that of
// every blocking stream, destroyed ones included (the legacy default stream's rule).
void acquireNullStreamOrder(const Runtime& r) {
    if (!race::ENABLED) return;
    race::acquire(&r.nullSync);
    for (const VhStream* s : r.streams) {
        if (isBlocking(s)) race::acquire(&s->sync);
    }
    race::acquire(&r.retiredSync);
}

// On the op's fiber, with the mutex held so that the streams stay as they are: the order the device
// gives the op.
void acquireOrder(Runtime& r, const QueuedOp& op) {
    if (!race::ENABLED) return;
    race::acquire(&op.enqueued);
    if (op.stream == nullptr) {
        acquireNullStreamOrder(r);
    } else {
        race::acquire(&op.stream->sync);
        if (isBlocking(op.stream)) race::acquire(&r.nullSync);
    }
}

// On the op's fiber, without the mutex: the op's work. Only the memset and the kernel's threads are
// device accesses to the race check.
GridStatus execute(Runtime& r, QueuedOp& op) {
    GridStatus status = GridStatus::Completed;
    switch (op.kind) {
        case OpKind::Kernel:
            race::release(&op.start);
            status = detail::runGrid(op.grid, op.block, op.sharedBytes, op.entry, op.context,
                                     detail::LaunchSync{&op.start, &op.end});
            race::acquire(&op.end);
            break;
        case OpKind::Memset: {
            void* const dst = op.dst;
            const int value = op.value;
            const size_t count = op.count;
            race::ignoreEnd();
            std::memset(dst, value, count);
            race::ignoreBegin();
            break;
        }
        case OpKind::EventRecord: race::release(&op.event->sync); break;
    }
    race::release(op.stream != nullptr ? &op.stream->sync : &r.nullSync);
    race::release(&r.deviceSync);
    return status;
}

// What a launch's end tells: a failure, a write into the slack of a buffer (which is one too, since the
// device's buffers have no slack), or resources that could not be had.
void launchEnded(Runtime& r, const QueuedOp& op, GridStatus status) {
    bool intact = true;
    for (const auto& entry : r.allocations) intact = detail::canaryIntact(entry.second) && intact;
    if (status == GridStatus::Failed || !intact) {
        if (r.pending == cudaSuccess) r.pending = cudaErrorLaunchFailure;
    } else if (status == GridStatus::OutOfResources) {
        if (op.owner != nullptr) {
            record(r, cudaErrorLaunchOutOfResources);  // the launch call's own error
        } else {
            r.outOfResources = true;
        }
    }
}

// Runs one op: the mutex is held on entry and return, and released while the op runs.
void runOp(Runtime& r, std::unique_lock<std::mutex>& lock, QueuedOp& op) {
    op.running = true;
    ++r.running;
    void* host = race::currentFiber();
    void* fiber = streamFiber(r, op.stream);
    race::switchTo(fiber);
    acquireOrder(r, op);
    race::switchTo(host);
    lock.unlock();
    race::switchTo(fiber);
    const GridStatus status = execute(r, op);
    race::switchTo(host);
    const auto now = std::chrono::steady_clock::now();
    lock.lock();
    --r.running;
    std::unique_ptr<QueuedOp> ended = r.work.remove(op.seq);
    if (ended->kind == OpKind::Kernel) launchEnded(r, *ended, status);
    VhEvent* event = ended->event;
    if (event != nullptr && event->marker == ended->seq) {
        event->time = now;  // an event's time is taken when its record runs
        event->complete = true;
    }
    releaseOp(r, *ended);
    r.opEnded.notify_all();
}

// Runs the queued ops the targets need, themselves included. Throws std::bad_alloc.
void runQueued(Runtime& r, std::unique_lock<std::mutex>& lock, const std::vector<uint64_t>& targets,
               const DeviceChecks& checks) {
    std::vector<uint64_t> needed = r.work.needs(targets);
    for (;;) {
        QueuedOp* op = nullptr;
        switch (r.work.next(needed, checks.order, checks.seed, &tHostThread, op)) {
            case WorkQueue::Next::Done: return;
            case WorkQueue::Next::Wait: r.opEnded.wait(lock); break;
            case WorkQueue::Next::Run: runOp(r, lock, *op); break;
        }
    }
}

void runAll(Runtime& r, std::unique_lock<std::mutex>& lock, const DeviceChecks& checks) {
    if (!r.work.empty()) runQueued(r, lock, r.work.all(), checks);
}

// Queues op and takes it (op is left empty). Throws std::bad_alloc with op untouched.
uint64_t enqueue(Runtime& r, std::unique_ptr<QueuedOp>& op, const DeviceChecks& checks) {
    const bool immediate = checks.streams == StreamMode::Immediate;
    if (immediate) op->owner = &tHostThread;  // no other thread may run it: its call runs it now
    QueuedOp& queued = *op;
    const uint64_t seq = r.work.add(op, r.streams);
    race::release(&queued.enqueued);
    return seq;
}

// Under immediate streams, the op just queued runs before its call returns. Throws std::bad_alloc, and
// leaves the op to whichever wait comes next.
void runIfImmediate(Runtime& r, std::unique_lock<std::mutex>& lock, uint64_t seq, const DeviceChecks& checks) {
    if (checks.streams != StreamMode::Immediate) return;
    try {
        runQueued(r, lock, {seq}, checks);
    } catch (const std::bad_alloc&) {
        if (QueuedOp* op = r.work.find(seq)) op->owner = nullptr;
        throw;
    }
}

// Drops the queued work without running it; ops running on other host threads end first.
void dropQueued(Runtime& r, std::unique_lock<std::mutex>& lock) {
    r.opEnded.wait(lock, [&] { return r.running == 0; });
    while (std::unique_ptr<QueuedOp> op = r.work.removeFirst()) releaseOp(r, *op);
}

// The wait of a synchronous copy: the work its place on the null stream waits for runs, and the host
// thread, which then copies, is ordered after the null stream and the blocking streams.
cudaError_t waitForCopy(Runtime& r, std::unique_lock<std::mutex>& lock, const DeviceChecks& checks) {
    if (!r.work.empty()) runQueued(r, lock, r.work.nullStreamFront(r.streams), checks);
    acquireNullStreamOrder(r);
    return reportWaited(r);
}

// After a synchronous copy: later work of the null stream and of the blocking streams comes after it.
void copied(Runtime& r) {
    race::release(&r.nullSync);
    race::release(&r.deviceSync);
}

void releaseAll(Runtime& r) {
    for (auto& [address, buffer] : r.allocations) detail::unmapDeviceBuffer(buffer);
    r.allocations.clear();
    r.taken = 0;
    r.symbols.clear();
    for (VhStream* s : r.streams) {
        if (isBlocking(s)) passOrder(&s->sync, &r.retiredSync);
        destroyFiber(s->race);
        delete s;
    }
    r.streams.clear();
    for (VhEvent* e : r.events) delete e;
    r.events.clear();
}

size_t physicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return size_t{8} << 30;
    return static_cast<size_t>(pages) * static_cast<size_t>(pageSize);
}

size_t deviceMemory(const Runtime& r) {
    return r.deviceMemory != 0 ? r.deviceMemory : physicalMemory();
}

std::string cpuModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                size_t start = line.find_first_not_of(" \t", colon + 1);
                if (start != std::string::npos) return line.substr(start);
            }
        }
    }
    return "unknown CPU";
}

// The CPU's clock in kHz as /proc/cpuinfo gives it ("cpu MHz"); 0 when it does not.
int cpuClockKhz() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("cpu MHz", 0) != 0) continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) break;
        const double mhz = std::strtod(line.c_str() + colon + 1, nullptr);
        return mhz > 0 && mhz < 1e6 ? static_cast<int>(mhz * 1000 + 0.5) : 0;
    }
    return 0;
}

}  // namespace

void injectFault(RuntimeOp op, unsigned nth, cudaError_t error) {
    if (nth == 0) return;
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.faults.push_back(Fault{op, nth, error, false, Thrown::BadAlloc});
}

void injectThrow(RuntimeOp op, unsigned nth, Thrown thrown) {
    if (nth == 0) return;
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.faults.push_back(Fault{op, nth, cudaSuccess, true, thrown});
}

void setDeviceMemory(size_t bytes) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.deviceMemory = bytes;
}

unsigned callCount(RuntimeOp op) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.calls[static_cast<size_t>(op)];
}

const char* runtimeOpName(RuntimeOp op) {
    switch (op) {
        case RuntimeOp::SetDevice: return "cudaSetDevice";
        case RuntimeOp::GetDeviceProperties: return "cudaGetDeviceProperties";
        case RuntimeOp::DeviceGetAttribute: return "cudaDeviceGetAttribute";
        case RuntimeOp::Malloc: return "cudaMalloc";
        case RuntimeOp::Free: return "cudaFree";
        case RuntimeOp::Memset: return "cudaMemset";
        case RuntimeOp::MemGetInfo: return "cudaMemGetInfo";
        case RuntimeOp::Memcpy: return "cudaMemcpy";
        case RuntimeOp::MemcpyToSymbol: return "cudaMemcpyToSymbol";
        case RuntimeOp::GetSymbolAddress: return "cudaGetSymbolAddress";
        case RuntimeOp::Launch: return "launch";
        case RuntimeOp::DeviceSynchronize: return "cudaDeviceSynchronize";
        case RuntimeOp::EventCreate: return "cudaEventCreate";
        case RuntimeOp::EventRecord: return "cudaEventRecord";
        case RuntimeOp::EventSynchronize: return "cudaEventSynchronize";
        case RuntimeOp::EventElapsedTime: return "cudaEventElapsedTime";
        case RuntimeOp::EventDestroy: return "cudaEventDestroy";
        case RuntimeOp::StreamPriorityRange: return "cudaDeviceGetStreamPriorityRange";
        case RuntimeOp::StreamCreate: return "cudaStreamCreate";
        case RuntimeOp::StreamDestroy: return "cudaStreamDestroy";
        case RuntimeOp::StreamSynchronize: return "cudaStreamSynchronize";
    }
    return "unknown operation";
}

std::string faultFromEnvironment() {
    const char* value = std::getenv("VARNHOLD_INJECT_FAULT");
    if (value == nullptr) return "";
    const std::string text = value;
    const size_t colon = text.find(':');
    const std::string count = colon == std::string::npos ? "" : text.substr(colon + 1);
    char* end = nullptr;
    const unsigned long nth = count.empty() ? 0 : std::strtoul(count.c_str(), &end, 10);
    if (nth != 0 && nth <= UINT32_MAX && end != nullptr && *end == '\0' && count[0] != '-') {
        for (RuntimeOp op : RUNTIME_OPS) {
            if (text.compare(0, colon, runtimeOpName(op)) != 0) continue;
            injectFault(op, static_cast<unsigned>(nth), cudaErrorLaunchFailure);
            return "";
        }
    }
    return "VARNHOLD_INJECT_FAULT: unknown value '" + text + "' (a runtime call and its number, e.g. launch:40)";
}

void clearFaults() {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.faults.clear();
}

void setWorkerCount(unsigned count) {
    detail::setPoolWorkerCount(count);
}
unsigned workerCount() {
    return detail::poolWorkerCount();
}

namespace detail {

void launch(dim3 grid, dim3 block, size_t sharedBytes, cudaStream_t stream, void (*entry)(void*), void* context,
            void (*release)(void*)) {
    // The context goes back on every way out but into the queue, after the mutex is released.
    struct Owned {
        void* context;
        void (*release)(void*);
        ~Owned() {
            if (context != nullptr) release(context);
        }
    } owned{context, release};
    const DeviceChecks checks = deviceChecks();
    Runtime& r = rt();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (enter(r, RuntimeOp::Launch) != cudaSuccess) return;
    const uint64_t threads = static_cast<uint64_t>(block.x) * block.y * block.z;
    const bool badBlock = threads < 1 || threads > 1024 || block.x > 1024 || block.y > 1024 || block.z > 64;
    const bool badGrid =
        grid.x < 1 || grid.x > 0x7fffffffu || grid.y < 1 || grid.y > 65535 || grid.z < 1 || grid.z > 65535;
    if (badBlock || badGrid || sharedBytes > kMaxSharedBytes) {
        record(r, cudaErrorInvalidConfiguration);
        return;
    }
    if (!validStream(r, stream)) {
        record(r, cudaErrorInvalidResourceHandle);
        return;
    }
    try {
        auto op = std::make_unique<QueuedOp>();
        op->kind = OpKind::Kernel;
        op->stream = stream;
        op->grid = grid;
        op->block = block;
        op->sharedBytes = sharedBytes;
        op->entry = entry;
        op->context = context;
        op->release = release;
        const uint64_t seq = enqueue(r, op, checks);
        owned.context = nullptr;
        runIfImmediate(r, lock, seq, checks);
    } catch (const std::bad_alloc&) {
        record(r, cudaErrorMemoryAllocation);
    }
}

cudaError_t memcpyToSymbol(void* symbol, size_t symbolSize, const void* src, size_t count, size_t offset,
                           cudaMemcpyKind kind) {
    const DeviceChecks checks = deviceChecks();
    Runtime& r = rt();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::MemcpyToSymbol)) return e;
    try {
        if (cudaError_t e = waitForCopy(r, lock, checks)) return e;
    } catch (const std::bad_alloc&) {
        return record(r, cudaErrorMemoryAllocation);
    }
    if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault) {
        return record(r, cudaErrorInvalidMemcpyDirection);
    }
    if (offset > symbolSize || count > symbolSize - offset) return record(r, cudaErrorInvalidValue);
    if (count > 0 && src == nullptr) return record(r, cudaErrorInvalidValue);
    if (count > 0) std::memmove(static_cast<char*>(symbol) + offset, src, count);
    copied(r);
    return cudaSuccess;
}

cudaError_t memcpyFromSymbol(void* dst, const void* symbol, size_t symbolSize, size_t count, size_t offset,
                             cudaMemcpyKind kind) {
    const DeviceChecks checks = deviceChecks();
    Runtime& r = rt();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::Memcpy)) return e;
    try {
        if (cudaError_t e = waitForCopy(r, lock, checks)) return e;
    } catch (const std::bad_alloc&) {
        return record(r, cudaErrorMemoryAllocation);
    }
    if (kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault) {
        return record(r, cudaErrorInvalidMemcpyDirection);
    }
    if (offset > symbolSize || count > symbolSize - offset) return record(r, cudaErrorInvalidValue);
    if (count > 0 && dst == nullptr) return record(r, cudaErrorInvalidValue);
    if (count > 0) std::memmove(dst, static_cast<const char*>(symbol) + offset, count);
    copied(r);
    return cudaSuccess;
}

cudaError_t getSymbolAddress(void** devPtr, void* symbol, size_t symbolSize) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::GetSymbolAddress)) return e;
    if (devPtr == nullptr) return record(r, cudaErrorInvalidValue);
    try {
        r.symbols[reinterpret_cast<uintptr_t>(symbol)] = symbolSize;  // copies may now address it
    } catch (const std::bad_alloc&) {
        return record(r, cudaErrorMemoryAllocation);
    }
    *devPtr = symbol;
    return cudaSuccess;
}

}  // namespace detail

}  // namespace varnhold::hostgpu

using namespace varnhold::hostgpu;

const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInitializationError: return "initialization error";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorInvalidSymbol: return "invalid device symbol";
        case cudaErrorInvalidDevicePointer: return "invalid device pointer";
        case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
        case cudaErrorInsufficientDriver: return "CUDA driver version is insufficient for CUDA runtime version";
        case cudaErrorNoDevice: return "no CUDA-capable device is detected";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorInvalidResourceHandle: return "invalid resource handle";
        case cudaErrorNotReady: return "device not ready";
        case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
        case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
        case cudaErrorLaunchFailure: return "unspecified launch failure";
        case cudaErrorUnknown: return "unknown error";
    }
    return "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "cudaSuccess";
        case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
        case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
        case cudaErrorInitializationError: return "cudaErrorInitializationError";
        case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
        case cudaErrorInvalidSymbol: return "cudaErrorInvalidSymbol";
        case cudaErrorInvalidDevicePointer: return "cudaErrorInvalidDevicePointer";
        case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
        case cudaErrorInsufficientDriver: return "cudaErrorInsufficientDriver";
        case cudaErrorNoDevice: return "cudaErrorNoDevice";
        case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
        case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
        case cudaErrorNotReady: return "cudaErrorNotReady";
        case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
        case cudaErrorLaunchOutOfResources: return "cudaErrorLaunchOutOfResources";
        case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
        case cudaErrorUnknown: return "cudaErrorUnknown";
    }
    return "unrecognized error code";
}

cudaError_t cudaGetLastError() {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.sticky != cudaSuccess) return r.sticky;
    const cudaError_t e = tLastError;
    tLastError = cudaSuccess;
    return e;
}

cudaError_t cudaPeekAtLastError() {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.sticky != cudaSuccess ? r.sticky : tLastError;
}

cudaError_t cudaGetDeviceCount(int* count) {
    if (count == nullptr) return cudaErrorInvalidValue;
    *count = 1;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::SetDevice)) return e;
    return device == 0 ? cudaSuccess : record(r, cudaErrorInvalidDevice);
}

cudaError_t cudaGetDevice(int* device) {
    if (device == nullptr) return cudaErrorInvalidValue;
    *device = 0;
    return cudaSuccess;
}

// The clock is the CPU's: the workers that stand for the multiprocessors run at it.
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
    Runtime& r = rt();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::DeviceGetAttribute)) return e;
    if (value == nullptr || attr != cudaDevAttrClockRate) return record(r, cudaErrorInvalidValue);
    if (device != 0) return record(r, cudaErrorInvalidDevice);
    lock.unlock();
    *value = cpuClockKhz();
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    Runtime& r = rt();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::GetDeviceProperties)) return e;
    if (prop == nullptr) return record(r, cudaErrorInvalidValue);
    if (device != 0) return record(r, cudaErrorInvalidDevice);
    const size_t memory = deviceMemory(r);
    lock.unlock();
    std::memset(prop, 0, sizeof(*prop));
    const std::string name = "Varnhold host emulation on " + cpuModel();
    std::snprintf(prop->name, sizeof(prop->name), "%s", name.c_str());
    prop->totalGlobalMem = memory;
    prop->sharedMemPerBlock = kMaxSharedBytes;
    prop->regsPerBlock = 65536;
    prop->warpSize = 32;
    prop->maxThreadsPerBlock = 1024;
    prop->maxThreadsDim[0] = 1024;
    prop->maxThreadsDim[1] = 1024;
    prop->maxThreadsDim[2] = 64;
    prop->maxGridSize[0] = 0x7fffffff;
    prop->maxGridSize[1] = 65535;
    prop->maxGridSize[2] = 65535;
    prop->totalConstMem = 65536;
    prop->major = 12;
    prop->minor = 0;
    prop->multiProcessorCount = static_cast<int>(workerCount());
    prop->maxThreadsPerMultiProcessor = 1536;
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
    const DeviceChecks checks = deviceChecks();
    Runtime& r = rt();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::DeviceSynchronize)) return e;
    try {
        runAll(r, lock, checks);
    } catch (const std::bad_alloc&) {
        return record(r, cudaErrorMemoryAllocation);
    }
    race::acquire(&r.deviceSync);
    return reportWaited(r);
}

cudaError_t cudaDeviceReset() {
    Runtime& r = rt();
    std::unique_lock<std::mutex> lock(r.mutex);
    reportPending(r);
    dropQueued(r, lock);
    releaseAll(r);
    r.outOfResources = false;
    tLastError = cudaSuccess;
    return r.sticky;
}

namespace varnhold::hostgpu {

void restartProcess() {
    Runtime& r = rt();
    std::unique_lock<std::mutex> lock(r.mutex);
    dropQueued(r, lock);
    releaseAll(r);
    r.faults.clear();
    r.calls.fill(0);
    r.pending = r.sticky = cudaSuccess;
    r.outOfResources = false;
    r.work.restartOrder();
    tLastError = cudaSuccess;
}

}  // namespace varnhold::hostgpu

cudaError_t cudaMalloc(void** devPtr, size_t size) {
    const DeviceChecks checks = deviceChecks();
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::Malloc)) return e;
    if (devPtr == nullptr) return record(r, cudaErrorInvalidValue);
    *devPtr = nullptr;
    if (size == 0) return cudaSuccess;
    const size_t memory = deviceMemory(r);
    const size_t rounded = roundedBytes(size);  // wraps only for sizes the first test refuses
    if (size > memory || r.taken + rounded > memory) return record(r, cudaErrorMemoryAllocation);
    // The device promises nothing about fresh memory: under the fill check every byte holds the fill.
    DeviceBuffer buffer;
    if (!detail::mapDeviceBuffer(size, checks.fill, buffer)) return record(r, cudaErrorMemoryAllocation);
    try {
        r.allocations.emplace(reinterpret_cast<uintptr_t>(buffer.start), buffer);
    } catch (const std::bad_alloc&) {
        detail::unmapDeviceBuffer(buffer);
        return record(r, cudaErrorMemoryAllocation);
    }
    r.taken += rounded;
    *devPtr = buffer.start;
    return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
    const DeviceChecks checks = deviceChecks();
    Runtime& r = rt();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::Free)) return e;
    try {
        runAll(r, lock, checks);  // freeing waits for the work that may use the buffer
    } catch (const std::bad_alloc&) {
        return record(r, cudaErrorMemoryAllocation);
    }
    race::acquire(&r.deviceSync);
    if (cudaError_t e = reportWaited(r)) return e;
    if (devPtr == nullptr) return cudaSuccess;
    auto it = r.allocations.find(reinterpret_cast<uintptr_t>(devPtr));
    if (it == r.allocations.end()) return record(r, cudaErrorInvalidValue);
    r.taken -= roundedBytes(it->second.size);
    detail::unmapDeviceBuffer(it->second);
    r.allocations.erase(it);
    return cudaSuccess;
}

// Free is what the device's buffers have not taken.
cudaError_t cudaMemGetInfo(size_t* free, size_t* total) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::MemGetInfo)) return e;
    if (free == nullptr || total == nullptr) return record(r, cudaErrorInvalidValue);
    *total = deviceMemory(r);
    *free = *total > r.taken ? *total - r.taken : 0;
    return cudaSuccess;
}

// On the null stream and asynchronous to the host, as on the device (CUDA Runtime API, "API
// synchronization behavior": a memset of device memory is asynchronous).
cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
    const DeviceChecks checks = deviceChecks();
    Runtime& r = rt();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::Memset)) return e;
    if (count == 0) return cudaSuccess;
    if (!isDevice(r, devPtr, count)) return record(r, cudaErrorInvalidValue);
    try {
        auto op = std::make_unique<QueuedOp>();
        op->kind = OpKind::Memset;
        op->dst = devPtr;
        op->value = value;
        op->count = count;
        const uint64_t seq = enqueue(r, op, checks);
        runIfImmediate(r, lock, seq, checks);
    } catch (const std::bad_alloc&) {
        return record(r, cudaErrorMemoryAllocation);
    }
    return cudaSuccess;
}

// Synchronous, on the null stream: the copies this program makes are between device memory and pageable
// host memory, which the device makes only after the work before them (same section as cudaMemset).
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    const DeviceChecks checks = deviceChecks();
    Runtime& r = rt();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::Memcpy)) return e;
    try {
        if (cudaError_t e = waitForCopy(r, lock, checks)) return e;
    } catch (const std::bad_alloc&) {
        return record(r, cudaErrorMemoryAllocation);
    }
    if (count == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr) return record(r, cudaErrorInvalidValue);
    bool ok = true;
    switch (kind) {
        case cudaMemcpyHostToHost: break;
        case cudaMemcpyHostToDevice: ok = isDevice(r, dst, count); break;
        case cudaMemcpyDeviceToHost: ok = isDevice(r, src, count); break;
        case cudaMemcpyDeviceToDevice: ok = isDevice(r, dst, count) && isDevice(r, src, count); break;
        case cudaMemcpyDefault: break;
        default: return record(r, cudaErrorInvalidMemcpyDirection);
    }
    if (!ok) return record(r, cudaErrorInvalidValue);
    std::memmove(dst, src, count);
    copied(r);
    return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::EventCreate)) return e;
    if (event == nullptr) return record(r, cudaErrorInvalidValue);
    try {
        auto created = std::make_unique<VhEvent>();
        r.events.insert(created.get());
        *event = created.release();
    } catch (const std::bad_alloc&) {
        return record(r, cudaErrorMemoryAllocation);
    }
    return cudaSuccess;
}

// A marker in the stream: the event's time is taken when it runs.
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    const DeviceChecks checks = deviceChecks();
    Runtime& r = rt();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::EventRecord)) return e;
    if (r.events.count(event) == 0 || !validStream(r, stream)) return record(r, cudaErrorInvalidResourceHandle);
    try {
        auto op = std::make_unique<QueuedOp>();
        op->kind = OpKind::EventRecord;
        op->stream = stream;
        op->event = event;
        const uint64_t seq = enqueue(r, op, checks);
        event->recorded = true;
        event->complete = false;
        event->marker = seq;
        ++event->queued;
        runIfImmediate(r, lock, seq, checks);
    } catch (const std::bad_alloc&) {
        return record(r, cudaErrorMemoryAllocation);
    }
    return cudaSuccess;
}

// An event never recorded has nothing to wait for.
cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    const DeviceChecks checks = deviceChecks();
    Runtime& r = rt();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::EventSynchronize)) return e;
    if (r.events.count(event) == 0) return record(r, cudaErrorInvalidResourceHandle);
    try {
        if (event->queued != 0) runQueued(r, lock, {event->marker}, checks);
    } catch (const std::bad_alloc&) {
        return record(r, cudaErrorMemoryAllocation);
    }
    race::acquire(&event->sync);
    return reportWaited(r);
}

// Both events must have been recorded (cudaErrorInvalidResourceHandle otherwise), and their latest
// records run: cudaErrorNotReady otherwise, as its documentation says. Not ready tells that work is still
// queued, and is not left for cudaGetLastError.
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::EventElapsedTime)) return e;
    if (ms == nullptr) return record(r, cudaErrorInvalidValue);
    if (r.events.count(start) == 0 || r.events.count(end) == 0 || !start->recorded || !end->recorded) {
        return record(r, cudaErrorInvalidResourceHandle);
    }
    if (!start->complete || !end->complete) return cudaErrorNotReady;
    *ms = std::chrono::duration<float, std::milli>(end->time - start->time).count();
    return cudaSuccess;
}

// An event whose record has not run yet is released once it has, as its documentation says.
cudaError_t cudaEventDestroy(cudaEvent_t event) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::EventDestroy)) return e;
    if (r.events.erase(event) == 0) return record(r, cudaErrorInvalidResourceHandle);
    if (event->queued == 0) {
        delete event;
    } else {
        event->destroyed = true;
    }
    return cudaSuccess;
}

cudaError_t cudaDeviceGetStreamPriorityRange(int* leastPriority, int* greatestPriority) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::StreamPriorityRange)) return e;
    if (leastPriority != nullptr) *leastPriority = kLeastPriority;
    if (greatestPriority != nullptr) *greatestPriority = kGreatestPriority;
    return cudaSuccess;
}

cudaError_t cudaStreamCreateWithPriority(cudaStream_t* stream, unsigned int flags, int priority) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::StreamCreate)) return e;
    if (stream == nullptr || (flags & ~static_cast<unsigned>(cudaStreamNonBlocking)) != 0) {
        return record(r, cudaErrorInvalidValue);
    }
    // Out-of-range priorities are clamped into the range, as on the device.
    if (priority > kLeastPriority) priority = kLeastPriority;
    if (priority < kGreatestPriority) priority = kGreatestPriority;
    try {
        auto created = std::make_unique<VhStream>();
        created->flags = flags;
        created->priority = priority;
        r.streams.insert(created.get());
        *stream = created.release();
    } catch (const std::bad_alloc&) {
        return record(r, cudaErrorMemoryAllocation);
    }
    return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
    return cudaStreamCreateWithPriority(stream, cudaStreamDefault, kLeastPriority);
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    const DeviceChecks checks = deviceChecks();
    Runtime& r = rt();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::StreamSynchronize)) return e;
    if (!validStream(r, stream)) return record(r, cudaErrorInvalidResourceHandle);
    try {
        if (!r.work.empty()) runQueued(r, lock, {r.work.lastOf(stream)}, checks);
    } catch (const std::bad_alloc&) {
        return record(r, cudaErrorMemoryAllocation);
    }
    race::acquire(stream != nullptr ? &stream->sync : &r.nullSync);
    return reportWaited(r);
}

// A stream whose work is still queued is released once that work has run, as its documentation says;
// the work runs when something waits for it.
cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::StreamDestroy)) return e;
    if (stream == nullptr || !validStream(r, stream)) return record(r, cudaErrorInvalidResourceHandle);
    stream->destroyed = true;
    if (stream->queued == 0) retireStream(r, stream);
    return cudaSuccess;
}
