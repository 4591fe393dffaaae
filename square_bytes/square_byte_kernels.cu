#include "kernels/board_eval.cuh"
#include "kernels/frame.cuh"
#include "kernels/frame_launch.cuh"
#include "square_bytes/square_byte_kernels.h"

namespace varnhold {
namespace {

// Eight bytes of a record as one little-endian word, read byte by byte (records need not be aligned).
__device__ __forceinline__ uint64_t bytesToWord(const uint8_t* bytes) {
    uint64_t word = 0;
    for (int j = 0; j < 8; ++j) word |= static_cast<uint64_t>(bytes[j]) << (8 * j);
    return word;
}

}  // namespace

// Nibble records: per-square modes read each square's nibble from memory as they need it; whole-board
// modes are decoded into bitboards by the group's lane 0 (four 64-bit loads from an aligned 64-byte slot,
// bytes otherwise).
__global__ void NbRawKernel(const uint8_t* records, uint32_t stride, uint32_t boards, uint32_t iters, WorkMode mode,
                            uint32_t lanes, uint32_t* first, uint64_t* partials) {
    runBoardItems(boards, iters, lanes, first, partials, [&](uint32_t board, unsigned sub) -> uint64_t {
        const uint8_t* slot = records + static_cast<uint64_t>(board) * stride;
        const uint32_t stm = slot[NIBBLE_STM_OFFSET];
        if (isPerSquareMode(mode)) {
            const auto code = [slot](int square) -> unsigned {
                const unsigned byte = slot[square >> 1];
                return (square & 1) ? byte >> 4 : byte & 15u;
            };
            return perSquareShareFromCodes(code, sub, lanes, stm, mode);
        }
        if (sub != 0 || termsOf(mode) == 0) return 0;
        const auto word = [slot, stride](int k) -> uint64_t {
            return stride == NIBBLE_STRIDE_ALIGNED ? reinterpret_cast<const uint64_t*>(slot)[k]
                                                   : bytesToWord(slot + 8 * k);
        };
        return bitboardValue<false>(setsFromPackedWords<4>(word, stm), termsOf(mode));
    });
}

// 65-byte records: as NbRawKernel, one byte per square.
__global__ void Nb64Kernel(const uint8_t* records, uint32_t boards, uint32_t iters, WorkMode mode, uint32_t lanes,
                           uint32_t* first, uint64_t* partials) {
    runBoardItems(boards, iters, lanes, first, partials, [&](uint32_t board, unsigned sub) -> uint64_t {
        const uint8_t* slot = records + static_cast<uint64_t>(board) * BYTE_STRIDE_TIGHT;
        const uint32_t stm = slot[BYTE_STM_OFFSET];
        if (isPerSquareMode(mode)) {
            const auto code = [slot](int square) -> unsigned { return slot[square]; };
            return perSquareShareFromCodes(code, sub, lanes, stm, mode);
        }
        if (sub != 0 || termsOf(mode) == 0) return 0;
        const auto word = [slot](int k) -> uint64_t { return bytesToWord(slot + 8 * k); };
        return bitboardValue<false>(setsFromPackedWords<8>(word, stm), termsOf(mode));
    });
}

// One warp per board: lane k reads squares 2k and 2k + 1, the warp shares its own and enemy squares,
// and every lane adds the shares of its two squares with table rays, whatever the mode's class.
__global__ void Sq8WarpKernel(const uint8_t* records, uint32_t stride, uint32_t boards, uint32_t iters, WorkMode mode,
                              uint32_t* first, uint64_t* partials) {
    runBoardItems(boards, iters, 32u, first, partials, [&](uint32_t board, unsigned lane) -> uint64_t {
        const uint32_t terms = termsOf(mode);
        if (terms == 0) return 0;
        const uint8_t* slot = records + static_cast<uint64_t>(board) * stride;
        const int square = 2 * static_cast<int>(lane);
        BoardSets mine{};
        mine.stm = slot[BYTE_STM_OFFSET];
        mine.counted = squareBit(square) | squareBit(square + 1);
        const unsigned low = slot[square], high = slot[square + 1];
        if (low != 0) addPiece(mine, square, low);
        if (high != 0) addPiece(mine, square + 1, high);
        mine.own = warpOrBroadcast(mine.own);
        mine.enemy = warpOrBroadcast(mine.enemy);
        return bitboardValue<true>(mine, terms);
    });
}

// One thread per board, reading consecutive boards' bytes of one square lane; every mode whole-board.
__global__ void Sq8SoaKernel(Sq8SoaDevice view, uint32_t boards, uint32_t iters, WorkMode mode, uint32_t* first,
                             uint64_t* partials) {
    runBoardItems(boards, iters, 1u, first, partials, [&](uint32_t board, unsigned) -> uint64_t {
        const uint32_t terms = termsOf(mode);
        if (terms == 0) return 0;
        BoardSets sets{};
        sets.stm = view.stm[board];
        sets.counted = ~0ull;
        for (int square = 0; square < 64; square += 8) {
            for (int j = 0; j < 8; ++j) {
                const unsigned c = view.squares[static_cast<uint64_t>(square + j) * boards + board];
                if (c != 0) addPiece(sets, square + j, c);
            }
        }
        return bitboardValue<true>(sets, terms);
    });
}

void launchSquareByteVariant(Representation rep, WorkMode mode, uint32_t lanes, const SquareByteBuffers& buffers,
                             const LaunchShape& shape, uint32_t* first, uint64_t* partials) {
    switch (rep) {
        case RepNb32t:
        case RepNb32a: {
            const bool tight = rep == RepNb32t;
            launchFrame(NbRawKernel, shape, tight ? buffers.nb32t : buffers.nb32a,
                        tight ? NIBBLE_STRIDE_TIGHT : NIBBLE_STRIDE_ALIGNED, shape.boards, shape.iters, mode, lanes,
                        first, partials);
            break;
        }
        case RepNb64:
            launchFrame(Nb64Kernel, shape, buffers.nb64, shape.boards, shape.iters, mode, lanes, first, partials);
            break;
        case RepSq8w:
        case RepSq8wa: {
            const bool tight = rep == RepSq8w;
            launchFrame(Sq8WarpKernel, shape, tight ? buffers.sq8w : buffers.sq8wa,
                        tight ? BYTE_STRIDE_TIGHT : BYTE_STRIDE_ALIGNED, shape.boards, shape.iters, mode, first,
                        partials);
            break;
        }
        case RepSq8s:
            launchFrame(Sq8SoaKernel, shape, buffers.sq8s, shape.boards, shape.iters, mode, first, partials);
            break;
        default: break;
    }
}

}  // namespace varnhold
