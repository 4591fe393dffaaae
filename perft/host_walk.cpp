/*
 * Walks the upper plies of a perft tree recursively and turns the boards at task depth into
 * batches whose counts come back later. visit() settles a board from the table, queues it as a
 * task or expands it; flushWhenFull() may call flush(), which collects the batch before, hands
 * over the new one and applies the old. Accumulators are plain indices, roots first and then
 * nodes_, and a flush may renumber them, so no index or Node reference may be held across one.
 * Totals are whole only after finish().
 */
#include "perft/host_walk.h"

#include <limits>
#include <stdexcept>
#include <utility>

namespace varnhold {

void addLeaves(uint64_t& total, uint64_t value) {
    // Comparing with the room left keeps the test itself from wrapping: with total 9 below the
    // maximum, a value of 9 fits exactly and 10 raises, leaving total unchanged.
    if (value > std::numeric_limits<uint64_t>::max() - total) {
        throw std::runtime_error("the leaf count does not fit 64 bits");
    }
    total += value;
}

HostWalk::HostWalk(SubtreeCounter& device, TranspositionTable* table, uint32_t taskPlies, uint32_t roots)
    : device_(device), table_(table), taskPlies_(taskPlies), roots_(roots, 0), tasksPerCount_(device.tasksPerCount()) {
    tasks_.reserve(device.taskCapacity());
}

HostWalk::~HostWalk() {
    // wait() rather than get(): the job works on members of this object, but its error must not be
    // raised from a destructor.
    if (counted_.pending()) counted_.wait();
}

void HostWalk::rootMove(const HexaBitBoardPosition& child, uint32_t plies, uint32_t i) {
    move_ = i;
    visit(child, plies, i, 0);
}

void HostWalk::visit(const HexaBitBoardPosition& board, uint32_t plies, uint32_t target, uint32_t level) {
    if (table_ != nullptr) {
        const TranspositionTable::Found found = table_->find(board, plies);
        if (found.kind == TranspositionTable::Kind::Count) {
            ++hits_;
            addLeaves(leaves_, found.value);
            add(target, found.value);
            return;
        }
        if (found.kind == TranspositionTable::Kind::Task) {
            // The task is of the batch being built or of the one being counted; the board tells which.
            const uint64_t task = found.value;
            std::vector<Use>* uses = nullptr;
            // A stored task is only a place in a batch, and place 5 can exist in both, so the
            // whole board is compared. If neither matches, the board is handled as a new one.
            if (task < tasks_.size() && tasks_[task] == board) {
                uses = &uses_;
            } else if (task < counting_.tasks.size() && counting_.tasks[task] == board) {
                // The running job is given only counting_.tasks and counting_.counts, so the uses
                // may grow here meanwhile.
                uses = &counting_.uses;
                ++lateUses_;
            }
            if (uses != nullptr) {
                ++hits_;
                uses->push_back({static_cast<uint32_t>(task), target});
                flushWhenFull();
                return;
            }
        }
    }
    if (plies == taskPlies_) {
        addTask(board, target);
        return;
    }
    // Without a table, target passes down unchanged and counts land straight in the root move's
    // accumulator. With one, the board gets its own sum: after 20 roots and 3 nodes its index is
    // 23.
    if (table_ != nullptr) {
        open_.push_back(static_cast<uint32_t>(roots_.size() + nodes_.size()));
        nodes_.push_back({board, plies, target, 0});
    }
    MoveList& list = lists_[level];
    std::array<HexaBitBoardPosition, MOVE_LIST_CAPACITY>& children = children_[level];
    const uint32_t count = generateLegalMoves(board, list);
    counts_[level] = count;
    for (uint32_t i = 0; i < count; ++i) {
        children[i] = board;
        applyMove(children[i], list[i]);
        // The children's buckets are read while their siblings are walked.
        if (table_ != nullptr) table_->prefetch(children[i], plies - 1);
    }
    for (uint32_t i = 0; i < count; ++i) {
        indices_[level] = i;
        // A batch counted inside the walk renumbers the open boards, so the target is read afresh.
        visit(children[i], plies - 1, table_ != nullptr ? open_.back() : target, level + 1);
    }
    indices_[level] = count;
    if (table_ != nullptr) {
        // Tasks below may still be uncounted, so the board is only listed here and apply() stores
        // it. A board without legal moves closes too, with a sum of 0.
        closed_.push_back(open_.back());
        open_.pop_back();
        flushWhenFull();
    }
}

void HostWalk::addTask(const HexaBitBoardPosition& board, uint32_t target) {
    const uint32_t task = static_cast<uint32_t>(tasks_.size());
    tasks_.push_back(board);
    uses_.push_back({task, target});
    if (table_ != nullptr) table_->store(board, taskPlies_, TranspositionTable::Kind::Task, task);
    flushWhenFull();
}

void HostWalk::flushWhenFull() {
    const size_t capacity = device_.taskCapacity();
    if (tasks_.size() >= tasksPerCount_ || uses_.size() + lateUses_ + closed_.size() >= 4 * capacity + 1024) flush();
}

void HostWalk::add(uint32_t target, uint64_t value) {
    addLeaves(target < roots_.size() ? roots_[target] : nodes_[target - roots_.size()].sum, value);
}

double HostWalk::walked() const {
    // With 20 root moves, move_ 5 and 10 of its 20 replies walked, the share is (5 + 0.5) / 20 =
    // 0.275.
    const double inMove = counts_[0] == 0 ? 0.0 : static_cast<double>(indices_[0]) / counts_[0];
    return (move_ + inMove) / static_cast<double>(roots_.size());
}

void HostWalk::finish() {
    flush();
    Batch last = collect();
    apply(last);
}

void HostWalk::flush() {
    // Comes first because the running job uses counting_, which is overwritten below; an error of
    // that job is raised here.
    Batch counted = collect();
    if (tasks_.empty()) {
        // Nothing to count: what waits for this batch waits for batches counted already.
        apply(counted);
        // Taken only after the first apply(), which renumbers closed_ but could not reach a local
        // batch. No tasks means no uses, so the empty counts are not read.
        counted = take();
        apply(counted);
    } else {
        // The new batch must be in counting_ before apply() runs, so that keepLiveNodes()
        // renumbers its indices.
        counting_ = take();
        lateUses_ = 0;
        onCountThread(counted_, [this] { device_.count(counting_.tasks, counting_.counts); });
        apply(counted);
    }
    // The next batch is built in the storage of the one taken in.
    counted.tasks.clear();
    counted.uses.clear();
    counted.closed.clear();
    tasks_.swap(counted.tasks);
    uses_.swap(counted.uses);
    closed_.swap(counted.closed);
    tasks_.reserve(device_.taskCapacity());
}

HostWalk::Batch HostWalk::take() {
    Batch batch;
    batch.tasks.swap(tasks_);
    batch.uses.swap(uses_);
    batch.closed.swap(closed_);
    batch.to = walked();
    return batch;
}

HostWalk::Batch HostWalk::collect() {
    if (!counted_.pending()) return {};
    counted_.get();
    tasksPerCount_ = device_.tasksPerCount();
    return std::exchange(counting_, Batch{});
}

void HostWalk::apply(const Batch& batch) {
    if (batch.empty()) return;
    // Uses go first, then closed boards, children before parents. If tasks of 10 and 20 leaves
    // feed board C, C is stored as 30 and passes 30 to its parent before that parent is stored.
    // leaves_ grows only here, so closed sums are not counted twice.
    for (const Use& use : batch.uses) {
        addLeaves(leaves_, batch.counts[use.task]);
        add(use.target, batch.counts[use.task]);
    }
    if (table_ != nullptr) {
        for (uint32_t t = 0; t < batch.tasks.size(); ++t) {
            table_->store(batch.tasks[t], taskPlies_, TranspositionTable::Kind::Count, batch.counts[t]);
        }
        for (uint32_t index : batch.closed) {
            const Node& node = nodes_[index - roots_.size()];
            table_->store(node.board, node.plies, TranspositionTable::Kind::Count, node.sum);
            add(node.parent, node.sum);
        }
        // Must follow the loop above, since batch.closed holds the old indices and is not
        // renumbered.
        keepLiveNodes();
    }
    if (onProgress) onProgress(leaves_, batch.to);
}

// The interior boards still needed: those open, and those a batch not yet taken in holds (closed while it
// was built, or the targets of its uses). They keep their order, and every reference to them is renumbered
// with them; a kept board's parent is open or closes after it, so it is kept too.
void HostWalk::keepLiveNodes() {
    constexpr uint32_t GONE = ~0u;
    const uint32_t roots = static_cast<uint32_t>(roots_.size());
    // Holds GONE or, once marked, the new index. With 20 roots and nodes 1 and 3 of 4 kept, index
    // 21 becomes 20 and 23 becomes 21; indices below 20 stay as they are.
    std::vector<uint32_t> renumbered(nodes_.size(), GONE);
    const auto keep = [&](uint32_t index) {
        if (index >= roots) renumbered[index - roots] = 0;
    };
    for (uint32_t index : open_) keep(index);
    for (const std::vector<uint32_t>* closed : {&closed_, &counting_.closed}) {
        for (uint32_t index : *closed) keep(index);
    }
    for (const std::vector<Use>* uses : {&uses_, &counting_.uses}) {
        for (const Use& use : *uses) keep(use.target);
    }
    std::vector<Node> kept;
    for (uint32_t i = 0; i < nodes_.size(); ++i) {
        if (renumbered[i] == GONE) continue;
        renumbered[i] = roots + static_cast<uint32_t>(kept.size());
        kept.push_back(nodes_[i]);
    }
    const auto now = [&](uint32_t index) { return index < roots ? index : renumbered[index - roots]; };
    for (Node& node : kept) node.parent = now(node.parent);
    for (uint32_t& index : open_) index = now(index);
    for (std::vector<uint32_t>* closed : {&closed_, &counting_.closed}) {
        for (uint32_t& index : *closed) index = now(index);
    }
    for (std::vector<Use>* uses : {&uses_, &counting_.uses}) {
        for (Use& use : *uses) use.target = now(use.target);
    }
    nodes_ = std::move(kept);
}

}  // namespace varnhold
