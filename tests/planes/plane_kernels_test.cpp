/*
 * Checks the counts of the plane and piece-list kernels board by board against three sources: the
 * nb64 square-byte kernel, host move counts, and numbers small enough to work out by hand. A test
 * first calls upload(), which places both layouts of one corpus on the device; run() and
 * reference() then launch over whatever was placed last. planeValue() turns a reference count into
 * the one a given layout should produce. Expected values never depend on the lane count, because
 * lanes only divide a board's work.
 */
#include "planes/plane_kernels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encodings/geometry_tables.h"
#include "gpu/upload.h"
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

using testing::expectBoardByBoard;
using testing::KernelOutputs;

const Representation PLANE_REPS[] = {RepBp, RepSoa, RepCp, RepPl, RepOl, RepOt, RepOts};
// Each of these divides the 64 used in shape(), so a block holds a whole number of lane groups.
const uint32_t LANE_GROUPS[] = {1, 2, 4, 8, 16, 32};

// What a plane or list kernel gives where the square-byte kernels give `value`: the whole-board-only
// kernels count nothing in the per-square modes, the own-piece list counts no occupancy.
uint32_t planeValue(Representation rep, WorkMode mode, uint32_t value) {
    const bool wholeBoardOnly = rep == RepCp || rep == RepOt || rep == RepOts;
    // This relies on the order of WorkMode: the modes below ModeScanf are the per-square ones, so
    // a mode inserted there changes which results are expected to be 0.
    if (wholeBoardOnly && mode < ModeScanf) return 0;
    if (rep == RepOl && (mode == ModeScan || mode == ModeScanf)) return 0;
    return value;
}

std::string variantName(Representation rep, WorkMode mode, uint32_t lanes) {
    return std::string(repName(rep)) + "-" + modeName(mode) + "-l" + std::to_string(lanes);
}

// Square-byte and plane layouts of one corpus on the device; the nb64 kernel is the reference route.
class PlaneKernels : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        loadGeometryTables();
        InitOldPerftTables();
    }

    // Replaces the previous corpus entirely, so one test can call it in a loop. The side to move
    // is read from the first board and handed to the plane kernels for the whole launch, so the
    // boards of a corpus must share it.
    void upload(const std::vector<Position>& corpus) {
        buffers_.releaseAll();
        corpus_ = corpus;
        side_ = corpus.empty() ? 0 : corpus[0].sideToMove;
        squareBytes_ = uploadSquareBytes(packSquareBytes(corpus), buffers_);
        uploadPlanes(packPlanes(corpus));
    }

    // Separate from upload() so that a test can place packs it has edited by hand. Starting from
    // an empty PlaneBuffers keeps pointers of earlier packs out, and the three uploads then fill
    // the same struct; the square bytes stay as they were.
    void uploadPlanes(const PlanePacks& packs) {
        planes_ = PlaneBuffers{};
        uploadPlaneRecords(packs, buffers_, planes_);
        uploadSoa(packs, buffers_, planes_);
        uploadOwnTypeSoa(packs, buffers_, planes_);
    }

    // Both 64s are the same block size, so they have to change together.
    LaunchShape shape(uint32_t lanes, uint32_t iters) const {
        const uint32_t boards = static_cast<uint32_t>(corpus_.size());
        return LaunchShape{gridBlocks(lanes, boards, iters, 64), 64, boards, iters};
    }

    KernelOutputs run(Representation rep, WorkMode mode, uint32_t lanes, uint32_t iters = 1) {
        const LaunchShape s = shape(lanes, iters);
        return testing::runKernel(s.boards, [&](uint32_t* first, uint64_t* partials) {
            launchPlaneVariant(rep, mode, lanes, side_, planes_, s, first, partials);
        });
    }

    // One lane and one pass are enough here: only the per-board values are kept, and they serve as
    // the expectation for every lane group.
    std::vector<uint32_t> reference(WorkMode mode) {
        const LaunchShape s = shape(1, 1);
        return testing::runKernel(s.boards,
                                  [&](uint32_t* first, uint64_t* partials) {
                                      launchSquareByteVariant(RepNb64, mode, 1, squareBytes_, s, first, partials);
                                  })
            .first;
    }

    // Holds the device memory that squareBytes_ and planes_ refer to, so those two are stale after
    // releaseAll() until they are filled again.
    DeviceBuffers buffers_;
    std::vector<Position> corpus_;
    SquareByteBuffers squareBytes_;
    PlaneBuffers planes_;
    int side_ = 0;
};

TEST_F(PlaneKernels, WalkCorporaMatchTheSquareByteKernelsBoardByBoard) {
    struct Source {
        const char* fen;
        uint64_t seed;
    };
    const Source sources[] = {
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 0x9E3779B97F4A7C15ull},
        {"rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1", 3},
        {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R b KQkq - 0 1", 17},
        {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", 5},
    };
    for (const Source& source : std::vector<Source>(sources, sources + testing::sizedForRaceCheck(4, 1))) {
        CorpusSettings options;
        options.corpus = "walk";
        options.boards = testing::sizedForRaceCheck(300, 64);
        options.seed = source.seed;
        upload(buildCorpus(options, parseFen(source.fen)).positions);
        // The modes are walked by number up to ModeAllpt; the legal modes are left to the tests
        // below.
        for (uint32_t m = 0; m <= ModeAllpt; ++m) {
            const WorkMode mode = static_cast<WorkMode>(m);
            const std::vector<uint32_t> values = reference(mode);
            for (const Representation rep : PLANE_REPS) {
                std::vector<uint32_t> expected(values.size());
                for (size_t b = 0; b < values.size(); ++b) expected[b] = planeValue(rep, mode, values[b]);
                for (const uint32_t lanes : LANE_GROUPS) {
                    expectBoardByBoard(run(rep, mode, lanes), expected, 1,
                                       std::string(source.fen) + ": " + variantName(rep, mode, lanes));
                    // Stops at the first variant that differs, since one broken kernel would
                    // otherwise repeat its failure across lanes and modes.
                    if (HasFailure()) return;
                }
            }
        }
    }
}

TEST_F(PlaneKernels, EveryPassAddsToTheSignalAndLegalModesCountNothing) {
    const Position queen = parseFen("k7/8/8/8/3Q4/8/8/7K w - - 0 1");
    upload({queen, queen, queen});
    // From d4 the queen reaches 14 squares by rank and file and 13 by diagonal, 27 in all, and the
    // king on h1 adds 3, which makes 30. The value stays that of one pass, while the 5 passes are
    // given to the check separately.
    const std::vector<uint32_t> allp = {30, 30, 30}, none = {0, 0, 0};
    for (const Representation rep : PLANE_REPS) {
        expectBoardByBoard(run(rep, ModeAllpt, 4, 5), allp, 5, variantName(rep, ModeAllpt, 4));
        for (const WorkMode mode : {ModeLegal, ModeLegalef, ModeLegalek, ModeLegalwf}) {
            if (rep == RepCp && (mode == ModeLegalef || mode == ModeLegalek)) continue;  // the easy counters
            expectBoardByBoard(run(rep, mode, 4), none, 1, variantName(rep, mode, 4));
        }
    }
}

TEST_F(PlaneKernels, ColorPlaneLegalModesAreTheEasyCounts) {
    // On walk-easy boards the easy count is the legal count; elsewhere pins, checks and state are ignored.
    for (const char* kind : {"walk-easy", "walk"}) {
        for (const char* fen : {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
                                "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R b KQkq - 0 1"}) {
            CorpusSettings options;
            options.corpus = kind;
            options.boards = 400;
            upload(buildCorpus(options, parseFen(fen)).positions);
            // The walk-easy boards are held to the full legal count, so the kernels are compared
            // there with real move generation and not just with another easy counter.
            const std::vector<uint32_t> expected =
                std::string(kind) == "walk-easy" ? testing::hostLegalCounts(corpus_) : testing::hostEasyCounts(corpus_);
            for (const WorkMode mode : {ModeLegalef, ModeLegalek}) {
                expectBoardByBoard(run(RepCp, mode, 1, 2), expected, 2,
                                   std::string(kind) + " from " + fen + ": " + variantName(RepCp, mode, 1));
            }
        }
    }
}

TEST_F(PlaneKernels, ListsCountOnlyTheirFirstEntries) {
    // The start position with its lists cut short: an empty list counts nothing although the sets are
    // whole; a list of the 16 white pieces scans 16 but moves as the full one.
    const Position start = parseFen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
    upload({start, start});
    PlanePacks packs = packPlanes(corpus_);
    packs.pieceList[0].count = 0;
    packs.ownList[0].count = 0;
    packs.pieceList[1].count = 16;
    // Calling upload() here would pack the lists afresh from the corpus and undo the shortened
    // counts.
    uploadPlanes(packs);
    for (const uint32_t lanes : LANE_GROUPS) {
        const std::string label = "l" + std::to_string(lanes);
        for (uint32_t m = 0; m <= ModeAllpt; ++m) {
            const WorkMode mode = static_cast<WorkMode>(m);
            EXPECT_EQ(run(RepPl, mode, lanes).first[0], 0u) << label << " " << modeName(mode);
            EXPECT_EQ(run(RepOl, mode, lanes).first[0], 0u) << label << " " << modeName(mode);
        }
        EXPECT_EQ(run(RepPl, ModeScan, lanes).first[1], 16u) << label;
        EXPECT_EQ(run(RepPl, ModeScanf, lanes).first[1], 16u) << label;
        // 16 pawn moves and 4 knight moves make 20. The 39 of ModeMat below is 8 for pawns, 12 for
        // knights and bishops, 10 for rooks and 9 for the queen.
        EXPECT_EQ(run(RepPl, ModeAllpf, lanes).first[1], 20u) << label;
        EXPECT_EQ(run(RepPl, ModeMat, lanes).first[1], 39u) << label;
    }
}

TEST_F(PlaneKernels, LanesWithoutAnEntryCountNothing) {
    // Three pieces, one of them own: at 32 lanes most lanes hold no entry, and the group still sums to
    // the board's value.
    const Position queen = parseFen("k7/8/8/8/3Q4/8/8/7K w - - 0 1");
    upload({queen});
    const struct {
        WorkMode mode;
        uint32_t pl, ol;
    } cases[] = {{ModeScan, 3, 0}, {ModeMat, 9, 9}, {ModeQueen, 27, 27}, {ModeSliderf, 14, 14}, {ModeAllpt, 30, 30}};
    // With three pieces listed, at least 29 of 32 lanes have nothing to add, so a lane that read
    // past its list would show up in the sum. The own list's 0 for ModeScan is the rule
    // planeValue() states.
    for (const auto& c : cases) {
        for (const uint32_t lanes : LANE_GROUPS) {
            EXPECT_EQ(run(RepPl, c.mode, lanes).first[0], c.pl) << modeName(c.mode) << " l" << lanes;
            EXPECT_EQ(run(RepOl, c.mode, lanes).first[0], c.ol) << modeName(c.mode) << " l" << lanes;
        }
    }
}

}  // namespace
}  // namespace varnhold
