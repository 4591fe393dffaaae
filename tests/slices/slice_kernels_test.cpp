/*
 * Runs the slice-layout counting kernels on the GPU and compares their results with host counters,
 * hand-checked numbers, stored counts or another kernel. A corpus goes to the device once as an
 * Uploaded, which holds the same boards in several layouts, and a Route hides the launcher and
 * layout a kernel needs behind one signature. runKernel hands each launch its output pointers and
 * gives back the per-board counts as first and the sum over boards and passes as signal. The
 * boards of one Uploaded must share the side to move, and the tables must be loaded before the
 * first launch.
 */
#include "slices/slice_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "encodings/geometry_tables.h"
#include "encodings/square_bytes.h"
#include "gpu/upload.h"
#include "kernels/easy_count.cuh"
#include "kernels/frame_launch.cuh"
#include "kernels/launch_outputs.h"
#include "positions/chess_tables.h"
#include "positions/corpus.h"
#include "positions/fen.h"
#include "square_bytes/square_byte_kernels.h"
#include "support/easy_count.h"
#include "support/kernel_run.h"
#include "support/route_check.h"

namespace varnhold {
namespace {

using testing::KernelOutputs;
using testing::runKernel;

// A stand-in for a colour-plane layout: each board's two colours' piece sets as they are.
struct ColorSetsLoader {
    // Read inside the kernel, so this must be a device address such as Uploaded::colors, not the
    // data of a host vector.
    const ColorSets* boards;
    __device__ ColorSets operator()(uint32_t board) const { return boards[board]; }
};

// Derives the sets from the packed colour-type lanes, three per colour with white first, instead
// of reading the squares again. Corpus order is kept, so entry b describes board b.
std::vector<ColorSets> colorSetsOf(const std::vector<Position>& positions) {
    const ColorTypeSliceLanes ctb = packColorTypeSlices(positions);
    std::vector<ColorSets> sets;
    for (size_t b = 0; b < positions.size(); ++b) {
        sets.push_back({typeSetsOf(ctb.w0[b], ctb.w1[b], ctb.w2[b]), typeSetsOf(ctb.b0[b], ctb.b1[b], ctb.b2[b])});
    }
    return sets;
}

// A corpus uploaded in every layout the routes read (all boards share the side to move).
struct Uploaded {
    // The constructor's uploads all go through this object, so the device views and pointers below
    // must not be used after it is gone.
    DeviceBuffers buffers;
    uint32_t n = 0;
    int side = 0;
    NibbleSliceSoaDevice nbs{};
    ColorTypeSliceSoaDevice ctb{};
    EasyPieceTaskDevice tasks{};
    // Counts queue entries, not boards, which is why the task launcher takes it separately from
    // the shape's board count.
    uint32_t taskCount = 0;
    const uint32_t* indices = nullptr;  // every board, in shuffled order
    const ColorSets* colors = nullptr;
    SquareByteBuffers squareBytes{};

    // An empty corpus throws here, because at(0) checks its index. The side comes from the first
    // board alone and is used for the whole corpus, so a board with the other side to move would
    // be counted for the wrong colour.
    explicit Uploaded(const std::vector<Position>& boards)
        : n(static_cast<uint32_t>(boards.size())), side(boards.at(0).sideToMove) {
        nbs = uploadNibbleSlices(packNibbleSlices(boards), buffers);
        const EasyPieceTasks list = buildEasyPieceTasks(boards);
        taskCount = static_cast<uint32_t>(list.board.size());
        tasks = uploadEasyPieceTasks(list, buffers);
        ctb = uploadColorTypeSlices(packColorTypeSlices(boards), buffers);
        // A permutation names each board exactly once, so the total is unchanged while a kernel
        // that ignores the index list would put counts on the wrong boards. The fixed seed repeats
        // the same order on each run.
        std::vector<uint32_t> order(n);
        std::iota(order.begin(), order.end(), 0u);
        std::shuffle(order.begin(), order.end(), std::mt19937(11));
        indices = buffers.upload(order, "test index");
        colors = buffers.upload(colorSetsOf(boards), "test colours");
        squareBytes = uploadSquareBytes(packSquareBytes(boards), buffers);
    }

    // The grid is sized from lanes, boards, passes and threads per block. The lanes given here
    // must match the lanes of the launched kernel, or the grid is sized for a different split of
    // the work.
    LaunchShape shape(uint32_t lanes, uint32_t iters, uint32_t threads = 64) const {
        return {gridBlocks(lanes, n, iters, threads), threads, n, iters};
    }
};

// One way of counting a corpus, as its dispatcher launches it.
struct Route {
    std::string name;
    // The last two arguments are the outputs: one count per board, then the partial sums that
    // runKernel adds up into the signal.
    std::function<void(const Uploaded&, uint32_t iters, uint32_t*, uint64_t*)> launch;
};

// The lambda outlives this call inside the Route, so mode and lanes are captured by value. The
// lane count is part of the name, which keeps failures of the same mode at different group sizes
// apart.
Route nbsRoute(WorkMode mode, uint32_t lanes) {
    return {std::string("nbs-") + modeName(mode) + "-l" + std::to_string(lanes),
            [mode, lanes](const Uploaded& u, uint32_t iters, uint32_t* first, uint64_t* partials) {
                launchNibbleSliceVariant(mode, lanes, u.side, u.nbs, u.shape(lanes, iters), first, partials);
            }};
}

// Both colour-plane kernels share this launch, and the flag alone picks the kernel. The plain `if`
// means both get instantiated for either value of the flag.
template <bool Kogge>
void launchColorPlaneForm(const Uploaded& u, uint32_t iters, uint32_t* first, uint64_t* partials) {
    // The kernels take the side as a template argument, so withSide turns the runtime value into a
    // type whose `value` is a constant.
    withSide(u.side, [&](auto us) {
        constexpr int Us = decltype(us)::value;
        const auto launch = [&](auto kernel) {
            launchFrame(kernel, u.shape(1, iters), ColorSetsLoader{u.colors}, u.n, iters, first, partials);
        };
        if (Kogge)
            launch(ColorPlaneEasyNoStateKoggeKernel<Us, ColorSetsLoader>);
        else
            launch(ColorPlaneEasyNoStateFillKernel<Us, ColorSetsLoader>);
    });
}

// Builds 19 routes: six single-lane modes, eight lane-group forms, and five that read other
// layouts or take their work from a list. All must give the same easy count for a board.
std::vector<Route> easyRoutes() {
    std::vector<Route> routes;
    for (WorkMode mode : {ModeLegale, ModeLegalef, ModeLegalep, ModeLegaleb, ModeLegalek, ModeLegaler}) {
        routes.push_back(nbsRoute(mode, 1));
    }
    // Each group size divides the 64 threads of a block, so a block holds whole groups: 32 of them
    // at two lanes, two at 32 lanes.
    for (uint32_t lanes : {2u, 4u, 8u, 16u, 32u}) routes.push_back(nbsRoute(ModeLegaleg, lanes));
    for (uint32_t lanes : {8u, 16u, 32u}) routes.push_back(nbsRoute(ModeLegaletg, lanes));
    routes.push_back({"ctb-legalef", [](const Uploaded& u, uint32_t iters, uint32_t* first, uint64_t* partials) {
                          launchColorTypeSliceVariant(ModeLegalef, u.side, u.ctb, u.shape(1, iters), first, partials);
                      }});
    // The grid is sized from boards although the work items are queue entries, so this route
    // relies on threads looping until the queue is done.
    routes.push_back({"task", [](const Uploaded& u, uint32_t iters, uint32_t* first, uint64_t* partials) {
                          launchEasyPieceTasks(u.side, u.nbs, u.tasks, u.taskCount, u.shape(1, iters), first, partials);
                      }});
    // The partial sums start MAX_BLOCKS entries into the buffer, so the buffer from runKernel must
    // extend past that offset by the number of blocks launched.
    routes.push_back({"indexed fill", [](const Uploaded& u, uint32_t iters, uint32_t* first, uint64_t* partials) {
                          launchNibbleSliceEasyIndexed(u.side, u.nbs, u.indices, u.n, u.shape(1, iters), first,
                                                       partials + MAX_BLOCKS);
                      }});
    routes.push_back({"cp fill", launchColorPlaneForm<false>});
    routes.push_back({"cp kogge", launchColorPlaneForm<true>});
    return routes;
}

// Built during static initialisation, before the suite loads its tables. That works because a
// Route only stores a name and a closure here; nothing is launched until a test calls it.
const std::vector<Route> EXACT_ROUTES = {nbsRoute(ModeLegalx, 1), nbsRoute(ModeLegalf, 1)};

class SliceKernels : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite, so the host counters and the kernels find
    // their tables filled.
    static void SetUpTestSuite() {
        loadGeometryTables();
        InitOldPerftTables();
    }

    // `expected` holds the counts of a single pass. The same `iters` goes to the launch and to the
    // comparison, which must agree on how often the boards were counted.
    static void expectRoutesCount(const std::vector<Route>& routes, const Uploaded& u,
                                  const std::vector<uint32_t>& expected, const std::string& what, uint32_t iters) {
        for (const Route& route : routes) {
            const KernelOutputs out =
                runKernel(u.n, [&](uint32_t* first, uint64_t* partials) { route.launch(u, iters, first, partials); });
            testing::expectBoardByBoard(out, expected, iters, what + ", " + route.name);
        }
    }

    // The easy routes give `easy`, legalx and legalf give `exact`, board by board.
    static void expectCounts(const std::vector<Position>& boards, const std::vector<uint32_t>& easy,
                             const std::vector<uint32_t>& exact, const std::string& what, uint32_t iters = 1) {
        // One upload serves both route lists, so launches must leave the input buffers unchanged
        // for the routes after them.
        const Uploaded u(boards);
        expectRoutesCount(easyRoutes(), u, easy, what, iters);
        expectRoutesCount(EXACT_ROUTES, u, exact, what, iters);
    }
};

TEST_F(SliceKernels, CountingCases) {
    struct Case {
        const char* fen;
        // `easy` ignores pins and checks for pieces other than the king, while king moves onto
        // attacked squares are already left out. `exact` is the legal count without castling and
        // en passant.
        uint32_t easy, exact;
    };
    // In the last case the king has seven moves, including the capture on d5, and the pawn push to
    // e6 makes eight easy moves. The d5 pawn gives check and the push does not answer it, so seven
    // are legal. Taking en passant would remove the checker, but that move is not counted.
    const Case cases[] = {
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 20, 20},
        // The b7 pawn: push and capture onto the last rank, four each; the king three.
        {"2r4k/1P6/8/8/8/8/8/K7 w - - 0 1", 11, 11},
        // The pinned bishop's nine moves are easy moves, not legal ones.
        {"4r2k/8/8/8/8/8/4B3/4K3 w - - 0 1", 13, 4},
        {"4k3/4b3/8/8/8/8/8/4R2K b - - 0 1", 13, 4},
        // Double check: the rook's moves and two king moves are easy; only the king moves are legal.
        {"4k3/8/8/8/8/5n2/R7/r3K3 w - - 0 1", 16, 2},
        // Castling rights and an en-passant square are not in the slices.
        {"r3k2r/p1ppqpb1/bn2pnp1/2PpP3/1p2P3/2N2N2/PPQBBPPP/R3K2R w KQkq - 0 1", 44, 44},
        {"7k/8/8/3pP3/4K3/8/8/8 w - d6 0 1", 8, 7},
    };
    for (const Case& c : cases) {
        const Position p = parseFen(c.fen);
        // The host counters are held to the hand-checked numbers first, so a later mismatch points
        // at a kernel and not at the reference.
        ASSERT_EQ(testing::hostEasyCount(p), c.easy) << c.fen;
        ASSERT_EQ(testing::hostLegalCounts(testing::withoutState({p}))[0], c.exact) << c.fen;
        // Three identical boards over two passes check values and repetition, but cannot show a
        // count landing on the wrong board. The walk corpora below do that.
        expectCounts({p, p, p}, {c.easy, c.easy, c.easy}, {c.exact, c.exact, c.exact}, c.fen, 2);
    }
}

// On walk-easy corpora the easy count is the legal count; on the others the easy routes follow the host's
// easy count and the exact no-state routes the host generator without castling and en passant.
TEST_F(SliceKernels, WalkCorporaBoardByBoard) {
    const char* const fens[] = {
        "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
        "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1",
        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
        "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 b - - 0 1",
        "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
        "r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 b - - 0 10",
    };
    // A failed ASSERT returns from this lambda only, so the remaining corpora can still be visited
    // after one fails.
    testing::forEachWalkCorpus(
        {std::begin(fens), std::end(fens)}, 1500, [](const std::vector<Position>& boards, const std::string& label) {
            const std::vector<uint32_t> easy = testing::hostEasyCounts(boards);
            const std::vector<uint32_t> exact = testing::hostLegalCounts(testing::withoutState(boards));
            // rfind with position 0 is a prefix test. The host's full legal count, state included,
            // must then equal the easy count, so these boards can have no pins, checks or special
            // moves that change the number.
            if (label.rfind("walk-easy ", 0) == 0) {
                ASSERT_EQ(easy, testing::hostLegalCounts(boards)) << label;
            }
            expectCounts(boards, easy, exact, label);
        });
}

// The reachable positions without castling rights and en-passant square, by side to move: legalx and
// legalf count them as the independent engine does.
TEST_F(SliceKernels, ExactNoStateCountersOnReachablePositionsWithoutState) {
    // Kept apart by side because one upload is launched for a single side to move.
    std::vector<Position> boards[2];
    std::vector<uint32_t> counts[2];
    std::ifstream in(std::string(VARNHOLD_TESTDATA) + "/reachable-positions.tsv");
    std::string line;
    while (std::getline(in, line)) {
        // A data line is a FEN, a tab and the expected count. Blank lines, lines starting with #
        // and lines without a tab are skipped, while a count that is not a number makes stoul
        // throw.
        const size_t tab = line.find('\t');
        if (line.empty() || line[0] == '#' || tab == std::string::npos) continue;
        const Position p = parseFen(line.substr(0, tab));
        if (p.castling != 0 || p.hasEpSquare()) continue;
        boards[p.sideToMove].push_back(p);
        counts[p.sideToMove].push_back(static_cast<uint32_t>(std::stoul(line.substr(tab + 1))));
    }
    for (int side = 0; side < 2; ++side) {
        // An unreadable file yields no lines and leaves both lists empty. This check turns that
        // into a failure instead of a pass over nothing.
        ASSERT_GT(boards[side].size(), 100u);
        const Uploaded u(boards[side]);
        expectRoutesCount(EXACT_ROUTES, u, counts[side], side == 0 ? "white to move" : "black to move", 2);
    }
}

TEST_F(SliceKernels, TaskQueueAddsEveryPieceIntoItsBoard) {
    CorpusSettings settings;
    settings.corpus = "walk";
    settings.boards = 700;
    const std::vector<Position> boards = buildCorpus(settings, parseFen("r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/"
                                                                        "PPPBBPPP/R3K2R w KQkq - 0 1"))
                                             .positions;
    const Uploaded u(boards);
    // A grid far smaller than the items: every thread loops over many tasks and passes.
    const LaunchShape small{3, 64, u.n, 5};
    // Three blocks of 64 make 192 threads. The indexed run has 700 boards times five passes, 3500
    // items, or about 18 per thread.
    const KernelOutputs task = runKernel(u.n, [&](uint32_t* first, uint64_t* partials) {
        launchEasyPieceTasks(u.side, u.nbs, u.tasks, u.taskCount, small, first, partials);
    });
    const KernelOutputs indexed = runKernel(u.n, [&](uint32_t* first, uint64_t* partials) {
        launchNibbleSliceEasyIndexed(u.side, u.nbs, u.indices, u.n, small, first, partials);
    });
    // The two launches could agree on a wrong number, so one board is also tied to the host count.
    EXPECT_EQ(task.first[0], testing::hostEasyCount(boards[0]));
    EXPECT_EQ(task.signal, indexed.signal);
    EXPECT_EQ(task.first, indexed.first);

    // An empty queue still launches and counts nothing.
    const KernelOutputs none = runKernel(u.n, [&](uint32_t* first, uint64_t* partials) {
        // The shape still comes from the board count, so the grid is not empty even though the
        // queue length is zero.
        launchEasyPieceTasks(u.side, u.nbs, u.tasks, 0, u.shape(1, 1), first, partials);
    });
    EXPECT_EQ(none.signal, 0u);
}

// The slice work-shape kernels give the values of the byte-per-square kernel for every mode.
TEST_F(SliceKernels, WorkShapesMatchTheSquareByteKernel) {
    for (const char* fen : {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
                            "r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 b - - 0 10"}) {
        CorpusSettings settings;
        settings.corpus = "walk";
        settings.boards = 400;
        const Uploaded u(buildCorpus(settings, parseFen(fen)).positions);
        // Relies on the modes from ModeScan to ModeLegal having consecutive values. A mode
        // inserted between them is tested here automatically and must exist in all three kernel
        // families.
        for (uint32_t m = ModeScan; m <= ModeLegal; ++m) {
            const WorkMode mode = static_cast<WorkMode>(m);
            const auto run = [&](auto launch) { return runKernel(u.n, launch); };
            const KernelOutputs reference = run([&](uint32_t* first, uint64_t* partials) {
                launchSquareByteVariant(RepSq8s, mode, 1, u.squareBytes, u.shape(1, 2), first, partials);
            });
            const KernelOutputs nbs = run([&](uint32_t* first, uint64_t* partials) {
                launchNibbleSliceVariant(mode, 1, u.side, u.nbs, u.shape(1, 2), first, partials);
            });
            const KernelOutputs ctb = run([&](uint32_t* first, uint64_t* partials) {
                launchColorTypeSliceVariant(mode, u.side, u.ctb, u.shape(1, 2), first, partials);
            });
            EXPECT_EQ(nbs.first, reference.first) << modeName(mode) << " from " << fen;
            EXPECT_EQ(nbs.signal, reference.signal) << modeName(mode);
            EXPECT_EQ(ctb.first, reference.first) << modeName(mode) << " from " << fen;
            EXPECT_EQ(ctb.signal, reference.signal) << modeName(mode);
            // Agreement alone would accept equal nonzero values, so ModeLegal must also be zero.
            // The signals are unsigned, so a zero sum means neither counted anything.
            if (mode == ModeLegal) {
                EXPECT_EQ(nbs.signal + ctb.signal, 0u);
            }
        }
    }
}

}  // namespace
}  // namespace varnhold
