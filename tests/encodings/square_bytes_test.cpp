/*
 * Checks the layouts that store a board as one nibble or one byte per square, followed by the side
 * to move. Positions are packed into records of a tight or a padded stride, or into lanes that put
 * the same square of all boards side by side. Expected bytes come from hand-worked values and from
 * the boards themselves. The last test uploads the packs and copies two of them back from the
 * device.
 */
#include "encodings/square_bytes.h"

#include <gtest/gtest.h>

#include <vector>

#include "gpu/upload.h"
#include "positions/fen.h"

namespace varnhold {
namespace {

const Position START = parseFen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
const Position BLACK_TO_MOVE = parseFen("4k3/8/8/8/3pP3/8/8/4K3 b - e3 0 1");

TEST(SquareBytes, NibbleRecords) {
    const std::vector<uint8_t> tight = packNibbleRecords({START}, NIBBLE_STRIDE_TIGHT);
    ASSERT_EQ(tight.size(), 33u);
    // The even square takes the low nibble: a1 is a rook, 4, and b1 a knight, 2, which gives 0x24.
    EXPECT_EQ(tight[0], 0x24);
    EXPECT_EQ(tight[1], 0x53);
    EXPECT_EQ(tight[2], 0x36);
    EXPECT_EQ(tight[3], 0x42);
    for (int k = 4; k < 8; ++k) EXPECT_EQ(tight[k], 0x11);
    for (int k = 8; k < 24; ++k) EXPECT_EQ(tight[k], 0x00);
    // Byte 24 starts at square 48, so these four bytes are the black pawns of rank 7, code 9 in
    // both nibbles.
    for (int k = 24; k < 28; ++k) EXPECT_EQ(tight[k], 0x99);
    EXPECT_EQ(tight[28], 0xAC);
    // The 64 squares end at byte 31; byte 32 is the side to move, 0 for white.
    EXPECT_EQ(tight[32], 0);

    const std::vector<Position> corpus = {START, BLACK_TO_MOVE, START};
    const std::vector<uint8_t> aligned = packNibbleRecords(corpus, NIBBLE_STRIDE_ALIGNED);
    const std::vector<uint8_t> three = packNibbleRecords(corpus, NIBBLE_STRIDE_TIGHT);
    ASSERT_EQ(aligned.size(), 192u);
    ASSERT_EQ(three.size(), 99u);
    for (size_t b = 0; b < corpus.size(); ++b) {
        for (int s = 0; s < 64; ++s) {
            const uint8_t byte = aligned[b * 64 + s / 2];
            EXPECT_EQ((s & 1) ? byte >> 4 : byte & 0xF, corpus[b].board[s]);
            // Both strides hold the same 32 square bytes; only the distance between records
            // differs.
            EXPECT_EQ(three[b * 33 + s / 2], byte);
        }
        EXPECT_EQ(aligned[b * 64 + 32], corpus[b].sideToMove);
        EXPECT_EQ(three[b * 33 + 32], corpus[b].sideToMove);
        // Padding has to be zero up to the end of the 64-byte record.
        for (int k = 33; k < 64; ++k) EXPECT_EQ(aligned[b * 64 + k], 0) << b << " " << k;
    }
}

TEST(SquareBytes, ByteRecordsAndSquareLanes) {
    const std::vector<Position> corpus = {START, BLACK_TO_MOVE, START};
    for (const uint32_t stride : {BYTE_STRIDE_TIGHT, BYTE_STRIDE_ALIGNED}) {
        const std::vector<uint8_t> bytes = packSquareRecords(corpus, stride);
        ASSERT_EQ(bytes.size(), 3u * stride);
        for (size_t b = 0; b < corpus.size(); ++b) {
            for (int s = 0; s < 64; ++s) EXPECT_EQ(bytes[b * stride + s], corpus[b].board[s]);
            EXPECT_EQ(bytes[b * stride + 64], corpus[b].sideToMove);
            // The tail from byte 65 up to the stride must be zero as well.
            for (uint32_t k = 65; k < stride; ++k) EXPECT_EQ(bytes[b * stride + k], 0);
        }
    }
    const Sq8SoaLanes lanes = packSq8Soa(corpus);
    ASSERT_EQ(lanes.squares.size(), 192u);
    ASSERT_EQ(lanes.stm, (std::vector<uint8_t>{0, 1, 0}));
    // A lane element sits at square * boards + board, so with three boards this is 1 * 3 + 2 = 5.
    EXPECT_EQ(lanes.squares[5], START.board[1]);  // square 1 of board 2
    EXPECT_EQ(lanes.squares[1 * 3 + 1], BLACK_TO_MOVE.board[1]);
    for (int s = 0; s < 64; ++s) EXPECT_EQ(lanes.squares[s * 3 + 1], BLACK_TO_MOVE.board[s]);
    // With one board the lanes collapse into the plain board array.
    EXPECT_EQ(packSq8Soa({START}).squares, std::vector<uint8_t>(START.board, START.board + 64));
}

TEST(SquareBytes, UploadsUnderTheirLabels) {
    const SquareBytePacks packs = packSquareBytes({START, BLACK_TO_MOVE});
    EXPECT_EQ(packs.nb64, packs.sq8w);
    DeviceBuffers buffers;
    const SquareByteBuffers device = uploadSquareBytes(packs, buffers);
    std::vector<uint8_t> copied(packs.sq8wa.size());
    ASSERT_EQ(cudaMemcpy(copied.data(), device.sq8wa, copied.size(), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(copied, packs.sq8wa);
    // There is one side-to-move byte per board, and two boards were packed.
    copied.resize(2);
    ASSERT_EQ(cudaMemcpy(copied.data(), device.sq8s.stm, 2, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(copied, packs.sq8s.stm);

    // An empty corpus gives null device pointers, even with buffers that already hold uploads.
    const SquareByteBuffers empty = uploadSquareBytes(packSquareBytes({}), buffers);
    EXPECT_EQ(empty.nb32t, nullptr);
    EXPECT_EQ(empty.sq8s.squares, nullptr);
}

}  // namespace
}  // namespace varnhold
