#pragma once
// The host's part of a perft count: the plies above the tasks, walked depth first in the generator's
// order. Each board `taskPlies` above the leaves becomes a task, and the device counts the tasks a batch
// at a time, on the count thread: while it counts one batch, the host walks (and looks up) the next. With
// a table, a board whose count is stored is not walked again, and a board already waiting as a task of
// the batch being built, or of the one being counted, waits for that task's count.
//
// Counts flow into accumulators: the first `roots` are the divide subtotals, the others the interior
// boards still waiting for counts (with a table only). An interior board's count is complete, and is
// stored, once the batch that holds its last task has been counted; boards close in post-order, so each
// closes after its children, and batches are taken in in the order they were built.

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "perft/count_thread.h"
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
    // A walk that ends on an error waits for the count it left running.
    ~HostWalk();
    HostWalk(const HostWalk&) = delete;
    HostWalk& operator=(const HostWalk&) = delete;

    // Walks the subtree of `plies` plies under a child of the root, whose leaves count for root move i.
    void rootMove(const HexaBitBoardPosition& child, uint32_t plies, uint32_t i);

    // Counts the tasks still waiting, and takes in the counts of every batch.
    void finish();

    uint64_t leaves() const { return leaves_; }
    uint64_t hits() const { return hits_; }
    const std::vector<uint64_t>& subtotals() const { return roots_; }
    // Told the leaves counted so far and the share of the tree done (0 to 1) as each batch's counts are
    // taken in, on the walking thread.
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
    // A batch of tasks and what waits for their counts: the uses of its tasks, and the interior boards
    // closed while it was built, which are complete once it is counted.
    struct Batch {
        std::vector<HexaBitBoardPosition> tasks;
        std::vector<Use> uses;
        std::vector<uint32_t> closed;  // in post-order
        std::vector<uint64_t> counts;
        double to = 0.0;  // the share of the tree walked when it was handed over
        bool empty() const { return tasks.empty() && uses.empty() && closed.empty(); }
    };

    void visit(const HexaBitBoardPosition& board, uint32_t plies, uint32_t target, uint32_t level);
    void addTask(const HexaBitBoardPosition& board, uint32_t target);
    // A batch ends when its tasks fill what the device takes in one count, or when the uses and closed
    // boards waiting for it (and the uses added to the batch being counted since it was handed over),
    // which grow with the hits too, pass four batches' worth.
    void flushWhenFull();
    void add(uint32_t target, uint64_t value);
    // The share of the tree walked on the host, judged by the root moves and their first ply.
    double walked() const;
    // Hands the batch being built to the count thread once the one before it is counted, then takes that
    // one's counts in.
    void flush();
    // The batch being built, handed over whole, leaving the walk's lists empty.
    Batch take();
    // Waits for the batch being counted, if any, and returns it with its counts.
    Batch collect();
    // Adds a counted batch's counts to their accumulators and stores them, then keeps of the interior
    // boards only those still open or waiting for a batch not yet taken in.
    void apply(const Batch& batch);
    void keepLiveNodes();

    SubtreeCounter& device_;
    TranspositionTable* table_;
    uint32_t taskPlies_;
    std::vector<uint64_t> roots_;
    std::vector<Node> nodes_;
    std::vector<uint32_t> open_;    // the accumulators of the interior boards being walked, outermost first
    std::vector<uint32_t> closed_;  // interior boards walked whole since the last batch, in post-order
    std::vector<HexaBitBoardPosition> tasks_;
    std::vector<Use> uses_;
    Batch counting_;          // the batch on the count thread
    CountJob counted_;        // its count, pending until taken in
    size_t lateUses_ = 0;     // uses added to counting_ since it was handed over
    uint32_t tasksPerCount_;  // the counter's, read while no count runs
    uint64_t leaves_ = 0;
    uint64_t hits_ = 0;
    uint32_t move_ = 0;
    std::array<MoveList, PERFT_MAX_DEPTH> lists_;
    std::array<std::array<HexaBitBoardPosition, MOVE_LIST_CAPACITY>, PERFT_MAX_DEPTH> children_;
    std::array<uint32_t, PERFT_MAX_DEPTH> indices_{};
    std::array<uint32_t, PERFT_MAX_DEPTH> counts_{};
};

}  // namespace varnhold
