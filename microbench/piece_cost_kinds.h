#pragma once
// The counting routes of the piece-cost laboratory, by kind.

#include <cstdint>

namespace varnhold {

enum PieceCostKind : uint32_t {
    PieceCostPawn = 1,
    PieceCostKnight = 2,
    PieceCostBishop = 3,
    PieceCostRook = 4,
    PieceCostQueen = 5,
    PieceCostKing = 6,
    PieceCostAll = 7,
    PieceCostKingPoint = 8,
    PieceCostKingEarly = 9,
    PieceCostKingMap = 10,
    PieceCostKingPre = 11,
    PieceCostState = 12,
    PieceCostBishopFill = 13,
    PieceCostRookFill = 14,
    PieceCostQueenFill = 15,
    PieceCostAllExact = 16,
    PieceCostAllRefresh = 17,
    PieceCostRefreshState = 18,
    PieceCostRefreshStateDanger = 19,
};

// The kind's printed name, "unknown" for any other value.
const char* pieceCostKindName(uint32_t kind);

}  // namespace varnhold
