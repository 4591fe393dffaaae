#pragma once
// Plane and list layouts: each board as 64-bit square sets (bit s = square s) or as a short list of
// pieces, in five fixed-size records (bp, cp, pl, ol, ot) and two structure-of-arrays forms (soa, ots).
// "Own" is the side to move, "enemy" the other side. None carries castling or en passant; bytes no field
// covers are zero.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "encodings/variant_kinds.h"
#include "gpu/runtime.h"
#include "positions/position.h"

namespace varnhold {

class DeviceBuffers;

// Index of each set in a BitplaneBoard (and of each lane in a SoaDevice).
enum BitplaneIndex : int {
    PlaneOcc = 0,
    PlaneWhite = 1,
    PlanePawns = 2,  // PlanePawns + type - 1 for type pawn (1) .. king (6)
    PlaneKings = 7,
    BITPLANE_SETS = 8,
};

// bp: both colours' pieces by type, with the occupied and the white squares.
struct BitplaneBoard {
    uint64_t occ;
    uint64_t white;
    uint64_t pawns;
    uint64_t knights;
    uint64_t bishops;
    uint64_t rooks;
    uint64_t queens;  // a queen is only in this set
    uint64_t kings;
    uint8_t stm;
    uint8_t zero[7];
};

// Set `index` (BitplaneIndex order) of a record.
__host__ __device__ __forceinline__ uint64_t bitplaneSet(const BitplaneBoard& board, int index) {
    switch (index) {
        case PlaneOcc: return board.occ;
        case PlaneWhite: return board.white;
        case PlanePawns: return board.pawns;
        case PlanePawns + 1: return board.knights;
        case PlanePawns + 2: return board.bishops;
        case PlanePawns + 3: return board.rooks;
        case PlanePawns + 4: return board.queens;
        default: return board.kings;
    }
}

// cp: each colour's pieces by type; planes[colour][type - 1], colour 0 white and 1 black, type pawn (1)
// to king (6).
struct ColorPlaneBoard {
    uint64_t planes[2][6];
    uint8_t stm;
    uint8_t zero[7];
};

// ot: the side to move's pieces by type (own[type - 1]) and every enemy piece in one untyped set.
struct OwnTypeBoard {
    uint64_t own[6];
    uint64_t enemy;
    uint8_t stm;
    uint8_t zero[7];
};

// A list entry: square * 16 + PieceCode (bits 0-3 the code, colour bit included; bits 4-9 the square).
__host__ __device__ __forceinline__ constexpr uint16_t pieceEntry(int square, unsigned code) {
    return static_cast<uint16_t>(square * 16 + code);
}
__host__ __device__ __forceinline__ constexpr int entrySquare(uint16_t entry) {
    return (entry >> 4) & 63;
}
__host__ __device__ __forceinline__ constexpr unsigned entryCode(uint16_t entry) {
    return entry & 15u;
}

inline constexpr uint32_t PIECE_LIST_CAPACITY = 32;
inline constexpr uint32_t OWN_LIST_CAPACITY = 16;

// pl: own and enemy squares, then every piece in ascending square order (at most 32 listed).
struct PieceListBoard {
    uint64_t own;
    uint64_t enemy;
    uint16_t entries[PIECE_LIST_CAPACITY];
    uint8_t count;
    uint8_t stm;
    uint8_t zero[6];
};

// ol: own and enemy squares, then the own pieces in ascending square order (at most 16 listed).
struct OwnListBoard {
    uint64_t own;
    uint64_t enemy;
    uint16_t entries[OWN_LIST_CAPACITY];
    uint8_t count;
    uint8_t stm;
    uint8_t zero[6];
};

static_assert(sizeof(BitplaneBoard) == 72 && offsetof(BitplaneBoard, stm) == 64);
static_assert(sizeof(ColorPlaneBoard) == 104 && offsetof(ColorPlaneBoard, stm) == 96);
static_assert(sizeof(OwnTypeBoard) == 64 && offsetof(OwnTypeBoard, enemy) == 48 && offsetof(OwnTypeBoard, stm) == 56);
static_assert(sizeof(PieceListBoard) == 88 && offsetof(PieceListBoard, count) == 80 &&
              offsetof(PieceListBoard, stm) == 81);
static_assert(sizeof(OwnListBoard) == 56 && offsetof(OwnListBoard, count) == 48 && offsetof(OwnListBoard, stm) == 49);

BitplaneBoard toBitplane(const Position& position);
ColorPlaneBoard toColorPlane(const BitplaneBoard& board);
OwnTypeBoard toOwnType(const Position& position);
PieceListBoard toPieceList(const Position& position);
OwnListBoard toOwnList(const Position& position);

// soa on the device, passed to kernels by value: entry b of each set lane is that set of board b's
// BitplaneBoard, stm[b] its side to move.
struct SoaDevice {
    const uint64_t* occ;
    const uint64_t* white;
    const uint64_t* pawns;
    const uint64_t* knights;
    const uint64_t* bishops;
    const uint64_t* rooks;
    const uint64_t* queens;
    const uint64_t* kings;
    const uint8_t* stm;
};

// ots on the device: entry b of each lane is that set of board b's OwnTypeBoard.
struct OwnTypeSoaDevice {
    const uint64_t* pawns;
    const uint64_t* knights;
    const uint64_t* bishops;
    const uint64_t* rooks;
    const uint64_t* queens;
    const uint64_t* kings;
    const uint64_t* enemy;
    const uint8_t* stm;
};

// The lanes of SoaDevice on the host, sets in BitplaneIndex order.
struct SoaLanes {
    std::vector<uint64_t> sets[BITPLANE_SETS];
    std::vector<uint8_t> stm;
};

// The lanes of OwnTypeSoaDevice on the host: own[type - 1], enemy, stm.
struct OwnTypeSoaLanes {
    std::vector<uint64_t> own[6];
    std::vector<uint64_t> enemy;
    std::vector<uint8_t> stm;
};

// The plane and list layouts of one corpus, board b of each being corpus position b.
struct PlanePacks {
    std::vector<BitplaneBoard> bitplane;
    std::vector<ColorPlaneBoard> colorPlane;
    std::vector<PieceListBoard> pieceList;
    std::vector<OwnListBoard> ownList;
    std::vector<OwnTypeBoard> ownType;
    SoaLanes soa;
    OwnTypeSoaLanes ots;
};
// Packs the layouts of `reps` (bit r: representation r, as in kernels/variant_kinds.h), every one by
// default; the arrays of the others stay empty.
PlanePacks packPlanes(const std::vector<Position>& positions, uint32_t reps = ~0u);

// The uploaded plane and list buffers of a run, null where the corpus is empty.
struct PlaneBuffers {
    const BitplaneBoard* bitplane = nullptr;
    const ColorPlaneBoard* colorPlane = nullptr;
    const PieceListBoard* pieceList = nullptr;
    const OwnListBoard* ownList = nullptr;
    const OwnTypeBoard* ownType = nullptr;
    SoaDevice soa{};
    OwnTypeSoaDevice ots{};
};

// The three places of the upload order: the records under "bitplane", "color plane", "piece list",
// "own list", "own type"; the soa lanes under "soa occ" ... "soa kings", "soa stm"; the ots lanes under
// "ots pawns" ... "ots kings", "ots enemy", "ots stm".
void uploadPlaneRecords(const PlanePacks& packs, DeviceBuffers& buffers, PlaneBuffers& device);
void uploadSoa(const PlanePacks& packs, DeviceBuffers& buffers, PlaneBuffers& device);
void uploadOwnTypeSoa(const PlanePacks& packs, DeviceBuffers& buffers, PlaneBuffers& device);

}  // namespace varnhold
