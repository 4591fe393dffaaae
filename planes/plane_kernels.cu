#include "kernels/board_eval.cuh"
#include "kernels/easy_count.cuh"
#include "kernels/frame.cuh"
#include "kernels/frame_launch.cuh"
#include "planes/plane_kernels.h"

namespace varnhold {
namespace {

// ---- Board readers: set(k) and stm() of one board, read from device memory when called ----

// A BitplaneBoard record; sets in BitplaneIndex order.
struct BitplaneRecordReader {
    const BitplaneBoard& record;
    __device__ uint64_t set(int k) const { return bitplaneSet(record, k); }
    __device__ uint32_t stm() const { return record.stm; }
};

// Board b of the soa lanes; sets in BitplaneIndex order.
struct SoaReader {
    const SoaDevice& view;
    uint32_t board;
    __device__ uint64_t set(int k) const {
        switch (k) {
            case PlaneOcc: return view.occ[board];
            case PlaneWhite: return view.white[board];
            case PlanePawns: return view.pawns[board];
            case PlanePawns + 1: return view.knights[board];
            case PlanePawns + 2: return view.bishops[board];
            case PlanePawns + 3: return view.rooks[board];
            case PlanePawns + 4: return view.queens[board];
            default: return view.kings[board];
        }
    }
    __device__ uint32_t stm() const { return view.stm[board]; }
};

// An OwnTypeBoard record: sets 0 to 5 the own pieces pawn to king, 6 the enemy pieces.
struct OwnTypeRecordReader {
    const OwnTypeBoard& record;
    __device__ uint64_t set(int k) const { return k < 6 ? record.own[k] : record.enemy; }
    __device__ uint32_t stm() const { return record.stm; }
};

// Board b of the ots lanes, sets as OwnTypeRecordReader.
struct OwnTypeSoaReader {
    const OwnTypeSoaDevice& view;
    uint32_t board;
    __device__ uint64_t set(int k) const {
        switch (k) {
            case 0: return view.pawns[board];
            case 1: return view.knights[board];
            case 2: return view.bishops[board];
            case 3: return view.rooks[board];
            case 4: return view.queens[board];
            case 5: return view.kings[board];
            default: return view.enemy[board];
        }
    }
    __device__ uint32_t stm() const { return view.stm[board]; }
};

// ---- Loaders: the board's BoardSets, reading only the sets the terms need ----

// Whether the terms read the own pieces of the type (pawn 1 .. king 6).
__device__ __forceinline__ bool readsType(uint32_t terms, int type) {
    switch (type) {
        case 1: return (terms & (TermMaterial | TermPawn)) != 0;
        case 2: return (terms & (TermMaterial | TermKnight)) != 0;
        case 3: return (terms & (TermMaterial | TermBishopDiag)) != 0;
        case 4: return (terms & (TermMaterial | TermRookOrth)) != 0;
        case 5: return (terms & (TermMaterial | TermQueenOrth | TermQueenDiag)) != 0;
        default: return (terms & TermKing) != 0;
    }
}

// Bitplanes (both colours per type): occupied and white give own and enemy; a typed set is loaded only
// where the terms read it.
template <typename Reader>
__device__ __forceinline__ BoardSets setsFromBitplanes(const Reader& board, uint32_t terms) {
    BoardSets sets{};
    sets.stm = board.stm();
    sets.counted = ~0ull;
    const uint64_t occupied = board.set(PlaneOcc), white = board.set(PlaneWhite);
    sets.own = sets.stm == 0 ? white : occupied & ~white;
    sets.enemy = occupied & ~sets.own;
    for (int type = 1; type <= 6; ++type) {
        if (readsType(terms, type)) addOwnType(sets, board.set(PlanePawns + type - 1) & sets.own, type);
    }
    return sets;
}

// Own typed sets and the enemy set. Material reads its five typed sets alone; every other term needs
// the own and enemy squares, so all seven sets.
template <typename Reader>
__device__ __forceinline__ BoardSets setsFromOwnTypes(const Reader& board, uint32_t terms) {
    BoardSets sets{};
    sets.counted = ~0ull;
    const int types = terms == TermMaterial ? 5 : 6;
    for (int type = 1; type <= types; ++type) addOwnType(sets, board.set(type - 1), type);
    if (terms == TermMaterial) return sets;
    sets.stm = board.stm();
    sets.own = sets.pawns | sets.knights | sets.bishops | sets.rooks | sets.queens | sets.kings;
    sets.enemy = board.set(6);
    return sets;
}

// All twelve colour planes: the side to move's six are own, the other six together the enemy.
__device__ __forceinline__ BoardSets setsFromColorPlanes(const ColorPlaneBoard& record) {
    BoardSets sets{};
    sets.counted = ~0ull;
    sets.stm = record.stm;
    for (int type = 1; type <= 6; ++type) {
        const uint64_t white = record.planes[0][type - 1], black = record.planes[1][type - 1];
        const uint64_t own = sets.stm == 0 ? white : black;
        addOwnType(sets, own, type);
        sets.own |= own;
        sets.enemy |= sets.stm == 0 ? black : white;
    }
    return sets;
}

// ---- Evaluators: lane sub's part of the board's value ----

// Per-square modes spread the 64 squares over the group (every set loaded); whole-board modes are
// lane 0's alone, loading only the sets the mode reads.
template <typename Reader>
__device__ __forceinline__ uint64_t bitplaneShare(const Reader& board, WorkMode mode, unsigned sub, unsigned lanes) {
    if (termsOf(mode) == 0) return 0;
    if (isPerSquareMode(mode)) {
        BoardSets sets = setsFromBitplanes(board, ~0u);
        keepSquares(sets, laneSquares(sub, lanes));
        return bitboardModeValue(sets, mode);
    }
    if (sub != 0) return 0;
    return bitboardModeValue(setsFromBitplanes(board, termsOf(mode)), mode);
}

// Whole-board modes 10 to 18 on lane 0 of the group; every other mode and lane counts 0.
template <typename Load>
__device__ __forceinline__ uint64_t wholeBoardShare(WorkMode mode, unsigned sub, Load load) {
    if (sub != 0 || mode < ModeScanf || mode > ModeAllpt) return 0;
    return bitboardModeValue(load(termsOf(mode)), mode);
}

// The list entries spread over the group: lane sub takes entries sub, sub + lanes, ... below the count.
// An entry counts once for the occupancy and, when its square is own (every entry, for OwnOnly lists),
// as its piece's share; rays always cut with the tables. An own-only list counts no occupancy.
template <bool OwnOnly, uint32_t Capacity, typename ListBoard>
__device__ __forceinline__ uint64_t listShare(const ListBoard& list, WorkMode mode, unsigned sub, unsigned lanes) {
    const uint32_t terms = termsOf(mode) & (OwnOnly ? ~uint32_t{TermOccupancy} : ~0u);
    if (terms == 0) return 0;
    const uint32_t count = list.count < Capacity ? list.count : Capacity;
    if (sub >= count) return 0;
    BoardSets sets{};
    sets.stm = list.stm;
    sets.own = list.own;
    sets.enemy = list.enemy;
    for (uint32_t i = sub; i < count; i += lanes) {
        const uint16_t entry = list.entries[i];
        const unsigned code = entryCode(entry);
        if (code == 0) continue;
        const uint64_t bit = squareBit(entrySquare(entry));
        sets.counted |= bit;
        if (OwnOnly || (sets.own & bit) != 0) addOwnType(sets, bit, code & 7u);
    }
    return bitboardValue<true>(sets, terms);
}

}  // namespace

__global__ void BitplaneKernel(const BitplaneBoard* records, uint32_t boards, uint32_t iters, WorkMode mode,
                               uint32_t lanes, uint32_t* first, uint64_t* partials) {
    runBoardItems(boards, iters, lanes, first, partials, [&](uint32_t board, unsigned sub) -> uint64_t {
        return bitplaneShare(BitplaneRecordReader{records[board]}, mode, sub, lanes);
    });
}

__global__ void SoaKernel(SoaDevice view, uint32_t boards, uint32_t iters, WorkMode mode, uint32_t lanes,
                          uint32_t* first, uint64_t* partials) {
    runBoardItems(boards, iters, lanes, first, partials, [&](uint32_t board, unsigned sub) -> uint64_t {
        return bitplaneShare(SoaReader{view, board}, mode, sub, lanes);
    });
}

__global__ void ColorPlaneKernel(const ColorPlaneBoard* records, uint32_t boards, uint32_t iters, WorkMode mode,
                                 uint32_t lanes, uint32_t* first, uint64_t* partials) {
    runBoardItems(boards, iters, lanes, first, partials, [&](uint32_t board, unsigned sub) -> uint64_t {
        return wholeBoardShare(mode, sub, [&](uint32_t) { return setsFromColorPlanes(records[board]); });
    });
}

__global__ void OwnTypeKernel(const OwnTypeBoard* records, uint32_t boards, uint32_t iters, WorkMode mode,
                              uint32_t lanes, uint32_t* first, uint64_t* partials) {
    runBoardItems(boards, iters, lanes, first, partials, [&](uint32_t board, unsigned sub) -> uint64_t {
        return wholeBoardShare(
            mode, sub, [&](uint32_t terms) { return setsFromOwnTypes(OwnTypeRecordReader{records[board]}, terms); });
    });
}

__global__ void OwnTypeSoaKernel(OwnTypeSoaDevice view, uint32_t boards, uint32_t iters, WorkMode mode, uint32_t lanes,
                                 uint32_t* first, uint64_t* partials) {
    runBoardItems(boards, iters, lanes, first, partials, [&](uint32_t board, unsigned sub) -> uint64_t {
        return wholeBoardShare(mode, sub, [&](uint32_t terms) {
            return setsFromOwnTypes(OwnTypeSoaReader{view, board}, terms);
        });
    });
}

__global__ void PieceListKernel(const PieceListBoard* records, uint32_t boards, uint32_t iters, WorkMode mode,
                                uint32_t lanes, uint32_t* first, uint64_t* partials) {
    runBoardItems(boards, iters, lanes, first, partials, [&](uint32_t board, unsigned sub) -> uint64_t {
        return listShare<false, PIECE_LIST_CAPACITY>(records[board], mode, sub, lanes);
    });
}

__global__ void OwnListKernel(const OwnListBoard* records, uint32_t boards, uint32_t iters, WorkMode mode,
                              uint32_t lanes, uint32_t* first, uint64_t* partials) {
    runBoardItems(boards, iters, lanes, first, partials, [&](uint32_t board, unsigned sub) -> uint64_t {
        return listShare<true, OWN_LIST_CAPACITY>(records[board], mode, sub, lanes);
    });
}

namespace {

// The colour-plane records as the easy counters read them: both colours' pieces by type.
struct ColorPlaneLoad {
    const ColorPlaneBoard* records;

    __device__ __forceinline__ ColorSets operator()(uint32_t board) const {
        const ColorPlaneBoard& b = records[board];
        const auto sets = [&b](int colour) {
            return TypeSets{b.planes[colour][0], b.planes[colour][1], b.planes[colour][2],
                            b.planes[colour][3], b.planes[colour][4], b.planes[colour][5]};
        };
        return ColorSets{sets(0), sets(1)};
    }
};

// cp's legal modes: the easy no-state count by fills (legalef) or by Kogge-Stone steps (legalek) for the
// side to move of the first board; any other legal mode counts 0 in the work-shape kernel.
bool launchColorPlaneEasy(WorkMode mode, int side, const ColorPlaneBoard* records, const LaunchShape& shape,
                          uint32_t* first, uint64_t* partials) {
    if (mode != ModeLegalef && mode != ModeLegalek) return false;
    withSide(side, [&](auto us) {
        constexpr int Us = decltype(us)::value;
        if (mode == ModeLegalef) {
            launchFrame(ColorPlaneEasyNoStateFillKernel<Us, ColorPlaneLoad>, shape, ColorPlaneLoad{records},
                        shape.boards, shape.iters, first, partials);
        } else {
            launchFrame(ColorPlaneEasyNoStateKoggeKernel<Us, ColorPlaneLoad>, shape, ColorPlaneLoad{records},
                        shape.boards, shape.iters, first, partials);
        }
    });
    return true;
}

}  // namespace

void launchPlaneVariant(Representation rep, WorkMode mode, uint32_t lanes, int side, const PlaneBuffers& buffers,
                        const LaunchShape& shape, uint32_t* first, uint64_t* partials) {
    if (rep == RepCp && launchColorPlaneEasy(mode, side, buffers.colorPlane, shape, first, partials)) return;
    const auto launch = [&](auto kernel, auto data) {
        launchFrame(kernel, shape, data, shape.boards, shape.iters, mode, lanes, first, partials);
    };
    switch (rep) {
        case RepBp: launch(BitplaneKernel, buffers.bitplane); break;
        case RepSoa: launch(SoaKernel, buffers.soa); break;
        case RepCp: launch(ColorPlaneKernel, buffers.colorPlane); break;
        case RepPl: launch(PieceListKernel, buffers.pieceList); break;
        case RepOl: launch(OwnListKernel, buffers.ownList); break;
        case RepOt: launch(OwnTypeKernel, buffers.ownType); break;
        case RepOts: launch(OwnTypeSoaKernel, buffers.ots); break;
        default: break;
    }
}

}  // namespace varnhold
