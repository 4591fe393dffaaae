#pragma once
// The command line: the one configuration of a run.

#include <cstdint>
#include <ostream>
#include <string>

#include "positions/corpus.h"

namespace varnhold {

// The parsed command line; read-only once parseOptions returns.
struct Options {
    std::string variant = "smoke";
    std::string fen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
    std::string jsonPath;
    std::string corpus = "repeat";
    std::string bucketPolicy = "auto";
    uint32_t boards = 65536;
    uint32_t iters = 8;
    uint32_t threads = 256;
    uint32_t walkMax = 64;
    uint32_t repeat = 1;  // timed launches per variant; kernel_ms is their median
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    bool list = false;
    bool quiet = false;
    bool pieceCost = false;
    bool threadsGiven = false;
};

// The corpus part of the options.
inline CorpusSettings corpusSettings(const Options& o) {
    return CorpusSettings{o.corpus, o.boards, o.walkMax, o.seed};
}

// Thrown by parseOptions after it printed the usage text for --help or -h; the top level turns it
// into exit status 0. Deliberately not a std::exception, so no error handler mistakes it for one.
struct UsageShown {};

// Parses the argument vector (argv[0] is the program name). Raises std::runtime_error with one line of
// text on a bad command line, and UsageShown after printing the usage for --help or -h.
Options parseOptions(int argc, const char* const* argv);

// The fixed usage text, 51 lines.
void printUsage(std::ostream& out);

}  // namespace varnhold
