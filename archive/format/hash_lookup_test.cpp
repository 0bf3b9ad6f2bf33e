// Name lookup with the locale and platform fallback, rehashing, the internal files' positions
// and the table check.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "archive/format/archive_tables.h"
#include "archive/format/table_test_support.h"

namespace Corvalen::Kovex {
namespace {

using testing::ArchiveBuilder;
using testing::ArchiveFile;
using testing::ListFileText;

// The low half of the 64-bit pair hash goes into the first field and the high half into the
// second. The entry does not say which slot it belongs in: that comes from a separate hash, so
// whoever places the entry must work out the slot.
HashEntry EntryFor(const char* name, uint16_t locale, uint8_t platform, uint32_t block) {
    const uint64_t pair = HashNamePair(name);
    return HashEntry{
        static_cast<uint32_t>(pair), static_cast<uint32_t>(pair >> 32), locale, platform, 0, block};
}

// Fills each slot a test leaves unused. Its block index is what marks the slot as empty and so
// ends a probe.
constexpr HashEntry kEmpty{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFF, 0xFF, kHashSlotEmpty};

// A context whose tables are the given chain, laid from the name's start slot on.
class LookupContext {
public:
    // `count` must be a power of two, because the start slot is masked with count - 1, and the
    // chain must not be longer than `count`, or its tail would overwrite its head. The walk wraps:
    // with 16 slots and a start slot of 14, three entries land in 14, 15 and 0.
    LookupContext(const char* name, const std::vector<HashEntry>& chain, uint32_t count = 16) {
        context_.hashEntries.assign(count, kEmpty);
        uint32_t slot = HashName(name, kHashTableOffset) & (count - 1);
        for (const HashEntry& entry : chain) {
            context_.hashEntries[slot] = entry;
            slot = (slot + 1) % count;
        }
        // Eight entries keep the block indexes used in the chains (0 to 4) below the block count.
        context_.blockEntries.Assign(8);
        // FindHashEntry loads the tables first; marking them loaded makes it use these hand-made
        // ones, as there is no archive to read.
        context_.tablesLoaded = true;
    }
    ArchiveContext* get() { return &context_; }
    // Repeats the constructor's placement, wrap included, so step 0 is the name's start slot and
    // step n the slot of chain entry n.
    uint32_t SlotAt(const char* name, uint32_t step) const {
        const uint32_t count = static_cast<uint32_t>(context_.hashEntries.size());
        return ((HashName(name, kHashTableOffset) & (count - 1)) + step) % count;
    }

private:
    ArchiveContext context_;
};

TEST(HashLookupTest, LocaleAndPlatformFallback) {
    const char* name = "ui\\strings.txt";
    struct Case {
        const char* name;
        std::vector<HashEntry> chain;
        uint16_t locale;
        uint8_t platform;
        bool fallback;
        int32_t step;  // the chain position expected, -1 for none
    };
    // Step 0 is the neutral entry and step 1 the US English one (0x409).
    const std::vector<HashEntry> neutralThenUS = {EntryFor(name, 0, 0, 0),
                                                  EntryFor(name, 0x409, 0, 1)};
    // An exact match needs both locale and platform. In the row where the last fallback wins, the
    // archive is (0x409, 1) and the chain holds (0, 0), (0x409, 0) and (0, 1): none is exact, all
    // are acceptable, so step 2 is expected. Platform 2 is neither 1 nor neutral, so that row
    // expects nothing although its locale matches.
    const Case cases[] = {
        {"exact locale found at once", neutralThenUS, 0x409, 0, true, 1},
        {"exact locale without fallback", neutralThenUS, 0x409, 0, false, 1},
        {"other locale falls back to neutral", neutralThenUS, 0x407, 0, true, 0},
        {"other locale without fallback", neutralThenUS, 0x407, 0, false, -1},
        {"a foreign platform is never taken", {EntryFor(name, 0x409, 2, 0)}, 0x409, 1, true, -1},
        {"neutral platform is taken", {EntryFor(name, 0x409, 0, 0)}, 0x409, 1, true, 0},
        {"the last fallback in the chain wins",
         {EntryFor(name, 0, 0, 0), EntryFor(name, 0x409, 0, 1), EntryFor(name, 0, 1, 2)},
         0x409,
         1,
         true,
         2},
        {"an exact match later in the chain wins",
         {EntryFor(name, 0, 0, 0), EntryFor("other", 0, 0, 3), EntryFor(name, 0x409, 1, 1)},
         0x409,
         1,
         true,
         2},
        {"a deleted slot is passed over",
         {HashEntry{EntryFor(name, 0, 0, 0).nameA, EntryFor(name, 0, 0, 0).nameB, 0, 0, 0,
                    kHashSlotDeleted},
          EntryFor(name, 0, 0, 4)},
         0,
         0,
         true,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LookupContext lookup(name, c.chain);
        // The wanted locale and platform are read from the context, not passed as arguments, so
        // they must be set before the lookup.
        lookup.get()->locale = c.locale;
        lookup.get()->platform = c.platform;
        const int32_t expected =
            c.step < 0 ? -1 : static_cast<int32_t>(lookup.SlotAt(name, c.step));
        EXPECT_EQ(FindHashEntry(lookup.get(), name, c.fallback), expected);
    }
}

TEST(HashLookupTest, EmptyStartSlotAnswersAtOnce) {
    // The name's entry sits one slot after its empty start slot: never found.
    const char* name = "misplaced";
    // An empty slot ends the chain, while a deleted one is passed over. This is why removing a
    // name in mid-chain must leave the deleted marker: an empty slot there would hide the entries
    // behind it.
    LookupContext lookup(name, {kEmpty, EntryFor(name, 0, 0, 0)});
    EXPECT_EQ(FindHashEntry(lookup.get(), name, true), -1);
}

TEST(HashLookupTest, TablesWithoutEmptySlotsOrOfOddSizeEnd) {
    // Every slot taken by another name: the probe comes back to its start and stops.
    ArchiveContext full;
    // With no empty slot to end the probe, only the return to the start slot keeps it from looping
    // for ever.
    full.hashEntries.assign(8, EntryFor("other", 0, 0, 0));
    full.blockEntries.Assign(1);
    full.tablesLoaded = true;
    EXPECT_EQ(FindHashEntry(&full, "absent", true), -1);

    // A count that is not a power of two is walked slot by slot and back to its start.
    ArchiveContext odd;
    odd.hashEntries.assign(6, EntryFor("other", 0, 0, 0));
    // The last slot is reached only if the step wraps by the count. Stepping with a mask of 5
    // (binary 101) would go 0, 1, 0 and never get here.
    odd.hashEntries[5] = EntryFor("wanted", 0, 0, 0);
    odd.blockEntries.Assign(1);
    odd.tablesLoaded = true;
    EXPECT_EQ(FindHashEntry(&odd, "absent", true), -1);
    EXPECT_EQ(FindHashEntry(&odd, "wanted", true), 5);
}

class ArchiveLookupTest : public testing::TablesTest {};

// The list file is added last and does not name itself. A file the caller adds afterwards is
// therefore unlisted, and with n names the list file is file n, counted from 0.
ArchiveBuilder ListedArchive(const std::vector<std::string>& names, uint32_t hashCount) {
    ArchiveBuilder builder;
    builder.SetHashCount(hashCount);
    for (const std::string& name : names)
        builder.AddFile(name, "data of " + name);
    builder.AddFile("(listfile)", ListFileText(names));
    return builder;
}

TEST_F(ArchiveLookupTest, RehashKeepsEveryName) {
    const std::vector<std::string> names = {"a.txt", "b\\c.txt", "d\\e\\f.bin"};
    // Three names and the list file fill all four slots.
    const HZARCHIVE handle = Open(ListedArchive(names, 4).Build().bytes);
    ASSERT_NE(handle, 0u);
    ArchiveContext* context = GetArchivePtr(handle, false);
    // Stored entries do not hold the hash that picks the start slot, so each name is needed again
    // to place its entry. "(listfile)" is not in its own text; the name walk supplies it as an
    // internal name.
    ASSERT_TRUE(RehashTable(context, 64));
    EXPECT_EQ(context->hashEntries.size(), 64u);
    EXPECT_EQ(context->header.hashCount, 64u);
    for (const std::string& name : names)
        EXPECT_EQ(ReadFile(handle, name), "data of " + name);
    // A user count left above 0 would keep the name list from being emptied, since the last
    // release does that.
    EXPECT_EQ(context->nameListUserCount, 0);

    // Too small for the four entries: refused, the table kept.
    EXPECT_FALSE(RehashTable(context, 2));
    // Twelve slots would hold the four entries, so the shape alone causes the refusal.
    EXPECT_FALSE(RehashTable(context, 12));  // not a power of two
    EXPECT_EQ(context->hashEntries.size(), 64u);
    EXPECT_EQ(ReadFile(handle, "a.txt"), "data of a.txt");
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(ArchiveLookupTest, RehashNeedsEveryNameListed) {
    ArchiveBuilder builder = ListedArchive({"a.txt"}, 8);
    builder.AddFile("unlisted", "?");
    ::testing::internal::CaptureStderr();
    const HZARCHIVE handle = Open(builder.Build().bytes);
    ASSERT_NE(handle, 0u);
    ArchiveContext* context = GetArchivePtr(handle, false);
    // Sixteen slots are plenty for three entries; the refusal comes from the one name the list
    // lacks.
    EXPECT_FALSE(RehashTable(context, 16));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(context->hashEntries.size(), 8u);
    // The name list must be released on the failing path too.
    EXPECT_EQ(context->nameListUserCount, 0);
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(ArchiveLookupTest, SpecialFilePositions) {
    ArchiveBuilder builder = ListedArchive({"a.txt"}, 8);
    builder.AddFile("(attributes)", testing::AttributesText(0, 3, {}));
    const testing::BuiltArchive built = builder.Build();
    const HZARCHIVE handle = Open(built.bytes);
    ASSERT_NE(handle, 0u);
    ArchiveContext* context = GetArchivePtr(handle, false);
    // `filePositions` follows the order of adding: 0 is a.txt, 1 the list file, 2 the attributes.
    EXPECT_EQ(GetSpecialFilePosition(context, kListFileName),
              static_cast<int64_t>(built.filePositions[1]));
    EXPECT_EQ(GetSpecialFilePosition(context, kAttributesFileName),
              static_cast<int64_t>(built.filePositions[2]));
    // An absent file answers with the largest value, so it can never win when the lowest position
    // is taken.
    EXPECT_EQ(GetSpecialFilePosition(context, kSignatureFileName),
              std::numeric_limits<int64_t>::max());
    EXPECT_EQ(LowestSpecialFilePosition(context), static_cast<int64_t>(built.filePositions[1]));
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(ArchiveLookupTest, VerifyArchiveTables) {
    struct Case {
        const char* name;
        std::vector<int64_t> positions;  // of a.txt and b.txt; -1: where the builder puts them
        uint32_t bFlags;
        bool good;
    };
    // Ranges count, not table order. Five bytes at 300 reach 304, so a file at 302 overlaps them,
    // while files at 400 and 300 leave each other room.
    const Case cases[] = {
        {"files in ascending order", {-1, -1}, kBlockExists, true},
        {"overlapping files", {300, 302}, kBlockExists, false},
        // A file placed in reused room comes later in the table than the files behind it.
        {"files out of table order", {400, 300}, kBlockExists, true},
        {"a deleted entry out of order is not looked at",
         {400, 300},
         kBlockExists | kBlockDeleteMarker,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArchiveBuilder builder;
        ArchiveFile a;
        a.name = "a.txt";
        a.data = "aaaaa";
        a.position = c.positions[0];
        ArchiveFile b;
        b.name = "b.txt";
        b.data = "bbbbb";
        b.position = c.positions[1];
        b.flags = c.bFlags;
        // The check also answers false when a file is unlisted, so both names are listed to let
        // the positions alone decide.
        builder.AddFile(a).AddFile(b).AddFile("(listfile)", ListFileText({"a.txt", "b.txt"}));
        const HZARCHIVE handle = Open(builder.Build().bytes);
        ASSERT_NE(handle, 0u);
        EXPECT_EQ(ZFileVerifyArchiveTables(handle), c.good);
        EXPECT_TRUE(ZFileCloseArchive(handle));
    }
    EXPECT_FALSE(ZFileVerifyArchiveTables(0));
}

}  // namespace
}  // namespace Corvalen::Kovex
