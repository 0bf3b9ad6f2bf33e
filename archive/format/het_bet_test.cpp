/*
 * Exercises the HET and BET tables from making through saving to reading back, and then feeds the
 * readers altered bodies. The round trips go through Make, which fills a matching pair of tables,
 * and Body, which saves one of them to bytes for ReadHetBody or ReadBetBody. The pair must agree
 * on the name hash size, because a lookup takes the slot byte from the HET and confirms it with
 * name hash 2 from the BET. Other tests set up tables or a bare archive context by hand to reach
 * states a normal build does not give.
 */
#include "archive/format/het_bet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "archive/format/layout.h"
#include "archive/format/name_hash.h"

namespace Corvalen::Kovex {
namespace {

// A refused append marks the running test as failed but does not stop it, so the returned table
// can then be shorter than `entries`.
BlockTable Entries(const std::vector<BlockEntry>& entries) {
    BlockTable table;
    for (const BlockEntry& entry : entries)
        EXPECT_TRUE(table.Append(entry));
    return table;
}

// Fields not passed in stay zero, verifyPending among them.
BlockEntry Entry(int64_t position, int64_t stored, int64_t size, uint32_t flags) {
    BlockEntry entry{};
    entry.position = position;
    entry.storedSize = stored;
    entry.fileSize = size;
    entry.flags = flags;
    return entry;
}

// A BET over `entries` and a HET naming each `names[i]` as entry i, saved and read back.
struct Tables {
    std::unique_ptr<HetTable> het;
    std::unique_ptr<BetTable> bet;
};

// The order matters. Widths come first, since BetStoreEntry refuses values wider than their
// fields, and the name hash 2 size must be set before HetInsert, which stores that part of the
// hash in the BET. Both tables get the same `hashBits`; with 64, name hash 2 takes 56 bits.
// `names` may be shorter than `entries`, even empty, but not longer.
Tables Make(const std::vector<BlockEntry>& entries, const std::vector<std::string>& names,
            uint32_t hashBits = 64) {
    Tables t;
    const BlockTable table = Entries(entries);
    t.bet = MakeBetTable(static_cast<uint32_t>(entries.size()), 0);
    BetComputeWidths(t.bet.get(), table);
    for (uint32_t i = 0; i < entries.size(); ++i)
        EXPECT_TRUE(BetStoreEntry(t.bet.get(), i, entries[i]));
    BetSetHash2Size(t.bet.get(), hashBits);
    t.het = MakeHetTable(static_cast<uint32_t>(entries.size()), hashBits);
    for (uint32_t i = 0; i < names.size(); ++i)
        EXPECT_TRUE(HetInsert(t.het.get(), names[i].c_str(), i, t.bet.get())) << names[i];
    return t;
}

// The saver fills a buffer it is given, so the size is asked for first and must be exact: the
// readers later get the vector's size as the body length.
std::vector<uint8_t> Body(const HetTable* het) {
    std::vector<uint8_t> body(HetBodySize(het));
    EXPECT_TRUE(SaveHashEntryTableToBuffer(het, body.data(), body.size()));
    return body;
}

std::vector<uint8_t> Body(const BetTable* bet) {
    std::vector<uint8_t> body(BetBodySize(bet));
    EXPECT_TRUE(SaveBlockTableToBuffer(bet, body.data(), body.size()));
    return body;
}

// Slot counts are maximum entries x 100 / 75, rounded down: 100000 / 75 gives 1333 and 300 / 75
// gives 4. A hash of 8 bits is refused because the slot byte takes all 8 and leaves nothing for
// name hash 2.
TEST(HetBetTest, CapacityFollowsTheMaximumEntryCount) {
    auto big = MakeHetTable(1000, 64);
    EXPECT_EQ(big->slotCount, 1333u);
    EXPECT_EQ(big->indexSize, 10u);
    auto small = MakeHetTable(3, 64);
    EXPECT_EQ(small->slotCount, 4u);
    EXPECT_EQ(small->indexSize, 2u);
    EXPECT_EQ(MakeHetTable(3, 8), nullptr);
    EXPECT_EQ(MakeHetTable(kMaxTableEntries + 1, 64), nullptr);
}

TEST(HetBetTest, TheNameHashFoldsCaseAndSeparators) {
    EXPECT_EQ(HetNameHash("a/b"), HetNameHash("A\\B"));
    // Without this, a hash that ignored its input would pass the other expectations.
    EXPECT_NE(HetNameHash("a/b"), HetNameHash("a/c"));
    // Only the first 259 characters count.
    EXPECT_EQ(HetNameHash((std::string(259, 'x') + "a").c_str()),
              HetNameHash((std::string(259, 'x') + "b").c_str()));
}

// 300 entries give the HET 400 slots, enough for names to share starting slots and be probed for.
// The sizes and the two flag values vary with i, so an entry read from the wrong place would show.
TEST(HetBetTest, NamesAreFoundAfterSavingAndReading) {
    std::vector<BlockEntry> entries;
    std::vector<std::string> names;
    for (uint32_t i = 0; i < 300; ++i) {
        entries.push_back(
            Entry(1000 + 100 * i, 90 + i % 7, 200 + i, i % 3 == 0 ? 0x80000200u : 0x80000000u));
        names.push_back("dir\\file" + std::to_string(i) + ".bin");
    }
    const Tables made = Make(entries, names);
    const std::vector<uint8_t> hetBody = Body(made.het.get());
    const std::vector<uint8_t> betBody = Body(made.bet.get());
    auto het = ReadHetBody(hetBody.data(), hetBody.size());
    auto bet = ReadBetBody(betBody.data(), betBody.size(), kOpenKeepVerifyColumn);
    ASSERT_NE(het, nullptr);
    ASSERT_NE(bet, nullptr);
    // These are assertions because the comparisons below mean nothing once the lookup or the read
    // has failed.
    for (uint32_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(HetFindName(het.get(), names[i].c_str(), bet.get()), i) << names[i];
        BlockEntry read{};
        ASSERT_TRUE(BetReadEntry(bet.get(), i, &read));
        EXPECT_EQ(read.position, entries[i].position);
        EXPECT_EQ(read.storedSize, entries[i].storedSize);
        EXPECT_EQ(read.fileSize, entries[i].fileSize);
        EXPECT_EQ(read.flags, entries[i].flags);
        EXPECT_EQ(read.verifyPending, 0);  // the column starts at 0
    }
    // 0xFFFFFFFF is the lookup's answer for a name that is not there.
    EXPECT_EQ(HetFindName(het.get(), "not\\there", bet.get()), 0xFFFFFFFFu);
    EXPECT_EQ(bet->bitCountFlagIndex, 2u);  // two flag values take 2 bits
}

TEST(HetBetTest, FieldWidthsAreWhatTheLargestValuesNeed) {
    const Tables wide =
        Make({Entry(0x1'0000'0000, 5, 6, 0x80000000), Entry(7, 1, 1, 0x80000000)}, {"a", "b"});
    // 0x1'0000'0000 is 2^32, which has 33 significant bits. The largest stored size is 5, binary
    // 101, hence 3 bits.
    EXPECT_EQ(wide.bet->bitCountPosition, 33u);
    EXPECT_EQ(wide.bet->bitCountStoredSize, 3u);
    EXPECT_EQ(wide.bet->bitCountFlagIndex, 0u);  // one flag value: no index
    // Entry 1 starts right after entry 0's packed fields, so reading 7 back also shows that the
    // wide position before it did not spill over.
    BlockEntry read{};
    ASSERT_TRUE(BetReadEntry(wide.bet.get(), 1, &read));
    EXPECT_EQ(read.flags, 0x80000000u);
    EXPECT_EQ(read.position, 7);
    // A value wider than its field, or flags the table does not know, is refused.
    EXPECT_FALSE(BetStoreEntry(wide.bet.get(), 1, Entry(0x2'0000'0000, 1, 1, 0x80000000)));
    // Flags are matched as whole values, not bit by bit: 3 is refused although 1 and 2 are both
    // known.
    const Tables two = Make({Entry(1, 1, 1, 1), Entry(2, 2, 2, 2)}, {"a", "b"});
    EXPECT_FALSE(BetStoreEntry(two.bet.get(), 0, Entry(1, 1, 1, 3)));
}

TEST(HetBetTest, NamesThatHashAlikeMakeTheBuildGrowTheHash) {
    // With 9-bit name hashes, many names share the slot byte and the one-bit name hash 2; an
    // insertion of such a name fails.
    const Tables t = Make({Entry(1, 1, 1, 1), Entry(2, 2, 2, 1)}, {}, 9);
    std::string first;
    std::string clash;
    // This repeats how the table derives its key, with bit 8 forced on. For example, 0x1AB splits
    // into slot byte 0xD5 (the top 8 bits) and name hash 2 of 1 (the low bit).
    auto keyOf = [&](const std::string& name) {
        const uint64_t h = (HetNameHash(name.c_str()) & 0x1FF) | 0x100;
        return h;
    };
    first = "name0";
    // Bit 8 is fixed, so only 256 keys exist, and thousands of candidates make a clash with the
    // first name all but certain. The assertion after the loop covers the rest.
    for (int i = 1; i < 5000 && clash.empty(); ++i) {
        const std::string candidate = "name" + std::to_string(i);
        if (keyOf(candidate) == keyOf(first))
            clash = candidate;
    }
    ASSERT_FALSE(clash.empty());
    EXPECT_TRUE(HetInsert(t.het.get(), first.c_str(), 0, t.bet.get()));
    EXPECT_FALSE(HetInsert(t.het.get(), clash.c_str(), 1, t.bet.get()));

    // Building from names with a short hash grows it until every name has a slot.
    ArchiveContext context;
    // The context is put together by hand in its state after table loading, with both extended
    // tables starting at the 9 bits that cannot hold the two names.
    context.bet = MakeBetTable(2, 0);
    BetComputeWidths(BetOf(&context), Entries({Entry(1, 1, 1, 1), Entry(2, 2, 2, 1)}));
    BetSetHash2Size(BetOf(&context), 9);
    context.het = MakeHetTable(2, 9);
    // Every slot starts empty. The count is a power of two, so `& 3` below can stand for the
    // modulo.
    context.hashEntries.assign(
        4, HashEntry{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFF, 0xFF, kHashSlotEmpty});
    context.header.hashCount = 4;
    context.tablesLoaded.store(true);
    ASSERT_TRUE(context.blockEntries.Assign(2));
    const std::string list = first + "\r\n" + clash + "\r\n";
    // The hash table must find both names: put them in.
    for (uint32_t i = 0; i < 2; ++i) {
        const std::string& name = i == 0 ? first : clash;
        // Linear probing with wraparound: from slot 3 the next is (3 + 1) & 3 = 0. Two names in
        // four slots leave a free one, so the loop ends.
        uint32_t slot = HashName(name.c_str(), kHashTableOffset) & 3;
        while (context.hashEntries[slot].blockIndex != kHashSlotEmpty)
            slot = (slot + 1) & 3;
        // The low half of the pair is the first name check and the high half the second. The block
        // index is i, which is what the lookups at the end expect.
        const uint64_t pair = HashNamePair(name.c_str());
        context.hashEntries[slot] = {
            static_cast<uint32_t>(pair), static_cast<uint32_t>(pair >> 32), 0, 0, 0, i};
    }
    ASSERT_TRUE(BuildHetFromNames(&context, 9, list.data(), static_cast<uint32_t>(list.size())));
    // No build at 9 bits can keep both names, so success must mean a wider hash. How far it grows
    // is left open.
    EXPECT_GT(HetOf(&context)->hashBits, 9u);
    EXPECT_EQ(FindHetEntry(&context, first.c_str()), 0);
    EXPECT_EQ(FindHetEntry(&context, clash.c_str()), 1);
}

// Each case changes one thing in a body that is first shown to read, so a refusal can only come
// from that change.
TEST(HetBetTest, MalformedBodiesAreRefused) {
    const Tables t = Make({Entry(10, 5, 6, 0x80000000), Entry(20, 5, 6, 0x80000200)}, {"a", "b"});
    const std::vector<uint8_t> het = Body(t.het.get());
    const std::vector<uint8_t> bet = Body(t.bet.get());
    ASSERT_NE(ReadHetBody(het.data(), het.size()), nullptr);
    ASSERT_NE(ReadBetBody(bet.data(), bet.size(), 0), nullptr);
    struct Case {
        const char* name;
        bool isHet;
        size_t field;  // byte offset of a 32-bit field in the body
        uint32_t value;
        size_t length;  // 0: the whole body
    };
    // Both bodies describe two entries, so the HET's slot count must be 200 / 75 = 2 and the 3
    // written at offset 8 disagrees. 0x2000000 is 2^25, twice the limit.
    const Case cases[] = {
        {"HET shorter than its header", true, 0, 0, 31},
        {"HET shorter than its table size", true, 0, 0, 34},
        {"HET slot count not from the maximum", true, 8, 3, 0},
        {"HET maximum above 2^24", true, 4, 0x2000000, 0},
        {"HET hash bits below 9", true, 12, 8, 0},
        {"HET hash bits above 64", true, 12, 65, 0},
        {"HET index wider than 32 bits", true, 24, 33, 0},
        {"HET index wider than its total", true, 24, 5, 0},
        {"HET index array past its room", true, 28, 100, 0},
        {"BET of 75 bytes", false, 0, 0, 75},
        {"BET table size past the body", false, 0, 100000, 0},
        {"BET entry count above 2^24", false, 4, 0x2000000, 0},
        {"BET field past the entry", false, 16, 200, 0},
        {"BET field wider than 64 bits", false, 36, 65, 0},
        {"BET flag values past the table", false, 72, 1000, 0},
        {"BET name hash 2 wider than 64 bits", false, 56, 65, 0},
        {"BET name hash 2 array past the table", false, 68, 10000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps earlier changes from adding up.
        std::vector<uint8_t> body = c.isHet ? het : bet;
        if (c.length == 0)
            StoreLE32(body.data() + c.field, c.value);
        else
            body.resize(c.length);
        if (c.isHet)
            EXPECT_EQ(ReadHetBody(body.data(), body.size()), nullptr);
        else
            EXPECT_EQ(ReadBetBody(body.data(), body.size(), 0), nullptr);
    }
    EXPECT_EQ(ReadHetBody(nullptr, 100), nullptr);
    EXPECT_EQ(ReadBetBody(nullptr, 100, 0), nullptr);
}

// Both halves use tables that are well formed on their own but do not fit together, so the check
// has to happen at lookup or read time.
TEST(HetBetTest, LookupsPassOverIndexesThatNameNoEntry) {
    const Tables t = Make({Entry(10, 5, 6, 1), Entry(20, 5, 6, 2)}, {"a", "b"});
    std::vector<uint8_t> body = Body(t.het.get());
    auto het = ReadHetBody(body.data(), body.size());
    ASSERT_NE(het, nullptr);
    // A BET with one entry: the index of "b" (1) names nothing there.
    auto one = MakeBetTable(1, 0);
    // The columns are filled in by hand. Name hash 2 has the same width as in the pair the HET was
    // made with, so the entry count is what rules out index 1.
    one->flagValues = {1};
    one->hash2SizeTotal = one->hash2Size = t.bet->hash2Size;
    one->hash2.Make(one->hash2Size, 0);
    EXPECT_EQ(HetFindName(het.get(), "b", one.get()), 0xFFFFFFFFu);
    // A flag index beyond the flag values reads as no entry.
    auto bet = ReadBetBody(Body(t.bet.get()).data(), BetBodySize(t.bet.get()), 0);
    ASSERT_NE(bet, nullptr);
    ASSERT_EQ(bet->flagValues.size(), 2u);
    // Entry i starts at bit i x entrySize, so this is entry 1's flag index. Its 2-bit field can
    // hold 3, but only values 0 and 1 name a flag value.
    ASSERT_TRUE(
        bet->fileTable.Write(bet->entrySize + bet->bitIndexFlagIndex, bet->bitCountFlagIndex, 3));
    BlockEntry read{};
    EXPECT_FALSE(BetReadEntry(bet.get(), 1, &read));
    // Entry 0 keeps its own flag index and still reads, until the flag values are cleared and even
    // index 0 names nothing.
    EXPECT_TRUE(BetReadEntry(bet.get(), 0, &read));
    bet->flagValues.clear();
    EXPECT_FALSE(BetReadEntry(bet.get(), 0, &read));
}

// The 13-bit field covers bits 3 to 15 and so crosses a byte border. The one at bit 10 would need
// 10 + 11 = 21 bits of the 20.
TEST(HetBetTest, BitArraysKeepFieldsInsideThemselves) {
    BitArray bits;
    ASSERT_TRUE(bits.Make(20, 0));
    EXPECT_TRUE(bits.Write(3, 13, 0x1ABC));
    EXPECT_EQ(bits.Read(3, 13), 0x1ABCu);
    EXPECT_EQ(bits.bytes[0] & 0x7, 0);    // bit 3 is bit 3 of byte 0: the low bits stay
    EXPECT_FALSE(bits.Write(10, 11, 1));  // passes the end
    EXPECT_EQ(bits.Read(10, 11), 0u);
    // A field of no bits is allowed and stores nothing, while 65 bits is more than the 64-bit
    // value can supply.
    EXPECT_TRUE(bits.Write(0, 0, 0));
    EXPECT_FALSE(bits.Write(0, 65, 0));
}

}  // namespace
}  // namespace Corvalen::Kovex
