#pragma once
// The two codes that make up a variant besides its lane-group size: the board representation and the
// work mode. Kernels take the mode by value and switch on it; the host names both in variant names and
// reports. Plain C++ only, so that any translation unit, host or device, can include it.

#include <cstdint>

namespace varnhold {

enum WorkMode : uint32_t {
    // Per-square modes.
    ModeScan = 0,
    ModeMat = 1,
    ModePawn = 2,
    ModeKnight = 3,
    ModeKing = 4,
    ModeRook = 5,
    ModeBishop = 6,
    ModeQueen = 7,
    ModeSlider = 8,
    ModeAllp = 9,
    // Whole-board modes.
    ModeScanf = 10,
    ModeMatf = 11,
    ModePawnf = 12,
    ModeKnightf = 13,
    ModeKingf = 14,
    ModeSliderf = 15,
    ModeAllpf = 16,
    // Table-geometry modes.
    ModeSlidt = 17,
    ModeAllpt = 18,
    // Legal modes, each served by dedicated kernels.
    ModeLegal = 19,
    ModeLegals = 20,
    ModeLegalg = 21,
    ModeLegalx = 22,
    ModeLegalt = 23,
    ModeLegalh = 24,
    ModeLegalc = 25,
    ModeLegale = 26,
    ModeLegalef = 27,
    ModeLegalep = 28,
    ModeLegaleb = 29,
    ModeLegalek = 30,
    ModeLegaler = 31,
    ModeLegaleg = 32,
    ModeLegaletg = 33,
    ModeLegalet = 34,
    ModeLegalf = 35,
    ModeLegalb = 36,
    ModeLegalw = 37,
    ModeLegalwd = 38,
    ModeLegalwh = 39,
    ModeLegalwf = 40,
};

constexpr uint32_t MODE_COUNT = 41;

constexpr bool isLegalMode(WorkMode mode) {
    return mode >= ModeLegal && mode <= ModeLegalwf;
}

// The mode part of a variant name; "unknown" for a code outside the enumeration.
constexpr const char* modeName(WorkMode mode) {
    constexpr const char* names[MODE_COUNT] = {
        "scan",    "mat",     "pawn",    "knight",  "king",    "rook",    "bishop",   "queen",   "slider",
        "allp",    "scanf",   "matf",    "pawnf",   "knightf", "kingf",   "sliderf",  "allpf",   "slidt",
        "allpt",   "legal",   "legals",  "legalg",  "legalx",  "legalt",  "legalh",   "legalc",  "legale",
        "legalef", "legalep", "legaleb", "legalek", "legaler", "legaleg", "legaletg", "legalet", "legalf",
        "legalb",  "legalw",  "legalwd", "legalwh", "legalwf",
    };
    return mode < MODE_COUNT ? names[mode] : "unknown";
}

enum Representation : uint32_t {
    RepNb32t = 0,
    RepNb32a = 1,
    RepNb64 = 2,
    RepBp = 3,
    RepSoa = 4,
    RepCp = 5,
    RepPl = 6,
    RepOl = 7,
    RepOt = 8,
    RepOts = 9,
    RepSq8w = 10,
    RepSq8wa = 11,
    RepSq8s = 12,
    RepNbs = 13,
    RepCtb = 14,
    RepNsym = 15,
    RepOldbb = 16,
    RepOldsoa = 17,
    RepEpt = 18,
    RepMix = 19,
};

constexpr uint32_t REP_COUNT = 20;

// The facts of one representation: its name (the first part of a variant name), the bytes one board
// occupies (what the memory metrics count) and a one-line description of the layout.
struct RepresentationInfo {
    const char* name;
    uint32_t bytesPerBoard;
    const char* layout;
};

inline constexpr RepresentationInfo REPRESENTATIONS[REP_COUNT] = {
    {"nb32t", 33, "nibble per square, tight 33-byte records"},
    {"nb32a", 64, "the same nibbles in 64-byte aligned records"},
    {"nb64", 65, "byte per square plus side to move"},
    {"bp", 72, "bitplane records"},
    {"soa", 65, "bitplanes as structure of arrays"},
    {"cp", 104, "colour-piece planes"},
    {"pl", 88, "piece list"},
    {"ol", 56, "own-piece list"},
    {"ot", 64, "own-side typed planes"},
    {"ots", 57, "own-side typed planes as structure of arrays"},
    {"sq8w", 65, "65-byte square board, one warp per board"},
    {"sq8wa", 80, "80-byte aligned square board, one warp per board"},
    {"sq8s", 65, "byte per square as structure of arrays"},
    {"nbs", 33, "stripped piece slices"},
    {"ctb", 49, "colour-separated type bit slices"},
    {"nsym", 33, "4-bit symbol planes"},
    {"oldbb", 48, "old exact-perft bitboard records"},
    {"oldsoa", 48, "old exact-perft bitboards as structure of arrays"},
    {"ept", 129, "piece-task queue over the nbs slices"},
    {"mix", 81, "two-kernel bucket mix"},
};

// The representation part of a variant name; "unknown" for a code outside the enumeration.
constexpr const char* repName(Representation rep) {
    return rep < REP_COUNT ? REPRESENTATIONS[rep].name : "unknown";
}

// Bytes one board occupies in the representation, as the memory metrics count it; 0 for an unknown code.
constexpr uint32_t bytesPerBoard(Representation rep) {
    return rep < REP_COUNT ? REPRESENTATIONS[rep].bytesPerBoard : 0;
}

}  // namespace varnhold
