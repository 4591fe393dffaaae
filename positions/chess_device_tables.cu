#include <iostream>

#include "positions/chess_device_tables.cuh"

namespace varnhold {

__device__ uint64_t gBetween[64][64];
__device__ uint64_t gLine[64][64];
__device__ uint64_t gRookAttacks[64];
__device__ uint64_t gBishopAttacks[64];
__device__ uint64_t gKnightAttacks[64];
__device__ uint64_t gKingAttacks[64];
__device__ uint64_t gRookAttacksMasked[64];
__device__ uint64_t gBishopAttacksMasked[64];
__device__ FancyMagicEntry g_rook_magics_fancy[64];
__device__ FancyMagicEntry g_bishop_magics_fancy[64];
__device__ uint64_t g_fancy_magic_lookup_table[FANCY_MAGIC_LOOKUP_SLOTS];

namespace {

// Copies one whole table; a failure is printed and the build goes on. Returns whether the copy succeeded.
template <typename Symbol>
bool copyTable(const Symbol& symbol, const void* host, const char* what) {
    const cudaError_t code = cudaMemcpyToSymbol(symbol, host, sizeof(Symbol));
    if (code == cudaSuccess) return true;
    std::cout << "For copying " << what << ", Err id: " << static_cast<int>(code)
              << ", str: " << cudaGetErrorString(code) << "\n";
    cudaGetLastError();  // reported here; a later launch check must not report it again
    return false;
}

}  // namespace

bool InitOldPerftTables() {
    const OldPerftTables& t = oldPerftTables();
    bool copied = true;
    copied &= copyTable(gBetween, t.between, "between table");
    copied &= copyTable(gLine, t.line, "line table");
    copied &= copyTable(gRookAttacks, t.rookAttacks, "RookAttacks table");
    copied &= copyTable(gBishopAttacks, t.bishopAttacks, "BishopAttacks table");
    copied &= copyTable(gKnightAttacks, t.knightAttacks, "KnightAttacks table");
    copied &= copyTable(gKingAttacks, t.kingAttacks, "KingAttacks table");
    copied &= copyTable(gRookAttacksMasked, t.rookAttacksMasked, "RookAttacksMasked table");
    copied &= copyTable(gBishopAttacksMasked, t.bishopAttacksMasked, "BishopAttacksMasked  table");
    copied &= copyTable(g_fancy_magic_lookup_table, t.lookup.data(), "fancy_magic_lookup_table");
    copied &= copyTable(g_bishop_magics_fancy, t.bishopMagics, "bishop_magics_fancy");
    copied &= copyTable(g_rook_magics_fancy, t.rookMagics, "rook_magics_fancy");
    return copied;
}

}  // namespace varnhold
