/*
 * Checks how an argument list becomes an Options value or an error text, and how the usage text
 * looks. The helper parse puts a program name in front of the given arguments and calls
 * parseOptions; parseError runs the same path and turns a thrown std::runtime_error into its
 * message, so that whole tables of bad input can be compared as strings. The later tests call
 * parseCount and printUsage directly.
 */
#include "lab/options.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "support/stream_capture.h"

namespace varnhold {
namespace {

// The vector is taken by value because the program name is inserted into it. The pointers are
// collected after that insertion, since inserting may move the strings, and they stay valid until
// parseOptions returns because args lives that long. No null pointer closes the array, so argc
// alone marks its end.
Options parse(std::vector<std::string> args) {
    args.insert(args.begin(), "varnhold");
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    return parseOptions(static_cast<int>(argv.size()), argv.data());
}

// Other exception types pass through and fail the test. The text for the case without an exception
// matches no expected message, so an accepted bad argument shows up as a mismatch.
std::string parseError(const std::vector<std::string>& args) {
    try {
        parse(args);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no error)";
}

TEST(ParseOptions, DefaultsWithoutArguments) {
    const Options o = parse({});
    EXPECT_EQ(o.variant, "smoke");
    EXPECT_EQ(o.fen, "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
    EXPECT_EQ(o.jsonPath, "");
    EXPECT_EQ(o.corpus, "repeat");
    EXPECT_EQ(o.bucketPolicy, "auto");
    EXPECT_EQ(o.boards, 65536u);
    EXPECT_EQ(o.iters, 8u);
    EXPECT_EQ(o.threads, 256u);
    EXPECT_EQ(o.walkMax, 64u);
    EXPECT_EQ(o.seed, 0x9E3779B97F4A7C15ull);
    EXPECT_FALSE(o.list || o.quiet || o.pieceCost || o.threadsGiven);
}

TEST(ParseOptions, EveryOptionSetsItsField) {
    // The FEN has blanks at both ends to show that the value is stored untrimmed. 96 is 3 * 32 and
    // so passes the multiple-of-32 check, and 0x10 is read as hexadecimal 16.
    const Options o = parse({"--list",      "--piece-cost", "--quiet", "--variant",       "nsym",    "--fen",
                             " 8/8 w - - ", "--corpus",     "walk",    "--bucket-policy", "streams", "--json",
                             "out/r.json",  "--boards",     "1024",    "--iters",         "3",       "--threads",
                             "96",          "--walk-max",   "7",       "--seed",          "0x10"});
    EXPECT_TRUE(o.list && o.pieceCost && o.quiet && o.threadsGiven);
    EXPECT_EQ(o.variant, "nsym");
    EXPECT_EQ(o.fen, " 8/8 w - - ");
    EXPECT_EQ(o.corpus, "walk");
    EXPECT_EQ(o.bucketPolicy, "streams");
    EXPECT_EQ(o.jsonPath, "out/r.json");
    EXPECT_EQ(o.boards, 1024u);
    EXPECT_EQ(o.iters, 3u);
    EXPECT_EQ(o.threads, 96u);
    EXPECT_EQ(o.walkMax, 7u);
    EXPECT_EQ(o.seed, 16u);
}

TEST(ParseOptions, ValueIsAlwaysTheNextArgumentAndLastOccurrenceWins) {
    // --quiet stands where the value of --variant is due, so it is consumed as that value and the
    // quiet flag stays off.
    const Options o = parse({"--variant", "--quiet", "--boards", "5", "--boards", "6"});
    EXPECT_EQ(o.variant, "--quiet");
    EXPECT_FALSE(o.quiet);
    EXPECT_EQ(o.boards, 6u);
}

// The default thread count depends on the final selection: bucket, legalb and nsym-legalb-l01 give
// 64, while mix-legalb-l01 keeps 256. An explicit --threads 256 wins whether it stands before or
// after --variant. Since bucket followed by all gives 256, the choice has to follow the last
// --variant.
TEST(ParseOptions, BucketSelectionsDefaultTo64ThreadsUnlessThreadsGiven) {
    struct Case {
        std::vector<std::string> args;
        uint32_t threads;
    };
    const Case cases[] = {
        {{"--variant", "bucket"}, 64},
        {{"--variant", "legalb"}, 64},
        {{"--variant", "nsym-legalb-l01"}, 64},
        {{"--variant", "nsym"}, 256},
        {{"--variant", "mix-legalb-l01"}, 256},
        {{"--threads", "256", "--variant", "legalb"}, 256},
        {{"--variant", "bucket", "--threads", "256"}, 256},
        {{"--variant", "bucket", "--variant", "all"}, 256},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse(c.args).threads, c.threads) << ::testing::PrintToString(c.args);
    }
}

TEST(ParseOptions, Errors) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits, hence the range message. 08
    // fails because a leading 0 selects octal, where 8 is no digit, and 0x has no digits after its
    // prefix. 48 is 32 + 16, a valid count but no multiple of 32. The --list rows show that
    // listing does not switch off the other checks.
    const Case cases[] = {
        {{"all"}, "unknown option: all"},
        {{"--Variant", "all"}, "unknown option: --Variant"},
        {{"--boards=5"}, "unknown option: --boards=5"},
        {{"--"}, "unknown option: --"},
        {{"--boards"}, "missing value for --boards"},
        {{"--list", "--json"}, "missing value for --json"},
        {{"--json", ""}, "--json needs a file path"},
        {{"--boards", "12x"}, "invalid --boards: 12x"},
        {{"--iters", "0"}, "invalid --iters: 0"},
        {{"--walk-max", ""}, "invalid --walk-max: "},
        {{"--threads", "0"}, "invalid --threads: 0"},
        {{"--threads", "48"}, "--threads must be a multiple of 32"},
        {{"--seed", "12abc"}, "invalid --seed: 12abc"},
        {{"--seed", "0x"}, "invalid --seed: 0x"},
        {{"--seed", "08"}, "invalid --seed: 08"},
        {{"--seed", "-1"}, "invalid --seed: -1"},
        {{"--seed", "+5"}, "invalid --seed: +5"},
        {{"--seed", "99999999999999999999"}, "invalid --seed: 99999999999999999999 (at most 18446744073709551615)"},
        {{"--boards", "-1"}, "invalid --boards: -1"},
        {{"--iters", "4294967297"}, "invalid --iters: 4294967297 (at most 4294967295)"},
        {{"--bucket-policy", "Streams"}, "--bucket-policy must be auto, split, exact, or streams"},
        {{"--list", "--bucket-policy", "Streams"}, "--bucket-policy must be auto, split, exact, or streams"},
        // The first error in argument order wins; the cross-field checks run last, policy first.
        {{"--boards", "x", "--iters", "y"}, "invalid --boards: x"},
        {{"--threads", "48", "--bogus"}, "unknown option: --bogus"},
        {{"--threads", "48", "--bucket-policy", "none"}, "--bucket-policy must be auto, split, exact, or streams"},
        {{"--bogus", "-h"}, "unknown option: --bogus"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseError(c.args), c.message) << ::testing::PrintToString(c.args);
    }
}

// The prefix picks the base as in strtoull with base 0: 0x10 is 16, 010 is octal 8. The largest
// 64-bit value is still accepted, and a leading blank is skipped.
TEST(ParseOptions, SeedUsesAutomaticBase) {
    struct Case {
        std::string text;
        uint64_t seed;
    };
    const Case cases[] = {
        {"0x10", 16}, {"0X1f", 31}, {"010", 8}, {"0", 0}, {"", 0}, {"18446744073709551615", 18446744073709551615ull},
        {" 42", 42},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse({"--seed", c.text}).seed, c.seed) << '"' << c.text << '"';
    }
}

// Arguments after the help option must not be looked at: --bogus would otherwise raise an unknown
// option error, and 48 threads would fail the multiple-of-32 check.
TEST(ParseOptions, HelpPrintsUsageAndStopsAtOnce) {
    std::ostringstream expected;
    printUsage(expected);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"-h", "--bogus"},
          std::vector<std::string>{"--list", "-h", "--threads", "48"}}) {
        testing::StreamCapture out(std::cout);
        EXPECT_THROW(parse(args), UsageShown) << ::testing::PrintToString(args);
        EXPECT_EQ(out.text(), expected.str());
    }
}

TEST(ParseCount, ReadsAPositiveDecimalIn32Bits) {
    struct Case {
        std::string text;
        uint32_t value;
    };
    const Case cases[] = {
        {"1", 1}, {"65536", 65536}, {"+7", 7}, {" \t\n12", 12}, {"007", 7}, {"4294967295", 4294967295u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseCount(c.text, "--boards"), c.value) << '"' << c.text << '"';
    }
}

// Zero, partial text and a sign that would wrap are invalid; a value beyond 32 bits names the range.
TEST(ParseCount, RejectsZeroNegativePartialAndTooLargeText) {
    struct Case {
        std::string text;
        const char* range;
    };
    // -4294967295 would wrap to 1 in 32 bits, so a range check on the converted value would not
    // catch it. Trailing blanks are refused although leading ones are accepted.
    const Case cases[] = {
        {"0", ""},
        {"-0", ""},
        {"", ""},
        {" ", ""},
        {"+", ""},
        {"-", ""},
        {"12x", ""},
        {"12 ", ""},
        {"0x10", ""},
        {"1.5", ""},
        {"x1", ""},
        {"-1", ""},
        {"-4294967295", ""},
        {"4294967296", " (at most 4294967295)"},
        {"99999999999999999999999", " (at most 4294967295)"},
    };
    for (const Case& c : cases) {
        try {
            parseCount(c.text, "--iters");
            ADD_FAILURE() << "accepted \"" << c.text << '"';
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "invalid --iters: " + c.text + c.range);
        }
    }
}

TEST(PrintUsage, WritesTheFixed51Lines) {
    std::ostringstream out;
    printUsage(out);
    const std::string text = out.str();
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);

    // A fatal check, because the lines are indexed up to 50 below.
    ASSERT_EQ(lines.size(), 51u);
    // std::getline gives the same lines with or without a final newline, so that newline needs its
    // own check.
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(lines[0], "Varnhold blank-slate GPU chess work-shape lab");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[3], "  Varnhold --variant all --boards 65536 --iters 8 --json out.json");
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[15],
              "  --bucket-policy auto|split|exact|streams  legalb lab control; streams overlaps mapped buckets");
    EXPECT_EQ(lines[26], "  nsym       4-bit symbol NybbleBoard SoA with rights-as-symbol legal-count mode");
    EXPECT_EQ(lines[44], "Modes: scan, mat, pawn, knight, king, rook, bishop, queen, slider, allp");
    EXPECT_EQ(lines[50], "Lane groups: l01, l02, l04, l08, l16, l32");
}

}  // namespace
}  // namespace varnhold
