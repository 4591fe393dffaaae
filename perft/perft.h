#pragma once
// varnhold-perft: the leaf count of the legal move tree of a position to a given depth, and its split by
// root move. The host walks the first plies and hands the boards below them to the device as tasks; the
// device expands the tasks' subtrees a ply at a time and a full chess-legal variant of the lab counts
// their last ply. An optional table keeps the counts of subtrees already walked.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "gpu/traffic.h"
#include "perft/checkpoint.h"
#include "positions/movegen.h"
#include "positions/position.h"
#include "registry/catalogue.h"

namespace varnhold {

// The fastest exact route of the tool: the old counter reads the six-bitboard records the expansion
// makes as they are, with no layout to write.
inline constexpr const char* PERFT_DEFAULT_ROUTE = "oldbb-legal-l01";
// Boards of a window of the last ply (a level above it holds twice as many): about 400 bytes each on
// host and device together at the default plies (the records, counts and codes of the three plies above
// the last, the last ply in the route's layout). A GPU wants windows of a million boards to fill it; on
// the host backend the device is the CPU, and windows of 131072 boards are counted while the expansion's
// writes are still in its caches.
inline constexpr uint32_t PERFT_DEFAULT_BATCH = VARNHOLD_HOST_BACKEND ? 1u << 17 : 1u << 20;
inline constexpr uint32_t PERFT_MAX_BATCH = 1u << 23;
// Plies the device walks under each task: without a table; with the host's alone, which keeps more of the
// plies on the host, where each board is looked up; and with the device's table too, which keeps the
// counts of the plies between the tasks and the last.
inline constexpr uint32_t PERFT_DEVICE_PLIES = 4;
inline constexpr uint32_t PERFT_HASHED_DEVICE_PLIES = 2;
inline constexpr uint32_t PERFT_DEVICE_TABLE_PLIES = 4;
// Subtrees a rank of an MPI run gets on average, at least: enough that a slow rank or a large subtree
// does not keep the others waiting.
inline constexpr size_t PERFT_ITEMS_PER_RANK = 8;
// --hash is given in MB (2^20 bytes).
inline constexpr uint64_t PERFT_MAX_HASH_MB = 1u << 20;
// The walk keeps one move list per ply. Deeper trees overflow 64-bit totals from any position with a
// few moves a ply (the start position at depth 14 already does).
inline constexpr uint32_t PERFT_MAX_DEPTH = 20;

// The count tables of a perft count, in MB, 0 for none: the host's, for the boards the host walks, and the
// device's, in device memory, for the plies the device walks between the tasks and the last. A number alone
// is the host's table.
struct PerftTables {
    uint64_t host = 0;
    uint64_t device = 0;
    PerftTables(uint64_t hostMegabytes = 0, uint64_t deviceMegabytes = 0)  // NOLINT: a number is the host's
        : host(hostMegabytes), device(deviceMegabytes) {}
};

// The full chess-legal variant of the catalogue named `name`. Raises "unknown route: " or "route <name>
// is not a full chess-legal counter".
Variant perftRoute(const std::string& name);

struct DivideEntry {
    std::string move;  // coordinate notation, "e2e4", "e7e8q"
    uint64_t nodes = 0;
};

struct PerftResult {
    uint64_t total = 0;
    std::vector<DivideEntry> divide;   // one entry per legal root move, sorted by move text
    uint64_t frontierBoards = 0;       // boards the route counted
    uint32_t launches = 0;             // the route's launches
    uint64_t hashHits = 0;             // boards whose count the host's table gave
    uint64_t deviceHashHits = 0;       // boards whose count the device's table gave
    double seconds = 0.0;              // the whole count
    double expandSeconds = 0.0;        // walking the first plies on the host, the table included
    double packSeconds = 0.0;          // uploading the tasks, and packing for routes that read a packed corpus
    double deviceExpandSeconds = 0.0;  // expanding the tasks' subtrees on the device
    double countSeconds = 0.0;         // the route's launches, the sums per task and their read-backs
    size_t checkpointSubtrees = 0;     // subtrees taken from the checkpoint, not counted again
    uint64_t checkpointLeaves = 0;     // their leaves
    uint64_t batches = 0;              // lists of tasks the device counted
    DeviceTraffic traffic;             // what the device walk asked of the device, in all batches
};

// The subtrees a count is cut into: the boards of one ply, each with the root move it lies under. One
// process cuts at the root moves; several ranks at the first ply that has at least PERFT_ITEMS_PER_RANK
// boards a rank (or the last ply above the leaves).
struct PerftCut {
    uint32_t ply = 1;
    std::vector<HexaBitBoardPosition> boards;
    std::vector<uint32_t> rootMoves;  // index into the root's move list
};
PerftCut perftCut(const Position& root, uint32_t depth, int ranks);

// Nodes so far, the share of the tree done (0 to 1) and the seconds since the count began.
using PerftProgress = std::function<void(uint64_t nodes, double done, double seconds)>;

// Counts the tree of `root` (a position the FEN gate passed) to `depth` plies, with the given count tables.
// The device tables must be loaded. Raises on a runtime failure, on a total
// beyond 64 bits, and when a launch's block partials disagree with its per-board counts; std::bad_alloc
// and DeviceMemoryShortage when the batch's buffers do not fit, and "out of host memory for a hash of N
// MB; a smaller --hash needs less" when the table does not.
//
// With a checkpoint (depth 2 and more), the root moves it holds are taken from it and every other one is
// recorded in it as soon as it is counted.
PerftResult countPerft(const Position& root, uint32_t depth, const Variant& route, uint32_t batch,
                       const PerftTables& tables = {}, const PerftProgress& progress = {},
                       Checkpoint* checkpoint = nullptr);

// countPerft across the ranks of an MPI run: rank 0 cuts the tree into at least PERFT_ITEMS_PER_RANK
// subtrees a rank and hands them out on request, counting some itself; it returns the whole result, the
// other ranks an empty one. One rank (or depth below 2) is countPerft on rank 0 alone. A rank that fails
// makes every rank fail: the others raise PeerFailed. Rank 0's checkpoint, cut as perftCut cuts for the
// ranks, gives the subtrees it holds, and every other subtree is recorded in it once its value is known.
PerftResult countPerftOnRanks(const Position& root, uint32_t depth, const Variant& route, uint32_t batch,
                              const PerftTables& tables = {}, const PerftProgress& progress = {},
                              Checkpoint* checkpoint = nullptr);

// The coordinate notation of a host move: from and to squares, and the promotion piece.
std::string moveText(HostMove move);

}  // namespace varnhold
