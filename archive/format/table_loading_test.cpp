// Table loading: every header version's tables, compressed tables, the MD5 checks of version 3,
// hi-block positions, locality, the bounds on sizes and the choice about deleted slots.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "archive/api/archive_properties.h"
#include "archive/api/scoped_handles.h"
#include "archive/format/archive_tables.h"
#include "archive/format/table_test_support.h"

namespace Corvalen::Kovex {
namespace {

using testing::ArchiveBuilder;
using testing::ArchiveFile;
using testing::BuiltArchive;
using testing::ListFileText;

// Each test builds an archive image in memory, may spoil its header or table entries, and writes
// it to a temporary file to open. It then inspects the ArchiveContext behind the handle and reads
// files back through the public calls. Tables are read either during the open, when
// kOpenLoadTables is given, or later by the first lookup or a direct InitializeTables call, so a
// damaged table shows up as a failed open in the first case and a failed load in the second.
// Library-wide switches and the locality query that tests change are put back by the base
// fixture's TearDown.
class TableLoadingTest : public testing::TablesTest {
protected:
    // Opens with the tables read at once; the context, or null (with the handle 0).
    ArchiveContext* OpenLoaded(const std::string& bytes, HZARCHIVE* handle,
                               uint32_t flags = kOpenLoadTables) {
        *handle = Open(bytes, flags);
        return *handle != 0 ? GetArchivePtr(*handle, false) : nullptr;
    }
};

// Files take block entries in the order they are added, so entry 1 is the 3000-byte file and the
// list file is entry 2. Tests below depend on that order, on the block count of 3 and on a hash
// table of 8 slots; adding a file here changes all of them.
ArchiveBuilder ThreeFiles(uint16_t version) {
    ArchiveBuilder builder;
    builder.SetVersion(version)
        .AddFile("readme.txt", "read me")
        .AddFile("data\\values.bin", std::string(3000, 'v'))
        .AddFile("(listfile)", ListFileText({"readme.txt", "data\\values.bin"}));
    return builder;
}

TEST_F(TableLoadingTest, EveryHeaderVersionLoadsItsTables) {
    // A headerSize or rawChunkSize of 0 leaves the builder's own header size or writes no chunk
    // MD5s: version 2 gets its 68 bytes from a headerSize of 0.
    struct Case {
        const char* name;
        uint16_t version;
        uint32_t headerSize;
        bool hiBlock;
        uint32_t rawChunkSize;
        int64_t headerOffset;
        bool compressed;
    };
    const Case cases[] = {
        {"version 0", 0, 0, false, 0, 0, false},
        {"version 0, compressed tables", 0, 0, false, 0, 0, true},
        {"version 1", 1, 0, false, 0, 0, false},
        {"version 1, compressed tables", 1, 0, false, 0, 512, true},
        {"version 1 at 512 with a hi-block table", 1, 0, true, 0, 512, false},
        {"version 1, compressed tables and a hi-block table", 1, 0, true, 0, 0, true},
        {"version 2, 44 bytes", 2, 44, false, 0, 0, false},
        {"version 2, 68 bytes", 2, 0, true, 0, 1024, false},
        {"version 3", 3, 0, false, 0, 0, false},
        {"version 3 with chunk MD5s", 3, 0, true, 4096, 0, false},
        {"version 3 with chunk MD5s, compressed tables", 3, 0, false, 512, 512, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArchiveBuilder builder = ThreeFiles(c.version);
        builder.SetHeaderSize(c.headerSize)
            .SetHiBlockTable(c.hiBlock)
            .SetRawChunkSize(c.rawChunkSize)
            .SetHeaderOffset(c.headerOffset);
        BuiltArchive built = builder.Build();
        // This has to follow Build, since it deciphers and repacks finished tables. The stored
        // files lie before the hash table and are not moved, so built.filePositions still holds
        // afterwards.
        if (c.compressed)
            testing::CompressTables(&built);
        HZARCHIVE handle = 0;
        ArchiveContext* context = OpenLoaded(built.bytes, &handle);
        // An assertion, because the lines below dereference the context; a failure here ends the
        // whole test and not just this case.
        ASSERT_NE(context, nullptr) << testing::NewestMessage();
        EXPECT_TRUE(context->tablesLoaded);
        EXPECT_EQ(context->compressTables, c.compressed);
        // Three files sit in 8 slots, so five slots stay empty. The count is of slots, not of
        // files.
        ASSERT_EQ(context->hashEntries.size(), 8u);
        ASSERT_EQ(context->blockEntries.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            // Positions stay relative to the header, as stored.
            EXPECT_EQ(context->blockEntries.Get(i).position,
                      static_cast<int64_t>(built.filePositions[i]));
            // Comparing the whole flag word also shows that no other flag, such as one for
            // compression, is set on these entries.
            EXPECT_EQ(context->blockEntries.Get(i).flags, kBlockExists);
        }
        EXPECT_EQ(context->blockEntries.Get(1).fileSize, 3000);
        EXPECT_EQ(ReadFile(handle, "readme.txt"), "read me");
        // The name was stored as "data\\values.bin"; this lookup differs in both case and
        // separator, and must still find it.
        EXPECT_EQ(ReadFile(handle, "DATA/VALUES.BIN"), std::string(3000, 'v'));
        EXPECT_TRUE(ZFileVerifyArchiveTables(handle));
        EXPECT_TRUE(ZFileCloseArchive(handle));
    }
}

TEST_F(TableLoadingTest, TablesLoadOnFirstUse) {
    // Flags of 0 leave the tables unread at the open, unlike the helper's default of
    // kOpenLoadTables.
    const HZARCHIVE handle = Open(ThreeFiles(1).Build().bytes, 0);
    ASSERT_NE(handle, 0u);
    ArchiveContext* context = GetArchivePtr(handle, false);
    EXPECT_FALSE(context->tablesLoaded);
    // The lookup inside this read is what triggers the load; nothing else between the two checks
    // of tablesLoaded touches the archive.
    EXPECT_EQ(ReadFile(handle, "readme.txt"), "read me");
    EXPECT_TRUE(context->tablesLoaded);
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(TableLoadingTest, ThreadsFirstUsingTheTablesLoadThemOnce) {
    // Opened without flag 0x800: the threads' first lookups race to load the tables.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // Every round needs a newly opened archive, because the race exists only until the tables
        // of that handle have been loaded.
        const HZARCHIVE handle = Open(ThreeFiles(1).Build().bytes, 0);
        ASSERT_NE(handle, 0u);
        std::atomic<int> good{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // The handle is copied into each thread, while the counter is shared by reference and
            // stays alive because the threads are joined before the round ends.
            threads.emplace_back([handle, &good] {
                for (int i = 0; i < 20; ++i) {
                    // An iteration counts only if both files read back right, so one lookup
                    // against half-loaded tables lowers the total.
                    if (ReadFile(handle, "readme.txt") == "read me" &&
                        ReadFile(handle, "data\\values.bin") == std::string(3000, 'v'))
                        good.fetch_add(1);
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        // 4 threads times 20 iterations gives 80.
        EXPECT_EQ(good.load(), 80);
        // A second load that appended its entries would leave 16 slots here instead of 8.
        EXPECT_EQ(GetArchivePtr(handle, false)->hashEntries.size(), 8u);
        EXPECT_TRUE(ZFileCloseArchive(handle));
    }
}

TEST_F(TableLoadingTest, HiBlockValuesRaiseThePositions) {
    // Block entry 1 with a low position of 0x10 and a hi-block value of 2: at 0x2_0000_0010.
    ArchiveFile far;
    far.name = "far";
    far.data = "unreachable";
    // The low 32 bits, 0x10, fit the block entry; the remaining 2 is the hi-block value, worth 2
    // << 32, or 8 GiB.
    far.position = 0x200000010ll;
    const BuiltArchive built = ArchiveBuilder().AddFile("near", "near").AddFile(far).Build();
    HZARCHIVE handle = 0;
    ArchiveContext* context = OpenLoaded(built.bytes, &handle);
    ASSERT_NE(context, nullptr) << testing::NewestMessage();
    // The loaded entry holds the joined position: (2 << 32) + 0x10.
    EXPECT_EQ(context->blockEntries.Get(1).position, 0x200000010ll);
    EXPECT_EQ(ReadFile(handle, "near"), "near");
    // Its bytes lie far past the archive's end: the read fails, nothing more.
    EXPECT_EQ(ReadFile(handle, "far"), "<read failed>");
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(TableLoadingTest, Version3TableMD5sAreCheckedWithChunkMD5s) {
    // Set before any open so that a failed table check is reported directly; TearDown turns it
    // back.
    ZFileSetRepairDisabled(true);
    struct Case {
        const char* name;
        size_t field;  // the MD5 in the header that is spoiled
        uint32_t rawChunkSize;
        bool loads;
        const char* message;
    };
    // Without chunk MD5s (a chunk size of 0) a spoiled table MD5 goes unnoticed and the archive
    // opens. With a chunk size of 4096 the same damage fails the load, and the message names the
    // table whose MD5 was hit. Header offsets 112, 128 and 144 hold the MD5s of the block, hash
    // and hi-block tables.
    const Case cases[] = {
        {"block table MD5, no chunk MD5s", 112, 0, true, ""},
        {"hash table MD5, no chunk MD5s", 128, 0, true, ""},
        {"block table MD5", 112, 4096, false, "Unable to read archive block table"},
        {"hash table MD5", 128, 4096, false, "Unable to read archive hash table"},
        {"hi-block table MD5", 144, 4096, false, "Unable to read extended block table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuiltArchive built =
            ThreeFiles(3).SetRawChunkSize(c.rawChunkSize).SetHiBlockTable(true).Build();
        // Overwriting 8 of the digest's 16 bytes is enough to make it differ; the table itself
        // stays intact.
        built.PatchHeader(c.field, 0x0123456789ABCDEFull, 8);
        ::testing::internal::CaptureStderr();
        const HZARCHIVE handle = Open(built.bytes);
        const std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(handle != 0, c.loads);
        // An empty message is found at position 0 of any text, so the cases that load put no
        // demand on stderr.
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
        if (handle != 0) {
            EXPECT_EQ(ReadFile(handle, "readme.txt"), "read me");
            EXPECT_TRUE(ZFileCloseArchive(handle));
        } else {
            EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INIT_TABLE);
        }
    }
}

TEST_F(TableLoadingTest, BadBlockIndexesRejectTheHashTable) {
    struct Case {
        const char* name;
        uint32_t blockIndex;
        bool loads;
    };
    // Deleted slots are accepted (the writer leaves them behind); anything else past the
    // block count is not.
    const Case cases[] = {
        {"index = block count", 3, false},
        {"index far past the end", 0x7FFFFFFF, false},
        {"deleted marker", kHashSlotDeleted, true},
    };
    // With 3 block entries the valid indexes are 0 to 2, so 3 is the smallest one out of range.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t index = c.blockIndex;
        const BuiltArchive built = ThreeFiles(1)
                                       .SetTableEditor([index](auto& hashes, auto&, auto&) {
                                           for (HashEntry& entry : hashes) {
                                               // Changing an empty slot keeps the three real files'
                                               // entries whole, so the planted index alone decides
                                               // whether the load succeeds.
                                               if (entry.blockIndex == kHashSlotEmpty) {
                                                   entry.blockIndex = index;
                                                   // One altered slot is enough; going on would fill
                                                   // every empty slot with the index.
                                                   break;
                                               }
                                           }
                                       })
                                       .Build();
        ::testing::internal::CaptureStderr();
        const HZARCHIVE handle = Open(built.bytes);
        const std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(handle != 0, c.loads) << errors;
        if (handle != 0) {
            EXPECT_TRUE(ZFileCloseArchive(handle));
        } else {
            EXPECT_NE(errors.find("Unable to read archive hash table"), std::string::npos);
        }
    }
}

TEST_F(TableLoadingTest, DeletedSlotIsPassedOverByLookups) {
    // "b" lands in the slot after a deleted one that begins its chain.
    constexpr uint32_t count = 8;
    // The start slot depends on the table size, so the same count must be given to SetHashCount.
    const uint32_t start = testing::HashStartSlot("b", count);
    const BuiltArchive built = ArchiveBuilder()
                                   .SetHashCount(count)
                                   .AddFile("b", "bee")
                                   .AddFile("(listfile)", ListFileText({"b"}))
                                   .SetTableEditor([start](auto& hashes, auto&, auto&) {
                                       // The chain wraps round: with 8 slots, a start of 7
                                       // continues at slot 0.
                                       const uint32_t next = (start + 1) % count;
                                       hashes[next] = hashes[start];
                                       // Only the block index changes, so the deleted slot still
                                       // carries the name hashes of "b". A lookup that went by the
                                       // hashes alone would stop here; it has to pass over the
                                       // slot and go on to the next.
                                       hashes[start].blockIndex = kHashSlotDeleted;
                                   })
                                   .Build();
    const HZARCHIVE handle = Open(built.bytes);
    ASSERT_NE(handle, 0u) << testing::NewestMessage();
    // The result is a slot index in the hash table, not a block index.
    EXPECT_EQ(FindHashEntry(GetArchivePtr(handle, false), "b", true),
              static_cast<int32_t>((start + 1) % count));
    EXPECT_EQ(ReadFile(handle, "b"), "bee");
    EXPECT_TRUE(ZFileVerifyArchiveTables(handle));
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(TableLoadingTest, FailedLoadLeavesEmptyTables) {
    const BuiltArchive built =
        ThreeFiles(1)
            .SetTableEditor([](auto& hashes, auto&, auto&) { hashes[0].blockIndex = 99; })
            .Build();
    ::testing::internal::CaptureStderr();
    // With flags of 0 the open succeeds despite the bad index of 99, which leaves a live context
    // on which the load itself can be seen to fail.
    const HZARCHIVE handle = Open(built.bytes, 0);
    ASSERT_NE(handle, 0u);
    ArchiveContext* context = GetArchivePtr(handle, false);
    EXPECT_FALSE(InitializeTables(context));
    ::testing::internal::GetCapturedStderr();
    // The flag is set after a failed load too, so it tells that loading was tried, not that it
    // worked.
    EXPECT_TRUE(context->tablesLoaded);
    // One slot remains rather than none, and lookups on it end with -1.
    EXPECT_EQ(context->hashEntries.size(), 1u);
    EXPECT_TRUE(context->blockEntries.empty());
    EXPECT_EQ(FindHashEntry(context, "readme.txt", true), -1);
    HZFILE file = nullptr;
    // A later open of a file reports "not found", not the table error, as the failed load has left
    // a table in which nothing can match.
    EXPECT_EQ(ZFileOpenFile(handle, "readme.txt", 0, &file), 0);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(ZFileArchiveHasTables(handle));
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(TableLoadingTest, ArchiveWithOnlyExtendedTablesFailsToLoad) {
    // A version-3 header that counts no hash or block entries and points at HET and BET tables:
    // those are not read, so the tables cannot be loaded.
    BuiltArchive built = ThreeFiles(3).Build();
    built.PatchHeader(20, built.hashTablePosition, 4);  // the block table where the hash table is
    built.PatchHeader(24, 0, 4);                        // hash count
    built.PatchHeader(28, 0, 4);                        // block count
    // The two extended table positions both point at real bytes inside the archive, and the sizes
    // of 16 set below are not zero, so neither table looks absent.
    built.PatchHeader(52, built.hashTablePosition, 8);
    built.PatchHeader(60, built.hashTablePosition, 8);
    built.PatchHeader(92, 16, 8);
    built.PatchHeader(100, 16, 8);
    // Asking for extended tables makes no difference: both passes must fail alike.
    for (uint32_t flags : {kOpenLoadTables, kOpenLoadTables | kOpenExtendedTables}) {
        SCOPED_TRACE(flags);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(Open(built.bytes, flags), 0u);
        // The whole of stderr is compared, so a second message would fail the test as well.
        EXPECT_EQ(
            ::testing::internal::GetCapturedStderr(),
            "Unable to read archive hash/block table: \"" + (folder_ / "archive.zqv") + "\"\n");
        EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INIT_TABLE);
    }
}

TEST_F(TableLoadingTest, ExtendedTablesWantedAreBuiltFromTheClassicOnes) {
    const HZARCHIVE handle =
        Open(ThreeFiles(3).Build().bytes, kOpenLoadTables | kOpenExtendedTables);
    ASSERT_NE(handle, 0u) << testing::NewestMessage();
    ArchiveContext* context = GetArchivePtr(handle, false);
    // Once het and bet have been built, the classic entries are dropped; code that needs
    // hashEntries or blockEntries must not expect them in this mode. The read below then has to
    // find its file through the extended tables.
    EXPECT_NE(context->het, nullptr);
    EXPECT_NE(context->bet, nullptr);
    EXPECT_TRUE(context->hashEntries.empty());
    EXPECT_TRUE(context->blockEntries.empty());
    EXPECT_EQ(ReadFile(handle, "readme.txt"), "read me");
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

// Offsets the locality query was asked for, and its answer.
struct LocalityLog {
    std::vector<std::pair<int64_t, int64_t>> ranges;
    // What the query returns: 1 for a local range, 0 for one that is not.
    int answer = 1;
};
// The query installed below captures nothing, so it records into this global; the test resets it
// before use.
LocalityLog g_locality;

TEST_F(TableLoadingTest, RequireLocalAsksForHostOffsets) {
    // The header at 512: table ranges are asked with the header offset added.
    const BuiltArchive built = ThreeFiles(1).SetHeaderOffset(512).SetHiBlockTable(true).Build();
    g_locality = LocalityLog{};
    SetRangeLocalityQuery([](File::StreamRecord*, int64_t offset, int64_t length) {
        g_locality.ranges.emplace_back(offset, length);
        return g_locality.answer;
    });
    const HZARCHIVE handle = Open(built.bytes, kOpenLoadTables | kOpenRequireLocal);
    ASSERT_NE(handle, 0u) << testing::NewestMessage();
    // Looks for an exact pair of offset and length among all recorded ranges, since other ranges,
    // such as the header search, are asked about too.
    const auto asked = [](int64_t offset, int64_t length) {
        for (const auto& range : g_locality.ranges) {
            if (range.first == offset && range.second == length)
                return true;
        }
        return false;
    };
    // Hash and block entries take 16 bytes each and hi-block values 2, so the lengths are 128 for
    // 8 slots, 48 for 3 blocks and 6 for 3 hi-block values.
    EXPECT_TRUE(asked(512 + static_cast<int64_t>(built.hashTablePosition), 16 * 8));
    EXPECT_TRUE(asked(512 + static_cast<int64_t>(built.blockTablePosition), 16 * 3));
    EXPECT_TRUE(asked(512 + static_cast<int64_t>(built.hiBlockPosition), 2 * 3));
    EXPECT_TRUE(ZFileCloseArchive(handle));

    // Refused: the header search's window is local, the tables are not.
    SetRangeLocalityQuery(
        [](File::StreamRecord*, int64_t offset, int64_t) { return offset < 1024 ? 1 : 0; });
    EXPECT_EQ(Open(built.bytes, kOpenLoadTables | kOpenRequireLocal), 0u);
    EXPECT_TRUE(testing::ChainHasMessage("InitializeTables - not local"));
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INIT_TABLE);
}

TEST_F(TableLoadingTest, ViewsUseTheirParentsTables) {
    const BuiltArchive built = ThreeFiles(1).Build();
    const HZARCHIVE handle = Open(built.bytes, 0);
    ASSERT_NE(handle, 0u);
    HZARCHIVE view = 0;
    ASSERT_TRUE(ZFileOpenArchiveView(handle, "data", 1, &view));
    ArchiveContext* viewContext = GetArchivePtr(view, false);
    // Called on the view, this loads the parent's tables: the parent was opened with flags of 0,
    // yet its tablesLoaded is true afterwards while the view's own entries stay empty.
    EXPECT_TRUE(InitializeTables(viewContext));
    EXPECT_TRUE(viewContext->hashEntries.empty());
    EXPECT_TRUE(GetArchivePtr(handle, false)->tablesLoaded);
    // The view puts its "data" folder before the name, so this reaches "data\\values.bin", and
    // "readme.txt" at the parent's root is out of its reach.
    EXPECT_EQ(ReadFile(view, "values.bin"), std::string(3000, 'v'));
    EXPECT_EQ(ReadFile(view, "readme.txt"), "<open failed>");
    // The view is closed before the parent whose tables it uses.
    EXPECT_TRUE(ZFileCloseArchive(view));
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(TableLoadingTest, ExtendedTableFrames) {
    // A frame and body written where the hash table lies, read back as a HET would be.
    const std::string body = "a body of twenty-four by";
    // Builds a 12-byte frame left in the clear, followed by the enciphered body. The payload is
    // taken by value because EncryptTable works in place and the callers' strings are used again.
    // dataSize is free of the payload's real length so that cases can claim another size.
    auto frameAt = [](uint32_t signature, uint32_t dataSize, std::string payload, uint32_t key) {
        std::string frame(12, '\0');
        ExtendedTableFrame header{signature, 1, dataSize};
        WriteExtendedTableFrame(header, reinterpret_cast<uint8_t*>(frame.data()));
        EncryptTable(payload.data(), payload.size(), key);
        return frame + payload;
    };
    const std::string repetitive(4000, 'r');
    std::string packed(repetitive.size(), '\0');
    // Holds the room available on the way in and the compressed length on the way out, which is
    // why packed is cut to it afterwards.
    uint32_t packedLength = static_cast<uint32_t>(packed.size());
    uint8_t flag = 0;
    const System_ZComp::CompressionMethod zlib{System_ZComp::kMethodZlib, 1};
    ASSERT_TRUE(System_ZComp::Compress(packed.data(), &packedLength, &flag, repetitive.data(),
                                       static_cast<uint32_t>(repetitive.size()), 1, &zlib));
    packed.resize(packedLength);
    struct Case {
        const char* name;
        std::string stored;
        uint32_t signature;
        bool reads;
        std::string expected;
    };
    // The frame's size is that of the unpacked body: 24 for the plain one, 4000 for the packed
    // one, which is stored in fewer bytes. The refused cases each break one thing: a BET signature
    // where a HET is asked for, 11 bytes where a frame needs 12, and a 24-byte body that claims
    // 0x7FFFFFFF.
    const Case cases[] = {
        {"plain body", frameAt(kHetSignature, 24, body, kHashTableKey), kHetSignature, true, body},
        {"compressed body", frameAt(kBetSignature, 4000, packed, kBlockTableKey), kBetSignature,
         true, repetitive},
        {"other signature", frameAt(kBetSignature, 24, body, kHashTableKey), kHetSignature, false,
         ""},
        {"shorter than a frame", std::string(11, 'x'), kHetSignature, false, ""},
        {"body unfolding past any table", frameAt(kHetSignature, 0x7FFFFFFF, body, kHashTableKey),
         kHetSignature, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The frame goes in as an ordinary file, so that its position is known from
        // filePositions[0].
        ArchiveFile file;
        file.name = "frame";
        file.data = c.stored;
        const BuiltArchive built = ArchiveBuilder().AddFile(file).Build();
        const HZARCHIVE handle = Open(built.bytes);
        ASSERT_NE(handle, 0u);
        ArchiveContext* context = GetArchivePtr(handle, false);
        Util::InlineByteBuffer<4096> stored;
        Util::InlineByteBuffer<4096> unpacked;
        const uint8_t* out = nullptr;
        uint32_t length = 0;
        // The key follows the signature asked for, so in the "other signature" case the body
        // deciphers properly and only the signature is wrong.
        const uint32_t key = c.signature == kHetSignature ? kHashTableKey : kBlockTableKey;
        const bool read = ReadExtendedTable(
            context, &stored, &unpacked, static_cast<int64_t>(built.filePositions[0]),
            c.stored.size(), &out, &length, key, c.signature, context->header.hetTableMD5);
        EXPECT_EQ(read, c.reads);
        // The output pointer and length are looked at only after a successful read; the body has
        // no terminator, so the length bounds it.
        if (read) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), length), c.expected);
        }
        EXPECT_TRUE(ZFileCloseArchive(handle));
    }
}

TEST_F(TableLoadingTest, AttributesCanBeSwitchedOff) {
    const std::string md5 = testing::MD5Of("read me");
    // Flag 4 below selects the MD5 column for 3 entries. Only the first is given, and
    // AttributesText fills the other two with zero bytes, making 8 + 3 * 16 = 56 bytes.
    testing::AttributeColumns columns;
    columns.md5s = {md5};
    const BuiltArchive built = ArchiveBuilder()
                                   .AddFile("readme.txt", "read me")
                                   .AddFile("(listfile)", ListFileText({"readme.txt"}))
                                   .AddFile("(attributes)", testing::AttributesText(4, 3, columns))
                                   .Build();
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        // The switch is set before the open, and each pass opens the archive afresh so that
        // nothing loaded under the other setting carries over.
        ZFileEnableAttributes(enabled);
        const HZARCHIVE handle = Open(built.bytes);
        ASSERT_NE(handle, 0u);
        ScopedFile file;
        ASSERT_EQ(ZFileOpenFile(handle, "readme.txt", 0, file.out()), 1);
        uint8_t digest[16];
        EXPECT_EQ(ZFileGetFileMD5(file.get(), digest), enabled);
        // The digest array is not initialised, so it is compared only when the call was expected
        // to fill it.
        if (enabled) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), 16), md5);
        }
        // The file handle is released before its archive is closed; the scoped handle would
        // otherwise let go only at the end of the pass.
        file.Reset();
        EXPECT_TRUE(ZFileCloseArchive(handle));
    }
}

}  // namespace
}  // namespace Corvalen::Kovex
