#include "perft/perft.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "cluster/cluster.h"
#include "common/command_line.h"
#include "common/json_text.h"
#include "common/program_exit.h"
#include "common/report_file.h"
#include "gpu/check.h"
#include "gpu/host_memory.h"
#include "gpu/runtime.h"
#include "perft/subtree_counter.h"
#include "perft/transposition_table.h"
#include "positions/corpus.h"
#include "positions/fen.h"
#include "positions/hexa_board.h"
#include "registry/family_runs.h"

#if defined(_WIN32)
#include <io.h>
#define VH_STDERR_IS_TERMINAL() (_isatty(_fileno(stderr)) != 0)
#else
#include <unistd.h>
#define VH_STDERR_IS_TERMINAL() (isatty(fileno(stderr)) != 0)
#endif

namespace varnhold {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Adds value to total, refusing a sum beyond 64 bits.
void addLeaves(uint64_t& total, uint64_t value) {
    if (value > std::numeric_limits<uint64_t>::max() - total) {
        throw std::runtime_error("the leaf count does not fit 64 bits");
    }
    total += value;
}

// The host's part of the count: the plies above the tasks, walked depth first in the generator's order.
// Each board `taskPlies` above the leaves becomes a task, and the device counts the tasks a batch at a
// time. With a table, a board whose count is stored is not walked again, and a board already waiting as
// a task of the current batch waits for that task's count.
//
// Counts flow into accumulators: the first `roots` are the divide subtotals, the others the interior
// boards walked since the last batch was counted (with a table only). An interior board's count is
// complete, and is stored, once the batch that holds its last task has been counted; boards close in
// post-order, so each closes after its children.
class HostWalk {
  public:
    HostWalk(SubtreeCounter& device, TranspositionTable* table, uint32_t taskPlies, uint32_t roots)
        : device_(device), table_(table), taskPlies_(taskPlies), roots_(roots, 0) {
        tasks_.reserve(device.taskCapacity());
    }

    // Walks the subtree of `plies` plies under a child of the root, whose leaves count for root move i.
    void rootMove(const HexaBitBoardPosition& child, uint32_t plies, uint32_t i) {
        move_ = i;
        visit(child, plies, i, 0);
    }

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

    void visit(const HexaBitBoardPosition& board, uint32_t plies, uint32_t target, uint32_t level) {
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

    void addTask(const HexaBitBoardPosition& board, uint32_t target) {
        const uint32_t task = static_cast<uint32_t>(tasks_.size());
        tasks_.push_back(board);
        uses_.push_back({task, target});
        if (table_ != nullptr) table_->store(board, taskPlies_, TranspositionTable::Kind::Task, task);
        flushWhenFull();
    }

    // A batch ends when its tasks fill the device's batch, or when the uses and closed boards waiting for
    // it, which grow with the hits too, pass four batches' worth.
    void flushWhenFull() {
        const size_t capacity = device_.taskCapacity();
        if (tasks_.size() == capacity || uses_.size() + closed_.size() >= 4 * capacity + 1024) flush();
    }

    void add(uint32_t target, uint64_t value) {
        addLeaves(target < roots_.size() ? roots_[target] : nodes_[target - roots_.size()].sum, value);
    }

    // The share of the tree walked on the host, judged by the root moves and their first ply.
    double walked() const {
        const double inMove = counts_[0] == 0 ? 0.0 : static_cast<double>(indices_[0]) / counts_[0];
        return (move_ + inMove) / static_cast<double>(roots_.size());
    }

    void flush() {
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

uint32_t parseDepth(const std::string& text) {
    const uint32_t depth = text == "0" ? 0 : parseCount(text, "--depth");
    if (depth > PERFT_MAX_DEPTH) {
        throw std::runtime_error("--depth must be at most " + std::to_string(PERFT_MAX_DEPTH) +
                                 ": deeper leaf counts do not fit 64 bits");
    }
    return depth;
}

uint32_t parseBatch(const std::string& text) {
    const uint32_t batch = parseCount(text, "--batch");
    if (batch > PERFT_MAX_BATCH) {
        throw std::runtime_error("--batch must be at most " + std::to_string(PERFT_MAX_BATCH) + " boards");
    }
    return batch;
}

uint64_t parseHash(const std::string& text) {
    const uint32_t megabytes = parseCount(text, "--hash");
    if (megabytes > PERFT_MAX_HASH_MB) {
        throw std::runtime_error("--hash must be at most " + std::to_string(PERFT_MAX_HASH_MB) + " MB");
    }
    return megabytes;
}

using Option = CommandOption<PerftOptions>;

const Option OPTIONS[] = {
    {"--divide", false, [](PerftOptions& o, const std::string&) { o.divide = true; }},
    {"--quiet", false, [](PerftOptions& o, const std::string&) { o.quiet = true; }},
    {"--fen", true, [](PerftOptions& o, const std::string& v) { o.fen = v; }},
    {"--depth", true,
     [](PerftOptions& o, const std::string& v) {
         o.depth = parseDepth(v);
         o.depthGiven = true;
     }},
    {"--route", true, [](PerftOptions& o, const std::string& v) { o.route = v; }},
    {"--batch", true, [](PerftOptions& o, const std::string& v) { o.batch = parseBatch(v); }},
    {"--hash", true, [](PerftOptions& o, const std::string& v) { o.hashMegabytes = parseHash(v); }},
    {"--json", true, [](PerftOptions& o, const std::string& v) { o.jsonPath = requirePath(v, "--json"); }},
    {"--checkpoint", true,
     [](PerftOptions& o, const std::string& v) { o.checkpointPath = requirePath(v, "--checkpoint"); }},
};

double rate(uint64_t nodes, double seconds) {
    return seconds > 0.0 ? static_cast<double>(nodes) / seconds : 0.0;
}

void writeJson(std::ostream& out, const PerftOptions& o, const PerftResult& r) {
    out << std::fixed << std::setprecision(6);
    out << "{\n";
    out << "  \"fen\": " << jsonString(o.fen) << ",\n";
    out << "  \"depth\": " << o.depth << ",\n";
    out << "  \"route\": " << jsonString(o.route) << ",\n";
    out << "  \"batch\": " << o.batch << ",\n";
    out << "  \"hash_mb\": " << o.hashMegabytes << ",\n";
    out << "  \"total\": " << r.total << ",\n";
    out << "  \"divide\": [";
    for (size_t i = 0; i < r.divide.size(); ++i) {
        out << (i == 0 ? "\n" : ",\n") << "    {\"move\": " << jsonString(r.divide[i].move)
            << ", \"nodes\": " << r.divide[i].nodes << "}";
    }
    out << (r.divide.empty() ? "],\n" : "\n  ],\n");
    out << "  \"frontier_boards\": " << r.frontierBoards << ",\n";
    out << "  \"launches\": " << r.launches << ",\n";
    out << "  \"hash_hits\": " << r.hashHits << ",\n";
    out << "  \"time_s\": " << r.seconds << ",\n";
    out << "  \"host_expand_s\": " << r.expandSeconds << ",\n";
    out << "  \"pack_upload_s\": " << r.packSeconds << ",\n";
    out << "  \"device_expand_s\": " << r.deviceExpandSeconds << ",\n";
    out << "  \"device_count_s\": " << r.countSeconds << ",\n";
    if (!o.checkpointPath.empty()) {
        out << "  \"checkpoint\": " << jsonString(o.checkpointPath) << ",\n";
        out << "  \"checkpoint_subtrees\": " << r.checkpointSubtrees << ",\n";
        out << "  \"checkpoint_leaves\": " << r.checkpointLeaves << ",\n";
    }
    out << "  \"nodes_per_s\": " << std::setprecision(1) << rate(r.total - r.checkpointLeaves, r.seconds) << "\n";
    out << "}\n";
}

// The progress line on standard error, rewritten in place; shown once a count runs for a second.
class ProgressLine {
  public:
    // `suffix` ends every line (what was taken from a checkpoint).
    ProgressLine(bool enabled, std::string suffix) : enabled_(enabled), suffix_(std::move(suffix)) {}
    ~ProgressLine() { clear(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void update(uint64_t nodes, double done, double seconds) {
        if (!enabled_ || seconds < 1.0) return;
        std::ostringstream line;
        line << std::fixed << std::setprecision(0) << "\r" << nodes << " nodes, " << rate(nodes, seconds) << " nodes/s";
        if (done > 0.0 && done < 1.0) line << ", about " << seconds * (1.0 - done) / done << " s left";
        line << suffix_;
        const std::string text = line.str();
        std::cerr << text << std::string(width_ > text.size() ? width_ - text.size() : 0, ' ') << std::flush;
        width_ = std::max(width_, text.size());
    }

    void clear() {
        if (width_ == 0) return;
        std::cerr << '\r' << std::string(width_, ' ') << '\r' << std::flush;
        width_ = 0;
    }

  private:
    bool enabled_;
    std::string suffix_;
    size_t width_ = 0;
};

// A note of the tool on standard error (not an error: the count goes on).
void printNote(const std::string& text) {
    std::cerr << "varnhold-perft: " << text << "\n" << std::flush;
}

void run(int argc, char** argv) {
    const bool printer = clusterPlace().rank == 0;
    PerftOptions options;
    Variant route;
    Position root{};
    std::optional<ReportFile> report;
    std::optional<Checkpoint> checkpoint;
    // Every rank sets itself up alike; a rank that cannot makes them all stop before the count.
    std::exception_ptr setupError;
    try {
        options = parsePerftOptions(argc, argv);
        if (!options.help) {
            route = perftRoute(options.route);
            root = requirePlayable(parseFen(options.fen));
            selectRankDevice();
            loadDeviceTables();
            // A report that can never be written is refused before the count, not after it.
            if (!options.jsonPath.empty() && printer) report.emplace(options.jsonPath);
            // Rank 0 keeps the checkpoint, cut as the count will cut the tree; a count of fewer than two
            // plies has nothing to resume.
            if (!options.checkpointPath.empty() && printer && options.depth >= 2) {
                const PerftCut cut = perftCut(root, options.depth, clusterPlace().size);
                MoveList rootMoves;
                generateLegalMoves(hexaFromPosition(root), rootMoves);
                CheckpointKey key{options.fen, hexaFromPosition(root), options.depth, options.route, cut.ply, {}};
                for (const uint32_t move : cut.rootMoves) key.subtreeMoves.push_back(moveText(rootMoves[move]));
                checkpoint.emplace(options.checkpointPath, key, printNote);
            }
        }
    } catch (...) {
        setupError = std::current_exception();
    }
    if (clusterPlace().size > 1 && anyRankFailed(setupError != nullptr) && !setupError) throw PeerFailed();
    if (setupError) std::rethrow_exception(setupError);
    if (options.help) {
        if (printer) printPerftUsage(std::cout);
        return;
    }

    std::string fromCheckpoint;
    if (checkpoint && checkpoint->takenSubtrees() > 0) {
        fromCheckpoint = ", " + std::to_string(checkpoint->takenSubtrees()) + " of " +
                         std::to_string(checkpoint->subtrees()) + " subtrees from the checkpoint";
    }
    ProgressLine progress(printer && !options.quiet && VH_STDERR_IS_TERMINAL(), fromCheckpoint);
    // The batch is what the count's memory grows with, so a shortage names the option that lowers it.
    const PerftResult result = [&] {
        // The table fits itself to the memory the batches leave, so a shortage is the batches'.
        const std::string what = " for batches of " + std::to_string(options.batch) + " boards";
        const std::string lower = "; a smaller --batch needs less";
        try {
            return countPerftOnRanks(
                root, options.depth, route, options.batch, options.hashMegabytes,
                [&progress](uint64_t nodes, double done, double seconds) { progress.update(nodes, done, seconds); },
                checkpoint ? &*checkpoint : nullptr);
        } catch (const std::bad_alloc&) {
            throw std::runtime_error("out of host memory" + what + lower);
        } catch (const WorkerRoomShortage& shortage) {
            throw std::runtime_error("out of host memory" + what + " beside the thread stacks of one worker (" +
                                     std::to_string(shortage.stackBytes >> 20) + " MiB of address space)" + lower);
        } catch (const DeviceMemoryShortage&) {
            throw std::runtime_error(
                std::string(VARNHOLD_HOST_BACKEND ? "out of host memory" : "out of device memory") + what + lower);
        }
    }();
    progress.clear();
    if (!printer) return;

    if (options.divide) {
        for (const DivideEntry& entry : result.divide) std::cout << entry.move << ": " << entry.nodes << "\n";
    }
    std::cout << "total: " << result.total << "\n";
    std::cout << std::fixed << std::setprecision(3) << "time: " << result.seconds << " s, " << std::setprecision(0)
              << rate(result.total - result.checkpointLeaves, result.seconds) << " nodes/s\n";
    if (report) report->commit([&](std::ostream& out) { writeJson(out, options, result); });
}

}  // namespace

PerftOptions parsePerftOptions(int argc, const char* const* argv) {
    PerftOptions options;
    if (!parseCommandLine(argc, argv, options, OPTIONS)) {
        options.help = true;
        return options;
    }
    if (!options.depthGiven) throw std::runtime_error("--depth is required");
    return options;
}

void printPerftUsage(std::ostream& out) {
    out << "varnhold-perft: exact leaf counts of the legal move tree, last ply counted by a lab variant\n"
           "\n"
           "Usage:\n"
           "  varnhold-perft [--fen FEN] --depth N [--divide] [--route VARIANT] [--batch N] [--hash MB]\n"
           "                 [--json PATH] [--checkpoint FILE] [--quiet]\n"
           "\n"
           "  --fen FEN        position to count from, default the start position\n"
           "  --depth N        plies, 0 to "
        << PERFT_MAX_DEPTH
        << "\n"
           "  --divide         one line per legal root move with its leaf count, then the total\n"
           "  --route VARIANT  a full_chess_legal variant of varnhold --list, default "
        << PERFT_DEFAULT_ROUTE
        << "\n"
           "  --batch N        boards a ply of a chunk holds (and per launch), 1 to "
        << PERFT_MAX_BATCH << ", default " << PERFT_DEFAULT_BATCH
        << "\n"
           "  --hash MB        keep the counts of subtrees in a table of MB megabytes, 1 to "
        << PERFT_MAX_HASH_MB
        << "; default none\n"
           "  --json PATH      write position, depth, route, total, divide table, time and rate\n"
           "  --checkpoint FILE  record each finished subtree in FILE; run again with it to resume\n"
           "  --quiet          no progress line on standard error\n";
}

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

uint32_t perftTaskPlies(uint32_t depth, bool hashed) {
    return std::min(depth - 1, hashed ? PERFT_HASHED_DEVICE_PLIES : PERFT_DEVICE_PLIES);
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
    const uint64_t room = hostRoom().memory, beside = counter.hostBytes() + TABLE_MARGIN;
    const uint64_t fit = room > beside ? room - beside : 0;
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
                       uint64_t hashMegabytes, const PerftProgress& progress, Checkpoint* checkpoint) {
    const auto start = Clock::now();
    PerftResult result;
    const HexaBitBoardPosition rootBoard = hexaFromPosition(root);
    MoveList rootMoves;
    const uint32_t rootCount = generateLegalMoves(rootBoard, rootMoves);
    std::vector<uint64_t> subtotals(rootCount, 0);
    if (depth == 0) {
        result.total = 1;
    } else if (depth == 1) {
        // The root itself is the frontier; each root move is one leaf.
        SubtreeCounter device(route, 1, root.sideToMove, batch);
        std::vector<uint64_t> counts;
        device.count({rootBoard}, counts);
        result.total = counts[0];
        std::fill(subtotals.begin(), subtotals.end(), 1);
        takeTotals(result, device.totals());
    } else {
        const uint32_t taskPlies = perftTaskPlies(depth, hashMegabytes != 0);
        const int taskSide = root.sideToMove ^ static_cast<int>((depth - taskPlies) & 1);
        SubtreeCounter device(route, taskPlies, taskSide, batch);
        const std::unique_ptr<TranspositionTable> table = makeTable(hashMegabytes, device);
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

PerftResult countPerftOnRanks(const Position& root, uint32_t depth, const Variant& route, uint32_t batch,
                              uint64_t hashMegabytes, const PerftProgress& progress, Checkpoint* checkpoint) {
    const ClusterPlace& place = clusterPlace();
    if (place.size < 2 || depth < 2) {
        if (place.rank != 0) return {};
        return countPerft(root, depth, route, batch, hashMegabytes, progress, checkpoint);
    }
    const auto start = Clock::now();
    const HexaBitBoardPosition rootBoard = hexaFromPosition(root);
    MoveList rootMoves;
    const uint32_t rootCount = generateLegalMoves(rootBoard, rootMoves);
    const PerftCut items = perftCut(root, depth, place.size);
    const uint32_t plies = depth - items.ply;
    const uint32_t taskPlies = perftTaskPlies(plies + 1, hashMegabytes != 0);
    const int taskSide = root.sideToMove ^ static_cast<int>((depth - taskPlies) & 1);
    // The table and the device walk take the most memory of a run: every rank learns whether each rank has
    // them before any waits on another for work.
    std::unique_ptr<TranspositionTable> table;
    std::unique_ptr<SubtreeCounter> counter;
    std::exception_ptr setupError;
    try {
        counter = std::make_unique<SubtreeCounter>(route, taskPlies, taskSide, batch);
        table = makeTable(hashMegabytes, *counter);
    } catch (...) {
        setupError = std::current_exception();
    }
    if (anyRankFailed(setupError != nullptr) && !setupError) throw PeerFailed();
    if (setupError) std::rethrow_exception(setupError);
    SubtreeCounter& device = *counter;
    uint64_t hits = 0;
    // Counts one item; between() runs after every launch of the route.
    const auto countItem = [&](size_t item, const std::function<void()>& between) {
        const auto walk = std::make_unique<HostWalk>(device, table.get(), taskPlies, 1);
        walk->onProgress = [&](uint64_t, double) { between(); };
        walk->rootMove(items.boards[item], plies, 0);
        walk->finish();
        hits += walk->hits();
        return walk->leaves();
    };

    PerftResult result;
    if (place.rank != 0) {
        WorkTaker taker;
        try {
            size_t item = 0;
            while (taker.next(item)) {
                const uint64_t leaves = countItem(item, [] {});
                taker.done(item, leaves, {device.totals().frontierBoards, device.totals().launches, hits});
            }
        } catch (const PeerFailed&) {
            throw;
        } catch (...) {
            taker.fail();
            throw;
        }
        return result;
    }

    // The subtrees the checkpoint holds are not handed out; every other one is recorded as it comes in.
    std::vector<bool> done(items.boards.size(), false);
    size_t finished = 0;
    if (checkpoint != nullptr) {
        for (size_t k = 0; k < done.size(); ++k) done[k] = checkpoint->finished()[k].has_value();
        finished = checkpoint->takenSubtrees();
    }
    WorkDealer dealer(items.boards.size(), done);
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
                progress(sum, static_cast<double>(finished) / items.boards.size(), secondsSince(start));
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

    std::vector<uint64_t> subtotals(rootCount, 0);
    for (size_t k = 0; k < items.boards.size(); ++k) {
        addLeaves(subtotals[items.rootMoves[k]], dealer.values()[k]);
        addLeaves(result.total, dealer.values()[k]);
    }
    takeTotals(result, device.totals());
    if (checkpoint != nullptr) {
        result.checkpointSubtrees = checkpoint->takenSubtrees();
        result.checkpointLeaves = checkpoint->takenLeaves();
    }
    result.frontierBoards += dealer.tallies().frontierBoards;
    result.launches += static_cast<uint32_t>(dealer.tallies().launches);
    result.hashHits = hits + dealer.tallies().hashHits;
    finishResult(result, rootMoves, subtotals, start);
    return result;
}

int perftMain(int argc, char** argv) {
    return runAsRanks("varnhold-perft", [&] { run(argc, argv); });
}

}  // namespace varnhold
