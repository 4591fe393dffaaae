#include "perft/perft.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "cluster/cluster.h"
#include "gpu/check.h"
#include "gpu/host_memory.h"
#include "perft/count_thread.h"
#include "perft/host_walk.h"
#include "perft/subtree_counter.h"
#include "perft/transposition_table.h"
#include "positions/hexa_board.h"
#include "registry/families.h"

namespace varnhold {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace
Variant perftRoute(const std::string& name) {
    for (const Variant& variant : selectVariants("all")) {
        if (variant.name != name) continue;
        if (!isFullChessLegal(variant))
            throw std::runtime_error("route " + name + " is not a full chess-legal counter");
        return variant;
    }
    throw std::runtime_error("unknown route: " + name);
}

std::string moveText(HostMove move) {
    static const char PROMOTION[4] = {'n', 'b', 'r', 'q'};
    std::string text;
    for (int square : {moveFrom(move), moveTo(move)}) {
        text += static_cast<char>('a' + fileOf(square));
        text += static_cast<char>('1' + rankOf(square));
    }
    const uint16_t flags = moveFlags(move);
    if (flags >= PromoteKnight) text += PROMOTION[flags & 3];
    return text;
}

namespace {

// The device's counts and times of a count.
void takeTotals(PerftResult& result, const SubtreeTotals& totals) {
    result.packSeconds = totals.packSeconds;
    result.deviceExpandSeconds = totals.expandSeconds;
    result.countSeconds = totals.countSeconds;
    result.frontierBoards = totals.frontierBoards;
    result.launches = totals.launches;
    result.deviceHashHits = totals.tableHits;
    result.batches = totals.batches;
    result.traffic = totals.traffic;
}

// The divide table of the root moves and the time of the count, the host's share being what the device's
// parts leave of it.
void finishResult(PerftResult& result, const MoveList& rootMoves, const std::vector<uint64_t>& subtotals,
                  Clock::time_point start) {
    for (size_t i = 0; i < subtotals.size(); ++i) result.divide.push_back({moveText(rootMoves[i]), subtotals[i]});
    std::sort(result.divide.begin(), result.divide.end(),
              [](const DivideEntry& a, const DivideEntry& b) { return a.move < b.move; });
    result.seconds = secondsSince(start);
    result.expandSeconds =
        std::max(0.0, result.seconds - result.packSeconds - result.deviceExpandSeconds - result.countSeconds);
}

uint32_t perftTaskPlies(uint32_t depth, const PerftTables& tables) {
    const uint32_t plies = tables.device != 0 ? PERFT_DEVICE_TABLE_PLIES
                           : tables.host != 0 ? PERFT_HASHED_DEVICE_PLIES
                                              : PERFT_DEVICE_PLIES;
    return std::min(depth - 1, plies);
}

// Room the table leaves the rest of the process (its small allocations, the move lists of the walk).
constexpr uint64_t TABLE_MARGIN = uint64_t{64} << 20;

// The table of a count: `megabytes` MB at most, and no more than the memory the process may still have
// beside the device counter's (the least of the machine's available memory, the control group's limit and
// the address-space limit), so that a table that fills never gets the process killed. A table held below
// --hash says so once, when it is full.
std::unique_ptr<TranspositionTable> makeTable(uint64_t megabytes, const SubtreeCounter& counter) {
    if (megabytes == 0) return nullptr;
    const std::string shortage =
        "out of host memory for a hash of " + std::to_string(megabytes) + " MB; a smaller --hash needs less";
    // The workers' stacks are address space the first launch maps, after the table has taken its room.
    const HostRoom room = hostRoom();
    const uint64_t beside = counter.hostBytes() + TABLE_MARGIN;
    const uint64_t mapBeside = beside + counter.workerBytes();
    uint64_t fit = room.memory > beside ? room.memory - beside : 0;
    if (room.addressSpace != UINT64_MAX)
        fit = std::min(fit, room.addressSpace > mapBeside ? room.addressSpace - mapBeside : 0);
    if (fit < (uint64_t{1} << 20) && fit < (megabytes << 20)) throw std::runtime_error(shortage);
    try {
        auto table = std::make_unique<TranspositionTable>(megabytes, fit);
        table->onStoppedShort = [megabytes](uint64_t held) {
            const ClusterPlace& place = clusterPlace();
            std::cerr << "varnhold-perft: " << (place.size > 1 ? "rank " + std::to_string(place.rank) + ": " : "")
                      << "the hash table stops at " << held << " MB of the " << megabytes
                      << " MB of --hash: the memory this process may have holds no more beside its batches\n"
                      << std::flush;
        };
        return table;
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(shortage);
    }
}

}  // namespace

PerftResult countPerft(const Position& root, uint32_t depth, const Variant& route, uint32_t batch,
                       const PerftTables& tables, const PerftProgress& progress, Checkpoint* checkpoint) {
    const auto start = Clock::now();
    PerftResult result;
    const HexaBitBoardPosition rootBoard = hexaFromPosition(root);
    MoveList rootMoves;
    const uint32_t rootCount = generateLegalMoves(rootBoard, rootMoves);
    std::vector<uint64_t> subtotals(rootCount, 0);
    // Every count of the process runs on the count thread, the only one that launches.
    if (depth > 0) startCountThread();
    if (depth == 0) {
        result.total = 1;
    } else if (depth == 1) {
        // The root itself is the frontier; each root move is one leaf.
        SubtreeCounter device(route, 1, root.sideToMove, batch);
        std::vector<uint64_t> counts;
        CountJob job;
        onCountThread(job, [&] { device.count({rootBoard}, counts); });
        job.get();
        result.total = counts[0];
        std::fill(subtotals.begin(), subtotals.end(), 1);
        takeTotals(result, device.totals());
    } else {
        const uint32_t taskPlies = perftTaskPlies(depth, tables);
        const int taskSide = root.sideToMove ^ static_cast<int>((depth - taskPlies) & 1);
        SubtreeCounter device(route, taskPlies, taskSide, batch, tables.device);
        const std::unique_ptr<TranspositionTable> table = makeTable(tables.host, device);
        const auto walker = std::make_unique<HostWalk>(device, table.get(), taskPlies, rootCount);  // 300 KB of lists
        HostWalk& walk = *walker;
        const uint64_t taken = checkpoint != nullptr ? checkpoint->takenLeaves() : 0;
        walk.onProgress = [&](uint64_t leaves, double done) {
            if (progress) progress(taken + leaves, done, secondsSince(start));
        };
        for (uint32_t move = 0; move < rootCount; ++move) {
            if (checkpoint != nullptr && checkpoint->finished()[move]) continue;
            HexaBitBoardPosition child = rootBoard;
            applyMove(child, rootMoves[move]);
            walk.rootMove(child, depth - 1, move);
            if (checkpoint != nullptr) {
                walk.finish();  // the root move's count is whole once its last batch is counted
                checkpoint->record(move, walk.subtotals()[move]);
            }
        }
        walk.finish();
        result.total = walk.leaves();
        result.hashHits = walk.hits();
        subtotals = walk.subtotals();
        if (checkpoint != nullptr) {
            for (uint32_t move = 0; move < rootCount; ++move) {
                if (checkpoint->finished()[move]) subtotals[move] = *checkpoint->finished()[move];
            }
            addLeaves(result.total, taken);
            result.checkpointSubtrees = checkpoint->takenSubtrees();
            result.checkpointLeaves = taken;
        }
        takeTotals(result, device.totals());
    }

    if (depth == 0) subtotals.clear();  // no divide table
    finishResult(result, rootMoves, subtotals, start);
    return result;
}

PerftCut perftCut(const Position& root, uint32_t depth, int ranks) {
    const HexaBitBoardPosition rootBoard = hexaFromPosition(root);
    MoveList moves;
    const uint32_t moveCount = generateLegalMoves(rootBoard, moves);
    const size_t wanted = ranks < 2 ? 0 : PERFT_ITEMS_PER_RANK * static_cast<size_t>(ranks);
    PerftCut cut;
    for (uint32_t i = 0; i < moveCount; ++i) {
        cut.boards.push_back(rootBoard);
        applyMove(cut.boards.back(), moves[i]);
        cut.rootMoves.push_back(i);
    }
    while (cut.boards.size() < wanted && cut.ply + 1 < depth) {
        PerftCut deeper;
        deeper.ply = cut.ply + 1;
        MoveList list;
        for (size_t k = 0; k < cut.boards.size(); ++k) {
            const uint32_t count = generateLegalMoves(cut.boards[k], list);
            for (uint32_t i = 0; i < count; ++i) {
                deeper.boards.push_back(cut.boards[k]);
                applyMove(deeper.boards.back(), list[i]);
                deeper.rootMoves.push_back(cut.rootMoves[k]);
            }
        }
        cut = std::move(deeper);
    }
    return cut;
}

namespace {

// Counts one subtree of a cut; between() runs after every launch of the route.
using SubtreeCount = std::function<uint64_t(size_t item, const std::function<void()>& between)>;

// A rank other than 0: counts the subtrees rank 0 hands out until there are none, sending each value with
// this rank's tallies.
void takeSubtrees(const SubtreeCount& countItem, const std::function<WorkTallies()>& tallies) {
    WorkTaker taker;
    try {
        size_t item = 0;
        while (taker.next(item)) {
            const uint64_t leaves = countItem(item, [] {});
            taker.done(item, leaves, tallies());
        }
    } catch (const PeerFailed&) {
        throw;
    } catch (...) {
        taker.fail();
        throw;
    }
}

// Rank 0: hands out the subtrees of the cut that the checkpoint does not hold and counts some itself,
// recording each value in the checkpoint as it comes in. Returns every subtree's leaves; others gets the
// other ranks' tallies.
std::vector<uint64_t> dealSubtrees(const SubtreeCount& countItem, size_t subtrees, Checkpoint* checkpoint,
                                   const std::function<void(uint64_t nodes, double done)>& progress,
                                   WorkTallies& others) {
    std::vector<bool> done(subtrees, false);
    size_t finished = 0;
    if (checkpoint != nullptr) {
        for (size_t k = 0; k < done.size(); ++k) done[k] = checkpoint->finished()[k].has_value();
        finished = checkpoint->takenSubtrees();
    }
    WorkDealer dealer(subtrees, done);
    for (size_t k = 0; k < done.size(); ++k) {
        if (done[k]) dealer.record(k, *checkpoint->finished()[k]);
    }
    const auto keep = [&](size_t item, uint64_t leaves) {
        ++finished;
        if (checkpoint != nullptr) checkpoint->record(item, leaves);
    };
    dealer.onValue = keep;
    try {
        size_t item = 0;
        while (dealer.take(item)) {
            const uint64_t leaves = countItem(item, [&] {
                dealer.serve();
                if (!progress) return;
                uint64_t sum = 0;
                for (uint64_t value : dealer.values()) sum += value;
                progress(sum, static_cast<double>(finished) / subtrees);
            });
            dealer.record(item, leaves);
            keep(item, leaves);
        }
        dealer.finish();
    } catch (const PeerFailed&) {
        throw;
    } catch (...) {
        dealer.fail();
        dealer.finish();
        throw;
    }
    others = dealer.tallies();
    return dealer.values();
}

}  // namespace

PerftResult countPerftOnRanks(const Position& root, uint32_t depth, const Variant& route, uint32_t batch,
                              const PerftTables& tables, const PerftProgress& progress, Checkpoint* checkpoint) {
    const ClusterPlace& place = clusterPlace();
    if (place.size < 2 || depth < 2) {
        if (place.rank != 0) return {};
        return countPerft(root, depth, route, batch, tables, progress, checkpoint);
    }
    const auto start = Clock::now();
    const HexaBitBoardPosition rootBoard = hexaFromPosition(root);
    MoveList rootMoves;
    const uint32_t rootCount = generateLegalMoves(rootBoard, rootMoves);
    const PerftCut items = perftCut(root, depth, place.size);
    const uint32_t plies = depth - items.ply;
    const uint32_t taskPlies = perftTaskPlies(plies + 1, tables);
    const int taskSide = root.sideToMove ^ static_cast<int>((depth - taskPlies) & 1);
    // The table and the device walk take the most memory of a run: every rank learns whether each rank has
    // them before any waits on another for work.
    std::unique_ptr<TranspositionTable> table;
    std::unique_ptr<SubtreeCounter> counter;
    std::exception_ptr setupError;
    try {
        startCountThread();
        counter = std::make_unique<SubtreeCounter>(route, taskPlies, taskSide, batch, tables.device);
        table = makeTable(tables.host, *counter);
    } catch (...) {
        setupError = std::current_exception();
    }
    if (anyRankFailed(setupError != nullptr) && !setupError) throw PeerFailed();
    if (setupError) std::rethrow_exception(setupError);
    SubtreeCounter& device = *counter;
    uint64_t hits = 0;
    const SubtreeCount countItem = [&](size_t item, const std::function<void()>& between) {
        const auto walk = std::make_unique<HostWalk>(device, table.get(), taskPlies, 1);
        walk->onProgress = [&](uint64_t, double) { between(); };
        walk->rootMove(items.boards[item], plies, 0);
        walk->finish();
        hits += walk->hits();
        return walk->leaves();
    };

    PerftResult result;
    if (place.rank != 0) {
        takeSubtrees(countItem, [&] {
            const SubtreeTotals& totals = device.totals();
            return WorkTallies{totals.frontierBoards, totals.launches, hits,
                               totals.batches,        totals.traffic,  totals.tableHits};
        });
        return result;
    }
    std::function<void(uint64_t, double)> dealt;
    if (progress) dealt = [&](uint64_t nodes, double done) { progress(nodes, done, secondsSince(start)); };
    WorkTallies others;
    const std::vector<uint64_t> values = dealSubtrees(countItem, items.boards.size(), checkpoint, dealt, others);

    std::vector<uint64_t> subtotals(rootCount, 0);
    for (size_t k = 0; k < items.boards.size(); ++k) {
        addLeaves(subtotals[items.rootMoves[k]], values[k]);
        addLeaves(result.total, values[k]);
    }
    takeTotals(result, device.totals());
    if (checkpoint != nullptr) {
        result.checkpointSubtrees = checkpoint->takenSubtrees();
        result.checkpointLeaves = checkpoint->takenLeaves();
    }
    result.frontierBoards += others.frontierBoards;
    result.launches += static_cast<uint32_t>(others.launches);
    result.hashHits = hits + others.hashHits;
    result.deviceHashHits += others.deviceHashHits;
    result.batches += others.batches;
    result.traffic += others.traffic;
    finishResult(result, rootMoves, subtotals, start);
    return result;
}

}  // namespace varnhold
