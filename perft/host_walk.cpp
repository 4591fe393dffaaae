#include "perft/host_walk.h"

#include <limits>
#include <stdexcept>
#include <utility>

namespace varnhold {

void addLeaves(uint64_t& total, uint64_t value) {
    if (value > std::numeric_limits<uint64_t>::max() - total) {
        throw std::runtime_error("the leaf count does not fit 64 bits");
    }
    total += value;
}

HostWalk::HostWalk(SubtreeCounter& device, TranspositionTable* table, uint32_t taskPlies, uint32_t roots)
    : device_(device), table_(table), taskPlies_(taskPlies), roots_(roots, 0) {
    tasks_.reserve(device.taskCapacity());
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
        if (found.kind == TranspositionTable::Kind::Task && found.value < tasks_.size() &&
            tasks_[found.value] == board) {
            ++hits_;
            uses_.push_back({static_cast<uint32_t>(found.value), target});
            flushWhenFull();
            return;
        }
    }
    if (plies == taskPlies_) {
        addTask(board, target);
        return;
    }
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
    if (tasks_.size() >= device_.tasksPerCount() || uses_.size() + closed_.size() >= 4 * capacity + 1024) flush();
}

void HostWalk::add(uint32_t target, uint64_t value) {
    addLeaves(target < roots_.size() ? roots_[target] : nodes_[target - roots_.size()].sum, value);
}

double HostWalk::walked() const {
    const double inMove = counts_[0] == 0 ? 0.0 : static_cast<double>(indices_[0]) / counts_[0];
    return (move_ + inMove) / static_cast<double>(roots_.size());
}

void HostWalk::flush() {
    // The batch's tasks lie between where the last batch ended and where the walk is now.
    const double from = batchStart_;
    const double to = walked();
    if (!tasks_.empty()) {
        device_.count(tasks_, taskCounts_, [&](uint64_t leaves, double done) {
            if (onProgress) onProgress(leaves_ + leaves, from + done * (to - from));
        });
    }
    for (const Use& use : uses_) {
        addLeaves(leaves_, taskCounts_[use.task]);
        add(use.target, taskCounts_[use.task]);
    }
    if (table_ != nullptr) {
        for (uint32_t t = 0; t < tasks_.size(); ++t) {
            table_->store(tasks_[t], taskPlies_, TranspositionTable::Kind::Count, taskCounts_[t]);
        }
        for (uint32_t index : closed_) {
            const Node& node = nodes_[index - roots_.size()];
            table_->store(node.board, node.plies, TranspositionTable::Kind::Count, node.sum);
            add(node.parent, node.sum);
        }
        // Only the open boards remain: they become the first nodes, each the parent of the next.
        std::vector<Node> open;
        for (uint32_t i = 0; i < open_.size(); ++i) {
            open.push_back(nodes_[open_[i] - roots_.size()]);
            if (i > 0) open.back().parent = open_[i - 1];
            open_[i] = static_cast<uint32_t>(roots_.size() + i);
        }
        nodes_ = std::move(open);
    }
    tasks_.clear();
    uses_.clear();
    closed_.clear();
    batchStart_ = to;
}

}  // namespace varnhold
