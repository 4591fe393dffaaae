#pragma once
// The device part of a perft count: the subtrees under a list of task boards, walked on the device a ply
// at a time and counted at their last ply by the route's kernel. Inside a chunk the walk is breadth first
// (a whole level of boards expanded at once); over chunks it is depth first, so that each level holds at
// most `batch` boards (or one board's children, when they are more). Every buffer is allocated once.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "gpu/traffic.h"
#include "gpu/upload.h"
#include "kernels/family.h"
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
    uint64_t batches = 0;   // counts of a list of tasks
    DeviceTraffic traffic;  // of the counter's set-up and its counts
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
    // Subtrees of `plies` plies (at least 1) under boards with side `side` to move, counted by `route`.
    // The device tables must be loaded.
    SubtreeCounter(const Variant& route, uint32_t plies, int side, uint32_t batch);
    ~SubtreeCounter();
    SubtreeCounter(const SubtreeCounter&) = delete;
    SubtreeCounter& operator=(const SubtreeCounter&) = delete;

    // The most tasks one count takes: the batch.
    uint32_t taskCapacity() const { return batch_; }
    // Bytes of host memory the counts take: the host's arrays of a level, and on the host backend the
    // device buffers too. A counter that would take more than the process may have is refused with
    // std::bad_alloc before it counts.
    uint64_t hostBytes() const { return hostBytes_; }

    // The leaves counted so far in one count, and the share of its tasks' subtrees walked (0 to 1).
    using Progress = std::function<void(uint64_t leaves, double done)>;

    // counts[t] = the leaves `plies` plies under tasks[t]; progress is told after every launch of the
    // route. Raises on a runtime failure and when the route's block partials disagree with its per-board
    // counts.
    void count(const std::vector<HexaBitBoardPosition>& tasks, std::vector<uint64_t>& counts,
               const Progress& progress = {});

    const SubtreeTotals& totals() const { return totals_; }

  private:
    struct Level {
        HexaBitBoardPosition* boards = nullptr;
        uint32_t* tasks = nullptr;
        uint32_t* counts = nullptr;
        uint32_t* offsets = nullptr;
        std::vector<uint32_t> hostCounts;   // the child counts of the level's boards
        std::vector<uint32_t> hostOffsets;  // of the chunk being expanded
        uint32_t size = 0;                  // boards on the level now
        uint32_t begin = 0, end = 0;        // the chunk of them being expanded
    };

    // Fits the host backend's workers and checks that the counts' memory is there.
    void fitMemory();
    void walk(uint32_t level, uint32_t boards);
    // Returns the leaves the route counted.
    uint64_t countFrontier(const FrontierSource& source, uint32_t boards);
    // The share of the current count walked once the chunk of `level` is done.
    double doneAfterChunk(uint32_t level) const;
    Launcher packedLauncher(const FrontierSource& source, uint32_t boards, const LaunchShape& shape);
    int sideOf(uint32_t level) const { return side_ ^ static_cast<int>(level & 1); }

    Variant route_;
    uint32_t plies_;
    int side_;
    uint32_t batch_;
    uint32_t capacity_;  // boards a level holds: the batch, or the most children one board can have
    DeviceBuffers buffers_;
    uint64_t hostBytes_ = 0;
    std::vector<Level> levels_;
    std::unique_ptr<FamilyRun> run_;  // the route's family, when it reads a frontier the expansion writes
    RunContext context_;
    HexaBitBoardPosition* frontierRecords_ = nullptr;  // the frontier of a route that counts a packed corpus
    uint32_t* frontierTasks_ = nullptr;
    uint32_t* first_ = nullptr;
    uint64_t* partials_ = nullptr;
    uint64_t* sumPartials_ = nullptr;
    unsigned long long* taskSums_ = nullptr;
    // Packed-corpus routes: the runs and buffers of the chunk being counted.
    std::unique_ptr<FamilyRuns> packedRuns_;
    DeviceBuffers packedBuffers_;
    SubtreeTotals totals_;
    Progress progress_;
    uint64_t counted_ = 0;   // leaves of the current count so far
    bool counting_ = false;  // a count began and has not read its sums back
};

}  // namespace varnhold
