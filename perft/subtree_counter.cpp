#include "perft/subtree_counter.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>

#include "gpu/check.h"
#include "gpu/host_memory.h"
#include "gpu/traffic.h"
#include "kernels/launch_limits.h"
#include "perft/tree_steps.h"
#include "positions/movegen.h"
#include "registry/families.h"
#include "registry/family_runs.h"

namespace varnhold {
namespace {

using Clock = std::chrono::steady_clock;

// Threads per block of every counting launch.
constexpr uint32_t COUNT_THREADS = 256;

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

template <typename T>
void download(std::vector<T>& host, const T* device, size_t count, const char* label) {
    host.resize(count);
    copyToHost(host.data(), device, count * sizeof(T), label);
}

uint64_t sumOf(const std::vector<uint64_t>& values) {
    return std::accumulate(values.begin(), values.end(), uint64_t{0});
}

}  // namespace

SubtreeCounter::SubtreeCounter(const Variant& route, uint32_t plies, int side, uint32_t batch)
    : route_(route),
      plies_(plies),
      side_(side),
      batch_(batch),
      capacity_(std::max<uint32_t>(batch, MOVE_LIST_CAPACITY)) {
    if (plies_ == 0) throw std::invalid_argument("a subtree count needs at least one ply");
    const DeviceTraffic before = deviceTraffic();
    // Levels of records: every ply above the last, or the tasks themselves when they are the last ply.
    levels_.resize(std::max<uint32_t>(plies_ - 1, 1));
    for (size_t k = 0; k < levels_.size(); ++k) {
        Level& level = levels_[k];
        level.boards = buffers_.allocate<HexaBitBoardPosition>(capacity_, "perft level boards");
        if (k > 0) level.tasks = buffers_.allocate<uint32_t>(capacity_, "perft level tasks");
        level.counts = buffers_.allocate<uint32_t>(capacity_, "perft level counts");
        level.offsets = buffers_.allocate<uint32_t>(capacity_, "perft level offsets");
    }
    // Task t is board t of the first level.
    std::vector<uint32_t> taskNumbers(batch_);
    std::iota(taskNumbers.begin(), taskNumbers.end(), 0u);
    levels_[0].tasks = buffers_.upload(taskNumbers, "perft task numbers");

    frontierTasks_ = buffers_.allocate<uint32_t>(capacity_, "perft frontier tasks");
    first_ = buffers_.allocate<uint32_t>(capacity_, "perft first");
    partials_ = buffers_.allocate<uint64_t>(PARTIAL_SLOTS, "perft partials");
    sumPartials_ = buffers_.allocate<uint64_t>(MAX_BLOCKS, "perft sum partials");
    taskSums_ = buffers_.allocate<unsigned long long>(batch_, "perft task sums");

    context_.firstPosition.sideToMove = static_cast<uint8_t>(sideOf(plies_ - 1));
    const Family* family = familyOf(route_.rep);
    run_ = family->start();
    if (family->readsOtherFamilies(route_.rep) ||
        !run_->reserveFrontier(route_.rep, route_.mode, capacity_, buffers_)) {
        run_.reset();
        frontierRecords_ = buffers_.allocate<HexaBitBoardPosition>(capacity_, "perft frontier records");
    }
    fitMemory();
    totals_.traffic += deviceTraffic() - before;
}

// Under an address-space limit the host backend's workers are fitted beside the buffers and what the host
// still allocates per board of a level while it counts: the tasks and their counts, each level's child
// counts and offsets, and for a route that counts a packed corpus the chunk as positions, records and the
// packs its families make of them. A count with room for not even one worker cannot run. The buffers' pages
// are taken as they are first written, so a count the machine's memory (or the control group's) cannot
// hold is refused now rather than ended by the kernel part way.
void SubtreeCounter::fitMemory() {
    uint64_t perBoard = sizeof(HexaBitBoardPosition) + sizeof(uint64_t) + 2 * sizeof(uint32_t) * levels_.size();
    if (!run_) {
        perBoard += sizeof(Position) + sizeof(HexaBitBoardPosition);
        const PackSelection selection = selectionOf({route_});
        const PackedBytes packed = FamilyRuns().packedBytes(selection);
        perBoard += packed.host + packed.device;
    }
    if (fitBackendWorkers(COUNT_THREADS, perBoard * capacity_) == 0) {
        throw WorkerRoomShortage(backendWorkerBytes(COUNT_THREADS));
    }
    hostBytes_ = perBoard * capacity_ + (VARNHOLD_HOST_BACKEND ? buffers_.bytes() : 0);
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
    counting_ = true;
    {
        Stopwatch pack(totals_.packSeconds);
        if (n > 0) {
            copyToDevice(levels_[0].boards, tasks.data(), n * sizeof(HexaBitBoardPosition), "upload perft tasks");
        }
        checkCuda(cudaMemset(taskSums_, 0, n * sizeof(unsigned long long)), "clear perft task sums");
    }
    progress_ = progress;
    counted_ = 0;
    walk(0, n);
    std::vector<unsigned long long> sums;
    download(sums, taskSums_, n, "copy perft task sums");
    counts.assign(sums.begin(), sums.end());
    counting_ = false;
    totals_.traffic += deviceTraffic() - before;
    ++totals_.batches;
}

// The boards of level `level` have plies_ - level plies under them.
void SubtreeCounter::walk(uint32_t level, uint32_t boards) {
    Level& here = levels_[level];
    here.size = boards;
    if (plies_ - level == 1) {
        here.begin = 0;
        here.end = boards;
        countFrontier({here.boards, here.tasks, nullptr, boards, sideOf(level), frontierTasks_}, boards);
        if (progress_) progress_(counted_, doneAfterChunk(level));
        return;
    }
    {
        Stopwatch expand(totals_.expandSeconds);
        launchChildCounts(sideOf(level), here.boards, boards, here.counts);
        checkCuda(cudaGetLastError(), "perft child counts");
        download(here.hostCounts, here.counts, boards, "copy perft child counts");
    }
    const bool lastExpansion = plies_ - level == 2;
    for (uint32_t begin = 0; begin < boards;) {
        // The parents whose children fit the batch together, and at least one.
        uint32_t end = begin;
        uint32_t children = 0;
        here.hostOffsets.clear();
        do {
            here.hostOffsets.push_back(children);
            children += here.hostCounts[end++];
        } while (end < boards && children + here.hostCounts[end] <= batch_);
        if (children == 0) {
            begin = end;
            continue;
        }
        here.begin = begin;
        here.end = end;
        FrontierSource source{here.boards + begin, here.tasks + begin, here.offsets,
                              end - begin,         sideOf(level),      nullptr};
        {
            Stopwatch expand(totals_.expandSeconds);
            copyToDevice(here.offsets, here.hostOffsets.data(), here.hostOffsets.size() * sizeof(uint32_t),
                         "upload perft offsets");
            if (!lastExpansion) {
                Level& next = levels_[level + 1];
                source.tasks = next.tasks;
                launchHexaFrontier(source, next.boards);
                checkCuda(cudaGetLastError(), "perft expansion");
                waitForDevice("perft expansion");
            }
        }
        if (lastExpansion) {
            source.tasks = frontierTasks_;
            countFrontier(source, children);
            if (progress_) progress_(counted_, doneAfterChunk(level));
        } else {
            walk(level + 1, children);
        }
        begin = end;
    }
}

double SubtreeCounter::doneAfterChunk(uint32_t level) const {
    double done = 1.0;  // of the chunk
    for (uint32_t k = level + 1; k-- > 0;) {
        const Level& l = levels_[k];
        done = l.size == 0 ? 1.0 : (l.begin + done * (l.end - l.begin)) / l.size;
    }
    return done;
}

uint64_t SubtreeCounter::countFrontier(const FrontierSource& source, uint32_t boards) {
    if (boards == 0) return 0;
    const LaunchShape shape{gridBlocks(route_.lanes, boards, 1, COUNT_THREADS), COUNT_THREADS, boards, 1};
    Launcher launcher;
    if (run_) {
        Stopwatch expand(totals_.expandSeconds);
        run_->writeFrontier(source);
        checkCuda(cudaGetLastError(), "perft frontier");
        waitForDevice("perft frontier");
        launcher = run_->launcher(route_.rep, route_.mode, route_.lanes, shape, context_);
    } else {
        launcher = packedLauncher(source, boards, shape);
    }

    Stopwatch count(totals_.countSeconds);
    // A route over the frontier layout writes one partial a block; a packed route may use every slot.
    const size_t slots = run_ ? shape.blocks : PARTIAL_SLOTS;
    const size_t sumSlots = treeStepShape(boards).blocks;
    checkCuda(cudaMemset(first_, 0, boards * sizeof(uint32_t)), "clear perft first");
    checkCuda(cudaMemset(partials_, 0, slots * sizeof(uint64_t)), "clear perft partials");
    checkCuda(cudaMemset(sumPartials_, 0, sumSlots * sizeof(uint64_t)), "clear perft sum partials");
    launcher(first_, partials_);
    checkCuda(cudaGetLastError(), "perft count");
    launchTaskSums(first_, frontierTasks_, boards, taskSums_, sumPartials_);
    checkCuda(cudaGetLastError(), "perft task sums");
    std::vector<uint64_t> partials;
    download(partials, partials_, slots, "copy perft partials");
    std::vector<uint64_t> sums;
    download(sums, sumPartials_, sumSlots, "copy perft sum partials");
    const uint64_t signal = sumOf(partials);
    const uint64_t boardSum = sumOf(sums);
    if (boardSum != signal) {
        throw std::runtime_error("route " + route_.name + " gave block partials of " + std::to_string(signal) +
                                 " but board counts of " + std::to_string(boardSum));
    }
    totals_.frontierBoards += boards;
    ++totals_.launches;
    counted_ += signal;
    packedRuns_.reset();
    packedBuffers_.releaseAll();
    return signal;
}

// A route that reads what only its family's pack builds: the frontier goes to the host as records, is
// packed like a corpus of the route's selection and uploaded.
Launcher SubtreeCounter::packedLauncher(const FrontierSource& source, uint32_t boards, const LaunchShape& shape) {
    {
        Stopwatch expand(totals_.expandSeconds);
        launchHexaFrontier(source, frontierRecords_);
        checkCuda(cudaGetLastError(), "perft frontier");
        waitForDevice("perft frontier");
    }
    Stopwatch pack(totals_.packSeconds);
    Corpus corpus;
    download(corpus.hexaBoards, frontierRecords_, boards, "copy perft frontier");
    corpus.positions.reserve(boards);
    for (const HexaBitBoardPosition& board : corpus.hexaBoards) corpus.positions.push_back(positionFromHexa(board));

    // Every family packs what the route reads of it: its own layout, and the counters it borrows.
    packedRuns_ = std::make_unique<FamilyRuns>();
    packedRuns_->pack(corpus, selectionOf({route_}));
    context_.shared = {};
    packedRuns_->upload(packedBuffers_, context_.shared);
    return packedRuns_->runFor(route_)->launcher(route_.rep, route_.mode, route_.lanes, shape, context_);
}

}  // namespace varnhold
