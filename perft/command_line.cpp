/*
 * Turns the arguments of the perft tool into a PerftOptions and prints its help. The shared parser
 * walks the arguments and calls the setter of the matching table entry; the numeric setters go
 * through small parsers that throw std::runtime_error with a message naming the option. The help
 * text prints the same limit constants those parsers test, so the two stay in step.
 */
#include "perft/command_line.h"

#include <stdexcept>

#include "common/command_line.h"

namespace varnhold {
namespace {

uint32_t parseDepth(const std::string& text) {
    // Depth 0 is a valid request and is taken here without parseCount; only the exact text "0"
    // goes this way.
    const uint32_t depth = text == "0" ? 0 : parseCount(text, "--depth");
    // The bound protects the 64-bit leaf totals, which would wrap silently at greater depths.
    if (depth > PERFT_MAX_DEPTH) {
        throw std::runtime_error("--depth must be at most " + std::to_string(PERFT_MAX_DEPTH) +
                                 ": deeper leaf counts do not fit 64 bits");
    }
    return depth;
}

uint32_t parseBatch(const std::string& text) {
    // The limit applies to the boards of the last ply; as the help says, a ply above holds twice
    // as many per launch.
    const uint32_t batch = parseCount(text, "--batch");
    if (batch > PERFT_MAX_BATCH) {
        throw std::runtime_error("--batch must be at most " + std::to_string(PERFT_MAX_BATCH) + " boards");
    }
    return batch;
}

// MB of a table: 1 to PERFT_MAX_HASH_MB.
uint64_t parseHash(const std::string& text, const char* option) {
    // Two options share this parser, so the caller passes the name for the messages. The result is
    // widened to 64 bits because a size in bytes soon outgrows 32: 4096 MB is already 2^32 bytes.
    const uint32_t megabytes = parseCount(text, option);
    if (megabytes > PERFT_MAX_HASH_MB) {
        throw std::runtime_error(std::string(option) + " must be at most " + std::to_string(PERFT_MAX_HASH_MB) + " MB");
    }
    return megabytes;
}

using Option = CommandOption<PerftOptions>;

// The flag in each entry says whether the option takes a value; the setters of --divide and
// --quiet ignore their string. Setters simply assign, so when one runs twice the later value
// stands. A new option needs an entry here and a line in printPerftUsage.
const Option OPTIONS[] = {
    {"--divide", false, [](PerftOptions& o, const std::string&) { o.divide = true; }},
    {"--quiet", false, [](PerftOptions& o, const std::string&) { o.quiet = true; }},
    {"--fen", true, [](PerftOptions& o, const std::string& v) { o.fen = v; }},
    {"--depth", true,
     [](PerftOptions& o, const std::string& v) {
         // The separate flag is needed because 0 is a valid depth and so cannot stand for a
         // missing one. It is set only after the parse has succeeded.
         o.depth = parseDepth(v);
         o.depthGiven = true;
     }},
    {"--route", true, [](PerftOptions& o, const std::string& v) { o.route = v; }},
    {"--batch", true, [](PerftOptions& o, const std::string& v) { o.batch = parseBatch(v); }},
    {"--hash", true, [](PerftOptions& o, const std::string& v) { o.hashMegabytes = parseHash(v, "--hash"); }},
    {"--device-hash", true,
     [](PerftOptions& o, const std::string& v) { o.deviceHashMegabytes = parseHash(v, "--device-hash"); }},
    {"--json", true, [](PerftOptions& o, const std::string& v) { o.jsonPath = requirePath(v, "--json"); }},
    {"--checkpoint", true,
     [](PerftOptions& o, const std::string& v) { o.checkpointPath = requirePath(v, "--checkpoint"); }},
};

}  // namespace

PerftOptions parsePerftOptions(int argc, const char* const* argv) {
    PerftOptions options;
    // A false result means help was asked for. Returning at once skips the depth test below, so
    // help works without --depth.
    if (!parseCommandLine(argc, argv, options, OPTIONS)) {
        options.help = true;
        return options;
    }
    // This is tested after the whole line is parsed, since the options may come in any order.
    if (!options.depthGiven) throw std::runtime_error("--depth is required");
    return options;
}

void printPerftUsage(std::ostream& out) {
    // The text is one chain of adjacent literals broken only where a constant is inserted, so each
    // piece after a constant has to begin with the rest of that line.
    out << "varnhold-perft: exact leaf counts of the legal move tree, last ply counted by a lab variant\n"
           "\n"
           "Usage:\n"
           "  varnhold-perft [--fen FEN] --depth N [--divide] [--route VARIANT] [--batch N] [--hash MB]\n"
           "                 [--device-hash MB] [--json PATH] [--checkpoint FILE] [--quiet]\n"
           "\n"
           "  --fen FEN        position to count from, default the start position\n"
           "  --depth N        plies, 0 to "
        << PERFT_MAX_DEPTH
        << "\n"
           "  --divide         one line per legal root move with its leaf count, then the total\n"
           "  --route VARIANT  a full_chess_legal variant of varnhold --list, default "
        << PERFT_DEFAULT_ROUTE
        << "\n"
           "  --batch N        boards of the last ply per launch (a ply above holds twice), 1 to "
        << PERFT_MAX_BATCH << ", default " << PERFT_DEFAULT_BATCH
        << "\n"
           "  --hash MB        keep the counts of subtrees in a table of MB megabytes, 1 to "
        << PERFT_MAX_HASH_MB
        << "; default none\n"
           "  --device-hash MB keep the counts of the plies the device walks in a table of MB megabytes\n"
           "                   on the device, 1 to "
        << PERFT_MAX_HASH_MB
        << "; default none\n"
           "  --json PATH      write position, depth, route, total, divide table, time and rate\n"
           "  --checkpoint FILE  record each finished subtree in FILE; run again with it to resume\n"
           "  --quiet          no progress line on standard error\n";
}

}  // namespace varnhold
