// The perft tool's table: what it holds is found again after it doubles, and only that; it says once that
// it stopped short when its room, not its megabytes, kept it small; a full bucket gives up its cheapest
// entry, and a board stored again is overwritten where it is.

#include "perft/transposition_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnhold {
namespace {

using Kind = TranspositionTable::Kind;

// The nth key: a board per two keys, differing from every other board in each word, and one or two plies,
// so that no two keys are equal and a find can only return what was stored under its own key.
struct Key {
    HexaBitBoardPosition board;
    uint32_t plies;
};
Key keyOf(uint64_t n) {
    const uint64_t b = n / 2;
    return {{b, ~b, b * 0x9e3779b97f4a7c15ull, (b << 1) | 1, b ^ 0x5555555555555555ull, b + 7},
            static_cast<uint32_t>(1 + n % 2)};
}
Kind kindOf(uint64_t n) {
    return n % 3 == 0 ? Kind::Task : Kind::Count;
}
uint64_t valueOf(uint64_t n) {
    return n * 1000003 + 11;
}

void storeKey(TranspositionTable& table, uint64_t n) {
    const Key key = keyOf(n);
    table.store(key.board, key.plies, kindOf(n), valueOf(n));
}

// The keys below `count` the table finds, each checked to come back as it was stored.
std::vector<uint64_t> foundKeys(const TranspositionTable& table, uint64_t count) {
    std::vector<uint64_t> found;
    for (uint64_t n = 0; n < count; ++n) {
        const Key key = keyOf(n);
        const TranspositionTable::Found f = table.find(key.board, key.plies);
        if (f.kind == Kind::Empty) continue;
        EXPECT_EQ(f.kind, kindOf(n)) << "key " << n;
        EXPECT_EQ(f.value, valueOf(n)) << "key " << n;
        found.push_back(n);
    }
    return found;
}

// The number of keys stored when the table first doubles: the doubling comes before the last of them.
uint64_t keysToFirstGrowth(uint64_t megabytes) {
    TranspositionTable table(megabytes);
    const uint64_t first = table.entries();
    uint64_t n = 0;
    while (table.entries() == first) storeKey(table, n++);
    EXPECT_EQ(table.entries(), 2 * first);
    return n;
}

// A second table, fed the same keys, stops one short of its doubling: what it holds then must all be found
// after the doubling, with the key that set it off, and no key it had already given up may come back.
TEST(TranspositionTable, DoublingKeepsEveryEntryAndFindsNothingElse) {
    const uint64_t megabytes = 16;  // room for four times the first size
    const uint64_t keys = keysToFirstGrowth(megabytes);
    TranspositionTable table(megabytes);
    const uint64_t first = table.entries();
    for (uint64_t n = 0; n + 1 < keys; ++n) storeKey(table, n);
    ASSERT_EQ(table.entries(), first);
    std::vector<uint64_t> before = foundKeys(table, keys - 1);
    ASSERT_GT(before.size(), first / 2);
    ASSERT_LT(before.size(), keys - 1) << "no entry gave way, so none could wrongly come back";

    storeKey(table, keys - 1);
    ASSERT_EQ(table.entries(), 2 * first);
    before.push_back(keys - 1);
    EXPECT_EQ(foundKeys(table, keys), before);

    // It doubles once more as it fills, still giving back only what was stored, and then holds no more.
    uint64_t n = keys;
    while (table.entries() == 2 * first) storeKey(table, n++);
    EXPECT_EQ(table.entries(), 4 * first);
    EXPECT_GT(foundKeys(table, n).size(), first) << "more than the first size could hold";
    for (const uint64_t end = n + first; n < end; ++n) storeKey(table, n);
    EXPECT_EQ(table.entries(), 4 * first) << "a table of " << megabytes << " MB holds no more";
}

// The note comes once, with the megabytes the table holds, when room held it below its megabytes; a table
// its megabytes bound says nothing however full it gets.
TEST(TranspositionTable, StoppedShortNoteOnlyWhenRoomKeptTheTableSmall) {
    struct Case {
        uint64_t megabytes;
        uint64_t roomBytes;
        std::optional<uint64_t> note;
    };
    const Case cases[] = {
        {2, uint64_t{1} << 20, 1},         // room for half of --hash
        {8, 3 * (uint64_t{1} << 20), 2},   // room for a size between two powers of two: the lower one
        {1, uint64_t{1} << 20, {}},        // room for all of it
        {1, UINT64_MAX, {}},               // no room given
        {3, 3 * (uint64_t{1} << 20), {}},  // megabytes between two powers of two round down by themselves
    };
    for (const Case& c : cases) {
        TranspositionTable table(c.megabytes, c.roomBytes);
        std::vector<uint64_t> notes;
        table.onStoppedShort = [&notes](uint64_t held) { notes.push_back(held); };
        const uint64_t entries = table.entries();
        for (uint64_t n = 0; n < 3 * entries; ++n) storeKey(table, n);
        const std::string what = std::to_string(c.megabytes) + " MB, room " + std::to_string(c.roomBytes);
        EXPECT_EQ(table.entries(), entries) << what << ": the table is at its size from the start";
        if (c.note) {
            EXPECT_EQ(notes, std::vector<uint64_t>{*c.note}) << what;
        } else {
            EXPECT_TRUE(notes.empty()) << what;
        }
    }
}

// Room for less than a bucket still makes one bucket of four entries. When full, it gives up the entry of
// fewest plies, a count before a task of as many plies; a key stored again takes its own entry's place.
TEST(TranspositionTable, FullBucketGivesUpItsCheapestEntry) {
    TranspositionTable table(1, 0);
    ASSERT_EQ(table.entries(), 4u);
    const Key a = keyOf(0), b = keyOf(2), c = keyOf(4), d = keyOf(6), e = keyOf(8), f = keyOf(10);
    table.store(a.board, 3, Kind::Count, 30);
    table.store(b.board, 1, Kind::Count, 10);
    table.store(c.board, 1, Kind::Task, 1);
    table.store(d.board, 2, Kind::Count, 20);

    // The names of the entries the table holds, with their values.
    const auto holds = [&](const std::vector<std::pair<char, std::pair<const Key*, uint32_t>>>& named) {
        std::map<char, uint64_t> values;
        for (const auto& [name, entry] : named) {
            const TranspositionTable::Found found = table.find(entry.first->board, entry.second);
            if (found.kind != Kind::Empty) values[name] = found.value;
        }
        return values;
    };
    const std::vector<std::pair<char, std::pair<const Key*, uint32_t>>> all = {
        {'a', {&a, 3}}, {'b', {&b, 1}}, {'c', {&c, 1}}, {'d', {&d, 2}}, {'e', {&e, 2}}, {'f', {&f, 5}}};
    using Held = std::map<char, uint64_t>;

    table.store(e.board, 2, Kind::Count, 21);  // the count of one ply goes
    EXPECT_EQ(holds(all), (Held{{'a', 30}, {'c', 1}, {'d', 20}, {'e', 21}}));
    table.store(f.board, 5, Kind::Count, 50);  // then the task of one ply
    EXPECT_EQ(holds(all), (Held{{'a', 30}, {'d', 20}, {'e', 21}, {'f', 50}}));
    table.store(d.board, 2, Kind::Task, 7);  // in place: nothing else goes
    EXPECT_EQ(holds(all), (Held{{'a', 30}, {'d', 7}, {'e', 21}, {'f', 50}}));
    EXPECT_EQ(table.find(d.board, 2).kind, Kind::Task);
    EXPECT_EQ(table.find(a.board, 2).kind, Kind::Empty) << "a board is found under its own plies only";
}

}  // namespace
}  // namespace varnhold
