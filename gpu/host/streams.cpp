/*
 * Tracks queued ops by sequence number, each holding the numbers it waits for. Those waits are
 * fixed once, in add; an op counts as ended when remove takes it out of the map, which is what
 * lets its dependents become ready. A waiter expands its targets with needs, then calls next on
 * that list until it reports Done.
 */
#include "gpu/host/streams.h"

#include <algorithm>

#include "common/splitmix64.h"

namespace varnhold::hostgpu::detail {

uint64_t WorkQueue::add(std::unique_ptr<QueuedOp>& op, const std::set<VhStream*>& streams) {
    std::vector<uint64_t> after;
    const auto waitFor = [&](uint64_t seq) {
        // Numbers of ended ops, and the 0 of a stream without work, are not in the map and so add
        // no wait.
        if (contains(seq)) after.push_back(seq);
    };
    VhStream* stream = op->stream;
    waitFor(lastOf(stream));
    if (op->kind == OpKind::EventWait) waitFor(op->event->marker);  // the latest record, as of now
    if (stream == nullptr) {
        for (const VhStream* s : streams) {
            if (isBlocking(s)) waitFor(s->last);
        }
    } else if (isBlocking(stream)) {
        waitFor(nullLast_);
    }
    const uint64_t seq = nextSeq_;
    auto& slot = ops_[seq];  // the only step that may throw once `after` is built
    ++nextSeq_;
    op->seq = seq;
    op->after = std::move(after);
    slot = std::move(op);
    if (stream != nullptr) {
        stream->last = seq;
        ++stream->queued;
    } else {
        nullLast_ = seq;
    }
    return seq;
}

std::vector<uint64_t> WorkQueue::all() const {
    std::vector<uint64_t> seqs;
    seqs.reserve(ops_.size());
    for (const auto& entry : ops_) seqs.push_back(entry.first);
    return seqs;
}

std::vector<uint64_t> WorkQueue::nullStreamFront(const std::set<VhStream*>& streams) const {
    std::vector<uint64_t> front = {nullLast_};
    for (const VhStream* s : streams) {
        if (isBlocking(s)) front.push_back(s->last);
    }
    return front;
}

std::vector<uint64_t> WorkQueue::needs(const std::vector<uint64_t>& targets) const {
    std::set<uint64_t> needed;
    std::vector<uint64_t> pending = targets;
    while (!pending.empty()) {
        const uint64_t seq = pending.back();
        pending.pop_back();
        const auto it = ops_.find(seq);
        // With 3 waiting for 1 and 2, and 2 for 1, op 1 is reached twice but expanded once.
        if (it == ops_.end() || !needed.insert(seq).second) continue;
        pending.insert(pending.end(), it->second->after.begin(), it->second->after.end());
    }
    // The set's ascending order is enqueue order, which next relies on for its front and back
    // picks.
    return std::vector<uint64_t>(needed.begin(), needed.end());
}

// The chosen op is not marked running here; until the caller does so, another call may return it
// again.
WorkQueue::Next WorkQueue::next(std::vector<uint64_t>& needed, ScheduleOrder order, uint64_t seed, const void* self,
                                QueuedOp*& op) {
    std::vector<QueuedOp*> ready;
    size_t kept = 0;
    for (const uint64_t seq : needed) {
        const auto it = ops_.find(seq);
        if (it == ops_.end()) continue;
        // Compacts in place: kept never passes the read position, so no unread entry is
        // overwritten.
        needed[kept++] = seq;
        QueuedOp& candidate = *it->second;
        if (candidate.running || (candidate.owner != nullptr && candidate.owner != self)) continue;
        if (std::none_of(candidate.after.begin(), candidate.after.end(), [&](uint64_t s) { return contains(s); })) {
            ready.push_back(&candidate);
        }
    }
    needed.resize(kept);
    if (needed.empty()) return Next::Done;
    if (ready.empty()) return Next::Wait;
    switch (order) {
        case ScheduleOrder::Forward: op = ready.front(); break;
        case ScheduleOrder::Reverse: op = ready.back(); break;
        case ScheduleOrder::Shuffle:
            // The generator restarts only for a new seed or after restartOrder; otherwise its
            // state carries over, so successive picks continue one sequence.
            if (!seeded_ || seed_ != seed) {
                seeded_ = true;
                seed_ = random_ = seed;
            }
            op = ready[splitmix64(random_) % ready.size()];
            break;
    }
    return Next::Run;
}

std::unique_ptr<QueuedOp> WorkQueue::remove(uint64_t seq) {
    const auto it = ops_.find(seq);
    if (it == ops_.end()) return nullptr;
    std::unique_ptr<QueuedOp> op = std::move(it->second);
    ops_.erase(it);
    // The stream object must outlive its queued ops, since its count is updated here.
    if (op->stream != nullptr) --op->stream->queued;
    return op;
}

}  // namespace varnhold::hostgpu::detail
