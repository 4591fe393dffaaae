// varnhold-perft: published leaf counts through the lab's counters, divide tables from an independent
// engine, batch boundaries, the command line's errors and the built tool's output.

#include "perft/perft.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "encodings/geometry_tables.h"
#include "gpu/host/fault_injection.h"
#include "gpu/host/test_hooks.h"
#include "gpu/host_memory.h"
#include "perft/command_line.h"
#include "perft/tool.h"
#include "positions/chess_tables.h"
#include "positions/fen.h"
#include "registry/catalogue.h"
#include "registry/family_runs.h"
#include "support/program_run.h"
#include "support/route_check.h"
#include "support/stream_capture.h"
#include "support/test_folder.h"

namespace varnhold {
namespace {

constexpr const char* START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
constexpr const char* MIDDLEGAME_FEN = "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1";

using testing::Outcome;

Outcome runInProcess(const std::vector<std::string>& args) {
    return testing::runEntry(perftMain, "varnhold-perft", args);
}

// Runs the built tool with a shell-quoted argument string, after the shell commands of `before`.
Outcome runBinary(const std::string& args, const std::string& before = "") {
    return testing::runProgram(VARNHOLD_PERFT_BINARY, args, before);
}

// The "move: nodes" lines of a divide output, and its total line.
struct DivideOutput {
    std::map<std::string, uint64_t> moves;
    uint64_t total = 0;
};

DivideOutput parseDivide(const std::string& text) {
    DivideOutput parsed;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(": ");
        if (colon == std::string::npos || line.rfind("time:", 0) == 0 || line.rfind("device:", 0) == 0) continue;
        const uint64_t value = std::stoull(line.substr(colon + 2));
        if (line.rfind("total:", 0) == 0) {
            parsed.total = value;
        } else {
            parsed.moves[line.substr(0, colon)] = value;
        }
    }
    return parsed;
}

class PerftTool : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { loadDeviceTables(); }
};

struct PerftFigure {
    const char* name;
    const char* fen;
    uint32_t depth;
    uint64_t leaves;
    const char* route;
    PerftTables tables = {};
};

void PrintTo(const PerftFigure& c, std::ostream* out) {
    *out << c.name << " via " << c.route << " tables " << c.tables.host << " MB, " << c.tables.device << " MB";
}

class PublishedFigures : public PerftTool, public ::testing::WithParamInterface<PerftFigure> {};

TEST_P(PublishedFigures, TotalMatches) {
    const PerftFigure& c = GetParam();
    const PerftResult result =
        countPerft(requirePlayable(parseFen(c.fen)), c.depth, perftRoute(c.route), PERFT_DEFAULT_BATCH, c.tables);
    EXPECT_EQ(result.total, c.leaves);
    uint64_t divideSum = 0;
    for (const DivideEntry& entry : result.divide) divideSum += entry.nodes;
    EXPECT_EQ(divideSum, c.depth == 0 ? 0 : c.leaves);
}

std::vector<PerftFigure> publishedFigures() {
    const std::vector<PerftFigure> positions = {
        {"Start_d5", START_FEN, 5, 4865609, ""},
        {"Middlegame_d4", MIDDLEGAME_FEN, 4, 4085603, ""},
        {"RookEndgame_d5", "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", 5, 674624, ""},
        {"Promotions_d4", "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1", 4, 422333, ""},
        {"CheckedCastling_d4", "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8", 4, 2103487, ""},
        {"Symmetric_d4", "r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10", 4, 3894594, ""},
        {"Start_d0", START_FEN, 0, 1, ""},
        {"Start_d1", START_FEN, 1, 20, ""},
        {"Mated_d1", "rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3", 1, 0, ""},
        {"Mated_d3", "rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3", 3, 0, ""},
    };
    std::vector<PerftFigure> cases;
    for (const char* route : {PERFT_DEFAULT_ROUTE, "nsym-legal-l01"}) {
        for (const PerftTables& tables : {PerftTables{0, 0}, PerftTables{16, 0}, PerftTables{16, 4}}) {
            for (PerftFigure c : positions) {
                c.route = route;
                c.tables = tables;
                cases.push_back(c);
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Routes, PublishedFigures, ::testing::ValuesIn(publishedFigures()),
                         [](const ::testing::TestParamInfo<PerftFigure>& info) {
                             return std::string(info.param.name) + "_" + testing::testName(info.param.route) +
                                    (info.param.tables.device != 0 ? "_tables"
                                     : info.param.tables.host != 0 ? "_hash"
                                                                   : "");
                         });

// Every divide table of the test data, by FEN and depth.
std::map<std::pair<std::string, uint32_t>, std::map<std::string, uint64_t>> readDivideTables() {
    std::map<std::pair<std::string, uint32_t>, std::map<std::string, uint64_t>> tables;
    std::ifstream in(std::string(VARNHOLD_TESTDATA) + "/divide.tsv");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string fen, depth, move, nodes;
        std::getline(fields, fen, '\t');
        std::getline(fields, depth, '\t');
        std::getline(fields, move, '\t');
        std::getline(fields, nodes, '\t');
        tables[{fen, static_cast<uint32_t>(std::stoul(depth))}][move] = std::stoull(nodes);
    }
    return tables;
}

TEST_F(PerftTool, DivideMatchesTheIndependentEngine) {
    const auto tables = readDivideTables();
    ASSERT_EQ(tables.size(), 2u) << "missing test data";
    const std::vector<std::vector<std::string>> settings = {
        {}, {"--hash", "8"}, {"--batch", "1"}, {"--batch", "7", "--hash", "1"}, {"--batch", "7", "--device-hash", "1"}};
    for (const auto& [key, expected] : tables) {
        for (const std::vector<std::string>& extra : settings) {
            std::vector<std::string> args = {"--fen", key.first, "--depth", std::to_string(key.second), "--divide"};
            args.insert(args.end(), extra.begin(), extra.end());
            const Outcome run = runInProcess(args);
            ASSERT_EQ(run.status, 0) << run.err;
            const DivideOutput divide = parseDivide(run.out);
            EXPECT_EQ(divide.moves, expected) << key.first << " " << ::testing::PrintToString(extra);
            uint64_t sum = 0;
            for (const auto& entry : expected) sum += entry.second;
            EXPECT_EQ(divide.total, sum) << key.first << " " << ::testing::PrintToString(extra);
        }
    }
}

TEST_F(PerftTool, DivideNamesPromotionsAndSortsMoves) {
    const Outcome run = runInProcess({"--fen", "4k3/1P6/8/8/8/8/8/4K3 w - - 0 1", "--depth", "1", "--divide"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.substr(0, run.out.find("time:")),
              "b7b8b: 1\nb7b8n: 1\nb7b8q: 1\nb7b8r: 1\ne1d1: 1\ne1d2: 1\ne1e2: 1\ne1f1: 1\ne1f2: 1\ntotal: 9\n");
}

// Chunks of one and seven boards split every ply of the device's walk (depth 5 walks four plies under
// each task), and with a table every batch of one task is counted while interior boards are still being
// walked: totals and divide stay those of the whole run. With the device's table, a batch finds what the
// batches before it stored. The route writes its own layout (the default's chunks are split in the divide
// test).
TEST_F(PerftTool, TinyChunksLeaveTotalsAndDivideUnchanged) {
    const Position start = requirePlayable(parseFen(START_FEN));
    const Variant route = perftRoute("nsym-legal-l01");
    const uint32_t depth = testing::sizedForRaceCheck(5, 4);
    const PerftResult whole = countPerft(start, depth, route, PERFT_DEFAULT_BATCH);
    for (const PerftTables& tables : {PerftTables{0, 0}, PerftTables{1, 0}, PerftTables{0, 1}}) {
        for (uint32_t batch : {1u, 7u}) {
            const PerftResult split = countPerft(start, depth, route, batch, tables);
            const std::string what = "batch " + std::to_string(batch) + ", tables " + std::to_string(tables.host) +
                                     " and " + std::to_string(tables.device) + " MB";
            EXPECT_EQ(split.total, whole.total) << what;
            if (tables.host == 0 && tables.device == 0) {
                EXPECT_EQ(split.frontierBoards, whole.frontierBoards) << what;
                EXPECT_GT(split.launches, whole.frontierBoards / (batch + MOVE_LIST_CAPACITY)) << what;
            } else if (depth >= 5) {  // depth 4 has no transposition above its tasks, nor under them
                EXPECT_GT(tables.host != 0 ? split.hashHits : split.deviceHashHits, 0u) << what;
                if (tables.device != 0) {
                    EXPECT_LT(split.frontierBoards, whole.frontierBoards) << what;
                }
            }
            ASSERT_EQ(split.divide.size(), whole.divide.size());
            for (size_t i = 0; i < whole.divide.size(); ++i) {
                EXPECT_EQ(split.divide[i].move, whole.divide[i].move);
                EXPECT_EQ(split.divide[i].nodes, whole.divide[i].nodes) << whole.divide[i].move << ", " << what;
            }
        }
    }
}

// With a table and batches of a few tasks, a board of the task ply comes back while the batch that holds
// it as a task is still being counted (moves of one side at the second and fourth ply swapped, six plies
// deep): it waits for that count, and each board waiting on a task takes its count once, so totals and
// divide stay those of the whole run.
TEST_F(PerftTool, BoardsWaitingOnTheBatchBeingCountedTakeItsCounts) {
    const Position pawns = requirePlayable(parseFen("4k3/4p3/8/8/8/8/4P3/4K3 w - - 0 1"));
    const Variant route = perftRoute(PERFT_DEFAULT_ROUTE);
    const PerftResult whole = countPerft(pawns, 6, route, PERFT_DEFAULT_BATCH);
    for (uint32_t batch : {7u, 50u, 300u}) {
        const PerftResult split = countPerft(pawns, 6, route, batch, 1);
        EXPECT_EQ(split.total, whole.total) << "batch " << batch;
        EXPECT_GT(split.hashHits, 0u) << "batch " << batch;
        ASSERT_EQ(split.divide.size(), whole.divide.size());
        for (size_t i = 0; i < whole.divide.size(); ++i) {
            EXPECT_EQ(split.divide[i].nodes, whole.divide[i].nodes) << whole.divide[i].move << ", batch " << batch;
        }
    }
}

// What the report says the device walk asked of the device is what the runtime saw: every launch, copy
// and wait of a count goes through the counted calls, for a route that reads the expansion's records, one
// that writes its own layout, and one that packs a corpus, in one batch or many, with the table or not.
// A batch that fits is walked with two waits, whatever its windows; only packing waits per window.
TEST_F(PerftTool, DeviceTrafficIsWhatTheRuntimeSaw) {
    using hostgpu::RuntimeOp;
    const auto waits = [] {
        return hostgpu::callCount(RuntimeOp::DeviceSynchronize) + hostgpu::callCount(RuntimeOp::StreamSynchronize) +
               hostgpu::callCount(RuntimeOp::EventSynchronize);
    };
    const auto copyCalls = [] {
        return hostgpu::callCount(RuntimeOp::Memcpy) + hostgpu::callCount(RuntimeOp::MemcpyAsync);
    };
    const Position start = requirePlayable(parseFen(START_FEN));
    for (const char* name : {PERFT_DEFAULT_ROUTE, "nsym-legal-l01", "mix-legalb-l01"}) {
        for (uint32_t batch : {PERFT_DEFAULT_BATCH, 7u}) {
            for (const PerftTables& tables : {PerftTables{0, 0}, PerftTables{1, 0}, PerftTables{1, 1}}) {
                const std::string what = std::string(name) + ", batch " + std::to_string(batch) + ", tables " +
                                         std::to_string(tables.host) + " and " + std::to_string(tables.device) + " MB";
                const unsigned launches = hostgpu::callCount(RuntimeOp::Launch);
                const unsigned copies = copyCalls();
                const unsigned waited = waits();
                const PerftResult result = countPerft(start, 4, perftRoute(name), batch, tables);
                EXPECT_EQ(result.total, 197281u) << what;
                EXPECT_EQ(result.traffic.launches, hostgpu::callCount(RuntimeOp::Launch) - launches) << what;
                EXPECT_EQ(result.traffic.copies, copyCalls() - copies) << what;
                EXPECT_EQ(result.traffic.waits, waits() - waited) << what;
                EXPECT_GT(result.traffic.copiedBytes, 0u) << what;
                if (batch == 7) {
                    EXPECT_GT(result.batches, 1u) << what;
                } else if (std::string(name) != "mix-legalb-l01") {
                    EXPECT_EQ(result.traffic.waits, 2 * result.batches) << what;
                }
            }
        }
    }
    const PerftResult none = countPerft(start, 0, perftRoute(PERFT_DEFAULT_ROUTE), PERFT_DEFAULT_BATCH);
    EXPECT_EQ(none.batches, 0u);
    EXPECT_EQ(none.traffic.launches + none.traffic.waits + none.traffic.copies, 0u);
}

// Every route gets the arrays it reads (its own family's, or every family's for the mix, which counts through
// the slice and old families' views) and counts Kiwipete to depth 3 as published.
TEST_F(PerftTool, EveryFullLegalRouteCountsWhatItPacks) {
    const Position kiwipete = requirePlayable(parseFen(MIDDLEGAME_FEN));
    size_t routes = 0;
    for (const Variant& variant : selectVariants("all")) {
        if (!isFullChessLegal(variant)) continue;
        ++routes;
        EXPECT_EQ(countPerft(kiwipete, 3, perftRoute(variant.name), PERFT_DEFAULT_BATCH).total, 97862u) << variant.name;
    }
    EXPECT_GE(routes, 40u);  // the nsym, mix and old routes
}

// Roots with an en-passant capture that would leave the capturer's king attacked, through the FEN gate
// as the tool reads them: every route counts the tree three plies deep as the host generator and an
// independent count do. Taken, such a capture leaves boards on which a king is captured below it.
TEST_F(PerftTool, EveryFullLegalRouteRefusesEnPassantThatLeavesTheKingAttacked) {
    const std::pair<const char*, uint64_t> roots[] = {
        {"8/8/1k6/8/2pP4/8/8/4K1B1 b - d3 0 1", 497},   // the taken pawn alone shields the king
        {"4k3/1q6/8/3pP3/8/5K2/8/8 w - d6 0 1", 1397},  // the same, white, by a queen
        {"2k5/8/8/8/2pP4/8/8/2R1K3 b - d3 0 1", 484},   // capturer pinned on its file
        {"7k/8/8/K2pP2q/8/8/8/8 w - d6 0 1", 776},      // both pawns on the king's rank
    };
    for (const Variant& variant : selectVariants("all")) {
        if (!isFullChessLegal(variant)) continue;
        for (const auto& [fen, leaves] : roots) {
            const Position root = requirePlayable(parseFen(fen));
            EXPECT_EQ(countPerft(root, 3, perftRoute(variant.name), PERFT_DEFAULT_BATCH).total, leaves)
                << variant.name << " " << fen;
        }
    }
}

struct ErrorCase {
    const char* name;
    std::vector<std::string> args;
    std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* out) {
    *out << c.name;
}

class PerftErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(PerftErrors, OneLineAndStatusOne) {
    const Outcome run = runInProcess(GetParam().args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "varnhold-perft error: " + GetParam().message + "\n");
    EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, PerftErrors,
    ::testing::Values(
        ErrorCase{"NoDepth", {"--divide"}, "--depth is required"},
        ErrorCase{"DepthNotANumber", {"--depth", "3x"}, "invalid --depth: 3x"},
        ErrorCase{"DepthMissingValue", {"--depth"}, "missing value for --depth"},
        ErrorCase{"DepthBeyond64Bits",
                  {"--depth", "21"},
                  "--depth must be at most 20: deeper leaf counts do not fit 64 bits"},
        ErrorCase{"NegativeDepth", {"--depth", "-1"}, "invalid --depth: -1"},
        ErrorCase{"BatchZero", {"--depth", "2", "--batch", "0"}, "invalid --batch: 0"},
        ErrorCase{"BatchTooLarge", {"--depth", "2", "--batch", "8388609"}, "--batch must be at most 8388608 boards"},
        ErrorCase{"HashZero", {"--depth", "2", "--hash", "0"}, "invalid --hash: 0"},
        ErrorCase{"NegativeHash", {"--depth", "2", "--hash", "-1"}, "invalid --hash: -1"},
        ErrorCase{"HashTooLarge", {"--depth", "2", "--hash", "1048577"}, "--hash must be at most 1048576 MB"},
        ErrorCase{"DeviceHashZero", {"--depth", "2", "--device-hash", "0"}, "invalid --device-hash: 0"},
        ErrorCase{"NegativeDeviceHash", {"--depth", "2", "--device-hash", "-1"}, "invalid --device-hash: -1"},
        ErrorCase{"DeviceHashTooLarge",
                  {"--depth", "2", "--device-hash", "1048577"},
                  "--device-hash must be at most 1048576 MB"},
        ErrorCase{"UnknownRoute", {"--depth", "2", "--route", "nsym-legal-l03"}, "unknown route: nsym-legal-l03"},
        ErrorCase{"PseudoLegalRoute",
                  {"--depth", "2", "--route", "bp-pawn-l04"},
                  "route bp-pawn-l04 is not a full chess-legal counter"},
        ErrorCase{"RestrictedRoute",
                  {"--depth", "2", "--route", "nbs-legale-l01"},
                  "route nbs-legale-l01 is not a full chess-legal counter"},
        ErrorCase{"TwoWhiteKings",
                  {"--depth", "2", "--fen", "4k3/8/8/8/8/8/8/3KK3 w - - 0 1"},
                  "FEN must have exactly one king per side"},
        ErrorCase{"SideNotToMoveInCheck",
                  {"--depth", "2", "--fen", "4k3/8/8/8/8/8/8/4K2r b - - 0 1"},
                  "FEN has the side not to move in check"},
        ErrorCase{"MalformedFen", {"--depth", "2", "--fen", "8/8/8 w"}, "FEN board did not contain 64 squares"},
        ErrorCase{"UnknownOption", {"--depth", "2", "--boards", "4"}, "unknown option: --boards"},
        ErrorCase{"EmptyReportPath", {"--depth", "2", "--json", ""}, "--json needs a file path"},
        // Refused before anything is counted: a deep count would otherwise run first, to no end.
        ErrorCase{"ReportPathIsADirectory", {"--depth", "9", "--json", "/"}, "failed to open json output: /"},
        ErrorCase{"EchoedControlBytes",
                  {"--depth", "2", "--bo\x1B[2Jgus\nvarnhold-perft error: fake"},
                  "unknown option: --bo\\x1B[2Jgus\\nvarnhold-perft error: fake"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(PerftBinary, PrintsTotalAndWritesTheReport) {
    const testing::TestFolder folder;
    const std::filesystem::path json = folder / "report" / "middlegame.json";
    const Outcome run = runBinary(std::string("--fen '") + MIDDLEGAME_FEN +
                                  "' --depth 2 --route oldsoa-legal-l01 --json '" + json.string() + "'");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "") << "no progress line when standard error is no terminal";
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "total: 2039");
    EXPECT_NE(run.out.find("\ntime: "), std::string::npos);

    std::ifstream in(json);
    ASSERT_TRUE(in) << "no report at " << json;
    const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& field : {std::string("\"fen\": \"") + MIDDLEGAME_FEN + "\"", std::string("\"depth\": 2"),
                                     std::string("\"route\": \"oldsoa-legal-l01\""), std::string("\"total\": 2039"),
                                     std::string("{\"move\": \"e2a6\", \"nodes\": 36}"), std::string("\"hash_mb\": 0,"),
                                     std::string("\"device_hash_mb\": 0,"), std::string("\"device_hash_hits\": 0,"),
                                     std::string("\"device_expand_s\": "), std::string("\"nodes_per_s\": ")}) {
        EXPECT_NE(report.find(field), std::string::npos) << field << "\n" << report;
    }
}

TEST_F(PerftTool, EchoedFenBytesStayValidJson) {
    // The move counters the FEN reader ignores may hold any bytes; the report escapes what JSON cannot hold.
    const testing::TestFolder folder;
    const std::filesystem::path json = folder / "report.json";
    const std::string fen = "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1\xff\x01\"\xc3\xa9";
    const Outcome run = runInProcess({"--fen", fen, "--depth", "1", "--quiet", "--json", json.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    std::ifstream in(json, std::ios::binary);
    const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(report.find("\"fen\": \"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1\\u00ff\\u0001\\\"\xc3\xa9\",\n"),
              std::string::npos)
        << report;
}

// A table that the memory the process may have holds below --hash stops growing there, says so once when
// it is full, and counts on exactly.
TEST_F(PerftTool, TableHeldBelowTheHashByTheMemoryThereIsSaysSoOnceAndCountsOn) {
    assumeHostMemory(uint64_t{72} << 20);  // a few MB of batches, the margin and room for a table of 2 or 4 MB
    const Outcome o = runInProcess({"--depth", "6", "--batch", "4096", "--hash", "4096", "--quiet"});
    assumeHostMemory(0);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.substr(0, o.out.find('\n')), "total: 119060324");
    const std::regex note(
        "varnhold-perft: the hash table stops at [0-9]+ MB of the 4096 MB of --hash: the memory this process may "
        "have holds no more beside its batches\n");
    EXPECT_TRUE(std::regex_match(o.err, note)) << o.err;
}

TEST(PerftBinary, HelpPrintsUsageAndSucceeds) {
    const Outcome run = runBinary("--depth x --help");
    EXPECT_EQ(run.status, 1) << "the bad depth comes first";
    const Outcome help = runBinary("--help --depth x");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("varnhold-perft [--fen FEN] --depth N"), std::string::npos);
}

TEST_F(PerftTool, TableCopyFailureEndsTheRunBeforeAnythingIsCounted) {
    // The first old perft table comes after the seven geometry copies.
    hostgpu::injectFault(hostgpu::RuntimeOp::MemcpyToSymbol, 8, cudaErrorInvalidSymbol);
    const Outcome run = runInProcess({"--depth", "2", "--route", "oldbb-legal-l01"});
    hostgpu::restartProcess();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "For copying between table, Err id: 13, str: invalid device symbol\n");
    EXPECT_EQ(run.err, "varnhold-perft error: old perft tables not copied to the device\n");
}

// A count that fails half way through the walk, at a launch, an upload or a wait, ends the run with one
// error line while the host is walking the next batch, whether the runtime returns an error (sticky or
// not) or throws. The counts of the next run in the process run on the same thread and come out right.
TEST_F(PerftTool, ACountFailingWhileTheNextBatchIsWalkedEndsTheRun) {
    using hostgpu::RuntimeOp;
    const std::vector<std::string> args = {"--depth", "4", "--hash", "1", "--batch", "7", "--quiet"};
    struct Failure {
        RuntimeOp op;
        cudaError_t error;   // cudaSuccess: the call throws
        unsigned calls = 0;  // of a run that does not fail
    };
    std::vector<Failure> failures = {{RuntimeOp::Launch, cudaErrorLaunchFailure},
                                     {RuntimeOp::MemcpyAsync, cudaErrorInvalidValue},
                                     {RuntimeOp::StreamSynchronize, cudaSuccess}};
    hostgpu::restartProcess();
    const Outcome whole = runInProcess(args);
    ASSERT_EQ(whole.status, 0) << whole.err;
    for (Failure& failure : failures) failure.calls = hostgpu::callCount(failure.op);
    for (const Failure& failure : failures) {
        const std::string what = hostgpu::runtimeOpName(failure.op);
        const unsigned half = failure.calls / 2;
        ASSERT_GT(half, 1u) << what;
        hostgpu::restartProcess();
        if (failure.error == cudaSuccess) {
            hostgpu::injectThrow(failure.op, half, hostgpu::Thrown::Foreign);
        } else {
            hostgpu::injectFault(failure.op, half, failure.error);
        }
        const Outcome failed = runInProcess(args);
        EXPECT_EQ(failed.status, 1) << what;
        EXPECT_EQ(failed.err.rfind("varnhold-perft error: ", 0), 0u) << what << ": " << failed.err;
        EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << what << ": " << failed.err;
        hostgpu::restartProcess();
        const Outcome again = runInProcess(args);
        ASSERT_EQ(again.status, 0) << what << ": " << again.err;
        EXPECT_EQ(again.out.substr(0, again.out.find("time:")), "total: 197281\n") << what;
    }
    hostgpu::restartProcess();
}

// The report is written whole or not at all: a full device and a file-size limit are errors, and the
// previous report stays as it was, with no temporary file beside it.
TEST(PerftBinary, AReportThatCannotBeWrittenWholeIsAnErrorAndKeepsThePreviousOne) {
    const Outcome full = runBinary("--depth 2 --json /dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "varnhold-perft error: failed to write json output: /dev/full\n");

    const testing::TestFolder dir;
    const std::filesystem::path json = dir / "report.json";
    std::ofstream(json) << "previous";
    const Outcome limited = runBinary("--depth 3 --divide --json '" + json.string() + "'", "ulimit -f 1; ");
    EXPECT_EQ(limited.status, 1);
    EXPECT_NE(limited.err.find("varnhold-perft error: failed to write json output: " + json.string()),
              std::string::npos)
        << limited.err;
    std::ifstream in(json);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "previous");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST(PerftBinary, FailedWriteToStandardOutputIsAnError) {
    for (const char* args : {"--depth 1 >/dev/full", "--help >&-"}) {
        const Outcome run = runBinary(args);
        EXPECT_EQ(run.status, 1) << args;
        EXPECT_EQ(run.err, "varnhold-perft error: failed to write standard output\n") << args;
    }
}

}  // namespace
}  // namespace varnhold
