#pragma once
// varnhold-perft's command line.

#include <cstdint>
#include <ostream>
#include <string>

#include "perft/perft.h"

namespace varnhold {

struct PerftOptions {
    std::string fen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
    uint32_t depth = 0;
    bool depthGiven = false;
    bool divide = false;
    std::string route = PERFT_DEFAULT_ROUTE;
    uint32_t batch = PERFT_DEFAULT_BATCH;
    uint64_t hashMegabytes = 0;        // 0: no table
    uint64_t deviceHashMegabytes = 0;  // 0: no table on the device
    std::string jsonPath;
    std::string checkpointPath;  // empty: no checkpoint
    bool quiet = false;
    bool help = false;  // --help or -h: print the usage and nothing else
};

// Parses the argument vector (argv[0] is the program name). Raises std::runtime_error with one line on a
// bad command line: the lab's "missing value for ", "unknown option: " and "invalid <option>: " texts,
// "--depth is required", "--depth must be at most 20", "--batch must be at most 8388608" and "--hash must be
// at most 1048576 MB" (and the same of --device-hash).
PerftOptions parsePerftOptions(int argc, const char* const* argv);

void printPerftUsage(std::ostream& out);

}  // namespace varnhold
