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

// Copies one whole table; a failure is printed and the build goes on.
template <typename Symbol>
void copyTable(const Symbol& symbol, const void* host, const char* what) {
    const cudaError_t code = cudaMemcpyToSymbol(symbol, host, sizeof(Symbol));
    if (code == cudaSuccess) return;
    std::cout << "For copying " << what << ", Err id: " << static_cast<int>(code)
              << ", str: " << cudaGetErrorString(code) << "\n";
    cudaGetLastError();  // reported here; a later launch check must not report it again
}

}  // namespace

void InitOldPerftTables() {
    const OldPerftTables& t = oldPerftTables();
    copyTable(gBetween, t.between, "between table");
    copyTable(gLine, t.line, "line table");
    copyTable(gRookAttacks, t.rookAttacks, "RookAttacks table");
    copyTable(gBishopAttacks, t.bishopAttacks, "BishopAttacks table");
    copyTable(gKnightAttacks, t.knightAttacks, "KnightAttacks table");
    copyTable(gKingAttacks, t.kingAttacks, "KingAttacks table");
    copyTable(gRookAttacksMasked, t.rookAttacksMasked, "RookAttacksMasked table");
    copyTable(gBishopAttacksMasked, t.bishopAttacksMasked, "BishopAttacksMasked  table");
    copyTable(g_fancy_magic_lookup_table, t.lookup.data(), "fancy_magic_lookup_table");
    copyTable(g_bishop_magics_fancy, t.bishopMagics, "bishop_magics_fancy");
    copyTable(g_rook_magics_fancy, t.rookMagics, "rook_magics_fancy");
}

}  // namespace varnhold
