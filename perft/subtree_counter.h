#pragma once
// The device part of a perft count: the subtrees under a list of task boards, walked on the device a ply
// at a time and counted at their last ply by the route's kernel. The plies above the last are walked
// breadth first, each a whole level, with their sizes kept on the device; the last ply is made and
// counted in windows of the batch. Every buffer is allocated once.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "gpu/traffic.h"
#include "gpu/upload.h"
#include "kernels/family.h"
#include "perft/device_table.h"
#include "positions/hexa_board.h"
#include "registry/catalogue.h"
#include "registry/family_runs.h"

namespace varnhold {

// Where the count's time went, and what it counted.
struct SubtreeTotals {
    double packSeconds = 0.0;    // task uploads, and packing for routes that count a packed corpus
    double expandSeconds = 0.0;  // child counts, offsets and the boards written for each ply
    double countSeconds = 0.0;   // the route's launches and the sums per task
    uint64_t frontierBoards = 0;
    uint32_t launches = 0;
    uint64_t batches = 0;    // counts of a list of tasks
    uint64_t tableHits = 0;  // boards whose count the device's table gave
    DeviceTraffic traffic;   // of the counter's set-up and its counts
};

// Raised when not even one of the host backend's workers fits beside a count's buffers in the process's
// address-space limit; stackBytes is what one worker's thread stacks take.
struct WorkerRoomShortage : DeviceMemoryShortage {
    WorkerRoomShortage(uint64_t bytes)
        : DeviceMemoryShortage("no room for the thread stacks of one worker"), stackBytes(bytes) {}
    uint64_t stackBytes;
};

class SubtreeCounter {
  public:
    // Subtrees of `plies` plies (at least 1) under boards with side `side` to move, counted by `route`,
    // with a table of the counts of the plies between the tasks and the last of at most tableMegabytes MB
    // in device memory (none for 0). The device tables must be loaded.
    SubtreeCounter(const Variant& route, uint32_t plies, int side, uint32_t batch, uint64_t tableMegabytes = 0);
    ~SubtreeCounter();
    SubtreeCounter(const SubtreeCounter&) = delete;
    SubtreeCounter& operator=(const SubtreeCounter&) = delete;

    // The most tasks one count takes: the batch.
    uint32_t taskCapacity() const { return batch_; }
    // The tasks a count should take so that their plies above the last fit the device's levels: judged by
    // the boards per task of the counts so far, at most the batch. A count of more still comes out right,
    // split where it does not fit.
    uint32_t tasksPerCount() const { return tasksPerCount_; }
    // Bytes of host memory the counts take: the staging of tasks and sums, and on the host backend the
    // device buffers too. A counter that would take more than the process may have is refused with
    // std::bad_alloc before it counts.
    uint64_t hostBytes() const { return hostBytes_; }
    // Address space the host backend's workers map for the counts' launches (0 on the cuda backend).
    uint64_t workerBytes() const { return workerBytes_; }

    // The leaves counted so far in one count, and the share of its tasks' subtrees walked (0 to 1).
    using Progress = std::function<void(uint64_t leaves, double done)>;

    // counts[t] = the leaves `plies` plies under tasks[t]. The device walks the plies above the last a
    // level at a time, every board of a level at once (a board its table holds is not walked), then makes
    // and counts the last ply in windows of the batch and sums the counts up the levels, storing them in its
    // table; the host waits twice: for the levels' sizes, and for the sums. progress is told when the sums
    // are in. Raises on a runtime failure and when the route's block partials disagree with its
    // per-board counts.
    void count(const std::vector<HexaBitBoardPosition>& tasks, std::vector<uint64_t>& counts,
               const Progress& progress = {});

    const SubtreeTotals& totals() const { return totals_; }

  private:
    struct Level {
        HexaBitBoardPosition* boards = nullptr;
        uint32_t* counts = nullptr;   // of the boards' children to walk: their legal moves, or none
        uint32_t* offsets = nullptr;  // of their children on the next level
        uint64_t* values = nullptr;   // of their leaves, once the levels below are summed
        uint32_t* links = nullptr;    // with a table: the board of the level each stands for, if another
    };

    // Fits the host backend's workers and checks that the counts' memory is there.
    void fitMemory();
    // counts[t] = the leaves `plies` plies under tasks[t], for t < n; splits what does not fit.
    void countTasks(const HexaBitBoardPosition* tasks, uint32_t n, uint32_t plies, uint64_t* counts);
    // The levels above the last ply of n tasks with `plies` plies under them, walked on the device; returns
    // false, having waited for their sizes, when one does not fit, and otherwise sets `frontier` to the
    // boards of the last ply.
    bool walkLevels(uint32_t n, uint32_t plies, uint32_t& frontier);
    // The tasks of an n that did not fit: two halves, or the one task's children on the host.
    void splitTasks(const HexaBitBoardPosition* tasks, uint32_t n, uint32_t plies, uint64_t* counts);
    // Writes the window of the last ply the source gives into the route's layout, counts it and adds the
    // counts to their parents' sums (each board's own sum when the source has no codes).
    void countWindow(const FrontierSource& source, uint64_t* parentSums);
    // Sums the levels' leaves from the parents of the last ply up to the tasks, storing each board's in the
    // table; the levels' sizes have been read.
    void sumLevels(uint32_t n, uint32_t plies);
    // Boards on level k of a count of n tasks, once their sizes have been read.
    uint32_t levelSize(uint32_t k, uint32_t n) const { return k == 0 ? n : sizeStage_[k - 1]; }
    Launcher packedLauncher(const FrontierSource& source, const LaunchShape& shape);
    // The side to move on level k of a count of `plies` plies.
    int sideOf(uint32_t plies, uint32_t k) const { return side_ ^ static_cast<int>((plies_ - plies + k) & 1); }

    Variant route_;
    uint32_t plies_;
    int side_;
    uint32_t batch_;
    uint32_t capacity_;       // boards of a window of the last ply: the batch, or one board's children at most
    uint32_t levelCapacity_;  // boards a level above the last ply holds
    uint32_t tasksPerCount_;
    DeviceBuffers buffers_;
    uint64_t hostBytes_ = 0;
    uint64_t workerBytes_ = 0;
    std::vector<Level> levels_;
    uint32_t* sizes_ = nullptr;  // sizes_[k]: boards on level k (k >= 1), the last ply's included
    uint64_t* scanScratch_ = nullptr;
    uint16_t* codes_ = nullptr;        // move codes of the children being made
    uint32_t* slotParents_ = nullptr;  // and their parents
    std::unique_ptr<FamilyRun> run_;   // the route's family, when it reads a frontier the expansion writes
    RunContext context_;
    HexaBitBoardPosition* frontierRecords_ = nullptr;  // the frontier of a route that counts a packed corpus
    uint32_t* first_ = nullptr;
    uint32_t* prefix_ = nullptr;
    uint32_t* windowSum_ = nullptr;
    uint64_t* partials_ = nullptr;
    uint64_t* sums_ = nullptr;  // the two check totals, the table's hits, then the task sums
    DeviceTableView table_;
    HostStage<HexaBitBoardPosition> taskStage_;
    HostStage<uint32_t> sizeStage_;
    HostStage<uint64_t> sumStage_;
    // Packed-corpus routes: the runs and buffers of the window being counted.
    std::unique_ptr<FamilyRuns> packedRuns_;
    DeviceBuffers packedBuffers_;
    SubtreeTotals totals_;
    bool counting_ = false;  // a count began and has not read its sums back
};

}  // namespace varnhold
