/*
 * Drives the lab's command-line entry point and checks the exact exit status, standard output,
 * standard error and JSON report of each run. Most tests call the entry inside the test process,
 * so that faults injected into the host GPU runtime reach it; others start the built program
 * through a shell for redirects, memory limits and real streams. A fault is armed with an
 * operation and the number of the call that must fail, and it stays armed across runs until it is
 * hit or cleared, so in-process tests share that state. Expected counts come from the catalogue,
 * the host move generator or hand counting.
 */
#include "lab/driver.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gpu/host/fault_injection.h"
#include "gpu/host/test_hooks.h"
#include "gpu/host_memory.h"
#include "lab/options.h"
#include "positions/corpus.h"
#include "positions/fen.h"
#include "registry/catalogue.h"
#include "support/kernel_run.h"
#include "support/program_run.h"
#include "support/registry_run.h"
#include "support/stream_capture.h"
#include "support/test_folder.h"

namespace varnhold {
namespace {

using testing::Outcome;

// The run shares this process's runtime state, so a fault armed before the call acts inside it,
// and a runtime error it leaves behind is still pending after it returns.
Outcome runInProcess(const std::vector<std::string>& args) {
    return testing::runEntry(varnholdMain, "varnhold", args);
}

// Runs the built program with a shell-quoted argument string, after the shell commands of `before`.
Outcome runBinary(const std::string& args, const std::string& before = "") {
    // A separate process: faults armed in the test do not reach it. The shell also reads `args`,
    // so a redirect can be appended to them and a path should be quoted.
    return testing::runProgram(VARNHOLD_BINARY, args, before);
}

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1, and empty
// text gives 0.
size_t lineCount(const std::string& text) {
    size_t lines = 0;
    for (char c : text) lines += c == '\n' ? 1 : 0;
    return lines;
}

// Builds the text that --list must print, byte for byte: each name in catalogue order, with a
// newline after the last one too.
std::string catalogueListing() {
    std::string listing;
    for (const Variant& v : selectVariants("all")) listing += v.name + "\n";
    return listing;
}

// Fixture for tests that run the entry in this process. Its clean-up also runs when an ASSERT
// leaves a test early, so a fault that was never hit cannot fail a later test.
class Driver : public ::testing::Test {
  protected:
    void TearDown() override {
        hostgpu::clearFaults();
        // Reading the last error also resets it. Without this, an error provoked on purpose could
        // be picked up by the next test that checks for one.
        cudaGetLastError();
    }
};

// Exact texts for arguments that are refused. An option that takes a value takes the next word
// whatever it looks like: in "--variant --quiet" the selection is "--quiet", which matches
// nothing. Names are case-sensitive, so "ALL" and "Streams" fail, and 48 fails because it is one
// and a half times 32. The last case shows that the policy is checked even when only a listing is
// asked for.
TEST_F(Driver, CommandLineErrorsBecomeOneErrorLine) {
    struct Case {
        std::vector<std::string> args;
        const char* err;
    };
    const Case cases[] = {
        {{"all"}, "Varnhold error: unknown option: all\n"},
        {{"--variant", "nothing"}, "Varnhold error: no variants selected; use --list\n"},
        {{"--variant", "--quiet"}, "Varnhold error: no variants selected; use --list\n"},
        {{"--piece-cost", "--variant", "ALL"}, "Varnhold error: no variants selected; use --list\n"},
        {{"--threads", "48"}, "Varnhold error: --threads must be a multiple of 32\n"},
        {{"--list", "--bucket-policy", "Streams"},
         "Varnhold error: --bucket-policy must be auto, split, exact, or streams\n"},
    };
    for (const Case& c : cases) {
        const Outcome o = runInProcess(c.args);
        EXPECT_EQ(o.status, 1) << c.err;
        EXPECT_EQ(o.err, c.err);
        // Errors must leave standard output empty, so that a caller who pipes it never reads half
        // a result.
        EXPECT_EQ(o.out, "") << c.err;
    }
}

TEST_F(Driver, ListAndHelpNeverTouchTheDevice) {
    // Armed once for all four runs below. The first attempt to set the device would fail and turn
    // the status into 1, so status 0 shows that no run got that far.
    hostgpu::injectFault(hostgpu::RuntimeOp::SetDevice, 1, cudaErrorNoDevice);
    const std::string listing = catalogueListing();
    // A listing shows the whole catalogue wherever --list stands and whatever is selected: even
    // "--variant nothing", an error in a normal run, is accepted here.
    const std::vector<std::vector<std::string>> listings = {
        {"--list"}, {"--list", "--variant", "nothing"}, {"--variant", "nothing", "--list", "--quiet"}};
    for (const std::vector<std::string>& args : listings) {
        const Outcome o = runInProcess(args);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, listing);
        EXPECT_EQ(o.err, "");
    }
    // Help wins over what follows it: "--bogus" after "-h" is not reported as an unknown option,
    // and the empty selection before it does not matter either.
    const Outcome help = runInProcess({"--variant", "nothing", "-h", "--bogus"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(lineCount(help.out), 51u);
    EXPECT_EQ(help.err, "");
}

// Each set-up step puts its own label before the runtime's error text, so the message tells which
// call failed. The cases fail the first call of three different operations.
TEST_F(Driver, DeviceSetUpFailuresCarryTheirLabel) {
    struct Case {
        hostgpu::RuntimeOp op;
        cudaError_t error;
        const char* err;
    };
    const Case cases[] = {
        {hostgpu::RuntimeOp::SetDevice, cudaErrorNoDevice,
         "Varnhold error: set device: no CUDA-capable device is detected\n"},
        {hostgpu::RuntimeOp::GetDeviceProperties, cudaErrorInvalidDevice,
         "Varnhold error: device properties: invalid device ordinal\n"},
        {hostgpu::RuntimeOp::MemcpyToSymbol, cudaErrorInvalidSymbol,
         "Varnhold error: copy knight attacks: invalid device symbol\n"},
    };
    for (const Case& c : cases) {
        hostgpu::injectFault(c.op, 1, c.error);
        const Outcome o = runInProcess({"--variant", "nsym"});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
        // Reset inside the loop, not only in the clean-up, so that each case runs with just its
        // own fault and no error left from the case before.
        hostgpu::clearFaults();
        cudaGetLastError();
    }
}

// Faults in the starting position or the corpus settings, each reported before any output. The
// variant is valid in every case, so the error can only come from the position or corpus
// arguments.
TEST_F(Driver, StartPositionErrors) {
    struct Case {
        std::vector<std::string> args;
        const char* err;
    };
    // The two walk-nostate cases differ by one ply. With --walk-max 2 the walk would keep only the
    // starting board, which the filter drops, so the request is refused with the reason; with 3
    // there is a later board to try, and the failure is the general one.
    const Case cases[] = {
        {{"--fen", "8/8/8/8/8/8/8/8"}, "Varnhold error: FEN missing board or side-to-move\n"},
        {{"--fen", "8/8/8/8/8/8/8/8 w"}, "Varnhold error: FEN must have exactly one king per side\n"},
        {{"--fen", "4k3/8/8/8/8/8/8/4KK2 w"}, "Varnhold error: FEN must have exactly one king per side\n"},
        {{"--fen", "4k2P/8/8/8/8/8/8/4K3 b"}, "Varnhold error: FEN has a pawn on rank 1 or 8\n"},
        {{"--corpus", "Walk"}, "Varnhold error: unknown corpus: Walk\n"},
        {{"--corpus", "walk-nostate", "--walk-max", "3", "--boards", "1"},
         "Varnhold error: failed to build enough corpus positions\n"},
        {{"--corpus", "walk-nostate", "--walk-max", "2", "--boards", "1"},
         "Varnhold error: --corpus walk-nostate can never be built with --walk-max 2: the walk stores a board every "
         "two plies, so it keeps only the --fen position, which the filter leaves out\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // Added to each case here, so the table holds only the arguments under test.
        args.insert(args.end(), {"--variant", "bp-pawn-l04"});
        const Outcome o = runInProcess(args);
        EXPECT_EQ(o.status, 1) << c.err;
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "") << c.err;
    }
}

TEST_F(Driver, TableCopyFailureIsPrintedThenEndsTheRunBeforeAnythingIsCounted) {
    // Seven geometry copies come first, then the eleven old perft tables in their order. Every table is
    // read by some counting route, so a run on a partial table would count wrongly and call it exact.
    const char* const tables[] = {"between table",
                                  "line table",
                                  "RookAttacks table",
                                  "BishopAttacks table",
                                  "KnightAttacks table",
                                  "KingAttacks table",
                                  "RookAttacksMasked table",
                                  "BishopAttacksMasked  table",
                                  "fancy_magic_lookup_table",
                                  "bishop_magics_fancy",
                                  "rook_magics_fancy"};
    for (unsigned i = 0; i < std::size(tables); ++i) {
        // The seven geometry copies pass, so table i is copy 8 + i: "between table" is the 8th and
        // "rook_magics_fancy" the 18th. A copy added or moved in the set-up shifts these numbers
        // and must be followed here.
        hostgpu::injectFault(hostgpu::RuntimeOp::MemcpyToSymbol, 8 + i, cudaErrorInvalidSymbol);
        const Outcome o = runInProcess({"--variant", "oldbb-legal-l01", "--boards", "64"});
        hostgpu::clearFaults();
        EXPECT_EQ(o.status, 1) << tables[i];
        // The failing table is named on standard output, while the error line on standard error is
        // the same for every table. Names must match to the character, including the two blanks in
        // "BishopAttacksMasked  table".
        EXPECT_EQ(o.out, std::string("For copying ") + tables[i] + ", Err id: 13, str: invalid device symbol\n");
        EXPECT_EQ(o.err, "Varnhold error: old perft tables not copied to the device\n");
        // The copy error must not stay pending in the runtime, where a later check of the last
        // error would blame some other call for it.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
}

// The lines of text that start with prefix.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Searching backwards from position 0 can match only at the start of the line. An empty
        // prefix matches each line, which the banner test uses to split the whole output.
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    }
    return lines;
}

// The value after "key" (e.g. " first=" or "\"signal\": ") up to the next blank, comma or end.
std::string valueAfter(const std::string& line, const std::string& key) {
    // Takes the first match, so on a whole report it gives the first variant's value. The quote or
    // blank at the start of a key matters: "\"signal\": " does not match inside "first_signal", as
    // a bare word would.
    const size_t at = line.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    // With no blank or comma left, the search returns npos. Subtracting start still leaves a
    // length past the end, which substr cuts to the rest of the text.
    return line.substr(start, line.find_first_of(" ,", start) - start);
}

// A FEN that parses but describes what no game reaches: the gate clears the state its board cannot
// carry or refuses it with one error line. Accepted, every full chess-legal route counts the walk from it
// as the host generator does, and board 0, the FEN position, has `count` legal moves (worked out by hand).
struct GateCase {
    // Becomes the last part of the test's name, so it must be unique in the list and hold only
    // letters and digits.
    const char* name;
    const char* fen;
    // For a refused position this is 0 and is not read.
    uint32_t count;
    const char* error;  // null when accepted
};

// GoogleTest finds this by argument lookup and prints the FEN when a case fails. Without it, a
// struct of pointers would be shown as raw bytes.
void PrintTo(const GateCase& c, std::ostream* out) {
    *out << '"' << c.fen << '"';
}

// Takes over the fixture's clean-up and adds one GateCase per test.
class FenGate : public Driver, public ::testing::WithParamInterface<GateCase> {};

// Reads to the end of the file without changing a byte. A file that cannot be opened gives an
// empty string, so a missing report shows up as a failed comparison.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_P(FenGate, FullLegalRoutesCountTheWalkAsTheHostGeneratorDoes) {
    const GateCase& c = GetParam();
    const testing::TestFolder folder;
    const std::filesystem::path json = folder / "report.json";
    // Stays 0 for a refused position. The sum below starts from a 64-bit zero too, because the
    // type of the start value decides the width in which accumulate adds.
    uint64_t hostTotal = 0;
    if (c.error == nullptr) {
        CorpusSettings walk;
        walk.corpus = "walk";
        walk.boards = 64;
        // Passes the FEN through the same gate and builds the walk with the corpus name and board
        // count given on the command line below, so host and device count the same 64 boards.
        const Corpus corpus = buildCorpus(walk, requirePlayable(parseFen(c.fen)));
        const std::vector<uint32_t> counts = testing::hostLegalCounts(corpus.positions);
        // Compares the host generator with the hand count first. If these differ, the expected
        // values below would be wrong, so the test stops here.
        ASSERT_EQ(counts[0], c.count);
        hostTotal = std::accumulate(counts.begin(), counts.end(), uint64_t{0});
    }
    // Both selections write to the same path, so the second report replaces the first. Each is
    // read before the next run starts.
    for (const char* selection : {"nsym", "old"}) {
        const Outcome o = runInProcess({"--fen", c.fen, "--corpus", "walk", "--boards", "64", "--iters", "1",
                                        "--variant", selection, "--quiet", "--json", json.string()});
        if (c.error != nullptr) {
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.err, std::string("Varnhold error: ") + c.error + "\n");
            EXPECT_EQ(o.out, "");
            // A refused position leaves no report to read; the other selection must still refuse
            // it with the same line.
            continue;
        }
        ASSERT_EQ(o.status, 0) << o.err;
        const std::string report = fileText(json);
        // The six leading blanks are part of the prefix. They pick the fields of a variant's entry
        // and pass over those of the context block, which are indented by four.
        const std::vector<std::string> names = linesStartingWith(report, "      \"variant\": ");
        const std::vector<std::string> full = linesStartingWith(report, "      \"full_chess_legal\": ");
        const std::vector<std::string> signals = linesStartingWith(report, "      \"signal\": ");
        const std::vector<std::string> firsts = linesStartingWith(report, "      \"first_signal\": ");
        // The four lists are read by the same index, so each entry must have given one line to
        // each. A missing field would pair one variant's count with another's name.
        ASSERT_EQ(full.size(), names.size());
        ASSERT_EQ(signals.size(), names.size());
        ASSERT_EQ(firsts.size(), names.size());
        size_t fullRuns = 0;
        for (size_t i = 0; i < names.size(); ++i) {
            // Variants that do not count full chess-legal moves have other totals and are left
            // out.
            if (valueAfter(full[i], "\"full_chess_legal\": ") != "true") continue;
            ++fullRuns;
            EXPECT_EQ(valueAfter(firsts[i], "\"first_signal\": "), std::to_string(c.count)) << names[i];
            // One iteration makes the signal a single sum over the 64 boards, so it can be
            // compared with the host total without a factor.
            EXPECT_EQ(valueAfter(signals[i], "\"signal\": "), std::to_string(hostTotal)) << names[i];
        }
        // Without this the test would pass when no variant of the selection was marked as full
        // chess-legal, having compared nothing.
        EXPECT_GT(fullRuns, 0u) << selection;
    }
}

// Pairs of near neighbours show where the gate draws the line. For "R3K3 w KQ" the rook has 3 + 7
// moves, the king 5 and the kept queen-side castling 1, which makes 16; the king-side right has no
// rook and adds nothing. In PromotedPiecesUpToMissingPawns seven pawns leave one missing, which
// allows the second queen: 14 pawn moves, 7 + 3 queen moves and 2 king moves make 26. With all
// eight pawns the same two queens are refused.
INSTANTIATE_TEST_SUITE_P(
    ImpossibleState, FenGate,
    ::testing::Values(
        GateCase{"CastlingRightWithoutRook", "4k3/8/8/8/8/8/8/4K3 w K - 0 1", 5, nullptr},
        GateCase{"CastlingRightsWithKingOffHome", "4k3/8/8/8/8/8/8/K7 w KQ - 0 1", 3, nullptr},
        GateCase{"CastlingRightOverAKnight", "4k3/8/8/8/8/8/8/4K2N w K - 0 1", 7, nullptr},
        GateCase{"OneOfTwoRightsKept", "4k3/8/8/8/8/8/8/R3K3 w KQ - 0 1", 16, nullptr},
        GateCase{"BlackRightWithKingOffHome", "1k5r/8/8/8/8/8/8/4K3 b k - 0 1", 17, nullptr},
        GateCase{"EnPassantWithoutPushedPawn", "4k3/8/8/4P3/8/8/8/4K3 w - d6 0 1", 6, nullptr},
        GateCase{"EnPassantBehindOwnPawn", "4k3/8/8/3PP3/8/8/8/4K3 w - d6 0 1", 7, nullptr},
        GateCase{"EnPassantOnWrongRank", "4k3/8/8/3pP3/3P4/8/8/4K3 w - d3 0 1", 6, nullptr},
        GateCase{"EnPassantFromOccupiedSquare", "4k3/3p4/8/3pP3/8/8/8/4K3 w - d6 0 1", 6, nullptr},
        GateCase{"EnPassantOntoOccupiedSquare", "4k3/8/3n4/3pP3/8/8/8/4K3 w - d6 0 1", 7, nullptr},
        GateCase{"EnPassantKept", "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", 7, nullptr},
        GateCase{"EnPassantKeptWithoutCapturer", "4k3/8/8/3p4/8/8/8/4K3 w - d6 0 1", 5, nullptr},
        GateCase{"BlackEnPassantKept", "4k3/8/8/8/3Pp3/8/8/4K3 b - d3 0 1", 7, nullptr},
        GateCase{"StartWithEnPassantOnThirdRank", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq e3 0 1", 20,
                 nullptr},
        GateCase{"SideToMoveInCheck", "4k3/8/8/8/8/8/4q3/4K3 w - - 0 1", 1, nullptr},
        GateCase{"PromotedPiecesUpToMissingPawns", "4k3/8/8/8/8/8/1PPPPPPP/QQ2K3 w - - 0 1", 26, nullptr},
        GateCase{"MostMovesOfGameMaterial", "R6R/3Q4/1Q4Q1/4Q3/2Q4Q/Q4Q2/pp1Q4/kBNN1KB1 w - - 0 1", 218, nullptr},
        GateCase{"KingsTouching", "8/8/8/8/8/8/8/3Kk3 w - - 0 1", 0, "FEN has the side not to move in check"},
        GateCase{"KingsTouchingBesideAKnight", "8/8/8/8/8/5N2/3k4/4K3 w - - 0 1", 0,
                 "FEN has the side not to move in check"},
        GateCase{"QueenCheckOnSideNotToMove", "4k3/4Q3/8/8/8/8/8/4K3 w - - 0 1", 0,
                 "FEN has the side not to move in check"},
        GateCase{"SeventeenPieces", "R1Q4R/3Q4/1Q4Q1/4Q3/2Q4Q/Q4Q2/pp1Q4/kBNN1KB1 w - - 0 1", 0,
                 "FEN has more than 16 pieces for one side"},
        GateCase{"ThirtyQueens", "QQQQQQQk/Q6Q/Q6Q/Q6Q/3Q3Q/QQ5Q/2Q4Q/K1Q1QQQQ w - - 0 1", 0,
                 "FEN has more than 16 pieces for one side"},
        GateCase{"NinePawns", "4k3/pppppppp/p7/8/8/8/8/4K3 w - - 0 1", 0, "FEN has more than 8 pawns for one side"},
        GateCase{"PromotedBeyondMissingPawns", "4k3/8/8/8/8/8/PPPPPPPP/QQ2K3 w - - 0 1", 0,
                 "FEN has more promoted pieces than missing pawns"}),
    [](const ::testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

// The labels of the device allocations a run of the arguments makes, in order: failing the k-th
// allocation names the k-th, until the runner's first allocation ("alloc first") is reached.
std::vector<std::string> allocationLabels(const std::vector<std::string>& args) {
    std::vector<std::string> labels;
    // The first test for an empty list keeps back() from being called before there is a label.
    // Each round is a fresh run that fails one allocation later than the last.
    for (unsigned k = 1; labels.empty() || labels.back() != "alloc first"; ++k) {
        hostgpu::injectFault(hostgpu::RuntimeOp::Malloc, k, cudaErrorMemoryAllocation);
        const Outcome o = runInProcess(args);
        // Cleared after each round, so that the next run counts its allocations from one with a
        // single fault armed.
        hostgpu::clearFaults();
        cudaGetLastError();
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        const std::string prefix = "Varnhold error: ", suffix = ": out of memory\n";
        // Checks the shape before cutting: a shorter text would make the length below wrap round.
        // The limit of 100 ends the loop if "alloc first" never comes, for instance after that
        // label is renamed.
        if (o.err.rfind(prefix, 0) != 0 || o.err.size() < prefix.size() + suffix.size() || k > 100) {
            ADD_FAILURE() << "allocation " << k << ": " << o.err;
            break;
        }
        // Cuts away both ends: "Varnhold error: nb64: out of memory\n" leaves "nb64".
        labels.push_back(o.err.substr(prefix.size(), o.err.size() - prefix.size() - suffix.size()));
    }
    return labels;
}

// Fixes the full upload order. The order matters to a maintainer because a failure is reported by
// the label of the allocation it hit; a new layout needs its label added at its place in this
// list.
TEST_F(Driver, UploadsInTableOrderThenTheRuns) {
    // Every layout is uploaded for the whole catalogue, in the upload order, then the runner allocates.
    const std::vector<std::string> expected = {"nb32t",
                                               "nb32a",
                                               "nb64",
                                               "sq8w",
                                               "sq8wa",
                                               "sq8s squares",
                                               "sq8s stm",
                                               "nbs bit0",
                                               "nbs bit1",
                                               "nbs bit2",
                                               "nbs black",
                                               "nbs stm",
                                               "task board",
                                               "task square",
                                               "task piece",
                                               "easy index",
                                               "hard index",
                                               "ctb w0",
                                               "ctb w1",
                                               "ctb w2",
                                               "ctb b0",
                                               "ctb b1",
                                               "ctb b2",
                                               "ctb stm",
                                               "nsym bit0",
                                               "nsym bit1",
                                               "nsym bit2",
                                               "nsym bit3",
                                               "nsym stm",
                                               "easy nsym bit0",
                                               "easy nsym bit1",
                                               "easy nsym bit2",
                                               "easy nsym bit3",
                                               "easy nsym stm",
                                               "bitplane",
                                               "color plane",
                                               "piece list",
                                               "own list",
                                               "own type",
                                               "old hexa bitboard",
                                               "soa occ",
                                               "soa white",
                                               "soa pawns",
                                               "soa knights",
                                               "soa bishops",
                                               "soa rooks",
                                               "soa queens",
                                               "soa kings",
                                               "soa stm",
                                               "ots pawns",
                                               "ots knights",
                                               "ots bishops",
                                               "ots rooks",
                                               "ots queens",
                                               "ots kings",
                                               "ots enemy",
                                               "ots stm",
                                               "oldsoa white",
                                               "oldsoa pawns",
                                               "oldsoa knights",
                                               "oldsoa bishopQueens",
                                               "oldsoa rookQueens",
                                               "oldsoa kings",
                                               "alloc first"};
    EXPECT_EQ(allocationLabels({"--variant", "all", "--boards", "16", "--quiet"}), expected);

    // The first launch of the run passes and the second is the timed one. When it fails, no result
    // line may appear for the variant, since there is no time to print.
    hostgpu::injectFault(hostgpu::RuntimeOp::Launch, 2, cudaErrorLaunchOutOfResources);
    const Outcome timed = runInProcess({"--variant", "nb64-mat-l01", "--boards", "16"});
    EXPECT_EQ(timed.status, 1);
    EXPECT_EQ(timed.err, "Varnhold error: timed launch: too many resources requested for launch\n");
    EXPECT_EQ(linesStartingWith(timed.out, "nb64-mat-l01").size(), 0u);
}

// Checks that a small selection allocates only the layouts it reads, each list ending where the
// runner begins. Reading one more layout in a variant means extending its row here.
TEST_F(Driver, ASelectionUploadsWhatItsVariantsRead) {
    // The start position repeated: of the bucket lists only the easy route and the hard list hold boards.
    struct Case {
        const char* selection;
        std::vector<std::string> labels;
    };
    const std::vector<std::string> nbs = {"nbs bit0", "nbs bit1", "nbs bit2", "nbs black", "nbs stm"};
    const std::vector<std::string> nsym = {"nsym bit0", "nsym bit1", "nsym bit2", "nsym bit3", "nsym stm"};
    // Joins the parts in order and adds the runner's label, with which each expected list ends.
    // For nsym-legalb-l01 that is 2 index lists, 5 nsym buffers, 5 easy ones and the final label:
    // 13 entries.
    const auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        all.push_back("alloc first");
        return all;
    };
    const Case cases[] = {
        {"nb64-mat-l01", join({{"nb64"}})},
        {"nsym-legal-l01", join({nsym})},
        {"nsym-legalb-l01", join({{"easy index", "hard index"},
                                  nsym,
                                  {"easy nsym bit0", "easy nsym bit1", "easy nsym bit2", "easy nsym bit3"},
                                  {"easy nsym stm"}})},
        {"ept-legalet-l01", join({nbs, {"task board", "task square", "task piece"}})},
        {"oldbb-legal-l01", join({{"old hexa bitboard"}})},
        {"oldsoa-legal-l01",
         join({{"oldsoa white", "oldsoa pawns", "oldsoa knights", "oldsoa bishopQueens", "oldsoa rookQueens"},
               {"oldsoa kings"}})},
        // The mix counts on the nibble slices and the old records, which other families share.
        {"mix-legalb-l01", join({nbs, {"easy index", "hard index", "old hexa bitboard"}})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(allocationLabels({"--variant", c.selection, "--boards", "16", "--quiet"}), c.labels) << c.selection;
    }
}

TEST_F(Driver, AVariantCountsAloneAsAmongEveryLayout) {
    // Run alone, a variant packs only what it reads; its counts must be those of a run that packed every
    // layout of every family. What a family packs depends on the representation, and for nsym on whether
    // the mode is the bucket runner: the first variant of each representation, and the bucket runner.
    const testing::TestFolder folder;
    const std::filesystem::path json = folder / "report.json";
    CorpusSettings walk;
    walk.corpus = "walk";
    walk.boards = 64;
    // Uses the default FEN from the options, because the runs below pass no --fen. Both sides then
    // walk from the same position.
    const Corpus corpus = buildCorpus(walk, requirePlayable(parseFen(Options{}.fen)));
    testing::RegistryRun everything(corpus);
    // The bucket runner goes in first by name. The loop then adds the first variant of each
    // representation, as insert reports true only for a value not seen before.
    std::vector<Variant> picked = selectVariants("nsym-legalb-l01");
    std::set<Representation> seen;
    for (const Variant& variant : selectVariants("all")) {
        if (seen.insert(variant.rep).second) picked.push_back(variant);
    }
    // One for the bucket runner and one for each representation. A representation without a
    // variant in the catalogue would fail here and not go untested.
    ASSERT_EQ(picked.size(), 1 + REP_COUNT);
    for (const Variant& variant : picked) {
        const Outcome o = runInProcess({"--variant", variant.name, "--corpus", "walk", "--boards", "64", "--iters", "1",
                                        "--quiet", "--json", json.string()});
        ASSERT_EQ(o.status, 0) << variant.name << ": " << o.err;
        const std::string report = fileText(json);
        const testing::KernelOutputs expected = everything.launch(variant, "auto", 1, 256);
        // The report holds a single variant, so the first match in the whole text is its value.
        EXPECT_EQ(valueAfter(report, "\"signal\": "), std::to_string(expected.signal)) << variant.name;
        EXPECT_EQ(valueAfter(report, "\"first_signal\": "), std::to_string(expected.first[0])) << variant.name;
    }
}

TEST_F(Driver, BannerResultLinesAndReport) {
    const testing::TestFolder folder;
    // The test does not create the folder "out", so the program has to make it before it can write
    // the report.
    const std::filesystem::path json = folder / "out" / "out.json";
    const Outcome o = runBinary("--variant nb32 --corpus walk --boards 256 --iters 2 --json '" + json.string() + "'");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const std::vector<Variant> variants = selectVariants("nb32");
    const std::vector<std::string> lines = linesStartingWith(o.out, "");
    // Six heading lines, then one line for each variant. The fixed index 6 below depends on this
    // count.
    ASSERT_EQ(lines.size(), 6 + variants.size());
    EXPECT_EQ(lines[0], "Varnhold blank-slate GPU chess lab");
    // The heading lines are compared only up to their first values, because the device name and
    // the bucket counts that follow depend on the machine and the corpus.
    EXPECT_EQ(lines[1].rfind("Device: Varnhold host emulation on ", 0), 0u);
    EXPECT_EQ(
        lines[2].rfind("Variants: " + std::to_string(variants.size()) + " boards=256 iters=2 threads=256 easy=", 0),
        0u);
    EXPECT_EQ(lines[3].rfind("Hard detail: state=", 0), 0u);
    EXPECT_EQ(lines[4].rfind("Exact detail: state=", 0), 0u);
    EXPECT_EQ(lines[5].rfind("State-easy detail: castle=", 0), 0u);

    std::ifstream in(json);
    const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::string> names = linesStartingWith(report, "      \"variant\": ");
    const std::vector<std::string> signals = linesStartingWith(report, "      \"signal\": ");
    const std::vector<std::string> firsts = linesStartingWith(report, "      \"first_signal\": ");
    // Position in the report, kept apart from the position in the catalogue and checked against
    // the end of the list before each use.
    size_t reported = 0;
    for (size_t i = 0; i < variants.size(); ++i) {
        const std::string& line = lines[6 + i];
        ASSERT_LT(reported, names.size());
        // The variant name is the text up to the first blank of its result line.
        EXPECT_EQ(line.substr(0, line.find(' ')), variants[i].name);
        EXPECT_EQ(names[reported], "      \"variant\": \"" + variants[i].name + "\",");
        EXPECT_EQ(valueAfter(line, " first="), valueAfter(firsts[reported], "\"first_signal\": ")) << line;
        // signal/s is the report's signal over the kernel time; the line's kernel_ms has three decimals, so
        // only times of 0.1 ms or more are precise to 1%.
        const double perSecond = std::stod(valueAfter(line, " signal/s="));
        const double kernelMs = std::stod(valueAfter(line, " kernel_ms="));
        const double signal = std::stod(valueAfter(signals[reported], "\"signal\": "));
        // kernel_ms is printed to 0.001 ms, which bounds how far the product may be off.
        if (kernelMs > 0.01) {
            // Half of the last printed digit is 0.0005 ms. At kernel_ms=0.050 that is 1%, and with
            // the extra 0.1% and 1 a signal of 1000000 may be off by 11001. Times of 0.01 ms or
            // less are skipped: the bound would reach 5% or more, and a printed 0.000 would divide
            // by zero.
            EXPECT_NEAR(perSecond * kernelMs / 1000.0, signal, signal * (0.0005 / kernelMs + 0.001) + 1) << line;
        }
        ++reported;
    }
    // The report may hold no entries beyond the printed lines.
    EXPECT_EQ(reported, names.size());
    EXPECT_EQ(reported, firsts.size());
}

TEST_F(Driver, ReportContextNamesTheRunAfterTheRuns) {
    // The FEN parser reads the fields it needs and leaves the rest, which the report still echoes.
    const testing::TestFolder folder;
    const std::filesystem::path json = folder / "report.json";
    // The FEN ends in a quote, a lone byte E9 and a backslash, three characters that would break a
    // JSON string if they were copied as they are. The other values differ from one another, so a
    // swapped field would show.
    const Outcome o = runInProcess({"--variant",       "sq8s-allp-l01",
                                    "--corpus",        "walk",
                                    "--boards",        "40",
                                    "--iters",         "3",
                                    "--threads",       "64",
                                    "--seed",          "0x2a",
                                    "--walk-max",      "12",
                                    "--bucket-policy", "split",
                                    "--fen",           "4k3/8/8/8/8/8/8/R3K3 w Q - 0 1 \"caf\xE9\\",
                                    "--quiet",         "--json",
                                    json.string()});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string report = fileText(json);
    // Starts with the bracket that closes the list of runs, so finding it proves that the context
    // comes after them.
    const std::string opening = "  ],\n  \"context\": {\n";
    const size_t context = report.find(opening);
    ASSERT_NE(context, std::string::npos) << report;
    const std::string expected = std::string("    \"corpus\": \"walk\",\n") +
                                 "    \"fen\": \"4k3/8/8/8/8/8/8/R3K3 w Q - 0 1 \\\"caf\\u00e9\\\\\",\n" +
                                 "    \"seed\": 42,\n    \"walk_max\": 12,\n    \"boards\": 40,\n    \"iters\": 3,\n" +
                                 "    \"threads\": 64,\n    \"bucket_policy\": \"split\",\n";
    EXPECT_NE(report.find(expected, context), std::string::npos) << report.substr(context);
    // The backend must be the first field: its text has to begin exactly where the opening ends.
    EXPECT_EQ(report.find("    \"backend\": \"host\",\n    \"device\": \"Varnhold host emulation on ", context),
              context + opening.size());
    EXPECT_EQ(report.substr(report.size() - 9), "Z\"\n  }\n}\n");  // the date, in UTC
}

TEST_F(Driver, QuietRunStillWritesTheReport) {
    const testing::TestFolder folder;
    const std::filesystem::path json = folder / "report.json";
    const Outcome o =
        runInProcess({"--variant", "sq8s-allp-l01", "--boards", "32", "--quiet", "--json", json.string()});
    // Quiet silences standard output only; the status and the report stay as in a normal run.
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    std::ifstream in(json);
    const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The start position repeated: 20 pseudo-legal moves per board, 32 boards, 8 passes.
    EXPECT_NE(report.find("      \"signal\": 5120,\n"), std::string::npos);
    // The value of board 0 for one pass, so it is 20 and not 20 times the 8 passes.
    EXPECT_NE(report.find("      \"first_signal\": 20,\n"), std::string::npos);
}

// Follows the bucket streams through their life: asking for the priority range, creating them and
// destroying them. A failure in each step must end the run with status 1 and its own label, even
// at the destroy step, after the counting.
TEST_F(Driver, BucketStreams) {
    struct Case {
        hostgpu::RuntimeOp op;
        unsigned nth;
        const char* err;
    };
    // The fifth creation and the third destruction fail, so streams made earlier already exist
    // when the error is raised.
    const Case cases[] = {
        {hostgpu::RuntimeOp::StreamPriorityRange, 1, "Varnhold error: get stream priority range: invalid argument\n"},
        {hostgpu::RuntimeOp::StreamCreate, 5, "Varnhold error: create bucket stream: invalid argument\n"},
        {hostgpu::RuntimeOp::StreamDestroy, 3, "Varnhold error: destroy bucket stream: invalid argument\n"},
    };
    for (const Case& c : cases) {
        hostgpu::injectFault(c.op, c.nth, cudaErrorInvalidValue);
        const Outcome o =
            runInProcess({"--variant", "nsym-legalb-l01", "--boards", "16", "--bucket-policy", "streams"});
        hostgpu::clearFaults();
        cudaGetLastError();
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, c.err);
    }
    // Streams are made only for the bucket route under "streams": not under another policy, nor for a
    // route that does not split the corpus.
    hostgpu::injectFault(hostgpu::RuntimeOp::StreamCreate, 1, cudaErrorInvalidValue);
    hostgpu::injectFault(hostgpu::RuntimeOp::StreamPriorityRange, 1, cudaErrorInvalidValue);
    // Both faults stay armed through these runs. Each must succeed, which it could not do if it
    // asked for a stream or the priority range.
    for (const char* policy : {"auto", "split", "exact"}) {
        const Outcome o = runInProcess({"--variant", "nsym-legalb-l01", "--boards", "16", "--bucket-policy", policy});
        EXPECT_EQ(o.status, 0) << policy << o.err;
    }
    const Outcome other =
        runInProcess({"--variant", "nb64-mat-l01", "--boards", "16", "--bucket-policy", "streams", "--quiet"});
    EXPECT_EQ(other.status, 0) << other.err;
    // Proves that the faults were still armed all along: the first run that needs streams fails at
    // once. It names the priority range because that is asked for before any stream is created.
    const Outcome streams =
        runInProcess({"--variant", "nsym-legalb-l01", "--boards", "16", "--bucket-policy", "streams", "--quiet"});
    EXPECT_EQ(streams.err, "Varnhold error: get stream priority range: invalid argument\n");
}

TEST_F(Driver, BlocksBeyondTheDeviceLimitAreRefusedBeforeTheCorpus) {
    cudaDeviceProp device{};
    ASSERT_EQ(cudaGetDeviceProperties(&device, 0), cudaSuccess);
    // Adding 32 keeps the value a multiple of 32 when the limit is one, so that the check on
    // multiples does not answer before the check on the device limit.
    const std::string beyond = std::to_string(device.maxThreadsPerBlock + 32);
    const Outcome o = runInProcess({"--variant", "nb64-mat-l01", "--boards", "16", "--threads", beyond});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Varnhold error: --threads " + beyond + " exceeds the device's " +
                         std::to_string(device.maxThreadsPerBlock) + " threads per block\n");
    EXPECT_EQ(o.out, "");
    // The limit itself is allowed, which fixes the comparison as "greater than".
    const Outcome limit = runInProcess({"--variant", "nb64-mat-l01", "--boards", "16", "--quiet", "--threads",
                                        std::to_string(device.maxThreadsPerBlock)});
    EXPECT_EQ(limit.status, 0) << limit.err;
}

TEST_F(Driver, ReportPathIsCheckedBeforeTheFirstVariant) {
    // New files cannot be made in /proc, even by root, so opening fails on any Linux machine
    // whatever the user's rights.
    const Outcome o = runInProcess({"--variant", "nb64-mat-l01", "--boards", "16", "--json", "/proc/varnhold.json"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Varnhold error: failed to open json output: /proc/varnhold.json: No such file or directory\n");
    // Empty output shows that the path was tried before the banner and before time was spent on a
    // variant.
    EXPECT_EQ(o.out, "");
}

TEST_F(Driver, FailedRunLeavesThePreviousReportAndNoTemporaryFile) {
    const testing::TestFolder dir;
    const std::filesystem::path json = dir / "out.json";
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the run begins.
    std::ofstream(json) << "previous report\n";
    // Lets the run pass its checks and uploads and fail at the timed launch, when the report path
    // has already been accepted.
    hostgpu::injectFault(hostgpu::RuntimeOp::Launch, 2, cudaErrorLaunchOutOfResources);
    const Outcome o = runInProcess({"--variant", "nb64-mat-l01", "--boards", "16", "--json", json.string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(fileText(json), "previous report\n");
    // Counts the folder's entries. One is the old report; a temporary file left by the failed run
    // would make two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST_F(Driver, FreeFailuresRaiseInTheRunnerAndAreIgnoredAtRelease) {
    // The runner frees first and partials; the driver's buffers are freed after the last variant.
    hostgpu::injectFault(hostgpu::RuntimeOp::Free, 1, cudaErrorInvalidValue);
    // The run ends in the runner, so the variant gets no result line although its launches
    // succeeded.
    const Outcome runner = runInProcess({"--variant", "nb64-mat-l01", "--boards", "16"});
    hostgpu::clearFaults();
    cudaGetLastError();
    EXPECT_EQ(runner.status, 1);
    EXPECT_EQ(runner.err, "Varnhold error: free first: invalid argument\n");
    EXPECT_EQ(linesStartingWith(runner.out, "nb64-mat-l01").size(), 0u);

    // The runner's two frees pass and the third is the driver's buffer for the one layout this
    // variant reads. By then the result is complete, so the failure must change neither the status
    // nor the output.
    hostgpu::injectFault(hostgpu::RuntimeOp::Free, 3, cudaErrorInvalidValue);
    const Outcome release = runInProcess({"--variant", "nb64-mat-l01", "--boards", "16"});
    EXPECT_EQ(release.status, 0) << release.err;
    EXPECT_EQ(release.err, "");
    EXPECT_EQ(linesStartingWith(release.out, "nb64-mat-l01").size(), 1u);
}

// Text from the command line is escaped before it is echoed. A raw newline would turn one error
// into two lines, the second looking like an error of its own, and a raw escape byte could control
// the terminal.
TEST_F(Driver, EchoedInputStaysOnOneLine) {
    struct Case {
        std::vector<std::string> args;
        const char* err;
    };
    // Control bytes and bytes that are not valid UTF-8 become visible escapes: a lone E9 is
    // written as \xE9. The valid pair C3 A9 is left as it is, so accented names stay readable.
    const Case cases[] = {
        {{"--boards", "1\nVarnhold error: fake"}, "Varnhold error: invalid --boards: 1\\nVarnhold error: fake\n"},
        {{"caf\xE9\r\t\x1B[2J"}, "Varnhold error: unknown option: caf\\xE9\\r\\t\\x1B[2J\n"},
        {{"caf\xC3\xA9"}, "Varnhold error: unknown option: caf\xC3\xA9\n"},
    };
    for (const Case& c : cases) {
        const Outcome o = runInProcess(c.args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, c.err);
    }
}

// The tests named Program use the built binary or a shell, and need no fixture because they arm no
// faults in this process.
TEST(Program, HelpPrintsTheUsage) {
    const Outcome o = runBinary("--help");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(lineCount(o.out), 51u);
    // The title with its newline is 46 characters long. It differs from the banner of a run, which
    // has no "work-shape".
    EXPECT_EQ(o.out.substr(0, 46), "Varnhold blank-slate GPU chess work-shape lab\n");
    EXPECT_EQ(o.err, "");
}

TEST(Program, ListPrintsTheCatalogue) {
    const Outcome o = runBinary("--list");
    EXPECT_EQ(o.status, 0);
    // The number is fixed on purpose. The comparison below takes both sides from the same
    // catalogue and would still pass if variants were lost, so adding or removing one means
    // changing this count.
    EXPECT_EQ(lineCount(o.out), 989u);
    EXPECT_EQ(o.out, catalogueListing());
    EXPECT_EQ(o.err, "");
}

TEST(Program, FailedWritesToStandardOutputAreAnError) {
    const char* const runs[] = {"--list", "--help", "--variant nb64-mat-l01 --boards 16"};
    for (const char* args : runs) {
        // Two ways to fail: /dev/full accepts the open but refuses each write for lack of space,
        // and ">&-" closes the stream before the program starts. Output is buffered, so such a
        // failure may appear only when it is flushed at the end.
        for (const char* redirect : {" >/dev/full", " >&-"}) {
            const Outcome o = runBinary(std::string(args) + redirect);
            EXPECT_EQ(o.status, 1) << args << redirect;
            EXPECT_EQ(o.err, "Varnhold error: failed to write standard output\n") << args << redirect;
        }
    }
    // An earlier error stays the one line.
    const Outcome o = runBinary("--variant nothing >/dev/full");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Varnhold error: no variants selected; use --list\n");
}

TEST(Program, CorpusBeyondTheMemoryIsRefusedBeforeItIsBuilt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer reserves far more address space than the limit set below, so the program could
    // not even start.
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit in a limited address space";
#endif
    // About 4 GB of address space and one worker: a corpus of four million boards of every layout needs
    // more than twice that, one layout of 16 boards fits.
    const std::string limit = "ulimit -v 4000000; VARNHOLD_WORKERS=1 ";
    // The limit is given to ulimit in units of 1024 bytes. It applies to the shell that starts the
    // program, not to the test process.
    const Outcome refused = runBinary("--variant all --boards 4000000", limit);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err.rfind("Varnhold error: --boards 4000000 needs about ", 0), 0u) << refused.err;
    const size_t most = refused.err.find(" MiB available; at most ");
    ASSERT_NE(most, std::string::npos) << refused.err;
    // The searched text is 24 characters long, so the number starts right after it, and stoull
    // stops at the blank that follows.
    const uint64_t fitting = std::stoull(refused.err.substr(most + 24));
    // Only a range is checked, because the exact number depends on how much address space the
    // program already uses.
    EXPECT_GT(fitting, 100000u);
    EXPECT_LT(fitting, 4000000u);
    EXPECT_EQ(refused.err.substr(refused.err.size() - 12), " boards fit\n");
    // The same limit must let a small run through, which shows that the refusal comes from the
    // size of the corpus.
    const Outcome small = runBinary("--variant nb64-mat-l01 --boards 16 --quiet", limit);
    EXPECT_EQ(small.status, 0) << small.err;
}

TEST_F(Driver, CorpusBeyondTheDeviceMemoryIsRefusedBeforeItIsBuilt) {
    // On a device of 16 MiB the refusal names the largest count that fits the selection: that count runs,
    // one board more is refused, and a selection that reads more layouts fits fewer boards. The host is
    // taken to have 64 GiB available, whatever the machine has free now, so that the device is the limit
    // (the corpora that run are a few MiB).
    hostgpu::setDeviceMemory(16 << 20);
    assumeHostMemory(uint64_t{64} << 30);
    // Runs one selection on a freshly restarted process state, so that memory use in an earlier
    // run does not count against the next. One iteration keeps the runs at the limit short.
    const auto run = [](const std::string& selection, const char* corpus, uint64_t boards) {
        hostgpu::restartProcess();
        return runInProcess({"--variant", selection, "--corpus", corpus, "--boards", std::to_string(boards), "--iters",
                             "1", "--quiet"});
    };
    const std::string start = " needs about ", device = " MiB of device memory, 16 MiB available; at most ";
    // Asks for four million boards, which is beyond 16 MiB for each selection used here, and reads
    // the largest fitting count from the refusal.
    const auto largest = [&](const std::string& selection) -> uint64_t {
        const Outcome refused = run(selection, "repeat", 4000000);
        EXPECT_EQ(refused.status, 1) << selection;
        EXPECT_EQ(refused.err.rfind("Varnhold error: --boards 4000000" + start, 0), 0u) << refused.err;
        const size_t most = refused.err.find(device);
        if (most == std::string::npos) {
            ADD_FAILURE() << refused.err;
            // Returning 0 makes the comparisons that follow fail with a message. Adding to npos
            // instead would wrap round and read a number from the wrong place.
            return 0;
        }
        return std::stoull(refused.err.substr(most + device.size()));
    };
    struct Case {
        const char* selection;
        const char* corpus;
    };
    const Case cases[] = {{"nb64-mat-l01", "repeat"}, {"nsym-legalb-l01", "walk"}, {"mix-legalb-l01", "walk"}};
    for (const Case& c : cases) {
        // The limit is measured with the repeated corpus, but two of the cases then run on a walk.
        // It must hold there too, where boards differ and fill the bucket lists in another way.
        const uint64_t fitting = largest(c.selection);
        EXPECT_GT(fitting, 10000u) << c.selection;
        const Outcome fits = run(c.selection, c.corpus, fitting);
        EXPECT_EQ(fits.status, 0) << c.selection << ": " << fits.err;
        const Outcome beyond = run(c.selection, c.corpus, fitting + 1);
        EXPECT_EQ(beyond.status, 1) << c.selection;
        // The refusal for one board more names the same count, so the answer does not depend on
        // how many boards were asked for.
        EXPECT_NE(beyond.err.find(device + std::to_string(fitting) + " boards fit\n"), std::string::npos) << beyond.err;
    }
    // One layout fits as many boards whichever of its variants are selected, and more than three layouts.
    EXPECT_EQ(largest("ots"), largest("ots-matf-l01"));
    EXPECT_GT(largest("ots"), largest("sq8"));
    EXPECT_GT(largest("sq8"), largest("all"));
    // The fixture clears only faults and the last error, so the memory settings are put back here
    // for the tests that follow in this process. The restart comes last, after both settings.
    hostgpu::setDeviceMemory(0);
    assumeHostMemory(0);
    hostgpu::restartProcess();
}

// Repeats a few argument errors through the built program, where the two streams and the exit
// status are those a shell sees. "--boards" as the last word has no value to take.
TEST(Program, ErrorsGoToStandardErrorWithStatus1) {
    struct Case {
        const char* args;
        const char* err;
    };
    const Case cases[] = {
        {"--variant nothing", "Varnhold error: no variants selected; use --list\n"},
        {"--list --bucket-policy Streams", "Varnhold error: --bucket-policy must be auto, split, exact, or streams\n"},
        {"--boards", "Varnhold error: missing value for --boards\n"},
    };
    for (const Case& c : cases) {
        const Outcome o = runBinary(c.args);
        EXPECT_EQ(o.status, 1) << c.args;
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "") << c.args;
    }
}

}  // namespace
}  // namespace varnhold
