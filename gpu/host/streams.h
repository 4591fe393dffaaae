#pragma once
// The work queue of the host backend's streams. Internal to gpu/host.
//
// Kernels, memsets, asynchronous copies, event records and waits on events are queued ops. Each op waits
// for the ops the device orders it after (CUDA Runtime API, "Stream synchronization behavior"; CUDA C++
// Programming Guide, "Streams": "Default Stream" and "Implicit Synchronization"):
// - the earlier ops of its own stream: a stream runs its work in order;
// - a wait on an event (cudaStreamWaitEvent), the event's latest record at the time of the call, so that
//   the later work of the waiting stream comes after it too;
// - on the null stream (the legacy default stream), the earlier ops of every blocking stream, since the
//   legacy stream first waits for all blocking streams;
// - on a blocking stream (created without cudaStreamNonBlocking), the earlier ops of the null stream,
//   since all blocking streams wait for the legacy stream's work;
// - on a non-blocking stream, nothing else: it does not synchronise with the null stream.
// The queue keeps what waits for what; running the ops is the op runner's (ops.cpp).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "gpu/host/device_checks.h"
#include "gpu/runtime.h"

struct VhStream {
    uint64_t sync = 0;     // the race check's sync object of the stream's work
    void* race = nullptr;  // the race check's fiber its work runs on: stream order is its program order
    unsigned flags = 0;
    int priority = 0;
    uint64_t last = 0;       // the stream's latest op
    unsigned queued = 0;     // its ops that have not ended
    bool destroyed = false;  // its handle is gone; the object lives until its queued work has ended
};

struct VhEvent {
    uint64_t sync = 0;  // the race check's sync object: released when the latest record runs
    std::chrono::steady_clock::time_point time;
    bool recorded = false;   // cudaEventRecord was called
    bool complete = false;   // the latest record has run
    uint64_t marker = 0;     // the op of the latest record
    unsigned queued = 0;     // the ops naming it that have not ended: its records and the waits on it
    bool destroyed = false;  // as for streams
};

namespace varnhold::hostgpu::detail {

inline bool isBlocking(const VhStream* stream) {
    return (stream->flags & cudaStreamNonBlocking) == 0;
}

enum class OpKind : uint8_t { Kernel, Memset, Copy, EventRecord, EventWait };

struct QueuedOp {
    // The race check's sync objects: the host's enqueue, the launch's start and its end.
    uint64_t enqueued = 0;
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t seq = 0;  // enqueue order, from 1
    OpKind kind = OpKind::Kernel;
    VhStream* stream = nullptr;   // null: the null stream
    std::vector<uint64_t> after;  // the ops this one waits for, those queued when it was
    bool running = false;
    const void* owner = nullptr;  // when set, the host thread that alone may run the op
    // Kernel: entry(context) over grid x block, and what hands the context back.
    dim3 grid;
    dim3 block;
    size_t sharedBytes = 0;
    void (*entry)(void*) = nullptr;
    void* context = nullptr;
    void (*release)(void*) = nullptr;
    // Memset: count bytes of value at dst. Copy: count bytes from src to dst.
    void* dst = nullptr;
    const void* src = nullptr;
    int value = 0;
    size_t count = 0;
    // Event record, and wait on an event.
    VhEvent* event = nullptr;
};

class WorkQueue {
  public:
    // Queues op behind the ops it must wait for and takes it (op is left empty); `streams` holds every
    // stream object, destroyed ones with queued work included. Returns its sequence number. Throws
    // std::bad_alloc with op untouched.
    uint64_t add(std::unique_ptr<QueuedOp>& op, const std::set<VhStream*>& streams);

    // What a wait may target: every op; the latest op of a stream (null: the null stream); what an op of
    // the null stream queued now would wait for (a synchronous copy's place in the order).
    std::vector<uint64_t> all() const;
    uint64_t lastOf(const VhStream* stream) const { return stream != nullptr ? stream->last : nullLast_; }
    std::vector<uint64_t> nullStreamFront(const std::set<VhStream*>& streams) const;

    // The queued ops the targets need, themselves included, in enqueue order.
    std::vector<uint64_t> needs(const std::vector<uint64_t>& targets) const;

    enum class Next { Done, Wait, Run };
    // The next op of `needed` to run: Run with op set to a ready op (its waits ended, not running, not
    // another thread's) picked in the order asked for; Wait when every op left is running or not ready;
    // Done when none is left. Ops that ended are dropped from needed.
    Next next(std::vector<uint64_t>& needed, ScheduleOrder order, uint64_t seed, const void* self, QueuedOp*& op);

    // Takes the op out of the queue (it ended, or was never run).
    std::unique_ptr<QueuedOp> remove(uint64_t seq);
    // Takes the earliest op out of the queue, or returns null when it is empty.
    std::unique_ptr<QueuedOp> removeFirst() { return ops_.empty() ? nullptr : remove(ops_.begin()->first); }
    bool contains(uint64_t seq) const { return ops_.count(seq) != 0; }
    QueuedOp* find(uint64_t seq) const {
        const auto it = ops_.find(seq);
        return it != ops_.end() ? it->second.get() : nullptr;
    }
    bool empty() const { return ops_.empty(); }

    // Starts the shuffle order afresh from its seed, as a new process would.
    void restartOrder() { seeded_ = false; }

  private:
    std::map<uint64_t, std::unique_ptr<QueuedOp>> ops_;
    uint64_t nextSeq_ = 1;
    uint64_t nullLast_ = 0;
    bool seeded_ = false;
    uint64_t seed_ = 0;
    uint64_t random_ = 0;
};

}  // namespace varnhold::hostgpu::detail
