#include "lab/options.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "common/command_line.h"

namespace varnhold {
namespace {

// A 64-bit seed in automatic base (0x hexadecimal, a leading 0 octal); 0 and an empty text are 0. A sign
// or a value beyond 64 bits would wrap or saturate into some other seed, so both are refused.
uint64_t parseSeed(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, 0);
    if (*end != '\0' || text.find_first_of("+-") != std::string::npos) {
        throw std::runtime_error("invalid --seed: " + text);
    }
    if (errno == ERANGE) throw std::runtime_error("invalid --seed: " + text + " (at most 18446744073709551615)");
    return value;
}

bool bucketPolicyKnown(const std::string& policy) {
    return policy == "auto" || policy == "split" || policy == "exact" || policy == "streams";
}

// Selections made only of bucket runs, whose kernels default to 64 threads per block.
bool selectsOnlyBuckets(const std::string& variant) {
    return variant == "legalb" || variant == "bucket" || variant == "nsym-legalb-l01";
}

using Option = CommandOption<Options>;

const Option OPTIONS[] = {
    {"--list", false, [](Options& o, const std::string&) { o.list = true; }},
    {"--piece-cost", false, [](Options& o, const std::string&) { o.pieceCost = true; }},
    {"--quiet", false, [](Options& o, const std::string&) { o.quiet = true; }},
    {"--variant", true, [](Options& o, const std::string& v) { o.variant = v; }},
    {"--fen", true, [](Options& o, const std::string& v) { o.fen = v; }},
    {"--corpus", true, [](Options& o, const std::string& v) { o.corpus = v; }},
    {"--bucket-policy", true, [](Options& o, const std::string& v) { o.bucketPolicy = v; }},
    {"--json", true, [](Options& o, const std::string& v) { o.jsonPath = requirePath(v, "--json"); }},
    {"--boards", true, [](Options& o, const std::string& v) { o.boards = parseCount(v, "--boards"); }},
    {"--iters", true, [](Options& o, const std::string& v) { o.iters = parseCount(v, "--iters"); }},
    {"--threads", true,
     [](Options& o, const std::string& v) {
         o.threads = parseCount(v, "--threads");
         o.threadsGiven = true;
     }},
    {"--walk-max", true, [](Options& o, const std::string& v) { o.walkMax = parseCount(v, "--walk-max"); }},
    {"--repeat", true, [](Options& o, const std::string& v) { o.repeat = parseCount(v, "--repeat"); }},
    {"--seed", true, [](Options& o, const std::string& v) { o.seed = parseSeed(v); }},
};

}  // namespace

Options parseOptions(int argc, const char* const* argv) {
    Options options;
    if (!parseCommandLine(argc, argv, options, OPTIONS)) {
        printUsage(std::cout);
        throw UsageShown{};
    }

    if (!options.threadsGiven && selectsOnlyBuckets(options.variant)) options.threads = 64;
    if (!bucketPolicyKnown(options.bucketPolicy)) {
        throw std::runtime_error("--bucket-policy must be auto, split, exact, or streams");
    }
    if (options.threads % 32 != 0) throw std::runtime_error("--threads must be a multiple of 32");
    return options;
}

void printUsage(std::ostream& out) {
    out << "Varnhold blank-slate GPU chess work-shape lab\n"
           "\n"
           "Usage:\n"
           "  Varnhold --variant all --boards 65536 --iters 8 --json out.json\n"
           "  Varnhold --variant oldbb-legal-l01 --corpus walk --boards 262144 --iters 4\n"
           "\n"
           "  Varnhold --piece-cost --boards 65536 --iters 256\n"
           "\n"
           "Corpus:\n"
           "  repeat     repeat one FEN across the board array; useful for instruction/register cost\n"
           "  walk       deterministic legal random walk, stored every two plies to preserve side-to-move\n"
           "  walk-nostate  walk corpus filtered to no castling rights and no en-passant\n"
           "  walk-easy  walk-nostate filtered further to not in check and no pinned pieces\n"
           "  --walk-max N  reset walk after N plies, default 64\n"
           "  --seed N      deterministic random seed\n"
           "  --bucket-policy auto|split|exact|streams  legalb lab control; streams overlaps mapped buckets\n"
           "\n"
           "Variant selection:\n"
           "  smoke      small representative set for build validation\n"
           "  all        full generated matrix: reps x work modes x lane groups\n"
           "  nb32       all nb32 tight/aligned variants\n"
           "  sq8        one-byte-per-square variants, including warp-shaped sq8w/sq8wa\n"
           "  sq8w       65-byte square board, one warp reads/counts each board\n"
           "  sq8wa      80-byte aligned square board, one warp reads/counts each board\n"
           "  sq8s       one-byte-per-square SoA: each square lane is contiguous across boards\n"
           "  nbs        stripped piece-slice SoA: three piece bits plus color/stm; no castling or EP state\n"
           "  nsym       4-bit symbol NybbleBoard SoA with rights-as-symbol legal-count mode\n"
           "  task       piece-task legal-easy queue: one global work item per own piece\n"
           "  bucket     full-chess-legal two-kernel mix: restricted fast bucket plus old exact hard bucket\n"
           "  legal      shortcut for full-chess-legal nsym fast legal move count\n"
           "  ctb        color-separated type bit-slice SoA: six type planes plus stm\n"
           "  bitplane   all bitplane AoS variants\n"
           "  soa        all bitplane SoA variants\n"
           "  cp         all color-piece plane variants\n"
           "  pl         all piece-list variants\n"
           "  ol         own-piece-list variants\n"
           "  ot         own-side typed plane variants\n"
           "  ots        own-side typed SoA variants\n"
           "  old        old exact-perft HexaBitBoard AoS and SoA legal baselines\n"
           "  oldsoa     old exact-perft HexaBitBoard SoA legal count/generate baseline\n"
           "  NAME       exact generated variant name, e.g. bp-pawn-l04\n"
           "  --list     print all generated variant names\n"
           "\n"
           "Representations: nb32t, nb32a, nbs, nsym, ctb, nb64/sq8, sq8w, sq8wa, sq8s, bp, soa, cp, pl, ol, "
           "ot, ots\n"
           "Modes: scan, mat, pawn, knight, king, rook, bishop, queen, slider, allp\n"
           "Fast whole-board modes: scanf, matf, pawnf, knightf, kingf, sliderf, allpf\n"
           "Table geometry modes: slidt, allpt\n"
           "Legal labels are historical. Only JSON scope=full_chess_legal counts as chess-legal throughput.\n"
           "Restricted/partial modes such as legale/legalef/legalek/legalf are microbenches, not legal "
           "results.\n"
           "Legal modes: legal, legalg, legalx, legalb, legale, legalef, legalep, legaleb, legaler, legaleg, "
           "legaletg, legalet, legalf, legalt, legalh, legalc, legalw\n"
           "Lane groups: l01, l02, l04, l08, l16, l32\n";
}

}  // namespace varnhold
