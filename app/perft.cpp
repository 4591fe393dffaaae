#include "app/perft.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>

#include "app/families.h"
#include "app/options.h"
#include "app/program_exit.h"
#include "app/runner.h"
#include "encodings/geometry_tables.h"
#include "gpu/check.h"
#include "gpu/runtime.h"
#include "positions/chess_tables.h"
#include "positions/corpus.h"
#include "positions/fen.h"
#include "positions/hexa_board.h"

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

// The frontier boards of one batch with the root move each lies under, and the counting of a batch on
// the route's kernel. Holds its arrays from batch to batch, so the walk allocates nothing per node.
class BatchCounter {
  public:
    BatchCounter(const Variant& route, uint32_t batch, PerftResult& result, std::vector<uint64_t>& subtotals)
        : route_(route), capacity_(batch), result_(result), subtotals_(subtotals) {
        corpus_.positions.reserve(batch);
        corpus_.hexaBoards.reserve(batch);
        roots_.reserve(batch);
    }

    // Adds a frontier board; counts the batch when it is full.
    void add(const HexaBitBoardPosition& board, uint32_t root) {
        corpus_.hexaBoards.push_back(board);
        corpus_.positions.push_back(positionFromHexa(board));
        roots_.push_back(root);
        if (roots_.size() == capacity_) flush();
    }

    // Counts the boards gathered so far, if any.
    void flush() {
        if (roots_.empty()) return;
        const auto packStart = Clock::now();
        FamilyRun* run = nullptr;
        const std::vector<std::unique_ptr<FamilyRun>> runs = packRoute(run);
        DeviceBuffers buffers;
        RunContext context;
        context.firstPosition = corpus_.positions.front();  // every frontier board has its side to move
        for (UploadStage stage : UPLOAD_STAGES) {
            for (const auto& each : runs) each->upload(stage, buffers, context.shared);
        }
        const uint32_t boards = static_cast<uint32_t>(roots_.size());
        const LaunchShape shape{gridBlocks(route_.lanes, boards, 1, PERFT_THREADS), PERFT_THREADS, boards, 1};
        const Launcher launcher = run->launcher(route_.rep, route_.mode, route_.lanes, shape, context);
        const auto countStart = Clock::now();
        result_.packSeconds += std::chrono::duration<double>(countStart - packStart).count();

        const LaunchOutputs out = launchOnce(boards, launcher);
        result_.countSeconds += secondsSince(countStart);

        uint64_t boardSum = 0;
        for (uint32_t i = 0; i < boards; ++i) {
            boardSum += out.first[i];
            subtotals_[roots_[i]] += out.first[i];
        }
        if (boardSum != out.signal) {
            throw std::runtime_error("route " + route_.name + " gave block partials of " + std::to_string(out.signal) +
                                     " but board counts of " + std::to_string(boardSum));
        }
        if (out.signal > std::numeric_limits<uint64_t>::max() - result_.total) {
            throw std::runtime_error("the leaf count does not fit 64 bits");
        }
        result_.total += out.signal;
        result_.frontierBoards += boards;
        ++result_.launches;
        buffers.releaseAll();
        corpus_.positions.clear();
        corpus_.hexaBoards.clear();
        roots_.clear();
    }

  private:
    // The family runs the route needs, in the registry's order: its own family's, packed for the route
    // alone, or every family's, packed whole, when the route also reads other families' views. `own` is
    // the run that serves the route.
    std::vector<std::unique_ptr<FamilyRun>> packRoute(FamilyRun*& own) const {
        const Family* family = familyOf(route_.rep);
        const bool everyFamily = family->readsOtherFamilies(route_.rep);
        std::vector<std::unique_ptr<FamilyRun>> runs;
        for (const Family* row : families()) {
            if (row != family && !everyFamily) continue;
            runs.push_back(row->start());
            if (row == family) own = runs.back().get();
            if (everyFamily) {
                runs.back()->pack(corpus_);
            } else {
                runs.back()->packFor(corpus_, route_.rep, route_.mode);
            }
        }
        return runs;
    }

    const Variant& route_;
    uint32_t capacity_;
    PerftResult& result_;
    std::vector<uint64_t>& subtotals_;
    Corpus corpus_;
    std::vector<uint32_t> roots_;
};

// Visits every position `plies` plies below a board, depth first in move-list order, with one move list
// per ply kept for the whole walk.
class TreeWalk {
  public:
    template <typename Visit>
    void visit(const HexaBitBoardPosition& board, uint32_t plies, const Visit& leaf) {
        walk(board, plies, 0, leaf);
    }

    // The share of the subtree walked so far, judged by the first two plies.
    double done() const {
        if (counts_[0] == 0) return 0.0;
        const double inner = counts_[1] == 0 ? 0.0 : static_cast<double>(indices_[1]) / counts_[1];
        return (indices_[0] + inner) / counts_[0];
    }

  private:
    template <typename Visit>
    void walk(const HexaBitBoardPosition& board, uint32_t plies, uint32_t level, const Visit& leaf) {
        if (plies == 0) {
            leaf(board);
            return;
        }
        MoveList& list = lists_[level];
        const uint32_t count = generateLegalMoves(board, list);
        counts_[level] = count;
        for (uint32_t i = 0; i < count; ++i) {
            indices_[level] = i;
            HexaBitBoardPosition next = board;
            applyMove(next, list[i]);
            walk(next, plies - 1, level + 1, leaf);
        }
        indices_[level] = count;
    }

    std::array<MoveList, PERFT_MAX_DEPTH> lists_;
    std::array<uint32_t, PERFT_MAX_DEPTH> indices_{};
    std::array<uint32_t, PERFT_MAX_DEPTH> counts_{};
};

// An option whose value is the next argument, whatever that argument looks like.
struct ValueOption {
    const char* name;
    void (*apply)(PerftOptions& options, const std::string& value);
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

const ValueOption VALUE_OPTIONS[] = {
    {"--fen", [](PerftOptions& o, const std::string& v) { o.fen = v; }},
    {"--depth", [](PerftOptions& o, const std::string& v) { o.depth = parseDepth(v); }},
    {"--route", [](PerftOptions& o, const std::string& v) { o.route = v; }},
    {"--batch", [](PerftOptions& o, const std::string& v) { o.batch = parseBatch(v); }},
    {"--json",
     [](PerftOptions& o, const std::string& v) {
         // An empty path would silently write no report.
         if (v.empty()) throw std::runtime_error("--json needs a file path");
         o.jsonPath = v;
     }},
};

// A JSON string of text, valid whatever bytes it holds: quotes, backslashes and control characters are
// escaped, well-formed UTF-8 is kept, and any other byte becomes the code point of its value (\u00XX).
std::string jsonString(const std::string& text) {
    std::ostringstream out;
    out << '"' << std::hex << std::setfill('0');
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t sequence = c >= 0x80 ? utf8SequenceLength(text, i) : 0;
        if (sequence != 0) {
            out << text.substr(i, sequence);
            i += sequence;
            continue;
        }
        if (c == '"' || c == '\\') {
            out << '\\' << c;
        } else if (c < 0x20 || c >= 0x7f) {
            out << "\\u" << std::setw(4) << static_cast<int>(c);
        } else {
            out << c;
        }
        ++i;
    }
    out << '"';
    return out.str();
}

double rate(uint64_t nodes, double seconds) {
    return seconds > 0.0 ? static_cast<double>(nodes) / seconds : 0.0;
}

void writeJson(const std::string& path, const PerftOptions& o, const PerftResult& r) {
    const std::filesystem::path target(path);
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("failed to open json output: " + path);
    out << std::fixed << std::setprecision(6);
    out << "{\n";
    out << "  \"fen\": " << jsonString(o.fen) << ",\n";
    out << "  \"depth\": " << o.depth << ",\n";
    out << "  \"route\": " << jsonString(o.route) << ",\n";
    out << "  \"batch\": " << o.batch << ",\n";
    out << "  \"total\": " << r.total << ",\n";
    out << "  \"divide\": [";
    for (size_t i = 0; i < r.divide.size(); ++i) {
        out << (i == 0 ? "\n" : ",\n") << "    {\"move\": " << jsonString(r.divide[i].move)
            << ", \"nodes\": " << r.divide[i].nodes << "}";
    }
    out << (r.divide.empty() ? "],\n" : "\n  ],\n");
    out << "  \"frontier_boards\": " << r.frontierBoards << ",\n";
    out << "  \"launches\": " << r.launches << ",\n";
    out << "  \"time_s\": " << r.seconds << ",\n";
    out << "  \"host_expand_s\": " << r.expandSeconds << ",\n";
    out << "  \"pack_upload_s\": " << r.packSeconds << ",\n";
    out << "  \"device_count_s\": " << r.countSeconds << ",\n";
    out << "  \"nodes_per_s\": " << std::setprecision(1) << rate(r.total, r.seconds) << "\n";
    out << "}\n";
    if (!out) throw std::runtime_error("failed to write json output: " + path);
}

// The progress line on standard error, rewritten in place; shown once a count runs for a second.
class ProgressLine {
  public:
    explicit ProgressLine(bool enabled) : enabled_(enabled) {}
    ~ProgressLine() { clear(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void update(uint64_t nodes, double done, double seconds) {
        if (!enabled_ || seconds < 1.0) return;
        std::ostringstream line;
        line << std::fixed << std::setprecision(0) << "\r" << nodes << " nodes, " << rate(nodes, seconds) << " nodes/s";
        if (done > 0.0 && done < 1.0) line << ", about " << seconds * (1.0 - done) / done << " s left";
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
    size_t width_ = 0;
};

void run(int argc, char** argv) {
    const PerftOptions options = parsePerftOptions(argc, argv);
    if (options.help) {
        printPerftUsage(std::cout);
        return;
    }
    const Variant route = perftRoute(options.route);
    const Position root = requirePlayable(parseFen(options.fen));

    checkCuda(cudaSetDevice(0), "set device");
    loadGeometryTables();
    // A failed copy has printed its line; a route on a partial table would count wrongly.
    if (!InitOldPerftTables()) throw std::runtime_error("old perft tables not copied to the device");

    // A report that can never be written is refused before the count, not after it.
    if (!options.jsonPath.empty() && std::filesystem::is_directory(options.jsonPath)) {
        throw std::runtime_error("failed to open json output: " + options.jsonPath);
    }

    ProgressLine progress(!options.quiet && VH_STDERR_IS_TERMINAL());
    // The batch is what the count's memory grows with, so a shortage names the option that lowers it.
    const PerftResult result = [&] {
        try {
            return countPerft(
                root, options.depth, route, options.batch,
                [&progress](uint64_t nodes, double done, double seconds) { progress.update(nodes, done, seconds); });
        } catch (const std::bad_alloc&) {
            throw std::runtime_error("out of host memory for batches of " + std::to_string(options.batch) +
                                     " boards; a smaller --batch needs less");
        }
    }();
    progress.clear();

    if (options.divide) {
        for (const DivideEntry& entry : result.divide) std::cout << entry.move << ": " << entry.nodes << "\n";
    }
    std::cout << "total: " << result.total << "\n";
    std::cout << std::fixed << std::setprecision(3) << "time: " << result.seconds << " s, " << std::setprecision(0)
              << rate(result.total, result.seconds) << " nodes/s\n";
    if (!options.jsonPath.empty()) writeJson(options.jsonPath, options, result);
}

}  // namespace

PerftOptions parsePerftOptions(int argc, const char* const* argv) {
    PerftOptions options;
    bool depthGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return options;
        }
        if (arg == "--divide") {
            options.divide = true;
            continue;
        }
        if (arg == "--quiet") {
            options.quiet = true;
            continue;
        }
        const ValueOption* option = nullptr;
        for (const ValueOption& candidate : VALUE_OPTIONS) {
            if (arg == candidate.name) option = &candidate;
        }
        if (option == nullptr) throw std::runtime_error("unknown option: " + arg);
        if (i + 1 >= argc) throw std::runtime_error("missing value for " + arg);
        option->apply(options, argv[++i]);
        depthGiven = depthGiven || arg == "--depth";
    }
    if (!depthGiven) throw std::runtime_error("--depth is required");
    return options;
}

void printPerftUsage(std::ostream& out) {
    out << "varnhold-perft: exact leaf counts of the legal move tree, last ply counted by a lab variant\n"
           "\n"
           "Usage:\n"
           "  varnhold-perft [--fen FEN] --depth N [--divide] [--route VARIANT] [--batch N] [--json PATH] [--quiet]\n"
           "\n"
           "  --fen FEN        position to count from, default the start position\n"
           "  --depth N        plies, 0 to "
        << PERFT_MAX_DEPTH
        << "\n"
           "  --divide         one line per legal root move with its leaf count, then the total\n"
           "  --route VARIANT  a full_chess_legal variant of varnhold --list, default "
        << PERFT_DEFAULT_ROUTE
        << "\n"
           "  --batch N        frontier boards per launch, 1 to "
        << PERFT_MAX_BATCH << ", default " << PERFT_DEFAULT_BATCH
        << "\n"
           "  --json PATH      write position, depth, route, total, divide table, time and rate\n"
           "  --quiet          no progress line on standard error\n";
}

Variant perftRoute(const std::string& name) {
    for (const Variant& variant : selectVariants("all")) {
        if (variant.name != name) continue;
        if (!isFullChessLegal(variant))
            throw std::runtime_error("route " + name + " is not a full chess-legal counter");
        if (!hasKernel(variant)) throw std::runtime_error("route " + name + " not built yet");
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

PerftResult countPerft(const Position& root, uint32_t depth, const Variant& route, uint32_t batch,
                       const PerftProgress& progress) {
    const auto start = Clock::now();
    PerftResult result;
    const HexaBitBoardPosition rootBoard = hexaFromPosition(root);
    MoveList rootMoves;
    const uint32_t rootCount = generateLegalMoves(rootBoard, rootMoves);
    std::vector<uint64_t> subtotals(std::max<uint32_t>(rootCount, 1), 0);
    BatchCounter counter(route, batch, result, subtotals);

    if (depth == 0) {
        result.total = 1;
    } else if (depth == 1) {
        // The root itself is the frontier; each root move is one leaf.
        counter.add(rootBoard, 0);
        counter.flush();
        std::fill(subtotals.begin(), subtotals.end(), 1);
    } else {
        TreeWalk walk;
        for (uint32_t i = 0; i < rootCount; ++i) {
            HexaBitBoardPosition child = rootBoard;
            applyMove(child, rootMoves[i]);
            walk.visit(child, depth - 2, [&](const HexaBitBoardPosition& board) {
                const uint32_t before = result.launches;
                counter.add(board, i);
                if (progress && result.launches != before) {
                    progress(result.total, (i + walk.done()) / rootCount, secondsSince(start));
                }
            });
        }
        counter.flush();
    }

    if (depth >= 1) {
        for (uint32_t i = 0; i < rootCount; ++i) result.divide.push_back({moveText(rootMoves[i]), subtotals[i]});
        std::sort(result.divide.begin(), result.divide.end(),
                  [](const DivideEntry& a, const DivideEntry& b) { return a.move < b.move; });
    }
    result.seconds = secondsSince(start);
    result.expandSeconds = std::max(0.0, result.seconds - result.packSeconds - result.countSeconds);
    return result;
}

int perftMain(int argc, char** argv) {
    return exitStatusOf("varnhold-perft", [&] { run(argc, argv); });
}

}  // namespace varnhold
