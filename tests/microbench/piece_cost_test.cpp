/*
 * Checks the piece-cost laboratory from two sides. The PieceCostLab tests run the whole laboratory
 * into a string, read its printed tables back with tableAfter and compare routes and move counts
 * row by row; timings are checked just for their order. The PieceCostRoutes tests launch single
 * kernels on positions read from a data file and compare the value of each board with a stored
 * count or with another route. Both use the geometry and perft tables, which the fixture loads
 * before its first test, and the raw routes also need the states prepared in SetUp.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "encodings/geometry_tables.h"
#include "microbench/lab_common.h"
#include "microbench/legal_board.h"
#include "microbench/piece_cost_kernels.h"
#include "microbench/piece_cost_lab.h"
#include "positions/chess_tables.h"
#include "positions/fen.h"
#include "positions/geometry.h"

namespace varnhold {
namespace {

constexpr const char* KIWI = "r3k2r/p1ppqpb1/bn2pnp1/2PpP3/1p2P3/2N2N2/PPQBBPPP/R3K2R w KQkq - 0 1";

struct TableRow {
    std::string route, scenario;
    uint32_t lanes = 0;  // the cooperative-warp table's column
    uint32_t moves = 0;
    double min = 0, median = 0, p95 = 0, max = 0;
};

// The data rows of the table that follows the line starting with `title`.
std::vector<TableRow> tableAfter(const std::string& text, const std::string& title, bool withLanes = false) {
    const size_t at = text.find(title);
    if (at == std::string::npos) return {};
    std::istringstream in(text.substr(at));
    std::string line;
    std::getline(in, line);
    std::vector<TableRow> rows;
    bool inTable = false;
    while (std::getline(in, line)) {
        // Lines between the title and the table are skipped; once the table has begun, the first
        // line without a leading bar ends it, so later tables are not read in.
        if (line.rfind("|", 0) != 0) {
            if (inTable) break;
            continue;
        }
        const bool header = rows.empty() && (line.find("| scenario |") != std::string::npos);
        inTable = true;
        if (line.rfind("|---", 0) == 0 || header) continue;
        std::vector<std::string> cells;
        // The leading bar and blank are cut here, the blank before each bar in the next line, and
        // the blank after a bar in the loop that follows, so "| pawn | x | 2 |" gives pawn, x and
        // 2. A cell after the first needs at least one character left for that loop, because
        // substr(1) throws on an empty string.
        std::istringstream cellsIn(line.substr(2));
        for (std::string cell; std::getline(cellsIn, cell, '|');) cells.push_back(cell.substr(0, cell.size() - 1));
        for (size_t i = 1; i < cells.size(); ++i) cells[i] = cells[i].substr(1);
        TableRow row;
        size_t c = 0;
        row.route = cells[c++];
        row.scenario = cells[c++];
        // The cooperative-warp table has one more column here; reading it with the wrong flag
        // would shift the columns that follow.
        if (withLanes) row.lanes = static_cast<uint32_t>(std::stoul(cells[c++]));
        row.moves = static_cast<uint32_t>(std::stoul(cells[c++]));
        row.min = std::stod(cells[c++]);
        row.median = std::stod(cells[c++]);
        row.p95 = std::stod(cells[c++]);
        row.max = std::stod(cells[c++]);
        rows.push_back(row);
    }
    return rows;
}

class PieceCostLab : public ::testing::Test {
  protected:
    // Runs once before the first test of each suite, derived fixtures included, so the tables are
    // there when positions are converted and kernels launched.
    static void SetUpTestSuite() {
        loadGeometryTables();
        InitOldPerftTables();
    }

    static std::string run(const LabOptions& options) {
        std::ostringstream out;
        runPieceCostLab(options, out);
        return out.str();
    }
};

// kiwi/refresh_state_danger: the refresh value 64 plus the king's safe targets and the attack map's size.
uint32_t kiwiRefreshDanger() {
    const LegalBoard board = toLegalBoard(parseFen(KIWI));
    const uint64_t map = dangerMap(board);
    const uint64_t own =
        board.pieces[0] | board.pieces[1] | board.pieces[2] | board.pieces[3] | board.pieces[4] | board.pieces[5];
    const uint64_t targets = kingAttackMask(lowestSquare(board.pieces[5])) & ~own;
    // If the king has no square to go to, the attack map is not counted and the value stays 64.
    return 64 + (targets ? popCount(targets & ~map) + popCount(map) : 0);
}

// The latency tables of the symbol board, printed after the piece-cost tables.
void expectLatencyTables(const std::string& text) {
    // The rows are in printing order, each with its route name and expected count. A route may
    // occur several times, so position and not name ties a row to its expectation.
    const std::vector<std::pair<const char*, uint32_t>> fullLegal = {
        {"generic", 20},        {"target", 20}, {"target", 20},         {"nostate-target", 20}, {"nostate-proof", 0},
        {"exact", 20},          {"state", 20},  {"easy", 20},           {"decode", 64},         {"pawns", 16},
        {"knights", 4},         {"sliders", 0}, {"king-targets", 0},    {"easy-fill", 20},      {"easy-fill-break", 20},
        {"target", 46},         {"target", 44}, {"nostate-target", 44}, {"nostate-proof", 0},   {"exact", 46},
        {"state", 46},          {"easy", 6},    {"decode", 4},          {"king-targets", 8},    {"easy-fill", 6},
        {"easy-fill-break", 6}, {"target", 6},  {"nostate-target", 6},  {"nostate-proof", 0},
    };
    const std::vector<TableRow> first = tableAfter(text, "DizuzeRuzeda full-legal latency microbench");
    ASSERT_EQ(first.size(), fullLegal.size());
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].route, fullLegal[i].first) << "row " << i + 1;
        EXPECT_EQ(first[i].moves, fullLegal[i].second) << first[i].scenario;
    }
    const std::vector<std::tuple<const char*, uint32_t, uint32_t>> cooperative = {
        {"warp32", 32, 20}, {"warp16", 16, 20},  {"warpf32", 32, 20}, {"warps32", 32, 20},
        {"warp32", 32, 44}, {"warpf32", 32, 44}, {"warp32", 32, 6},   {"warpf32", 32, 6},
    };
    const std::vector<TableRow> second =
        tableAfter(text, "DizuzeRuzeda cooperative-warp legal latency microbench", true);
    ASSERT_EQ(second.size(), cooperative.size());
    for (size_t i = 0; i < second.size(); ++i) {
        EXPECT_EQ(second[i].route, std::get<0>(cooperative[i])) << "row " << i + 1;
        EXPECT_EQ(second[i].lanes, std::get<1>(cooperative[i])) << second[i].scenario;
        EXPECT_EQ(second[i].moves, std::get<2>(cooperative[i])) << second[i].scenario;
    }
}

TEST_F(PieceCostLab, TablesListEveryScenarioWithItsCount) {
    // 64 samples in blocks of 96: a third of the threads have no sample; three reps per thread.
    const std::string text = run(LabOptions{64, 3, 96});
    EXPECT_EQ(text.rfind("Piece-cost legal movegen microbench: samples=64 reps=3 threads=96\n\n", 0), 0u);

    // The order has to match pieceCostScenarios(), whose names are compared at the same index. The
    // four king routes of a position share one count (8, 6 or 1), since they differ in method and
    // not in result.
    const std::vector<std::pair<const char*, uint32_t>> pieceCost = {
        {"pawn", 2},           {"pawn", 4},
        {"pawn", 1},           {"knight", 8},
        {"knight", 0},         {"bishop", 12},
        {"bishop", 0},         {"rook", 14},
        {"rook", 6},           {"queen", 26},
        {"queen", 6},          {"king-map", 8},
        {"king-point", 8},     {"king-early", 8},
        {"king-pre", 8},       {"king-map", 6},
        {"king-point", 6},     {"king-early", 6},
        {"king-pre", 6},       {"king-map", 1},
        {"king-point", 1},     {"king-early", 1},
        {"king-pre", 1},       {"all", 20},
        {"refresh-state", 64}, {"refresh-state-danger", 64},
        {"all-exact", 20},     {"all", 46},
        {"refresh-state", 64}, {"refresh-state-danger", kiwiRefreshDanger()},
        {"all-exact", 46},
    };
    const std::vector<TableRow> first = tableAfter(text, "Piece-cost legal movegen microbench");
    ASSERT_EQ(first.size(), pieceCost.size());
    for (size_t i = 0; i < first.size(); ++i) {
        SCOPED_TRACE(pieceCostScenarios()[i].name);
        EXPECT_EQ(first[i].route, pieceCost[i].first);
        EXPECT_EQ(first[i].scenario, pieceCostScenarios()[i].name);
        EXPECT_EQ(first[i].moves, pieceCost[i].second);
        // Cycle counts vary between runs, so only their order can be checked.
        EXPECT_LE(first[i].min, first[i].median);
        EXPECT_LE(first[i].median, first[i].p95);
        EXPECT_LE(first[i].p95, first[i].max);
    }

    // The fill variants must give the count of the plain route beside them, such as 14 for rook
    // and rook-fill.
    const std::vector<std::pair<const char*, uint32_t>> stateSplit = {
        {"state", 0},  {"rook", 14},       {"rook-fill", 14}, {"bishop", 12},    {"bishop-fill", 12},
        {"queen", 26}, {"queen-fill", 26}, {"queen", 6},      {"queen-fill", 6},
    };
    const std::vector<TableRow> second =
        tableAfter(text, "State-split legal reducer microbench: shared state is prebuilt before timing.");
    ASSERT_EQ(second.size(), stateSplit.size());
    for (size_t i = 0; i < second.size(); ++i) {
        SCOPED_TRACE(stateSplitScenarios()[i].name);
        EXPECT_EQ(second[i].route, stateSplit[i].first);
        EXPECT_EQ(second[i].scenario, stateSplitScenarios()[i].name);
        EXPECT_EQ(second[i].moves, stateSplit[i].second);
    }
    expectLatencyTables(text);
}

TEST_F(PieceCostLab, FewBoardsRunThirtyTwoSamplesAndNoItersRunsOnce) {
    const std::string text = run(LabOptions{20, 0, 256});
    EXPECT_EQ(text.rfind("Piece-cost legal movegen microbench: samples=32 reps=1 threads=256\n", 0), 0u);
    EXPECT_EQ(tableAfter(text, "Piece-cost legal movegen microbench")[0].moves, 2u);
    EXPECT_NE(text.find("\nDizuzeRuzeda full-legal latency microbench: samples=32 reps=1 threads=256\n\n"),
              std::string::npos);
    EXPECT_NE(text.find("\nDizuzeRuzeda cooperative-warp legal latency microbench: samples=32 reps=1\n\n"),
              std::string::npos);
}

TEST(PieceCostSamples, MustBeAPowerOfTwo) {
    for (uint32_t boards : {33u, 48u, 65535u}) {
        try {
            requirePieceCostSamples(LabOptions{boards, 1, 256});
            ADD_FAILURE() << boards << " boards accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "--piece-cost --boards must be a power of two");
        }
    }
    // 20 is no power of two itself but passes, because a count below 32 is raised to 32 samples.
    for (uint32_t boards : {1u, 20u, 32u, 64u, 65536u}) EXPECT_NO_THROW(requirePieceCostSamples(LabOptions{boards}));
}

TEST(CycleStats, PicksTheMedianAndP95Positions) {
    struct Case {
        uint32_t samples, median, p95;
    };
    // The positions are samples / 2 and samples * 95 / 100 rounded down: 33 gives 16 and 31, 1000
    // gives 500 and 950, and 65536 gives 32768 and 62259.
    for (const Case c : {Case{33, 16, 31}, Case{32, 16, 30}, Case{1000, 500, 950}, Case{65536, 32768, 62259}}) {
        std::vector<uint64_t> cycles(c.samples);
        // In sorted order entry k is k * 4 cycles, and over 4 repetitions this is k per
        // repetition, so a statistic equals its position. The reversed order fails if the values
        // are not sorted first. The count 30 / 4 is cut to 7.
        for (uint32_t i = 0; i < c.samples; ++i) cycles[i] = uint64_t{c.samples - 1 - i} * 4;  // reversed
        const CycleStats stats = cycleStats(cycles, 30, 4);
        EXPECT_EQ(stats.moves, 7u);
        EXPECT_EQ(stats.min, 0.0);
        EXPECT_EQ(stats.median, c.median) << c.samples;
        EXPECT_EQ(stats.p95, c.p95) << c.samples;
        EXPECT_EQ(stats.max, c.samples - 1.0);
    }
}

// ---- The routes on many boards ----------------------------------------------------------------------

struct Reachable {
    std::vector<LegalBoard> boards;  // padded to a power of two by repeating the first
    std::vector<uint64_t> danger;
    std::vector<uint32_t> counts;  // the engine's, for the unpadded boards
};

Reachable readReachable() {
    Reachable r;
    std::ifstream in(std::string(VARNHOLD_TESTDATA) + "/reachable-positions.tsv");
    std::string line;
    while (std::getline(in, line)) {
        // A data line is a FEN, a tab and the count; blank lines, lines starting with # and lines
        // without a tab are passed over.
        const size_t tab = line.find('\t');
        if (line.empty() || line[0] == '#' || tab == std::string::npos) continue;
        r.boards.push_back(toLegalBoard(parseFen(line.substr(0, tab))));
        r.counts.push_back(static_cast<uint32_t>(std::stoul(line.substr(tab + 1))));
    }
    // The launches get the sample count less one, which as a bit mask reaches all indices just
    // when the count is a power of two; 100 boards, say, are filled up to 128. The danger maps are
    // built afterwards so that both lists have the same length.
    size_t padded = 1;
    while (padded < r.boards.size()) padded *= 2;
    r.boards.resize(padded, r.boards.front());
    for (const LegalBoard& board : r.boards) r.danger.push_back(dangerMap(board));
    return r;
}

// Each test gets fresh device arrays, while the positions are read from disk once. SetUp fills
// states_ and kings_ by a launch that must have finished before values() starts a raw route, which
// is handed both.
class PieceCostRoutes : public PieceCostLab {
  protected:
    // The launches use samples_ / BLOCK blocks, so there must be at least 64 samples; a power of
    // two from 64 up divides without a rest and gives one thread per sample.
    static constexpr uint32_t BLOCK = 64;

    void SetUp() override {
        // A static local is filled by the first test and lives to the end of the process, so the
        // pointer r_ stays valid across tests.
        static const Reachable reachable = readReachable();
        r_ = &reachable;
        samples_ = static_cast<uint32_t>(r_->boards.size());
        boards_ = std::make_unique<LabArray<LegalBoard>>(r_->boards, "boards");
        danger_ = std::make_unique<LabArray<uint64_t>>(r_->danger, "danger");
        states_ = std::make_unique<LabArray<LegalMaskState>>(samples_, "states");
        kings_ = std::make_unique<LabArray<uint32_t>>(samples_, "kings");
        launchPrepLegalState(samples_ / BLOCK, BLOCK, boards_->get(), samples_ - 1, states_->get(), kings_->get());
        checkLaunch("prep", "prep sync");
    }

    // Each board's value of the route: with one rep, thread b counts board b alone.
    std::vector<uint32_t> values(uint32_t kind, bool raw) {
        LabArray<uint64_t> cycles(samples_, "cycles");
        LabArray<uint32_t> signals(samples_, "signals");
        // The raw launch is handed the states and kings made in SetUp; the other gets the boards
        // without them.
        if (raw) {
            launchPieceRawCost(kind, samples_ / BLOCK, BLOCK, boards_->get(), states_->get(), kings_->get(),
                               samples_ - 1, 1, danger_->get(), cycles.get(), signals.get());
        } else {
            launchPieceCost(kind, samples_ / BLOCK, BLOCK, boards_->get(), samples_ - 1, 1, danger_->get(),
                            cycles.get(), signals.get());
        }
        checkLaunch("launch", "sync");
        std::vector<uint32_t> out = signals.copyOut("copy");
        // The padding boards have no stored count, so their values are cut off before the
        // comparison.
        out.resize(r_->counts.size());
        return out;
    }

    const Reachable* r_ = nullptr;
    uint32_t samples_ = 0;
    std::unique_ptr<LabArray<LegalBoard>> boards_;
    std::unique_ptr<LabArray<uint64_t>> danger_;
    std::unique_ptr<LabArray<LegalMaskState>> states_;
    std::unique_ptr<LabArray<uint32_t>> kings_;
};

TEST_F(PieceCostRoutes, WholePositionRoutesEqualTheEngineCounts) {
    for (const auto& [kind, raw] : {std::pair{PieceCostAll, false}, std::pair{PieceCostAllRefresh, false},
                                    std::pair{PieceCostAllExact, false}, std::pair{PieceCostAll, true}}) {
        const std::vector<uint32_t> got = values(kind, raw);
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i], r_->counts[i]) << pieceCostKindName(kind) << (raw ? " raw" : "") << ", board " << i;
        }
    }
}

// Routes that compute one number by different methods give it on every board.
TEST_F(PieceCostRoutes, RoutesOfOneValueAgree) {
    struct Same {
        uint32_t kind;
        bool raw;
        uint32_t reference;
        bool referenceRaw;
    };
    // The first rows set different methods against each other, such as fill against plain; the
    // last ones set the raw launch against the normal one for one kind, which shows that prepared
    // state changes no value.
    const Same pairs[] = {
        {PieceCostKingPoint, false, PieceCostKingMap, false}, {PieceCostKingEarly, false, PieceCostKingMap, false},
        {PieceCostKingPre, false, PieceCostKingMap, false},   {PieceCostKing, false, PieceCostKingMap, false},
        {PieceCostBishopFill, true, PieceCostBishop, true},   {PieceCostRookFill, true, PieceCostRook, true},
        {PieceCostQueenFill, true, PieceCostQueen, true},     {PieceCostBishopFill, false, PieceCostBishop, false},
        {PieceCostState, true, PieceCostState, false},        {PieceCostRook, true, PieceCostRook, false},
        {PieceCostPawn, true, PieceCostPawn, false},
    };
    for (const Same& pair : pairs) {
        const std::vector<uint32_t> got = values(pair.kind, pair.raw);
        const std::vector<uint32_t> want = values(pair.reference, pair.referenceRaw);
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i], want[i]) << pieceCostKindName(pair.kind) << (pair.raw ? " raw" : "") << " vs "
                                       << pieceCostKindName(pair.reference) << ", board " << i;
        }
    }
}

// Threads above the sample count, in the last block, leave every output entry past the samples alone.
TEST_F(PieceCostLab, ThreadsWithoutASampleStoreNothing) {
    constexpr uint32_t SAMPLES = 32, BLOCK = 96, SPARE = BLOCK - SAMPLES;
    const LegalBoard board = toLegalBoard(parseFen(KIWI));
    LabArray<LegalBoard> boards(std::vector<LegalBoard>(SAMPLES, board), "boards");
    // The output arrays have 96 entries, one per thread, and start with marker values. Thread 40
    // has no sample of its own, but 40 & 31 = 8 would still give it a board, so a missing limit
    // would show as a write to entry 40.
    LabArray<uint64_t> cycles(std::vector<uint64_t>(BLOCK, ~0ull), "cycles");
    LabArray<uint32_t> signals(std::vector<uint32_t>(BLOCK, ~0u), "signals");
    LabArray<LegalMaskState> states(std::vector<LegalMaskState>(BLOCK, LegalMaskState{1, 1, 1, 1, 1}), "states");
    LabArray<uint32_t> kings(std::vector<uint32_t>(BLOCK, ~0u), "kings");
    launchPrepLegalState(1, BLOCK, boards.get(), SAMPLES - 1, states.get(), kings.get());
    checkLaunch("prep", "prep sync");
    launchPieceCost(PieceCostAll, 1, BLOCK, boards.get(), SAMPLES - 1, 2, nullptr, cycles.get(), signals.get());
    checkLaunch("fast", "fast sync");
    // Kind 99 has no route. This launch overwrites the signals of the one before it, hence the
    // zeros expected for the first 32 entries.
    launchPieceRawCost(99, 1, BLOCK, boards.get(), states.get(), kings.get(), SAMPLES - 1, 2, nullptr, cycles.get(),
                       signals.get());
    checkLaunch("raw", "raw sync");

    const std::vector<uint32_t> signalValues = signals.copyOut("copy");
    const std::vector<uint32_t> kingValues = kings.copyOut("copy");
    const std::vector<uint64_t> cycleValues = cycles.copyOut("copy");
    const std::vector<LegalMaskState> stateValues = states.copyOut("copy");
    for (uint32_t i = 0; i < SAMPLES; ++i) {
        EXPECT_EQ(signalValues[i], 0u) << i;  // the unknown kind counts nothing
        // The white king stands on e1, square 4 when counting from a1 = 0.
        EXPECT_EQ(kingValues[i], 4u) << i;
    }
    for (uint32_t i = SAMPLES; i < SAMPLES + SPARE; ++i) {
        EXPECT_EQ(signalValues[i], ~0u) << i;
        EXPECT_EQ(cycleValues[i], ~0ull) << i;
        EXPECT_EQ(kingValues[i], ~0u) << i;
        // 1 is the marker value given to each field at the start.
        EXPECT_EQ(stateValues[i].checkCount, 1u) << i;
    }
}

}  // namespace
}  // namespace varnhold
