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

// The representation part of a variant name; "unknown" for a code outside the enumeration.
constexpr const char* repName(Representation rep) {
    constexpr const char* names[REP_COUNT] = {
        "nb32t", "nb32a", "nb64", "bp",  "soa", "cp",   "pl",    "ol",     "ot",  "ots",
        "sq8w",  "sq8wa", "sq8s", "nbs", "ctb", "nsym", "oldbb", "oldsoa", "ept", "mix",
    };
    return rep < REP_COUNT ? names[rep] : "unknown";
}

// Bytes one board occupies in the representation, as the memory metrics count it; 0 for an unknown code.
constexpr uint32_t bytesPerBoard(Representation rep) {
    constexpr uint32_t bytes[REP_COUNT] = {33, 64, 65, 72, 65, 104, 88, 56, 64,  57,
                                           65, 80, 65, 33, 49, 33,  48, 48, 129, 81};
    return rep < REP_COUNT ? bytes[rep] : 0;
}

}  // namespace varnhold
