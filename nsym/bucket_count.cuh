#pragma once
// The restricted counters of the bucket runner: exact only on boards that the host classification
// guarantees have no checker and no single-blocker line to the own king. Straight set-wise code with
// Kogge-Stone fills and no table reads.

#include <cstdint>

#include "kernels/easy_count.cuh"
#include "nsym/nsym_count.cuh"
#include "nsym/nsym_decode.cuh"

namespace varnhold {

// The Kogge easy count on the no-state decode. A board with state symbols is misread (they decode as
// black pieces of no type), so only boards without castling and en-passant state may be given to it.
template <int Us>
__device__ __forceinline__ uint32_t nsymEasyKoggeCount(const NsymPlanes& planes) {
    const NsymSets s = decodeNsym<false>(planes, Us);
    const TypeSets types{s.pawns, s.knights, s.bishops, s.rooks, s.queens, s.kings};
    EasyBoard b;
    b.own = maskTypes(types, s.own);
    b.enemy = maskTypes(types, s.enemy);
    b.ownAll = s.own;
    b.enemyAll = s.enemy;
    b.occupied = s.occupied;
    return easyCount<Us, EasyMethod::Kogge>(b);
}

// The set-wise count on the full decode, with en passant and, when Castling, the castling rights the
// symbols grant (their squares checked against the danger map). The king is taken not to be in check
// and no piece to be pinned.
template <int Us, bool Castling>
__device__ __forceinline__ uint32_t nsymStateEasyCount(const NsymPlanes& planes) {
    NsymSide<Us> b(decodeNsym<true>(planes, Us));
    if (!Castling) b.rights = 0;
    return countSetwise(b, true);
}

}  // namespace varnhold
