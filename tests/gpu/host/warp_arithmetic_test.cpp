// What warpResults hands each lane, against results worked out by hand from the device's rules.

#include "gpu/host/warp_arithmetic.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace {

using varnhold::hostgpu::detail::Collective;
using varnhold::hostgpu::detail::segmentWidth;
using varnhold::hostgpu::detail::sumDownTree;
using varnhold::hostgpu::detail::sumDownTreeFullWarp;
using varnhold::hostgpu::detail::warpResults;
using varnhold::hostgpu::detail::WarpState;

// A warp whose lanes of needed all called kind under mask needed with param and width; lane l passed
// value(l). Lanes outside needed hold a value no result may take.
WarpState warp(Collective kind, unsigned needed, int param, int width, uint64_t (*value)(unsigned)) {
    WarpState w{};
    for (unsigned l = 0; l < 32; ++l) {
        w.kind[l] = kind;
        // Lanes outside needed get the same mask too, so their entries look like a live call and
        // only the mask passed to warpResults leaves them out.
        w.mask[l] = needed;
        w.param[l] = param;
        // Stored through segmentWidth, so a case may ask for a width of 12 and get segments of the
        // whole warp.
        w.width[l] = segmentWidth(width);
        w.value[l] = (needed >> l) & 1u ? value(l) : 0xdeadull;
        // A marker for lanes that must stay unwritten; it has to differ from every expected
        // result, or a stray write could go unnoticed.
        w.result[l] = 0xbadull;
    }
    return w;
}

// Each lane passes its own number, so a shuffle's result names the lane it was read from.
uint64_t lane(unsigned l) {
    return l;
}
// True in lanes 0, 3, 6 and so on; over the low sixteen lanes that makes the ballot 0x9249.
uint64_t everyThird(unsigned l) {
    return l % 3 == 0;
}
uint64_t belowFour(unsigned l) {
    // Lanes 0 to 3 wrap to 0xfffffffc through 0xffffffff, with zero upper halves, so signed and
    // unsigned reductions disagree: the minimum is -4 from lane 0 when signed, but 0 from lane 4
    // when unsigned.
    return static_cast<uint32_t>(static_cast<int32_t>(l) - 4);  // a 32-bit reduction's argument
}
// Four neighbouring lanes share a value: lanes 4 to 7 all pass 1, which gives lane 5 the match
// mask 0xf0.
uint64_t quarter(unsigned l) {
    return l / 4;
}
// Each lane sets only its own bit, so the OR over a mask equals that mask.
uint64_t bit(unsigned l) {
    return uint64_t{1} << l;
}

// One row of the table; expected names only the lanes worth checking, and the other lanes of
// needed are not compared.
struct Case {
    const char* what;
    Collective kind;
    unsigned needed;
    int param;
    int width;
    uint64_t (*value)(unsigned);
    std::vector<std::pair<unsigned, uint64_t>> expected;  // lane, result
};

TEST(WarpArithmetic, EachKindGivesEveryLaneTheDeviceResult) {
    const unsigned all = 0xffffffffu;
    // Worked examples: xor by 8 at width 8 sends lane 11 to lane 3, while lane 3 would reach the
    // later lane 11 and keeps its own value. For the sum trees, param repeats the group width and
    // only a group's first lane is checked: lanes 4 to 7 add up to 22 in lane 4.
    const Case cases[] = {
        {"down stays in its segment", Collective::ShflDown, all, 1, 8, lane, {{6, 7}, {7, 7}, {8, 9}, {31, 31}}},
        {"up stays in its segment", Collective::ShflUp, all, 2, 16, lane, {{0, 0}, {17, 17}, {18, 16}, {31, 29}}},
        {"xor reads an earlier segment, never a later one", Collective::ShflXor, all, 8, 8, lane, {{3, 3}, {11, 3}}},
        {"idx wraps inside the segment, low five bits", Collective::ShflIdx, all, 35, 8, lane, {{2, 3}, {13, 11}}},
        {"a width that is no power of two is the warp", Collective::ShflDown, all, 4, 12, lane, {{27, 31}, {28, 28}}},
        {"idx of a lane outside the mask: own value", Collective::ShflIdx, 0xffffu, 20, 32, lane, {{0, 0}, {5, 5}}},
        {"down to a lane outside the mask: own value", Collective::ShflDown, 0xffu, 4, 32, lane, {{2, 6}, {5, 5}}},
        {"ballot of the mask's lanes", Collective::Ballot, 0xffffu, 0, 32, everyThird, {{0, 0x9249}, {15, 0x9249}}},
        {"any", Collective::Any, 0xffffu, 0, 32, everyThird, {{1, 1}}},
        {"all, some predicates false", Collective::All, 0xffffu, 0, 32, everyThird, {{1, 0}}},
        {"all over the true lanes", Collective::All, 0x9249u, 0, 32, everyThird, {{3, 1}}},
        {"add", Collective::ReduceAdd, all, 0, 32, lane, {{0, 496}, {31, 496}}},
        {"min signed", Collective::ReduceMinSigned, all, 0, 32, belowFour, {{9, 0xfffffffcu}}},
        {"min unsigned", Collective::ReduceMinUnsigned, all, 0, 32, belowFour, {{9, 0}}},
        {"max signed", Collective::ReduceMaxSigned, all, 0, 32, belowFour, {{9, 27}}},
        {"max unsigned", Collective::ReduceMaxUnsigned, all, 0, 32, belowFour, {{9, 0xffffffffu}}},
        {"xor of the low words", Collective::ReduceXor, 0xf0u, 0, 32, lane, {{4, 4 ^ 5 ^ 6 ^ 7}}},
        {"match any: the lanes of equal value",
         Collective::MatchAny,
         all,
         0,
         32,
         quarter,
         {{5, 0xf0}, {31, 0xf0000000u}}},
        {"match all, values differ", Collective::MatchAll, all, 0, 32, quarter, {{5, 0}}},
        {"match all, one value", Collective::MatchAll, 0xf0u, 0, 32, quarter, {{5, 0xf0}}},
        {"or over a partial mask", Collective::OrAll, 0xf00u, 0, 32, bit, {{8, 0xf00}, {11, 0xf00}}},
        {"sum tree of a group, full warp", Collective::SumDownTree, all, 4, 4, lane, {{0, 6}, {4, 22}, {28, 118}}},
        {"sum tree of one group of eight", Collective::SumDownTree, 0xff00u, 8, 8, lane, {{8, 92}}},
    };
    for (const Case& c : cases) {
        WarpState w = warp(c.kind, c.needed, c.param, c.width, c.value);
        warpResults(w, c.needed);
        for (const auto& [l, expected] : c.expected) EXPECT_EQ(w.result[l], expected) << c.what << ", lane " << l;
        // Lanes outside the mask must still hold the marker that warp() put there.
        for (unsigned l = 0; l < 32; ++l) {
            if (((c.needed >> l) & 1u) == 0) {
                EXPECT_EQ(w.result[l], 0xbadull) << c.what << ": lane " << l << " is not in it";
            }
        }
    }
}

// Lanes of one mask in different collectives: each lane gets its own kind's result over the mask.
TEST(WarpArithmetic, MixedKindsAnswerEachLaneByItsKind) {
    WarpState w = warp(Collective::Ballot, 0xffu, 0, 32, everyThird);
    w.kind[1] = Collective::Any;
    w.kind[2] = Collective::ReduceAdd;
    // Lanes 0, 3 and 6 pass 1 and the rest pass 0, so the same eight values give the ballot 0x49,
    // any 1 and the sum 3.
    warpResults(w, 0xffu);
    EXPECT_EQ(w.result[0], 0x49u);
    EXPECT_EQ(w.result[1], 1u);
    EXPECT_EQ(w.result[2], 3u);
}

// The full-warp loop and the masked loop are two versions of one tree: they agree in every lane.
TEST(WarpArithmetic, SumTreeFullWarpMatchesTheMaskedTree) {
    for (int width = 1; width <= 32; width *= 2) {
        WarpState full =
            warp(Collective::SumDownTree, 0xffffffffu, width, width, [](unsigned l) { return uint64_t{l} * l + 1; });
        // Copied before either loop runs, so both start from the same inputs.
        WarpState masked = full;
        // Both loops are called directly rather than through warpResults, so each width surely
        // exercises both of them.
        sumDownTreeFullWarp(full);
        sumDownTree(masked, 0xffffffffu);
        for (unsigned l = 0; l < 32; ++l)
            EXPECT_EQ(full.result[l], masked.result[l]) << "width " << width << ", lane " << l;
    }
}

}  // namespace
