#pragma once
// Bit-slice layouts: a board as slices of the 3-bit piece type (slice k holds bit k of the type of every
// square's piece), one lane of N u64 per slice plus a side-to-move lane. nbs keeps three type slices for
// both colours and a black slice; ctb three type slices per colour. The piece-task queue over nbs holds
// one entry per piece of the side to move. None carries castling or en passant.

#include <cstdint>
#include <vector>

#include "gpu/runtime.h"
#include "positions/position.h"

namespace varnhold {

class DeviceBuffers;

// The squares of each piece type from three type slices (pawn 001, knight 010, bishop 011, rook 100,
// queen 101, king 110).
struct TypeSets {
    uint64_t pawns, knights, bishops, rooks, queens, kings;
};

__host__ __device__ __forceinline__ TypeSets typeSetsOf(uint64_t s0, uint64_t s1, uint64_t s2) {
    return {s0 & ~s1 & ~s2, s1 & ~s0 & ~s2, s0 & s1 & ~s2, s2 & ~s0 & ~s1, s0 & s2 & ~s1, s1 & s2 & ~s0};
}

// nbs on the host: entry b of every lane from position b.
struct NibbleSliceLanes {
    std::vector<uint64_t> bit0, bit1, bit2, black;
    std::vector<uint8_t> stm;
};

// nbs on the device, passed to kernels by value.
struct NibbleSliceSoaDevice {
    const uint64_t* bit0;
    const uint64_t* bit1;
    const uint64_t* bit2;
    const uint64_t* black;
    const uint8_t* stm;
};

// ctb on the host: the type slices of the white pieces (w) and of the black ones (b).
struct ColorTypeSliceLanes {
    std::vector<uint64_t> w0, w1, w2, b0, b1, b2;
    std::vector<uint8_t> stm;
};

struct ColorTypeSliceSoaDevice {
    const uint64_t* w0;
    const uint64_t* w1;
    const uint64_t* w2;
    const uint64_t* b0;
    const uint64_t* b1;
    const uint64_t* b2;
    const uint8_t* stm;
};

// The piece-task queue: task t is the piece of type piece[t] (1..6, of the side to move) on square[t]
// of board board[t].
struct EasyPieceTasks {
    std::vector<uint32_t> board;
    std::vector<uint8_t> square;
    std::vector<uint8_t> piece;
};

struct EasyPieceTaskDevice {
    const uint32_t* board;
    const uint8_t* square;
    const uint8_t* piece;
};

NibbleSliceLanes packNibbleSlices(const std::vector<Position>& positions);
ColorTypeSliceLanes packColorTypeSlices(const std::vector<Position>& positions);
// One task per piece of the side to move, boards in corpus order and squares from 0 to 63; the state of
// a board (checks, castling, en passant) is not looked at.
EasyPieceTasks buildEasyPieceTasks(const std::vector<Position>& positions);

// Uploads under "nbs bit0", "nbs bit1", "nbs bit2", "nbs black", "nbs stm".
NibbleSliceSoaDevice uploadNibbleSlices(const NibbleSliceLanes& lanes, DeviceBuffers& buffers);
// Uploads under "task board", "task square", "task piece".
EasyPieceTaskDevice uploadEasyPieceTasks(const EasyPieceTasks& tasks, DeviceBuffers& buffers);
// Uploads under "ctb w0" ... "ctb b2", "ctb stm".
ColorTypeSliceSoaDevice uploadColorTypeSlices(const ColorTypeSliceLanes& lanes, DeviceBuffers& buffers);

}  // namespace varnhold
