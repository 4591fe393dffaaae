#include "kernels/board_eval.cuh"
#include "kernels/easy_count.cuh"
#include "kernels/frame.cuh"
#include "kernels/frame_launch.cuh"
#include "positions/hexa_count.cuh"
#include "slices/slice_kernels.h"

namespace varnhold {
namespace {

// The four slices of an nbs board.
struct NibbleSlices {
    uint64_t bit0, bit1, bit2, black;
};

__device__ __forceinline__ NibbleSlices loadNibbleSlices(const NibbleSliceSoaDevice& view, uint32_t board) {
    return {__ldg(view.bit0 + board), __ldg(view.bit1 + board), __ldg(view.bit2 + board), __ldg(view.black + board)};
}

__device__ __forceinline__ ColorSets colorSetsOf(const NibbleSlices& s) {
    const TypeSets all = typeSetsOf(s.bit0, s.bit1, s.bit2);
    return {maskTypes(all, ~s.black), maskTypes(all, s.black)};
}

// The nbs boards as the easy counters read them.
struct NibbleSliceLoader {
    NibbleSliceSoaDevice view;
    __device__ __forceinline__ ColorSets operator()(uint32_t board) const {
        return colorSetsOf(loadNibbleSlices(view, board));
    }
};

struct ColorTypeSliceLoader {
    ColorTypeSliceSoaDevice view;
    __device__ __forceinline__ ColorSets operator()(uint32_t board) const {
        return {typeSetsOf(__ldg(view.w0 + board), __ldg(view.w1 + board), __ldg(view.w2 + board)),
                typeSetsOf(__ldg(view.b0 + board), __ldg(view.b1 + board), __ldg(view.b2 + board))};
    }
};

// The work-shape sets of a board whose side to move is stm.
__device__ __forceinline__ BoardSets boardSetsOf(const ColorSets& colors, uint32_t stm) {
    const TypeSets& own = stm == 0 ? colors.white : colors.black;
    BoardSets sets{own.pawns,  own.knights, own.bishops, own.rooks,
                   own.queens, own.kings,   allOf(own),  allOf(stm == 0 ? colors.black : colors.white),
                   ~0ull,      stm};
    return sets;
}

// One pass of the nbs work-shape kernel over the terms (Terms when fixed at compile time, else terms).
template <uint32_t Terms>
__device__ __forceinline__ void nibbleSliceModeItems(const NibbleSliceSoaDevice& view, uint32_t boards, uint32_t iters,
                                                     uint32_t terms, uint32_t* first, uint64_t* partials) {
    runBoardItems(boards, iters, 1u, first, partials, [&](uint32_t board, unsigned) -> uint64_t {
        const uint32_t counted = Terms != 0 ? Terms : terms;
        if (counted == 0) return 0;
        const uint32_t stm = __ldg(view.stm + board);
        return bitboardValue<true>(boardSetsOf(colorSetsOf(loadNibbleSlices(view, board)), stm), counted);
    });
}

// The board of the six-bitboard record, without state: what the exact rules read.
__device__ __forceinline__ HexaBitBoardPosition hexaOf(const ColorSets& c) {
    const TypeSets t = {c.white.pawns | c.black.pawns,     c.white.knights | c.black.knights,
                        c.white.bishops | c.black.bishops, c.white.rooks | c.black.rooks,
                        c.white.queens | c.black.queens,   c.white.kings | c.black.kings};
    return {allOf(c.white), t.pawns & PAWN_SQUARES, t.knights, diagonalOf(t), orthogonalOf(t), t.kings};
}

}  // namespace

// ---- Work-shape kernels -----------------------------------------------------------------------

// Every mode whole-board with table rays; the mode is looked at once, and occupancy, pawn, knight and king
// passes get an item loop of their own (occupancy reads three slices only).
__global__ void NibbleSliceSoaKernel(NibbleSliceSoaDevice view, uint32_t boards, uint32_t iters, WorkMode mode,
                                     uint32_t* first, uint64_t* partials) {
    const uint32_t terms = termsOf(mode);
    switch (terms) {
        case TermOccupancy:
            runBoardItems(boards, iters, 1u, first, partials, [&](uint32_t board, unsigned) -> uint64_t {
                return popCount(__ldg(view.bit0 + board) | __ldg(view.bit1 + board) | __ldg(view.bit2 + board));
            });
            break;
        case TermPawn: nibbleSliceModeItems<TermPawn>(view, boards, iters, terms, first, partials); break;
        case TermKnight: nibbleSliceModeItems<TermKnight>(view, boards, iters, terms, first, partials); break;
        case TermKing: nibbleSliceModeItems<TermKing>(view, boards, iters, terms, first, partials); break;
        default: nibbleSliceModeItems<0>(view, boards, iters, terms, first, partials); break;
    }
}

__global__ void ColorTypeSliceSoaKernel(ColorTypeSliceSoaDevice view, uint32_t boards, uint32_t iters, WorkMode mode,
                                        uint32_t* first, uint64_t* partials) {
    const ColorTypeSliceLoader load{view};
    runBoardItems(boards, iters, 1u, first, partials, [&](uint32_t board, unsigned) -> uint64_t {
        const uint32_t terms = termsOf(mode);
        if (terms == 0) return 0;
        return bitboardValue<true>(boardSetsOf(load(board), __ldg(view.stm + board)), terms);
    });
}

// ---- Easy counters, one board per thread --------------------------------------------------------

template <int Us>
__global__ void NibbleSliceEasyNoStateFixedKernel(NibbleSliceSoaDevice view, uint32_t boards, uint32_t iters,
                                                  uint32_t* first, uint64_t* partials) {
    runEasyItems<Us, EasyMethod::Fixed>(boards, iters, first, partials, NibbleSliceLoader{view});
}

// StopEmptyFill ends each fill at its first empty frontier; PointKingTest counts knights by table and
// decides the king's squares by point tests. Both together are not instantiated.
template <int Us, bool StopEmptyFill, bool PointKingTest>
__global__ void NibbleSliceEasyNoStateFillKernel(NibbleSliceSoaDevice view, uint32_t boards, uint32_t iters,
                                                 uint32_t* first, uint64_t* partials) {
    static_assert(!(StopEmptyFill && PointKingTest), "the two fill flags are exclusive");
    constexpr EasyMethod M = StopEmptyFill   ? EasyMethod::FillStop
                             : PointKingTest ? EasyMethod::FillPoint
                                             : EasyMethod::Fill;
    runEasyItems<Us, M>(boards, iters, first, partials, NibbleSliceLoader{view});
}

template <int Us>
__global__ void NibbleSliceEasyNoStateKoggeKernel(NibbleSliceSoaDevice view, uint32_t boards, uint32_t iters,
                                                  uint32_t* first, uint64_t* partials) {
    runEasyItems<Us, EasyMethod::Kogge>(boards, iters, first, partials, NibbleSliceLoader{view});
}

template <int Us>
__global__ void NibbleSliceEasyNoStateRayKernel(NibbleSliceSoaDevice view, uint32_t boards, uint32_t iters,
                                                uint32_t* first, uint64_t* partials) {
    runEasyItems<Us, EasyMethod::Ray>(boards, iters, first, partials, NibbleSliceLoader{view});
}

template <int Us>
__global__ void ColorTypeSliceEasyNoStateFillKernel(ColorTypeSliceSoaDevice view, uint32_t boards, uint32_t iters,
                                                    uint32_t* first, uint64_t* partials) {
    runEasyItems<Us, EasyMethod::Fill>(boards, iters, first, partials, ColorTypeSliceLoader{view});
}

template <int Us>
__global__ void NibbleSliceEasyNoStateFillIndexedKernel(NibbleSliceSoaDevice view, const uint32_t* indices,
                                                        uint32_t count, uint32_t iters, uint32_t* first,
                                                        uint64_t* partials) {
    const NibbleSliceLoader load{view};
    runIndexedItems(indices, count, iters, first, partials, [&](uint32_t slot) -> uint64_t {
        return easyCount<Us, EasyMethod::Fill>(easyBoardOf<Us>(load(__ldg(indices + slot))));
    });
}

// ---- Easy counters with lane groups ---------------------------------------------------------------

// The lanes share out the squares: lane sub adds the moves of the own pieces on squares sub, sub + lanes, ...
template <int Us>
__global__ void NibbleSliceEasyNoStateGroupKernel(NibbleSliceSoaDevice view, uint32_t boards, uint32_t iters,
                                                  uint32_t lanes, uint32_t* first, uint64_t* partials) {
    runBoardItems(boards, iters, lanes, first, partials, [&](uint32_t board, unsigned sub) -> uint64_t {
        const NibbleSlices s = loadNibbleSlices(view, board);
        const EasyBoard b = easyBoardOf<Us>(colorSetsOf(s));
        uint64_t share = 0;
        for (unsigned square = sub; square < 64; square += lanes) {
            if (!(b.ownAll & squareBit(square))) continue;
            const unsigned type = static_cast<unsigned>(((s.bit0 >> square) & 1u) | (((s.bit1 >> square) & 1u) << 1) |
                                                        (((s.bit2 >> square) & 1u) << 2));
            share += easyPieceMoves<Us>(b, static_cast<int>(square), type);
        }
        return share;
    });
}

// The lanes share out the piece types: the group's first lane loads the slices and hands them to the
// group; lanes 0 to 5 count the pawns (set-wise), knights (table loop), bishops, rooks and queens (table
// rays) and the king (point tests); lanes 6 and above add nothing.
template <int Us>
__global__ void NibbleSliceEasyNoStateTypeGroupKernel(NibbleSliceSoaDevice view, uint32_t boards, uint32_t iters,
                                                      uint32_t lanes, uint32_t* first, uint64_t* partials) {
    runBoardItems(boards, iters, lanes, first, partials, [&](uint32_t board, unsigned sub) -> uint64_t {
        const unsigned lane = threadIdx.x & 31u;
        const unsigned mask = laneGroupMask(lanes, lane);
        const int leader = static_cast<int>(lane & ~(lanes - 1u));
        NibbleSlices s{0, 0, 0, 0};
        if (sub == 0) s = loadNibbleSlices(view, board);
        s = {shuffleIdx64(mask, s.bit0, leader), shuffleIdx64(mask, s.bit1, leader), shuffleIdx64(mask, s.bit2, leader),
             shuffleIdx64(mask, s.black, leader)};
        const EasyBoard b = easyBoardOf<Us>(colorSetsOf(s));
        switch (sub) {
            case 0: return pawnMoveCount<Us>(b.own.pawns, ~b.occupied, ~0ull, b.enemyAll);
            case 1: return leaperMoves<false>(b.own.knights, b.ownAll);
            case 2: return raysOf<true>(b.own.bishops, 4, b.occupied, b.ownAll);
            case 3: return raysOf<true>(b.own.rooks, 0, b.occupied, b.ownAll);
            case 4:
                return raysOf<true>(b.own.queens, 0, b.occupied, b.ownAll) +
                       raysOf<true>(b.own.queens, 4, b.occupied, b.ownAll);
            case 5: return b.own.kings ? kingMovesByPointTests<Us>(b, lowestSquare(b.own.kings)) : 0u;
            default: return 0;
        }
    });
}

// ---- The piece-task easy counter ------------------------------------------------------------------

// One task per thread: the moves of the task's piece. A board's first-pass tasks add into its first entry.
template <int Us>
__global__ void EasyPieceTaskKernel(NibbleSliceSoaDevice view, EasyPieceTaskDevice tasks, uint32_t count,
                                    uint32_t iters, uint32_t* first, uint64_t* partials) {
    const NibbleSliceLoader load{view};
    runListItems(
        count, iters, partials,
        [&](uint32_t task) -> uint64_t {
            const EasyBoard b = easyBoardOf<Us>(load(__ldg(tasks.board + task)));
            return easyPieceMoves<Us>(b, __ldg(tasks.square + task), __ldg(tasks.piece + task));
        },
        [&](uint32_t task, uint64_t value) {
            atomicAdd(first + __ldg(tasks.board + task), static_cast<uint32_t>(value));
        });
}

// ---- Exact no-state counters ------------------------------------------------------------------------

// The exact rules of the six-bitboard counter on the decoded sets; no castling, no en passant.
template <int Us>
__global__ void NibbleSliceExactNoStateFixedKernel(NibbleSliceSoaDevice view, uint32_t boards, uint32_t iters,
                                                   uint32_t* first, uint64_t* partials) {
    const NibbleSliceLoader load{view};
    runBoardItems(boards, iters, 1u, first, partials, [&](uint32_t board, unsigned) -> uint64_t {
        return oldExactCount<Us, false>(hexaOf(load(board)), nullptr);
    });
}

// A board with no pinned piece and no attacker of the own king is easy: its Kogge-Stone easy count is
// exact. Every other board takes the exact rules.
template <int Us>
__global__ void NibbleSliceFastNoStateFixedKernel(NibbleSliceSoaDevice view, uint32_t boards, uint32_t iters,
                                                  uint32_t* first, uint64_t* partials) {
    const NibbleSliceLoader load{view};
    runBoardItems(boards, iters, 1u, first, partials, [&](uint32_t board, unsigned) -> uint64_t {
        const ColorSets colors = load(board);
        const HexaBitBoardPosition hexa = hexaOf(colors);
        const OldSideView<Us> v(hexa);
        if (oldPinnedPieces(v) | oldAttackersOf(v, v.king, v.occupied)) return oldExactCount<Us, false>(hexa, nullptr);
        return easyCount<Us, EasyMethod::Kogge>(easyBoardOf<Us>(colors));
    });
}

// ---- Dispatchers ------------------------------------------------------------------------------------

void launchNibbleSliceVariant(WorkMode mode, uint32_t lanes, int side, const NibbleSliceSoaDevice& boards,
                              const LaunchShape& shape, uint32_t* first, uint64_t* partials) {
    withSide(side, [&](auto us) {
        constexpr int Us = decltype(us)::value;
        const auto fixed = [&](auto kernel) {
            launchFrame(kernel, shape, boards, shape.boards, shape.iters, first, partials);
        };
        const auto grouped = [&](auto kernel) {
            launchFrame(kernel, shape, boards, shape.boards, shape.iters, lanes, first, partials);
        };
        switch (mode) {
            case ModeLegale: fixed(NibbleSliceEasyNoStateFixedKernel<Us>); break;
            case ModeLegalef: fixed(NibbleSliceEasyNoStateFillKernel<Us, false, false>); break;
            case ModeLegalep: fixed(NibbleSliceEasyNoStateFillKernel<Us, false, true>); break;
            case ModeLegaleb: fixed(NibbleSliceEasyNoStateFillKernel<Us, true, false>); break;
            case ModeLegalek: fixed(NibbleSliceEasyNoStateKoggeKernel<Us>); break;
            case ModeLegaler: fixed(NibbleSliceEasyNoStateRayKernel<Us>); break;
            case ModeLegaleg: grouped(NibbleSliceEasyNoStateGroupKernel<Us>); break;
            case ModeLegaletg: grouped(NibbleSliceEasyNoStateTypeGroupKernel<Us>); break;
            case ModeLegalx: fixed(NibbleSliceExactNoStateFixedKernel<Us>); break;
            case ModeLegalf: fixed(NibbleSliceFastNoStateFixedKernel<Us>); break;
            default:
                launchFrame(NibbleSliceSoaKernel, shape, boards, shape.boards, shape.iters, mode, first, partials);
                break;
        }
    });
}

void launchColorTypeSliceVariant(WorkMode mode, int side, const ColorTypeSliceSoaDevice& boards,
                                 const LaunchShape& shape, uint32_t* first, uint64_t* partials) {
    if (mode != ModeLegalef) {
        launchFrame(ColorTypeSliceSoaKernel, shape, boards, shape.boards, shape.iters, mode, first, partials);
        return;
    }
    withSide(side, [&](auto us) {
        launchFrame(ColorTypeSliceEasyNoStateFillKernel<decltype(us)::value>, shape, boards, shape.boards, shape.iters,
                    first, partials);
    });
}

void launchEasyPieceTasks(int side, const NibbleSliceSoaDevice& boards, const EasyPieceTaskDevice& tasks,
                          uint32_t taskCount, const LaunchShape& shape, uint32_t* first, uint64_t* partials) {
    LaunchShape taskShape = shape;
    taskShape.blocks = gridBlocks(1, taskCount, shape.iters, shape.threads);
    withSide(side, [&](auto us) {
        launchFrame(EasyPieceTaskKernel<decltype(us)::value>, taskShape, boards, tasks, taskCount, shape.iters, first,
                    partials);
    });
}

void launchNibbleSliceEasyIndexed(int side, const NibbleSliceSoaDevice& boards, const uint32_t* indices, uint32_t count,
                                  const LaunchShape& shape, uint32_t* first, uint64_t* partials) {
    if (count == 0) return;
    withSide(side, [&](auto us) {
        launchFrame(NibbleSliceEasyNoStateFillIndexedKernel<decltype(us)::value>, shape, boards, indices, count,
                    shape.iters, first, partials);
    });
}

}  // namespace varnhold
