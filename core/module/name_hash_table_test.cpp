/*
 * Checks the map through its fields as well as its methods, so that growth, shrinking and the
 * entry count are verified along with the lookups. The first tests pin exact sizes and refusals,
 * the cluster test steers keys into chosen slots by their low bits, and the last one compares a
 * long pseudo-random run with std::map. Keys that share a home slot matter here, since a removal
 * can only hide an entry that was pushed past its home.
 */
#include "core/module/name_hash_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>

namespace Corvalen::Util {
namespace {

// Keys as the archive engine forms them: low six bits forced to 1, so every key has the same
// home slot in tables of up to 64 slots and they all form one cluster.
uint64_t ArchiveKey(uint64_t n) {
    // ArchiveKey(1) is 127 and ArchiveKey(2) is 191; with 8 slots both start at slot 7, so the
    // second one inserted wraps to slot 0.
    return (n << 6) | 0x3F;
}

void Put(NameHashTable& table, uint64_t key, uint64_t first, uint64_t second) {
    NameHashTable::Slot* slot = table.Insert(key);
    // A failed ASSERT returns from this helper only, not from the calling test; it keeps a null
    // slot from being written through.
    ASSERT_NE(slot, nullptr) << key;
    slot->first = first;
    slot->second = second;
}

TEST(NameHashTableTest, InsertFindAndValues) {
    NameHashTable table;
    EXPECT_EQ(table.size, 0);
    EXPECT_EQ(table.Find(ArchiveKey(1)), nullptr) << "an empty table";
    uint64_t first = 0;
    uint64_t second = 0;
    // The size is still 0, so Find answers before it touches the null slot array.
    EXPECT_FALSE(table.Remove(ArchiveKey(1), &first, &second));

    Put(table, ArchiveKey(1), 10, 11);
    EXPECT_EQ(table.size, 8) << "the first insertion makes 8 slots";
    Put(table, ArchiveKey(2), 20, 21);
    NameHashTable::Slot* again = table.Insert(ArchiveKey(1));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->first, 10u) << "an existing key keeps its values";
    EXPECT_EQ(table.used, 2);

    EXPECT_EQ(table.Insert(0), nullptr) << "0 marks an empty slot";
    EXPECT_EQ(table.Find(0), nullptr);
    EXPECT_FALSE(table.Remove(0, nullptr, nullptr));

    // Key 1 sits in slot 7 and key 2 in slot 0. This removal opens a gap at the home of key 2,
    // which has to move into it to be found.
    ASSERT_TRUE(table.Remove(ArchiveKey(1), &first, &second));
    EXPECT_EQ(first, 10u);
    EXPECT_EQ(second, 11u);
    EXPECT_EQ(table.used, 1);
    EXPECT_EQ(table.Find(ArchiveKey(1)), nullptr);
    ASSERT_NE(table.Find(ArchiveKey(2)), nullptr) << "still found after its neighbour went";
    EXPECT_EQ(table.Find(ArchiveKey(2))->second, 21u);
    EXPECT_TRUE(table.Remove(ArchiveKey(2), nullptr, nullptr));
    EXPECT_EQ(table.size, 8) << "a table of 8 never shrinks";
}

TEST(NameHashTableTest, GrowsAndShrinksAtItsThresholds) {
    NameHashTable table;
    // 8 * 3 / 4 is 6, so six keys fit and the seventh insertion grows first. With 16 slots the
    // limit is 12, and the thirteenth key brings 32.
    for (uint64_t n = 1; n <= 6; ++n) {
        Put(table, ArchiveKey(n), n, n);
    }
    EXPECT_EQ(table.size, 8);
    Put(table, ArchiveKey(7), 7, 7);
    EXPECT_EQ(table.size, 16) << "six of eight used: grow before the seventh";
    for (uint64_t n = 8; n <= 12; ++n) {
        Put(table, ArchiveKey(n), n, n);
    }
    EXPECT_EQ(table.size, 16);
    EXPECT_EQ(table.used, 12);
    Put(table, ArchiveKey(13), 13, 13);
    EXPECT_EQ(table.size, 32);

    // Back to 16 by hand, then remove down to the shrink point (below 16 * 3 / 8 = 6).
    for (uint64_t n = 13; n >= 7; --n) {
        ASSERT_TRUE(table.Remove(ArchiveKey(n), nullptr, nullptr));
    }
    // The second removal of the loop left 11 entries, below 32 * 3 / 8 = 12, so the table has
    // already halved to 16. This call rebuilds it at the same size, which Resize accepts.
    ASSERT_TRUE(table.Resize(16));
    EXPECT_EQ(table.used, 6);
    ASSERT_TRUE(table.Remove(ArchiveKey(6), nullptr, nullptr));
    EXPECT_EQ(table.size, 8) << "five of sixteen: halve";
    for (uint64_t n = 1; n <= 5; ++n) {
        ASSERT_NE(table.Find(ArchiveKey(n)), nullptr) << n;
        EXPECT_EQ(table.Find(ArchiveKey(n))->first, n);
    }
}

TEST(NameHashTableTest, ResizeRefusesImpossibleSizes) {
    NameHashTable table;
    for (uint64_t n = 1; n <= 5; ++n) {
        Put(table, ArchiveKey(n), n, n);
    }
    // 0 and -8 are not positive, 12 is not a power of two, and 4 is one but is less than the five
    // entries in use.
    for (int32_t size : {0, -8, 12, 4}) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(table.Resize(size));
        EXPECT_EQ(table.size, 8);
    }
    // With 64 slots the five keys still share one home, slot 63, so four of them wrap to slots 0
    // to 3.
    ASSERT_TRUE(table.Resize(64));
    for (uint64_t n = 1; n <= 5; ++n) {
        ASSERT_NE(table.Find(ArchiveKey(n)), nullptr) << n;
        EXPECT_EQ(table.Find(ArchiveKey(n))->second, n);
    }
}

// Remove each member of one cluster in turn, in tables where the cluster wraps past the last
// slot and where it does not; every other member must stay findable with its values.
TEST(NameHashTableTest, RemovingFromAClusterKeepsTheRestFindable) {
    struct Case {
        const char* name;
        uint64_t homeBits;  // the key's bits below the table size
    } cases[] = {{"cluster wraps round the end", 0x3F}, {"cluster in the middle", 0x02}};
    for (const Case& c : cases) {
        for (int removed = 0; removed < 6; ++removed) {
            SCOPED_TRACE(std::string(c.name) + ", removing member " + std::to_string(removed));
            NameHashTable table;
            // Sixteen slots take the seven keys without growing (the limit is 12), and the six
            // left after the removal are not below 16 * 3 / 8 = 6. No resize rebuilds the table,
            // so the gap-closing loop of Remove is what gets tested.
            ASSERT_TRUE(table.Resize(16));
            const auto key = [&](int n) {
                return (static_cast<uint64_t>(n + 1) << 6) | c.homeBits;
            };
            // Member n lands n slots past the home: slots 15, 0, 1, 2, 3, 4 for 0x3F and slots 2
            // to 7 for 0x02.
            for (int n = 0; n < 6; ++n) {
                Put(table, key(n), n, 100 + n);
            }
            // A key of another home, right behind the cluster: it must not move before its home.
            const uint64_t other = (99u << 6) | ((c.homeBits + 6) & 15);
            // Its home is slot 5 in the first case (69 & 15) and slot 8 in the second, in both the
            // first free slot after the cluster.
            Put(table, other, 7, 7);
            uint64_t first = 0;
            uint64_t second = 0;
            ASSERT_TRUE(table.Remove(key(removed), &first, &second));
            EXPECT_EQ(first, static_cast<uint64_t>(removed));
            EXPECT_EQ(second, static_cast<uint64_t>(100 + removed));
            for (int n = 0; n < 6; ++n) {
                NameHashTable::Slot* slot = table.Find(key(n));
                if (n == removed) {
                    EXPECT_EQ(slot, nullptr);
                    continue;
                }
                ASSERT_NE(slot, nullptr) << n;
                EXPECT_EQ(slot->first, static_cast<uint64_t>(n));
                EXPECT_EQ(slot->second, static_cast<uint64_t>(100 + n));
            }
            ASSERT_NE(table.Find(other), nullptr);
            EXPECT_GE(table.Find(other) - table.slots, static_cast<ptrdiff_t>(other & 15))
                << "stays at or after its home";
            EXPECT_EQ(table.used, 6);
        }
    }
}

// Random inserts and removals over few keys with mixed home slots, against std::map.
TEST(NameHashTableTest, MatchesAMapUnderRandomUse) {
    // The fixed seed repeats the same sequence on each run, so a reported step number can be
    // reproduced.
    std::mt19937_64 random(1234);
    NameHashTable table;
    std::map<uint64_t, uint64_t> model;
    for (int step = 0; step < 20000; ++step) {
        // The range 1 to 48 leaves out the reserved key 0. With 8 slots the keys 1, 9 and 17 all
        // start at slot 1; with 64 slots each key has its own home.
        const uint64_t key = (random() % 48) + 1;
        if (random() % 3 != 0) {
            NameHashTable::Slot* slot = table.Insert(key);
            ASSERT_NE(slot, nullptr);
            slot->first = step;
            // The complement ties second to first, so the sweep below notices an entry whose two
            // values no longer belong together.
            slot->second = ~static_cast<uint64_t>(step);
            model[key] = step;
        } else {
            const auto it = model.find(key);
            const bool present = it != model.end();
            // Copied before the erase, which invalidates the iterator.
            const uint64_t expected = present ? it->second : 0;
            if (present) {
                model.erase(it);
            }
            uint64_t first = 0;
            ASSERT_EQ(table.Remove(key, &first, nullptr), present) << "step " << step;
            if (present) {
                ASSERT_EQ(first, expected) << "step " << step;
            }
        }
        ASSERT_EQ(table.used, static_cast<int32_t>(model.size()));
        // The sweep looks up absent keys too, so it catches a removed key that is still reachable
        // as well as an entry lost behind a gap.
        if (step % 97 == 0) {
            for (uint64_t k = 1; k <= 48; ++k) {
                NameHashTable::Slot* slot = table.Find(k);
                auto it = model.find(k);
                ASSERT_EQ(slot != nullptr, it != model.end()) << "step " << step << " key " << k;
                if (slot != nullptr) {
                    ASSERT_EQ(slot->first, it->second);
                    ASSERT_EQ(slot->second, ~it->second);
                }
            }
        }
    }
}

}  // namespace
}  // namespace Corvalen::Util
