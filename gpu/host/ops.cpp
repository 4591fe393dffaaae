// The op runner of the host backend: runs the queued kernels, memsets, copies, event records and waits
// on events that a wait needs, each on the race check's fiber of its stream.
//
// Kernels, memsets, asynchronous copies, event records and waits on events are queued ops; streams.h
// says what each waits for. Under immediate streams (the default) an op has run when its call returns.
// Under deferred streams an op runs only when a call waits for it, as on the device, so a missing wait
// shows as a wrong result: cudaDeviceSynchronize and cudaFree wait for everything (cudaFree synchronises
// the device in practice), cudaStreamSynchronize for the stream's latest op, cudaEventSynchronize for the
// event's latest record, and the synchronous copies (cudaMemcpy and the symbol copies, on the null
// stream) for what an op of the null stream queued at that moment would wait for; then the host thread
// copies. A wait runs only the ops it needs, one at a time, picking among the ready ones in the order the
// checks ask for: enqueue order, the latest first, or drawn from the seed. cudaEventQuery waits for
// nothing and so runs nothing: under deferred streams an event stays not ready until some wait has run
// its record. cudaDeviceReset runs nothing either: it drops the queued work.
//
// The race check (race_check.h) sees the order the runtime gives and no more. An op runs on a fiber of
// its own that acquires the host's enqueue and the sync objects of what it waits for (its own stream; on
// the null stream every blocking stream's; on a blocking stream the null stream's; for a wait on an
// event, the event's), and releases its stream's object and the device-wide one when it ends. A host
// wait acquires what it waited for: the device-wide object, the stream's or the event's. An asynchronous
// copy, like a memset, is an access of its stream's fiber. A synchronous copy is the host thread's own
// access, ordered after the null stream and the blocking streams, never after a non-blocking stream:
// copying back what a kernel on a non-blocking stream wrote, without a wait for that stream, is a race in
// either mode. Immediate streams run their ops through the same path, so the model does not depend on
// the mode.

#include "gpu/host/ops.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "gpu/host/race_check.h"
#include "gpu/host/worker_pool.h"

namespace varnhold::hostgpu::detail {
namespace {

thread_local const char tHostThread = 0;  // its address names the host thread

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

}  // namespace

void retireStream(Runtime& r, VhStream* stream) {
    if (isBlocking(stream)) passOrder(&stream->sync, &r.retiredSync);
    r.streams.erase(stream);
    destroyFiber(stream->race);
    delete stream;
}

namespace {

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
    // The record it waits for has run, or ran before the wait was queued.
    if (op.kind == OpKind::EventWait) race::acquire(&op.event->sync);
}

// On the op's fiber, without the mutex: the op's work. Only the memset, the copy and the kernel's
// threads are device accesses to the race check. The releases every op ends with order later work after
// it; for a copy on the null stream they are what copied() does after a synchronous one.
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
        case OpKind::Copy: {
            void* const dst = op.dst;
            const void* const src = op.src;
            const size_t count = op.count;
            race::ignoreEnd();
            std::memmove(dst, src, count);
            race::ignoreBegin();
            break;
        }
        case OpKind::EventRecord: race::release(&op.event->sync); break;
        case OpKind::EventWait: break;  // its order is all it does (acquireOrder)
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

}  // namespace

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

uint64_t enqueue(Runtime& r, std::unique_ptr<QueuedOp>& op, const DeviceChecks& checks) {
    const bool immediate = checks.streams == StreamMode::Immediate;
    if (immediate) op->owner = &tHostThread;  // no other thread may run it: its call runs it now
    QueuedOp& queued = *op;
    const uint64_t seq = r.work.add(op, r.streams);
    race::release(&queued.enqueued);
    return seq;
}

void runIfImmediate(Runtime& r, std::unique_lock<std::mutex>& lock, uint64_t seq, const DeviceChecks& checks) {
    if (checks.streams != StreamMode::Immediate) return;
    try {
        runQueued(r, lock, {seq}, checks);
    } catch (const std::bad_alloc&) {
        if (QueuedOp* op = r.work.find(seq)) op->owner = nullptr;
        throw;
    }
}

void dropQueued(Runtime& r, std::unique_lock<std::mutex>& lock) {
    r.opEnded.wait(lock, [&] { return r.running == 0; });
    while (std::unique_ptr<QueuedOp> op = r.work.removeFirst()) releaseOp(r, *op);
}

cudaError_t waitForCopy(Runtime& r, std::unique_lock<std::mutex>& lock, const DeviceChecks& checks) {
    if (!r.work.empty()) runQueued(r, lock, r.work.nullStreamFront(r.streams), checks);
    acquireNullStreamOrder(r);
    return reportWaited(r);
}

void copied(Runtime& r) {
    race::release(&r.nullSync);
    race::release(&r.deviceSync);
}

void releaseAll(Runtime& r) {
    for (auto& [address, buffer] : r.allocations) detail::unmapDeviceBuffer(buffer);
    r.allocations.clear();
    r.taken = 0;
    r.symbols.clear();
    for (void* p : r.hostBuffers) std::free(p);
    r.hostBuffers.clear();
    for (VhStream* s : r.streams) {
        if (isBlocking(s)) passOrder(&s->sync, &r.retiredSync);
        destroyFiber(s->race);
        delete s;
    }
    r.streams.clear();
    for (VhEvent* e : r.events) delete e;
    r.events.clear();
}

}  // namespace varnhold::hostgpu::detail
