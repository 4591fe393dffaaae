/*
 * Converts positions into several bitboard and piece-list records and compares them with sets and
 * entries worked out by hand. Each position comes from a FEN string and goes through one converter
 * per layout; packPlanes then runs the same conversions over a corpus, and its lanes are compared
 * with the single-board results. The last test sends an empty corpus through the upload functions.
 * Squares count from a1 = 0 to h8 = 63, and a list entry is square * 16 + piece code.
 */
#include "encodings/planes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/upload.h"
#include "positions/bitboard.h"
#include "positions/fen.h"

namespace varnhold {
namespace {

const Position START = parseFen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
const Position START_BLACK = parseFen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq - 0 1");

constexpr uint64_t RANKS_1_2 = 0x000000000000FFFFull;
constexpr uint64_t RANKS_7_8 = 0xFFFF000000000000ull;

// The bytes of a record from `from` on, as stored.
template <typename Record>
std::vector<uint8_t> bytesFrom(const Record& record, size_t from) {
    // Copying the whole object exposes its padding too, so the callers can require that the bytes
    // behind the last field are zero.
    std::vector<uint8_t> bytes(sizeof(Record));
    std::memcpy(bytes.data(), &record, sizeof(Record));
    return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
}

TEST(Planes, StartPositionPlanes) {
    const BitplaneBoard bp = toBitplane(START);
    EXPECT_EQ(bp.occ, RANKS_1_2 | RANKS_7_8);
    EXPECT_EQ(bp.white, RANKS_1_2);
    EXPECT_EQ(bp.pawns, 0x00FF00000000FF00ull);
    // Knights stand on b1, g1, b8 and g8, which are squares 1, 6, 57 and 62.
    EXPECT_EQ(bp.knights, squareBit(1) | squareBit(6) | squareBit(57) | squareBit(62));
    EXPECT_EQ(bp.queens, squareBit(3) | squareBit(59));
    EXPECT_EQ(bp.kings, squareBit(4) | squareBit(60));
    EXPECT_EQ(bytesFrom(bp, 64), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(toBitplane(START_BLACK).stm, 1);

    const ColorPlaneBoard cp = toColorPlane(toBitplane(START_BLACK));
    // The first index is the colour, not the side to move: white stays in planes[0] although black
    // is to move here.
    EXPECT_EQ(cp.planes[0][King - 1], squareBit(4));
    EXPECT_EQ(cp.planes[1][King - 1], squareBit(60));
    EXPECT_EQ(cp.planes[0][Pawn - 1], 0x000000000000FF00ull);
    EXPECT_EQ(cp.planes[1][Rook - 1], squareBit(56) | squareBit(63));
    // Two colours of six 8-byte planes fill bytes 0 to 95, so the side to move is byte 96 and
    // zeros follow it.
    EXPECT_EQ(bytesFrom(cp, 96), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));

    // Black to move: black's pieces typed, every white piece in the enemy set.
    const OwnTypeBoard ot = toOwnType(START_BLACK);
    EXPECT_EQ(ot.own[Pawn - 1], 0x00FF000000000000ull);
    EXPECT_EQ(ot.own[Queen - 1], squareBit(59));
    EXPECT_EQ(ot.own[King - 1], squareBit(60));
    EXPECT_EQ(ot.enemy, RANKS_1_2);
    // Six own sets and the enemy set take 56 bytes, and the side to move comes next.
    EXPECT_EQ(bytesFrom(ot, 56), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(toOwnType(START).own[King - 1], squareBit(4));
}

TEST(Planes, StartPositionLists) {
    const PieceListBoard pl = toPieceList(START);
    EXPECT_EQ(pl.own, RANKS_1_2);
    EXPECT_EQ(pl.enemy, RANKS_7_8);
    EXPECT_EQ(pl.count, 32);
    EXPECT_EQ(pl.entries[0], 4);      // a1 white rook
    EXPECT_EQ(pl.entries[1], 18);     // b1 white knight
    // The 16 white pieces fill entries 0 to 15, so entry 16 is a7: 48 * 16 + 9 = 777.
    EXPECT_EQ(pl.entries[16], 777);   // a7 black pawn
    EXPECT_EQ(pl.entries[31], 1020);  // h8 black rook
    // Two 8-byte sets and 32 two-byte entries end at byte 80, where the count is stored.
    EXPECT_EQ(bytesFrom(pl, 80), (std::vector<uint8_t>{32, 0, 0, 0, 0, 0, 0, 0}));

    const OwnListBoard white = toOwnList(START);
    EXPECT_EQ(white.count, 16);
    EXPECT_EQ(white.entries[0], 4);
    EXPECT_EQ(white.entries[1], 18);
    EXPECT_EQ(white.entries[15], 15 * 16 + WhitePawn);
    EXPECT_EQ(white.enemy, RANKS_7_8);

    const OwnListBoard black = toOwnList(START_BLACK);
    EXPECT_EQ(black.own, RANKS_7_8);
    EXPECT_EQ(black.enemy, RANKS_1_2);
    EXPECT_EQ(black.count, 16);
    EXPECT_EQ(black.entries[0], 777);
    EXPECT_EQ(black.entries[15], 1020);
    // Sixteen entries instead of 32 bring the tail forward to byte 48: the count of 16, then 1 for
    // black to move.
    EXPECT_EQ(bytesFrom(black, 48), (std::vector<uint8_t>{16, 1, 0, 0, 0, 0, 0, 0}));

    const OwnListBoard bare = toOwnList(parseFen("8/8/8/8/8/8/8/K6k b - - 0 1"));
    EXPECT_EQ(bare.count, 1);
    EXPECT_EQ(bare.entries[0], 7 * 16 + BlackKing);
    // Entries beyond the count stay zero.
    EXPECT_EQ(bare.entries[1], 0);
}

TEST(Planes, OverfullBoardKeepsItsSetsAndTheFirstEntries) {
    Position full = START;
    // This gives 40 white pawns and 24 black knights, more than either list can hold. The lists
    // stop at 32 and 16 entries while the sets still cover all squares.
    for (int s = 0; s < 64; ++s) full.board[s] = s < 40 ? WhitePawn : BlackKnight;
    const PieceListBoard pl = toPieceList(full);
    EXPECT_EQ(pl.count, 32);
    EXPECT_EQ(pl.own | pl.enemy, ~0ull);
    // Entries are taken from square 0 upwards, so the last one kept is square 31, and for the
    // shorter list square 15.
    EXPECT_EQ(pl.entries[31], 31 * 16 + WhitePawn);
    const OwnListBoard ol = toOwnList(full);
    EXPECT_EQ(ol.count, 16);
    EXPECT_EQ(ol.own, (1ull << 40) - 1);
    EXPECT_EQ(ol.entries[15], 15 * 16 + WhitePawn);
}

TEST(Planes, PacksEveryLayoutInCorpusOrder) {
    // The middle board differs from its neighbours, so a lane filled in the wrong order or with
    // the wrong stride shows up at index 1.
    const Position other = parseFen("k7/8/8/8/3Q4/8/8/7K w - - 0 1");
    const std::vector<Position> corpus = {START, other, START};
    const PlanePacks packs = packPlanes(corpus);
    ASSERT_EQ(packs.bitplane.size(), 3u);
    for (const auto& lane : packs.soa.sets) ASSERT_EQ(lane.size(), 3u);
    ASSERT_EQ(packs.soa.stm.size(), 3u);
    for (const auto& lane : packs.ots.own) ASSERT_EQ(lane.size(), 3u);
    ASSERT_EQ(packs.ots.enemy.size(), 3u);
    for (size_t b = 0; b < corpus.size(); ++b) {
        const BitplaneBoard bp = toBitplane(corpus[b]);
        // The byte compare covers padding as well, so packed records must be zeroed just like
        // single ones.
        EXPECT_EQ(std::memcmp(&packs.bitplane[b], &bp, sizeof bp), 0);
        EXPECT_EQ(packs.soa.sets[PlanePawns + Queen - 1][b], bp.queens);
        for (int k = 0; k < BITPLANE_SETS; ++k) EXPECT_EQ(packs.soa.sets[k][b], bitplaneSet(bp, k));
        const OwnTypeBoard ot = toOwnType(corpus[b]);
        for (int k = 0; k < 6; ++k) EXPECT_EQ(packs.ots.own[k][b], ot.own[k]);
        EXPECT_EQ(packs.ots.enemy[b], ot.enemy);
        EXPECT_EQ(packs.pieceList[b].count, toPieceList(corpus[b]).count);
        EXPECT_EQ(packs.ownList[b].entries[0], toOwnList(corpus[b]).entries[0]);
        EXPECT_EQ(packs.colorPlane[b].planes[0][Queen - 1], toColorPlane(bp).planes[0][Queen - 1]);
    }
    // The loop compares the pack with the converters themselves; this line ties it to a known
    // square, d4 = 3 * 8 + 3 = 27.
    EXPECT_EQ(packs.soa.sets[PlanePawns + Queen - 1][1], squareBit(27));
}

TEST(Planes, EmptyCorpusUploadsNullPointers) {
    DeviceBuffers buffers;
    const PlanePacks packs = packPlanes({});
    PlaneBuffers device;
    // No boards means no lanes to copy, and each upload must then leave null pointers behind.
    uploadPlaneRecords(packs, buffers, device);
    uploadSoa(packs, buffers, device);
    uploadOwnTypeSoa(packs, buffers, device);
    EXPECT_EQ(device.bitplane, nullptr);
    EXPECT_EQ(device.ownType, nullptr);
    EXPECT_EQ(device.soa.occ, nullptr);
    EXPECT_EQ(device.soa.stm, nullptr);
    EXPECT_EQ(device.ots.enemy, nullptr);
}

}  // namespace
}  // namespace varnhold
