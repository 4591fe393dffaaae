#include "perft/subtree_counter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>

#include "gpu/check.h"
#include "gpu/host_memory.h"
#include "gpu/traffic.h"
#include "kernels/launch_limits.h"
#include "kernels/scan.h"
#include "perft/tree_steps.h"
#include "positions/movegen.h"
#include "registry/families.h"
#include "registry/family_runs.h"

namespace varnhold {
namespace {

using Clock = std::chrono::steady_clock;

// Threads per block of every counting launch.
constexpr uint32_t COUNT_THREADS = 256;

// The words of the sums a count reads back: the two check totals, the table's hits, then a sum per task.
constexpr uint32_t SUM_PARTIALS = 0;
constexpr uint32_t SUM_BOARDS = 1;
constexpr uint32_t SUM_HITS = 2;
constexpr uint32_t SUM_TASKS = 3;

// Adds the seconds since `start` to `total` when it goes out of scope.
class Stopwatch {
  public:
    explicit Stopwatch(double& total) : total_(total), start_(Clock::now()) {}
    ~Stopwatch() { total_ += std::chrono::duration<double>(Clock::now() - start_).count(); }
    Stopwatch(const Stopwatch&) = delete;
    Stopwatch& operator=(const Stopwatch&) = delete;

  private:
    double& total_;
    Clock::time_point start_;
};

// A level above the last ply holds this many windows of the last ply: with about 30 moves a board, the
// level above the last of a count of one window's boards is a thirtieth of them, and a level twice a
// window leaves room for counts of many windows.
constexpr uint32_t LEVEL_WINDOWS = 2;
// The boards per task the first count of a counter expects on the level above the last ply, per ply:
// more than most positions have, so that the first count seldom splits.
constexpr uint32_t EXPECTED_MOVES = 32;
// The share of a level the next count aims to fill, judged by the boards per task so far.
constexpr double LEVEL_FILL = 0.8;

// The tasks a count takes when a task puts `perTask` boards on the level above the last ply.
uint32_t tasksFitting(uint32_t levelCapacity, double perTask, uint32_t batch) {
    const double fitting = perTask <= 0.0 ? batch : LEVEL_FILL * levelCapacity / perTask;
    return static_cast<uint32_t>(std::clamp(fitting, 1.0, static_cast<double>(batch)));
}

}  // namespace

SubtreeCounter::SubtreeCounter(const Variant& route, uint32_t plies, int side, uint32_t batch, uint64_t tableMegabytes)
    : route_(route),
      plies_(plies),
      side_(side),
      batch_(batch),
      capacity_(std::max<uint32_t>(batch, MOVE_LIST_CAPACITY)),
      levelCapacity_(LEVEL_WINDOWS * capacity_),
      tasksPerCount_(batch),
      taskStage_(capacity_, "perft task stage"),
      sizeStage_(std::max<uint32_t>(plies, 1), "perft size stage"),
      sumStage_(capacity_ + SUM_TASKS, "perft sum stage") {
    if (plies_ == 0) throw std::invalid_argument("a subtree count needs at least one ply");
    const DeviceTraffic before = deviceTraffic();
    // Levels of records: every ply above the last, or the tasks themselves when they are the last ply. The
    // first level's sums are the tasks' own.
    sums_ = buffers_.allocate<uint64_t>(capacity_ + SUM_TASKS, "perft task sums");
    levels_.resize(std::max<uint32_t>(plies_ - 1, 1));
    for (size_t k = 0; k < levels_.size(); ++k) {
        Level& level = levels_[k];
        level.boards = buffers_.allocate<HexaBitBoardPosition>(levelCapacity_, "perft level boards");
        level.counts = buffers_.allocate<uint32_t>(levelCapacity_, "perft level counts");
        level.offsets = buffers_.allocate<uint32_t>(levelCapacity_, "perft level offsets");
        level.values = k == 0 ? sums_ + SUM_TASKS : buffers_.allocate<uint64_t>(levelCapacity_, "perft level sums");
    }

    // The table keeps the plies between the tasks and the last ply: a count of fewer has none to keep.
    if (tableMegabytes > 0 && plies_ > 2) {
        const uint64_t buckets = deviceTableBuckets(tableMegabytes);
        table_.entries =
            buffers_.allocate<DeviceTableEntry>(buckets * DEVICE_TABLE_BUCKET_ENTRIES, "perft device table");
        table_.bucketMask = buckets - 1;
        table_.hits = reinterpret_cast<unsigned long long*>(sums_ + SUM_HITS);
        for (size_t k = 1; k < levels_.size(); ++k) {
            levels_[k].links = buffers_.allocate<uint32_t>(levelCapacity_, "perft level links");
        }
    }
    sizes_ = buffers_.allocate<uint32_t>(plies_ + 1, "perft level sizes");
    scanScratch_ = buffers_.allocate<uint64_t>(scanScratchCount(levelCapacity_), "perft scan scratch");
    codes_ = buffers_.allocate<uint16_t>(levelCapacity_, "perft move codes");
    slotParents_ = buffers_.allocate<uint32_t>(levelCapacity_, "perft child parents");

    first_ = buffers_.allocate<uint32_t>(capacity_, "perft first");
    prefix_ = buffers_.allocate<uint32_t>(capacity_, "perft first prefix");
    windowSum_ = buffers_.allocate<uint32_t>(1, "perft window sum");
    partials_ = buffers_.allocate<uint64_t>(PARTIAL_SLOTS, "perft partials");

    context_.firstPosition.sideToMove = static_cast<uint8_t>(sideOf(plies_, plies_ - 1));
    const Family* family = familyOf(route_.rep);
    run_ = family->start();
    if (family->readsOtherFamilies(route_.rep) ||
        !run_->reserveFrontier(route_.rep, route_.mode, capacity_, buffers_)) {
        run_.reset();
        frontierRecords_ = buffers_.allocate<HexaBitBoardPosition>(capacity_, "perft frontier records");
    }
    if (plies_ > 2) {
        tasksPerCount_ = tasksFitting(levelCapacity_, std::pow(double{EXPECTED_MOVES}, plies_ - 2), batch_);
    }
    fitMemory();
    if (table_.entries != nullptr) {
        checkCuda(cudaMemset(table_.entries, 0,
                             (table_.bucketMask + 1) * DEVICE_TABLE_BUCKET_ENTRIES * sizeof(DeviceTableEntry)),
                  "clear perft device table");
    }
    totals_.traffic += deviceTraffic() - before;
}

// Under an address-space limit the host backend's workers are fitted beside the buffers and what the host
// still allocates per board of a window while it counts: for a route that counts a packed corpus, the
// window as positions, records and the packs its families make of them. A count with room for not even
// one worker cannot run. The buffers' pages are taken as they are first written, so a count the machine's
// memory (or the control group's) cannot hold is refused now rather than ended by the kernel part way.
void SubtreeCounter::fitMemory() {
    uint64_t perBoard = 0;
    if (!run_) {
        perBoard += sizeof(Position) + sizeof(HexaBitBoardPosition);
        const PackSelection selection = selectionOf({route_});
        const PackedBytes packed = FamilyRuns().packedBytes(selection);
        perBoard += packed.host + packed.device;
    }
    const unsigned workers = fitBackendWorkers(COUNT_THREADS, perBoard * capacity_);
    if (workers == 0) throw WorkerRoomShortage(backendWorkerBytes(COUNT_THREADS));
    workerBytes_ = workers * backendWorkerBytes(COUNT_THREADS);
    const uint64_t staged = uint64_t{capacity_} * (sizeof(HexaBitBoardPosition) + sizeof(uint64_t));
    hostBytes_ = perBoard * capacity_ + staged + (VARNHOLD_HOST_BACKEND ? buffers_.bytes() : 0);
    if (hostBytes_ > hostRoom().memory) throw std::bad_alloc();
}

SubtreeCounter::~SubtreeCounter() {
    // Nothing may still be writing into the buffers when they are freed: a count that ended early (on an
    // error) may have left work queued. One that finished read its sums back, which waited for it.
    if (counting_) cudaDeviceSynchronize();
}

void SubtreeCounter::count(const std::vector<HexaBitBoardPosition>& tasks, std::vector<uint64_t>& counts,
                           const Progress& progress) {
    const uint32_t n = static_cast<uint32_t>(tasks.size());
    if (n > batch_) throw std::invalid_argument("more tasks than the batch holds");
    const DeviceTraffic before = deviceTraffic();
    counts.assign(n, 0);
    counting_ = true;
    if (n > 0) countTasks(tasks.data(), n, plies_, counts.data());
    counting_ = false;
    totals_.traffic += deviceTraffic() - before;
    ++totals_.batches;
    if (progress) {
        progress(std::accumulate(counts.begin(), counts.end(), uint64_t{0}), 1.0);
    }
}

void SubtreeCounter::countTasks(const HexaBitBoardPosition* tasks, uint32_t n, uint32_t plies, uint64_t* counts) {
    {
        Stopwatch pack(totals_.packSeconds);
        std::copy(tasks, tasks + n, taskStage_.data());
        copyToDeviceAsync(levels_[0].boards, taskStage_.data(), n * sizeof(HexaBitBoardPosition), nullptr,
                          "upload perft tasks");
        checkCuda(cudaMemsetAsync(sums_, 0, (n + SUM_TASKS) * sizeof(uint64_t), nullptr), "clear perft task sums");
    }
    // Each walk has its own number, so that no board takes the count of a board of another walk.
    if (++table_.walk == 0) ++table_.walk;
    uint32_t frontier = n;
    if (plies > 1 && !walkLevels(n, plies, frontier)) {
        splitTasks(tasks, n, plies, counts);
        return;
    }
    {
        Stopwatch count(totals_.countSeconds);
        // The last ply's parents: the level above it, or the tasks themselves when they are the last ply.
        const uint32_t parentLevel = plies > 1 ? plies - 2 : 0;
        const Level& parents = levels_[parentLevel];
        const uint32_t parentCount = levelSize(parentLevel, n);
        for (uint32_t first = 0; first < frontier; first += capacity_) {
            const uint32_t window = std::min(capacity_, frontier - first);
            FrontierSource source{parents.boards, nullptr, nullptr, window};
            if (plies > 1) {
                source.codes = codes_;
                source.slotParents = slotParents_;
                launchChildCodes(sideOf(plies, parentLevel), parents.boards, parentCount, parents.counts,
                                 parents.offsets, first, window, codes_, slotParents_);
            }
            countWindow(source, parents.values);
        }
        sumLevels(n, plies);
        copyToHostAsync(sumStage_.data(), sums_, (n + SUM_TASKS) * sizeof(uint64_t), nullptr, "copy perft task sums");
        waitForStream(nullptr, "perft count");
    }
    if (sumStage_[SUM_PARTIALS] != sumStage_[SUM_BOARDS]) {
        throw std::runtime_error("route " + route_.name + " gave block partials of " +
                                 std::to_string(sumStage_[SUM_PARTIALS]) + " but board counts of " +
                                 std::to_string(sumStage_[SUM_BOARDS]));
    }
    totals_.tableHits += sumStage_[SUM_HITS];
    std::copy(sumStage_.data() + SUM_TASKS, sumStage_.data() + SUM_TASKS + n, counts);
}

void SubtreeCounter::sumLevels(uint32_t n, uint32_t plies) {
    for (uint32_t k = plies - 1; k-- > 0;) {
        const Level& level = levels_[k];
        // The last ply's parents hold their sums already; every other level sums the one below it. The
        // tasks' counts are the host's to keep.
        const bool last = k + 2 == plies;
        const DeviceTableView table = k > 0 ? table_ : DeviceTableView{};
        if (last && table.entries == nullptr) continue;
        launchLevelSums(level.boards, level.counts, level.offsets, levelSize(k, n),
                        last ? nullptr : levels_[k + 1].values, last ? nullptr : levels_[k + 1].links, level.values,
                        table, plies - k);
    }
    checkCuda(cudaGetLastError(), "perft level sums");
}

bool SubtreeCounter::walkLevels(uint32_t n, uint32_t plies, uint32_t& frontier) {
    Stopwatch expand(totals_.expandSeconds);
    // Level k's size is n for the tasks and sizes_[k] after; level k + 1 is made from level k's codes.
    for (uint32_t k = 0; k + 1 < plies; ++k) {
        const Level& here = levels_[k];
        const LiveCount size = k == 0 ? LiveCount(n) : LiveCount(levelCapacity_, sizes_ + k);
        const int side = sideOf(plies, k);
        launchChildCounts(side, here.boards, size, here.counts, here.values, here.links,
                          k > 0 ? table_ : DeviceTableView{}, plies - k);
        launchExclusiveScan(here.counts, here.offsets, size, scanScratch_, sizes_ + k + 1);
        if (k + 2 == plies) break;  // the next is the last ply, made a window at a time
        const LiveCount next(levelCapacity_, sizes_ + k + 1);
        launchChildCodes(side, here.boards, size, here.counts, here.offsets, 0, next, codes_, slotParents_);
        launchHexaFrontier({here.boards, codes_, slotParents_, next}, levels_[k + 1].boards);
    }
    checkCuda(cudaGetLastError(), "perft expansion");
    copyToHostAsync(sizeStage_.data(), sizes_ + 1, (plies - 1) * sizeof(uint32_t), nullptr, "copy perft level sizes");
    waitForStream(nullptr, "perft expansion");
    // A level past its capacity reads as empty to the steps after it, so the first one says it all.
    for (uint32_t k = 0; k + 2 < plies; ++k) {
        if (sizeStage_[k] > levelCapacity_) return false;
    }
    if (plies == plies_ && plies > 2) {
        tasksPerCount_ = tasksFitting(levelCapacity_, static_cast<double>(sizeStage_[plies - 3]) / n, batch_);
    }
    frontier = sizeStage_[plies - 2];
    return true;
}

// A single task's levels hold at most a few plies of one board's moves, so halving ends at one task, whose
// children the host makes: they fit once plies are few enough.
void SubtreeCounter::splitTasks(const HexaBitBoardPosition* tasks, uint32_t n, uint32_t plies, uint64_t* counts) {
    if (n > 1) {
        const uint32_t half = n / 2;
        countTasks(tasks, half, plies, counts);
        countTasks(tasks + half, n - half, plies, counts + half);
        return;
    }
    MoveList moves;
    const uint32_t count = generateLegalMoves(tasks[0], moves);
    std::vector<HexaBitBoardPosition> children(count, tasks[0]);
    for (uint32_t i = 0; i < count; ++i) applyMove(children[i], moves[i]);
    std::vector<uint64_t> childCounts(count, 0);
    if (count > 0) countTasks(children.data(), count, plies - 1, childCounts.data());
    counts[0] = std::accumulate(childCounts.begin(), childCounts.end(), uint64_t{0});
}

void SubtreeCounter::countWindow(const FrontierSource& source, uint64_t* parentSums) {
    const uint32_t boards = source.slots.most;
    const LaunchShape shape{gridBlocks(route_.lanes, boards, 1, COUNT_THREADS), COUNT_THREADS, boards, 1};
    Launcher launcher;
    if (run_) {
        run_->writeFrontier(source);
        launcher = run_->launcher(route_.rep, route_.mode, route_.lanes, shape, context_);
    } else {
        launcher = packedLauncher(source, shape);
    }
    // A route over the frontier layout writes one partial a block; a packed route may use every slot.
    const size_t slots = run_ ? shape.blocks : PARTIAL_SLOTS;
    checkCuda(cudaMemsetAsync(first_, 0, boards * sizeof(uint32_t), nullptr), "clear perft first");
    checkCuda(cudaMemsetAsync(partials_, 0, slots * sizeof(uint64_t), nullptr), "clear perft partials");
    launcher(first_, partials_);
    checkCuda(cudaGetLastError(), "perft count");
    launchExclusiveScan(first_, prefix_, boards, scanScratch_, windowSum_);
    launchParentSums(first_, prefix_, source.slotParents, boards, parentSums);
    launchWindowTotals(partials_, static_cast<uint32_t>(slots), windowSum_, sums_ + SUM_PARTIALS);
    checkCuda(cudaGetLastError(), "perft task sums");
    totals_.frontierBoards += boards;
    ++totals_.launches;
    if (packedRuns_) {
        // The packed run's buffers are read by what was just queued.
        waitForStream(nullptr, "perft packed count");
        packedRuns_.reset();
        packedBuffers_.releaseAll();
    }
}

// A route that reads what only its family's pack builds: the frontier goes to the host as records, is
// packed like a corpus of the route's selection and uploaded.
Launcher SubtreeCounter::packedLauncher(const FrontierSource& source, const LaunchShape& shape) {
    launchHexaFrontier(source, frontierRecords_);
    checkCuda(cudaGetLastError(), "perft frontier");
    Stopwatch pack(totals_.packSeconds);
    Corpus corpus;
    corpus.hexaBoards.resize(shape.boards);
    copyToHost(corpus.hexaBoards.data(), frontierRecords_, shape.boards * sizeof(HexaBitBoardPosition),
               "copy perft frontier");
    corpus.positions.reserve(shape.boards);
    for (const HexaBitBoardPosition& board : corpus.hexaBoards) corpus.positions.push_back(positionFromHexa(board));

    // Every family packs what the route reads of it: its own layout, and the counters it borrows.
    packedRuns_ = std::make_unique<FamilyRuns>();
    packedRuns_->pack(corpus, selectionOf({route_}));
    context_.shared = {};
    packedRuns_->upload(packedBuffers_, context_.shared);
    return packedRuns_->runFor(route_)->launcher(route_.rep, route_.mode, route_.lanes, shape, context_);
}

}  // namespace varnhold
