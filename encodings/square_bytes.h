#pragma once
// Square-byte layouts: one piece code per square, as nibble records (nb32t, nb32a), byte records
// (nb64, sq8w, sq8wa) or one lane per square across boards (sq8s). None carries castling or en passant.

#include <cstdint>
#include <vector>

#include "encodings/variant_kinds.h"
#include "positions/position.h"

namespace varnhold {

class DeviceBuffers;

inline constexpr uint32_t NIBBLE_STRIDE_TIGHT = 33;    // nb32t
inline constexpr uint32_t NIBBLE_STRIDE_ALIGNED = 64;  // nb32a
inline constexpr uint32_t BYTE_STRIDE_TIGHT = 65;      // nb64, sq8w
inline constexpr uint32_t BYTE_STRIDE_ALIGNED = 80;    // sq8wa
inline constexpr uint32_t NIBBLE_STM_OFFSET = 32;
inline constexpr uint32_t BYTE_STM_OFFSET = 64;

// Square s in the low nibble of byte s/2 when s is even, the high nibble when odd; side to move at
// byte 32; the rest of a 64-byte slot zero.
std::vector<uint8_t> packNibbleRecords(const std::vector<Position>& positions, uint32_t stride);
// The 64 square codes then the side to move, in slots of 65 or 80 bytes (the rest zero).
std::vector<uint8_t> packSquareRecords(const std::vector<Position>& positions, uint32_t stride);

// sq8s on the host: square s of board b at squares[s * N + b], side to move at stm[b].
struct Sq8SoaLanes {
    std::vector<uint8_t> squares;
    std::vector<uint8_t> stm;
};
Sq8SoaLanes packSq8Soa(const std::vector<Position>& positions);

// sq8s on the device, passed to kernels by value.
struct Sq8SoaDevice {
    const uint8_t* squares;
    const uint8_t* stm;
};

// The uploaded square-byte buffers of a run, null where the corpus is empty.
struct SquareByteBuffers {
    const uint8_t* nb32t = nullptr;
    const uint8_t* nb32a = nullptr;
    const uint8_t* nb64 = nullptr;
    const uint8_t* sq8w = nullptr;
    const uint8_t* sq8wa = nullptr;
    Sq8SoaDevice sq8s{};
};

// The host arrays of the square-byte layouts, packed from one corpus.
struct SquareBytePacks {
    std::vector<uint8_t> nb32t, nb32a, nb64, sq8w, sq8wa;
    Sq8SoaLanes sq8s;
};
// Packs the layouts of `reps` (bit r: representation r, as in kernels/variant_kinds.h), every one by
// default; the arrays of the others stay empty.
SquareBytePacks packSquareBytes(const std::vector<Position>& positions, uint32_t reps = ~0u);

// Uploads under "nb32t", "nb32a", "nb64", "sq8w", "sq8wa", "sq8s squares", "sq8s stm", in that order.
SquareByteBuffers uploadSquareBytes(const SquareBytePacks& packs, DeviceBuffers& buffers);

}  // namespace varnhold
