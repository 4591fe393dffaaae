#pragma once
// The host's part of a perft count: the plies above the tasks, walked depth first in the generator's
// order. Each board `taskPlies` above the leaves becomes a task, and the device counts the tasks a batch
// at a time. With a table, a board whose count is stored is not walked again, and a board already
// waiting as a task of the current batch waits for that task's count.
//
// Counts flow into accumulators: the first `roots` are the divide subtotals, the others the interior
// boards walked since the last batch was counted (with a table only). An interior board's count is
// complete, and is stored, once the batch that holds its last task has been counted; boards close in
// post-order, so each closes after its children.

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "perft/perft.h"
#include "perft/subtree_counter.h"
#include "perft/transposition_table.h"
#include "positions/hexa_board.h"
#include "positions/movegen.h"

namespace varnhold {

// Adds value to total, refusing a sum beyond 64 bits.
void addLeaves(uint64_t& total, uint64_t value);

class HostWalk {
  public:
    HostWalk(SubtreeCounter& device, TranspositionTable* table, uint32_t taskPlies, uint32_t roots);

    // Walks the subtree of `plies` plies under a child of the root, whose leaves count for root move i.
    void rootMove(const HexaBitBoardPosition& child, uint32_t plies, uint32_t i);

    // Counts the tasks still waiting.
    void finish() { flush(); }

    uint64_t leaves() const { return leaves_; }
    uint64_t hits() const { return hits_; }
    const std::vector<uint64_t>& subtotals() const { return roots_; }
    // Told the leaves counted so far and the share of the tree done (0 to 1) while batches are counted.
    std::function<void(uint64_t leaves, double done)> onProgress;

  private:
    struct Node {
        HexaBitBoardPosition board;
        uint32_t plies;
        uint32_t parent;  // accumulator
        uint64_t sum;
    };
    struct Use {
        uint32_t task;
        uint32_t target;  // accumulator
    };

    void visit(const HexaBitBoardPosition& board, uint32_t plies, uint32_t target, uint32_t level);
    void addTask(const HexaBitBoardPosition& board, uint32_t target);
    // A batch ends when its tasks fill the device's batch, or when the uses and closed boards waiting for
    // it, which grow with the hits too, pass four batches' worth.
    void flushWhenFull();
    void add(uint32_t target, uint64_t value);
    // The share of the tree walked on the host, judged by the root moves and their first ply.
    double walked() const;
    void flush();

    SubtreeCounter& device_;
    TranspositionTable* table_;
    uint32_t taskPlies_;
    std::vector<uint64_t> roots_;
    std::vector<Node> nodes_;
    std::vector<uint32_t> open_;    // the accumulators of the interior boards being walked, outermost first
    std::vector<uint32_t> closed_;  // interior boards walked whole since the last batch, in post-order
    std::vector<HexaBitBoardPosition> tasks_;
    std::vector<Use> uses_;
    std::vector<uint64_t> taskCounts_;
    uint64_t leaves_ = 0;
    uint64_t hits_ = 0;
    uint32_t move_ = 0;
    double batchStart_ = 0.0;
    std::array<MoveList, PERFT_MAX_DEPTH> lists_;
    std::array<std::array<HexaBitBoardPosition, MOVE_LIST_CAPACITY>, PERFT_MAX_DEPTH> children_;
    std::array<uint32_t, PERFT_MAX_DEPTH> indices_{};
    std::array<uint32_t, PERFT_MAX_DEPTH> counts_{};
};

}  // namespace varnhold
