#include "perft/tool.h"

#include <exception>
#include <iomanip>
#include <iostream>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "cluster/cluster.h"
#include "common/json_text.h"
#include "common/report_file.h"
#include "gpu/host_memory.h"
#include "gpu/upload.h"
#include "perft/checkpoint.h"
#include "perft/command_line.h"
#include "perft/perft.h"
#include "perft/subtree_counter.h"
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
    out << "  \"device_hash_mb\": " << o.deviceHashMegabytes << ",\n";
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
    out << "  \"device_hash_hits\": " << r.deviceHashHits << ",\n";
    out << "  \"batches\": " << r.batches << ",\n";
    out << "  \"device_launches\": " << r.traffic.launches << ",\n";
    out << "  \"device_waits\": " << r.traffic.waits << ",\n";
    out << "  \"device_copies\": " << r.traffic.copies << ",\n";
    out << "  \"device_copy_bytes\": " << r.traffic.copiedBytes << ",\n";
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

// What the device walk asked of the device, in all and per batch: "device: 3 batches, 120 launches, 40
// waits, 159 copies of 1234567 bytes; per batch 40.0 launches, 13.3 waits, 53.0 copies of 411522 bytes",
// and with its table "; 3284 boards from its table".
void writeTrafficLine(std::ostream& out, const PerftResult& r, bool deviceTable) {
    const DeviceTraffic& t = r.traffic;
    out << "device: " << r.batches << " batches, " << t.launches << " launches, " << t.waits << " waits, " << t.copies
        << " copies of " << t.copiedBytes << " bytes";
    if (r.batches > 0) {
        const double n = static_cast<double>(r.batches);
        out << std::setprecision(1) << "; per batch " << t.launches / n << " launches, " << t.waits / n << " waits, "
            << t.copies / n << " copies of " << std::setprecision(0) << t.copiedBytes / n << " bytes";
    }
    if (deviceTable) out << "; " << r.deviceHashHits << " boards from its table";
    out << "\n";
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
        const std::string lower = options.deviceHashMegabytes != 0 ? "; a smaller --batch or --device-hash needs less"
                                                                   : "; a smaller --batch needs less";
        try {
            return countPerftOnRanks(
                root, options.depth, route, options.batch, {options.hashMegabytes, options.deviceHashMegabytes},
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
    writeTrafficLine(std::cout, result, options.deviceHashMegabytes != 0);
    if (report) report->commit([&](std::ostream& out) { writeJson(out, options, result); });
}

}  // namespace

int perftMain(int argc, char** argv) {
    return runAsRanks("varnhold-perft", [&] { run(argc, argv); });
}

}  // namespace varnhold
