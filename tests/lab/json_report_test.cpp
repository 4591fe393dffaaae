/*
 * Checks the JSON report writer by running it against real files and comparing what lands on disk.
 * Two hand-filled runs and one context are paired with their expected text, which withContext()
 * joins into a whole document, so a change of key order, spacing or number format shows as a
 * mismatch. Each fixture test works in a folder of its own, and several list that folder
 * afterwards to prove that only the report is there. The failure tests provoke errors at different
 * stages, creating the parent directory, opening the output and writing it, and tell them apart by
 * exception type and message.
 */
#include "lab/json_report.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_folder.h"

namespace varnhold {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string,
// so a missing report shows up as a failed comparison and not as an exception.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The figures agree with each other: 65536 boards * 8 iterations = 524288 work items, and at a
// signal of 20 each that is 10485760. Over 0.125 ms this gives 4194304000 boards per second, which
// at 33 bytes a board is 128.90625 GiB per second and, scaled by 48/33, about 6100805818.182.
RunResult nsymRun() {
    RunResult r;
    r.name = "nsym-legal-l01";
    r.rep = "nsym";
    r.mode = "legal";
    r.scope = "full_chess_legal";
    r.fullChessLegal = true;
    r.lanes = 1;
    r.bytesPerBoard = 33;
    r.boardsPerGib = 1073741824.0 / 33;
    r.boards = 65536;
    r.iters = 8;
    r.threads = 256;
    r.workItems = 524288;
    r.signal = 10485760;
    r.firstSignal = 20;
    r.kernelMs = 0.125f;
    r.boardsPerS = 4194304000.0;
    r.signalPerS = 83886080000.0;
    r.boardGibPerS = 128.90625;
    r.old48EquivBoardsPerS = 6100805818.181818;
    return r;
}

// The integer extremes: 4294967295 squared is 18446744065119617025, which still fits 64 bits, and
// the signal is the largest 64-bit value. A writer that went through a signed or floating-point
// type would change these digits. The legality flag and the timings are left unset, and the
// expected text has them as false and zero.
RunResult bpRun() {
    RunResult r;
    r.name = "bp-pawn-l04";
    r.rep = "bp";
    r.mode = "pawn";
    r.scope = "pseudo_or_component_not_quoted";
    r.lanes = 4;
    r.bytesPerBoard = 72;
    r.boardsPerGib = 1073741824.0 / 72;
    r.boards = 4294967295u;
    r.iters = 4294967295u;
    r.threads = 32;
    r.workItems = 18446744065119617025ull;
    r.signal = 18446744073709551615ull;
    r.firstSignal = 4294967295u;
    return r;
}

// A context whose texts hold a quotation mark, a backslash, a control character, a byte that is not UTF-8
// and a well-formed sequence, each written as JSON text.
ReportContext sampleContext() {
    ReportContext c;
    c.backend = "cuda";
    c.device = "Board \"X\" 9\\1";
    c.multiprocessors = 170;
    c.clockKhz = 2520000;
    c.memoryBytes = 34190917632ull;
    c.computeMajor = 12;
    c.computeMinor = 0;
    c.corpus = "walk";
    // The space after \xff is needed: a hex escape takes every hex digit that follows, and c, a
    // and f are all hex digits.
    c.fen = "4k3/8/8/8/8/8/8/4K3 w - - 0 1\n\xff caf\xc3\xa9";
    // Above the signed 64-bit range, so the expected 11400714819323198485 appears only if the seed
    // is printed as unsigned.
    c.seed = 0x9E3779B97F4A7C15ull;
    c.walkMax = 64;
    c.boards = 65536;
    c.iters = 8;
    c.threads = 256;
    c.bucketPolicy = "auto";
    c.version = "0.1.0+6c035cf";
    c.date = "2025-01-02T03:04:05Z";
    return c;
}

const char* const SAMPLE_CONTEXT =
    "  \"context\": {\n"
    "    \"backend\": \"cuda\",\n"
    "    \"device\": \"Board \\\"X\\\" 9\\\\1\",\n"
    "    \"multiprocessors\": 170,\n"
    "    \"clock_khz\": 2520000,\n"
    "    \"memory_bytes\": 34190917632,\n"
    "    \"compute_capability\": \"12.0\",\n"
    "    \"corpus\": \"walk\",\n"
    "    \"fen\": \"4k3/8/8/8/8/8/8/4K3 w - - 0 1\\u000a\\u00ff caf\xc3\xa9\",\n"
    "    \"seed\": 11400714819323198485,\n"
    "    \"walk_max\": 64,\n"
    "    \"boards\": 65536,\n"
    "    \"iters\": 8,\n"
    "    \"threads\": 256,\n"
    "    \"bucket_policy\": \"auto\",\n"
    "    \"version\": \"0.1.0+6c035cf\",\n"
    "    \"date\": \"2025-01-02T03:04:05Z\"\n"
    "  }\n";

// The document of nsymRun() and bpRun() up to its context.
const char* const TWO_RUNS =
    "{\n"
    "  \"engine_lab\": \"Varnhold\",\n"
    "  \"all_runs_full_chess_legal\": false,\n"
    "  \"has_full_chess_legal_runs\": true,\n"
    "  \"exact_legal\": false,\n"
    "  \"has_legal_runs\": true,\n"
    "  \"runs\": [\n"
    "    {\n"
    "      \"variant\": \"nsym-legal-l01\",\n"
    "      \"rep\": \"nsym\",\n"
    "      \"mode\": \"legal\",\n"
    "      \"scope\": \"full_chess_legal\",\n"
    "      \"full_chess_legal\": true,\n"
    "      \"lanes\": 1,\n"
    "      \"bytes_per_board\": 33,\n"
    "      \"boards_per_gib\": 32537631.030,\n"
    "      \"boards\": 65536,\n"
    "      \"iters\": 8,\n"
    "      \"threads\": 256,\n"
    "      \"work_items\": 524288,\n"
    "      \"signal\": 10485760,\n"
    "      \"first_signal\": 20,\n"
    "      \"kernel_ms\": 0.125000,\n"
    "      \"boards_per_s\": 4194304000.000,\n"
    "      \"signal_per_s\": 83886080000.000,\n"
    "      \"board_gib_per_s\": 128.906,\n"
    "      \"old48_equiv_boards_per_s\": 6100805818.182\n"
    "    },\n"
    "    {\n"
    "      \"variant\": \"bp-pawn-l04\",\n"
    "      \"rep\": \"bp\",\n"
    "      \"mode\": \"pawn\",\n"
    "      \"scope\": \"pseudo_or_component_not_quoted\",\n"
    "      \"full_chess_legal\": false,\n"
    "      \"lanes\": 4,\n"
    "      \"bytes_per_board\": 72,\n"
    "      \"boards_per_gib\": 14913080.889,\n"
    "      \"boards\": 4294967295,\n"
    "      \"iters\": 4294967295,\n"
    "      \"threads\": 32,\n"
    "      \"work_items\": 18446744065119617025,\n"
    "      \"signal\": 18446744073709551615,\n"
    "      \"first_signal\": 4294967295,\n"
    "      \"kernel_ms\": 0.000000,\n"
    "      \"boards_per_s\": 0.000,\n"
    "      \"signal_per_s\": 0.000,\n"
    "      \"board_gib_per_s\": 0.000,\n"
    "      \"old48_equiv_boards_per_s\": 0.000\n"
    "    }\n"
    "  ],\n";

// The document that ends in the sample context.
std::string withContext(const std::string& beforeContext) {
    return beforeContext + SAMPLE_CONTEXT + "}\n";
}

// The folder must be declared before the path taken from it, because members are initialised in
// declaration order.
class JsonReport : public ::testing::Test {
  protected:
    const testing::TestFolder folder_;
    const fs::path dir_ = folder_.path();
};

// One fully legal run beside one that is not makes the "all" flags false and the "has" flags true,
// the mix that SummaryFlags leaves out.
TEST_F(JsonReport, WritesTheDocumentByteForByte) {
    const fs::path path = dir_ / "report.json";
    writeJsonReport(path.string(), {nsymRun(), bpRun()}, sampleContext());
    EXPECT_EQ(readFile(path), withContext(TWO_RUNS));
}

TEST_F(JsonReport, SummaryFlags) {
    struct Case {
        std::vector<RunResult> results;
        const char* all;
        const char* any;
    };
    // With no runs at all the "all" flags are expected to be false, not vacuously true.
    const Case cases[] = {
        {{nsymRun(), nsymRun()}, "true", "true"},
        {{bpRun()}, "false", "false"},
        {{}, "false", "false"},
    };
    const fs::path path = dir_ / "flags.json";
    for (const Case& c : cases) {
        writeJsonReport(path.string(), c.results, sampleContext());
        const std::string text = readFile(path);
        const std::string header = std::string("{\n  \"engine_lab\": \"Varnhold\",\n") +
                                   "  \"all_runs_full_chess_legal\": " + c.all + ",\n" +
                                   "  \"has_full_chess_legal_runs\": " + c.any + ",\n" + "  \"exact_legal\": " + c.all +
                                   ",\n" + "  \"has_legal_runs\": " + c.any + ",\n" + "  \"runs\": [\n";
        EXPECT_EQ(text.substr(0, header.size()), header) << c.results.size();
    }
    // The loop rewrites the same file each time, so it now holds the last case, the one without
    // runs. The empty array still takes two lines, so the empty case has to stay last in the
    // table.
    EXPECT_EQ(readFile(path),
              withContext("{\n  \"engine_lab\": \"Varnhold\",\n  \"all_runs_full_chess_legal\": false,\n"
                          "  \"has_full_chess_legal_runs\": false,\n  \"exact_legal\": false,\n"
                          "  \"has_legal_runs\": false,\n  \"runs\": [\n  ],\n"));
}

TEST_F(JsonReport, CreatesMissingDirectoriesAndReplacesAnExistingFile) {
    const fs::path path = dir_ / "a" / "b" / "c" / "report.json";
    writeJsonReport(path.string(), {nsymRun(), bpRun()}, sampleContext());
    EXPECT_EQ(readFile(path), withContext(TWO_RUNS));

    // The filler is longer than the report, so a writer that overwrote without truncating would
    // leave x bytes at the end. The temporary stream closes at the semicolon, before the next
    // write starts.
    std::ofstream(path, std::ios::binary) << std::string(10000, 'x');
    writeJsonReport((dir_ / "a" / "b" / "c" / "." / "report.json").string(), {nsymRun(), bpRun()}, sampleContext());
    EXPECT_EQ(readFile(path), withContext(TWO_RUNS));
}

TEST_F(JsonReport, PathWithoutDirectoryWritesIntoTheWorkingDirectory) {
    const fs::path saved = fs::current_path();
    // The working directory belongs to the whole process, so it is put back before the result is
    // checked.
    fs::current_path(dir_);
    writeJsonReport("plain.json", {bpRun()}, sampleContext());
    fs::current_path(saved);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir_), fs::directory_iterator()),
              std::vector<fs::path>{dir_ / "plain.json"});
}

TEST_F(JsonReport, UnopenablePathIsReported) {
    // A directory already holds the report's name, so the parent exists but the output cannot be
    // put there.
    fs::create_directories(dir_ / "taken.json");
    const std::string path = (dir_ / "taken.json").string();
    try {
        writeJsonReport(path, {nsymRun()}, sampleContext());
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "failed to open json output: " + path);
    }
}

// A regular file stands where a directory is needed. Only the path is looked for in the message,
// since the rest of the wording belongs to the standard library.
TEST_F(JsonReport, ParentThatIsAFileRaisesTheFilesystemError) {
    std::ofstream(dir_ / "file") << "x";
    const std::string path = (dir_ / "file" / "sub" / "r.json").string();
    try {
        writeJsonReport(path, {nsymRun()}, sampleContext());
        FAIL() << "no error";
    } catch (const fs::filesystem_error& error) {
        EXPECT_NE(std::string(error.what()).find((dir_ / "file" / "sub").string()), std::string::npos) << error.what();
    }
}

// /dev/full opens normally and refuses the data with a "no space" error. Buffered output may meet
// that error only when it is flushed, so the writer has to check the stream after its last byte
// too.
TEST_F(JsonReport, WriteFailureIsNotReportedAsSuccess) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    try {
        writeJsonReport("/dev/full", {nsymRun(), bpRun()}, sampleContext());
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "failed to write json output: /dev/full");
    }
}

TEST_F(JsonReport, FailedWriteKeepsThePreviousReportAndLeavesNoTemporaryFile) {
    const fs::path path = dir_ / "report.json";
    writeJsonReport(path.string(), {nsymRun()}, sampleContext());
    const std::string previous = readFile(path);

    // A file-size limit below the report's size makes the write fail part-way, as a full disk does.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored first, the write call returns an error instead.
    void (*savedHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so the saved value can be
    // restored without privileges.
    small.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    try {
        writeJsonReport(path.string(), std::vector<RunResult>(8, bpRun()), sampleContext());
    } catch (const std::runtime_error& error) {
        message = error.what();
    }
    // Reached whether or not the write threw, because the message was only stored above. If
    // nothing was thrown it is still empty and the comparison below fails.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedHandler);

    EXPECT_EQ(message, "failed to write json output: " + path.string());
    EXPECT_EQ(readFile(path), previous);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir_), fs::directory_iterator()),
              std::vector<fs::path>{path});
}

TEST_F(JsonReport, ClaimedFileIsOpenBeforeTheRunsAndRemovedWhenNeverCommitted) {
    const fs::path path = dir_ / "report.json";
    std::ofstream(path) << "previous";
    {
        // While the claim is held, the earlier report must still be readable under its own name.
        // Leaving the block destroys the object without a commit, and the listing below then
        // allows no second file.
        JsonReportFile claimed(path.string());
        EXPECT_EQ(readFile(path), "previous");
    }
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir_), fs::directory_iterator()),
              std::vector<fs::path>{path});
    // No file can be created in /proc, so the error has to come from the constructor itself,
    // before there is anything to write.
    EXPECT_THROW(JsonReportFile("/proc/varnhold.json"), std::runtime_error);
}

}  // namespace
}  // namespace varnhold
