#include "microbench/piece_cost_lab.h"

#include <stdexcept>

#include "microbench/legal_board.h"
#include "microbench/nsym_latency_lab.h"
#include "microbench/piece_cost_kernels.h"
#include "positions/fen.h"

namespace varnhold {
namespace {

constexpr const char* START = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
constexpr const char* KIWI = "r3k2r/p1ppqpb1/bn2pnp1/2PpP3/1p2P3/2N2N2/PPQBBPPP/R3K2R w KQkq - 0 1";
constexpr const char* OPEN_SAFE = "7k/8/8/8/3K4/8/8/8 w - - 0 1";
constexpr const char* SLIDER_PRESSURE = "3q3k/8/8/8/3K4/8/8/8 w - - 0 1";
constexpr const char* BOXED = "7k/8/2q1r3/8/3K4/2b1n3/8/8 w - - 0 1";
constexpr const char* ROOK_CENTER = "7k/8/8/8/3R4/8/8/K7 w - - 0 1";
constexpr const char* BISHOP_CENTER = "7k/8/8/8/3B4/8/8/K7 w - - 0 1";
constexpr const char* QUEEN_CENTER = "7k/8/8/8/3Q4/8/8/K7 w - - 0 1";
constexpr const char* QUEEN_PINNED = "4r1k1/8/8/8/8/8/4Q3/4K3 w - - 0 1";

constexpr const char* HEADER =
    "| piece | scenario | moves | cycles_min | cycles_med | cycles_p95 | cycles_max | note |\n"
    "|---|---|---:|---:|---:|---:|---:|---|\n";

bool isPowerOfTwo(uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// The device copies of one scenario: samples identical boards and their danger maps.
struct ScenarioUpload {
    LabArray<LegalBoard> boards;
    LabArray<uint64_t> danger;
};

struct RunGeometry {
    uint32_t samples, reps, block, grid;
    uint32_t mask() const { return samples - 1; }
};

void writeRow(std::ostream& out, const PieceScenario& row, const CycleStats& stats) {
    out << "| " << pieceCostKindName(row.kind) << " | " << row.name;
    writeStatColumns(out, stats);
    out << row.note << " |\n";
}

}  // namespace

const char* pieceCostKindName(uint32_t kind) {
    static constexpr const char* NAMES[] = {"pawn",
                                            "knight",
                                            "bishop",
                                            "rook",
                                            "queen",
                                            "king",
                                            "all",
                                            "king-point",
                                            "king-early",
                                            "king-map",
                                            "king-pre",
                                            "state",
                                            "bishop-fill",
                                            "rook-fill",
                                            "queen-fill",
                                            "all-exact",
                                            "all-refresh",
                                            "refresh-state",
                                            "refresh-state-danger"};
    return kind >= 1 && kind <= 19 ? NAMES[kind - 1] : "unknown";
}

const std::vector<PieceScenario>& pieceCostScenarios() {
    static const std::vector<PieceScenario> rows = {
        {"quiet_push", PieceCostPawn, "4k3/8/8/8/8/8/4P3/4K3 w - - 0 1", "single pawn e2, quiet/double push"},
        {"promotion", PieceCostPawn, "7k/4P3/8/8/8/8/8/K7 w - - 0 1", "single pawn e7, promotion fanout"},
        {"ep_xray", PieceCostPawn, "4r1k1/8/8/3pP3/8/8/8/4K3 w - d6 0 1", "en-passant candidate exposing rook xray"},
        {"center_open", PieceCostKnight, "4k3/8/8/8/3N4/8/8/4K3 w - - 0 1", "center knight, no pin/check"},
        {"pinned", PieceCostKnight, "4r1k1/8/8/8/8/8/4N3/4K3 w - - 0 1", "knight pinned on king file"},
        {"center_open", PieceCostBishop, BISHOP_CENTER, "open-board bishop from d4"},
        {"pinned", PieceCostBishop, "4r1k1/8/8/8/8/8/4B3/4K3 w - - 0 1", "bishop pinned by rook xray"},
        {"center_open", PieceCostRook, ROOK_CENTER, "open-board rook from d4"},
        {"pinned_line", PieceCostRook, "4r1k1/8/8/8/8/8/4R3/4K3 w - - 0 1", "rook pinned but can move on line"},
        {"center_open", PieceCostQueen, QUEEN_CENTER, "open-board queen from d4"},
        {"pinned_line", PieceCostQueen, QUEEN_PINNED, "queen pinned but can move on line"},
        {"open_safe/current_map", PieceCostKingMap, OPEN_SAFE, "one-shot danger map + popcount"},
        {"open_safe/old_point", PieceCostKingPoint, OPEN_SAFE, "old per-target make/test route"},
        {"open_safe/early_point", PieceCostKingEarly, OPEN_SAFE, "per-target attack-order early fail"},
        {"open_safe/pre_danger", PieceCostKingPre, OPEN_SAFE, "precomputed danger-map lower bound"},
        {"slider_pressure/current_map", PieceCostKingMap, SLIDER_PRESSURE,
         "one-shot danger map + popcount under queen pressure"},
        {"slider_pressure/old_point", PieceCostKingPoint, SLIDER_PRESSURE,
         "old per-target make/test route under queen pressure"},
        {"slider_pressure/early_point", PieceCostKingEarly, SLIDER_PRESSURE, "early fail under queen pressure"},
        {"slider_pressure/pre_danger", PieceCostKingPre, SLIDER_PRESSURE,
         "precomputed danger-map lower bound under queen pressure"},
        {"boxed/current_map", PieceCostKingMap, BOXED, "one-shot danger map, most king targets attacked"},
        {"boxed/old_point", PieceCostKingPoint, BOXED, "old per-target route, most king targets attacked"},
        {"boxed/early_point", PieceCostKingEarly, BOXED, "early fail, most king targets attacked"},
        {"boxed/pre_danger", PieceCostKingPre, BOXED, "precomputed danger-map lower bound, most king targets attacked"},
        {"start/current_full", PieceCostAll, START, "current LegalBoard full legal counter"},
        {"start/refresh_state", PieceCostRefreshState, START, "one-pass refresh without king danger"},
        {"start/refresh_state_danger", PieceCostRefreshStateDanger, START,
         "one-pass refresh including king danger map"},
        {"start/old_exact", PieceCostAllExact, START, "old perft full legal counter after LegalBoard conversion"},
        {"kiwi/current_full", PieceCostAll, KIWI, "current LegalBoard full legal counter, tactical/castling stress"},
        {"kiwi/refresh_state", PieceCostRefreshState, KIWI,
         "one-pass refresh without king danger, tactical/castling stress"},
        {"kiwi/refresh_state_danger", PieceCostRefreshStateDanger, KIWI,
         "one-pass refresh including king danger map, tactical/castling stress"},
        {"kiwi/old_exact", PieceCostAllExact, KIWI, "old perft full legal counter, tactical/castling stress"},
    };
    return rows;
}

const std::vector<PieceScenario>& stateSplitScenarios() {
    static const std::vector<PieceScenario> rows = {
        {"state/open_safe", PieceCostState, OPEN_SAFE, "shared check/pin/mask setup only"},
        {"rook_center/current_raw", PieceCostRook, ROOK_CENTER, "rook legal reducer with prebuilt state"},
        {"rook_center/fill_raw", PieceCostRookFill, ROOK_CENTER, "rook fill reducer with prebuilt state"},
        {"bishop_center/current_raw", PieceCostBishop, BISHOP_CENTER, "bishop legal reducer with prebuilt state"},
        {"bishop_center/fill_raw", PieceCostBishopFill, BISHOP_CENTER, "bishop fill reducer with prebuilt state"},
        {"queen_center/current_raw", PieceCostQueen, QUEEN_CENTER, "queen legal reducer with prebuilt state"},
        {"queen_center/fill_raw", PieceCostQueenFill, QUEEN_CENTER, "queen fill reducer with prebuilt state"},
        {"queen_pinned/current_raw", PieceCostQueen, QUEEN_PINNED, "pinned queen current reducer with prebuilt state"},
        {"queen_pinned/fill_raw", PieceCostQueenFill, QUEEN_PINNED, "fill route falls back when pin state is active"},
    };
    return rows;
}

void requirePieceCostSamples(const LabOptions& options) {
    if (!isPowerOfTwo(labSamples(options))) throw std::runtime_error("--piece-cost --boards must be a power of two");
}

namespace {

ScenarioUpload uploadScenario(const PieceScenario& row, uint32_t samples, const char* boardLabel,
                              const char* dangerLabel) {
    const LegalBoard board = toLegalBoard(parseFen(row.fen));
    return ScenarioUpload{LabArray<LegalBoard>(std::vector<LegalBoard>(samples, board), boardLabel),
                          LabArray<uint64_t>(std::vector<uint64_t>(samples, dangerMap(board)), dangerLabel)};
}

void runPieceCostTable(const RunGeometry& g, LabArray<uint64_t>& cycles, LabArray<uint32_t>& signals,
                       std::ostream& out) {
    for (const PieceScenario& row : pieceCostScenarios()) {
        ScenarioUpload upload = uploadScenario(row, g.samples, "piece board corpus", "piece danger corpus");
        cycles.clear("clear piece cycles");
        signals.clear("clear piece signals");
        launchPieceCost(row.kind, g.grid, g.block, upload.boards.get(), g.mask(), g.reps, upload.danger.get(),
                        cycles.get(), signals.get());
        checkLaunch("piece-cost launch", "piece-cost sync");
        const std::vector<uint64_t> cycleValues = cycles.copyOut("copy piece cycles");
        const std::vector<uint32_t> signalValues = signals.copyOut("copy piece signals");
        writeRow(out, row, cycleStats(cycleValues, signalValues[0], g.reps));
        upload.boards.release("free piece board corpus");
        upload.danger.release("free piece danger corpus");
    }
}

void runStateSplitTable(const RunGeometry& g, LabArray<uint64_t>& cycles, LabArray<uint32_t>& signals,
                        std::ostream& out) {
    for (const PieceScenario& row : stateSplitScenarios()) {
        ScenarioUpload upload = uploadScenario(row, g.samples, "raw piece board corpus", "raw piece danger corpus");
        LabArray<LegalMaskState> states(g.samples, "alloc raw legal states");
        LabArray<uint32_t> kingSquares(g.samples, "alloc raw king squares");
        launchPrepLegalState(g.grid, g.block, upload.boards.get(), g.mask(), states.get(), kingSquares.get());
        checkLaunch("prep raw legal states launch", "prep raw legal states sync");
        cycles.clear("clear raw cycles");
        signals.clear("clear raw signals");
        launchPieceRawCost(row.kind, g.grid, g.block, upload.boards.get(), states.get(), kingSquares.get(), g.mask(),
                           g.reps, upload.danger.get(), cycles.get(), signals.get());
        checkLaunch("raw piece-cost launch", "raw piece-cost sync");
        const std::vector<uint64_t> cycleValues = cycles.copyOut("copy raw cycles");
        const std::vector<uint32_t> signalValues = signals.copyOut("copy raw signals");
        writeRow(out, row, cycleStats(cycleValues, signalValues[0], g.reps));
        upload.boards.release("free raw piece board corpus");
        upload.danger.release("free raw piece danger corpus");
        states.release("free raw states");
        kingSquares.release("free raw king squares");
    }
}

}  // namespace

void runPieceCostLab(const LabOptions& options, std::ostream& out) {
    requirePieceCostSamples(options);
    RunGeometry g;
    g.samples = labSamples(options);
    g.reps = labReps(options);
    g.block = options.threads;
    g.grid = (g.samples + g.block - 1) / g.block;

    LabArray<uint64_t> cycles(g.samples, "alloc piece cycles");
    LabArray<uint32_t> signals(g.samples, "alloc piece signals");
    out << "Piece-cost legal movegen microbench: samples=" << g.samples << " reps=" << g.reps << " threads=" << g.block
        << "\n\n"
        << HEADER;
    runPieceCostTable(g, cycles, signals, out);
    out << "\nState-split legal reducer microbench: shared state is prebuilt before timing.\n\n" << HEADER;
    runStateSplitTable(g, cycles, signals, out);
    cycles.release("free piece cycles");
    signals.release("free piece signals");
    runNsymLatencyLab(options, out);
}

}  // namespace varnhold
