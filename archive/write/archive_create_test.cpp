/*
 * Checks new archives by making them through the public calls, adding files, closing, reopening
 * and comparing what comes back. Closing comes before each reading back, because the tables are
 * written only then. Reading back alone would miss an error shared by writer and reader, so
 * several tests also look at the archive context, at the raw bytes on disk, at digests computed
 * here, or at the same file laid out by ArchiveBuilder. The tests work on paths given by the
 * fixture, and those that loop over cases remove the archive before the next round.
 */
#include "archive/write/archive_create.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/api/archive_properties.h"
#include "archive/api/file_properties.h"
#include "archive/builder/archive_builder.h"
#include "archive/codec/zcomp.h"
#include "archive/format/het_bet.h"
#include "archive/journal/write_journal.h"
#include "archive/write/archive_copy.h"
#include "archive/write/archive_space.h"
#include "archive/write/table_writing.h"
#include "archive/write/writer_test_support.h"

namespace Corvalen::Kovex {
namespace {

using testing::ArchiveBuilder;
using testing::ArchiveFile;
using testing::MD5Of;
using testing::NewestMessage;
using testing::NewFile;
using testing::SampleContent;

// Flags a file is added with. kBlockExists is not among them: the tests pass only the form they
// want and expect the writer to set that bit itself.
constexpr uint32_t kZComp = 0x200;
constexpr uint32_t kEnciphered = 0x00010000;
// This is kEnciphered plus 0x00020000, so a flag check against it also asks for the enciphering
// bit.
constexpr uint32_t kEncipheredAdjusted = 0x00030000;

class ArchiveCreateTest : public testing::WriterTest {};

// Bytes no method shortens.
std::string Noise(size_t size, uint32_t seed) {
    // A linear congruential generator on uint32_t, where overflow wraps by definition. The same
    // size and seed give the same bytes in each run, so a failure can be repeated and expected
    // content can be built again instead of kept.
    std::string out(size, '\0');
    uint32_t state = seed * 2654435761u + 7;
    for (char& c : out) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods (the lowest one simply alternates), and a pattern like that could be compressed.
        c = static_cast<char>(state >> 24);
    }
    return out;
}

// Follows one archive without settings through its life: the state in memory right after creation,
// the bytes and journal on disk while it is open, and what is left once it was closed with no file
// added.
TEST_F(ArchiveCreateTest, WithoutSettingsAVersionOneArchiveOfFourKilobyteSectors) {
    const HZARCHIVE handle = Create();
    ASSERT_NE(handle, 0u);
    ArchiveContext* context = GetArchivePtr(handle, false);
    EXPECT_EQ(context->header.version, 1);
    EXPECT_EQ(context->header.headerSize, 44u);
    EXPECT_EQ(context->headerOffset, 0);
    EXPECT_EQ(context->sectorSize, 4096u);
    // This is the table while the archive is being written. At closing it is sized for the blocks
    // in use: HashTableSizeFollowsTheBlockCount finds 16 slots after reopening.
    EXPECT_EQ(context->hashEntries.size(), 65536u);
    // Slot 123 stands for any slot: with no file added yet, an unused slot has to carry the empty
    // mark rather than block index 0, which would point at a real entry.
    EXPECT_EQ(context->hashEntries[123].blockIndex, kHashSlotEmpty);
    EXPECT_EQ(context->openFlags, kOpenWritable);
    EXPECT_NE(context->closeHook, nullptr);
    // The first header is on disk already, with its journal beside it.
    EXPECT_EQ(Bytes().substr(0, 4), "ZQV\x1A");
    // The journal must exist exactly as long as the archive is open for writing. One that survived
    // the close would still lie beside a finished archive.
    EXPECT_TRUE(std::filesystem::exists(JournalPath(PathOf().c_str())));
    EXPECT_TRUE(ZFileCloseArchive(handle));
    EXPECT_FALSE(std::filesystem::exists(JournalPath(PathOf().c_str())));

    // Closed without a file: an archive that opens with an empty list file and nothing else.
    const HZARCHIVE reopened = Reopen();
    ASSERT_NE(reopened, 0u) << NewestMessage();
    // The single block is the list file. ReadFile returns "" for a file that is there but empty
    // and "<open failed>" for one that cannot be opened, so the next two lines tell the two cases
    // apart.
    EXPECT_EQ(ZFileGetArchiveBlockCount(reopened), 1u);
    EXPECT_EQ(ReadFile(reopened, "(listfile)"), "");
    EXPECT_EQ(ReadFile(reopened, "(attributes)"), "<open failed>");  // nothing to keep
    EXPECT_TRUE(ZFileCloseArchive(reopened));
}

// Checks where the archive header lands for combinations of user data, chunk size and version,
// then fills the user data and adds a file to show that neither overwrites the other.
TEST_F(ArchiveCreateTest, HeaderAndUserDataPlaces) {
    struct Case {
        const char* name;
        int32_t userData;
        int32_t chunk;
        bool wantVersion3;
        bool made;
        uint16_t version;
        int64_t headerOffset;
        // The user data size after creation, which can exceed the size asked for because room for
        // chunk digests is added.
        uint32_t storedUserData;
    };
    // The row with 1000 bytes, traced: 1000 + 12 rounds up to 1024, and chunk 512 lies below that.
    // The 1023 bytes before the header's last byte make two chunks, so 32 bytes of digests are
    // added: 1032. Then 1032 + 12 = 1044 rounds up to 1536. With 100 bytes the header goes to 512,
    // chunk 512 is not below it, and the size stays 100.
    const Case cases[] = {
        {"chunk MD5s make version 3", 0, 4096, false, true, 3, 0, 0},
        {"asked for version 3", 0, 0, true, true, 3, 0, 0},
        {"user data: header at the next 512", 100, 0, false, true, 1, 512, 100},
        {"a chunk not below the header's place adds nothing", 100, 512, false, true, 3, 512, 100},
        {"user data's digests move the header on", 1000, 512, false, true, 3, 1536, 1032},
        {"a small chunk and user data are refused", 100, 100, false, false, 0, 0, 0},
        {"a small chunk alone is accepted", 0, 100, false, true, 3, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ZFileCreateArchiveBasic needs a path with no file, so the archive of the previous case
        // has to go first.
        std::filesystem::remove(PathOf());
        ArchiveSettings settings;
        settings.rawChunkSize = c.chunk;
        settings.wantVersion3 = c.wantVersion3;
        HZARCHIVE handle = 0;
        ASSERT_EQ(ZFileCreateArchiveBasic(PathOf().c_str(), 0, c.userData, &handle, &settings),
                  c.made);
        // A refused case must leave no file behind, and there is no archive to close, so the round
        // ends here.
        if (!c.made) {
            EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_PARAMETERS);
            EXPECT_FALSE(std::filesystem::exists(PathOf()));
            continue;
        }
        ArchiveContext* context = GetArchivePtr(handle, false);
        EXPECT_EQ(context->header.version, c.version);
        EXPECT_EQ(context->header.headerSize, c.version == 3 ? 208u : 44u);
        EXPECT_EQ(context->headerOffset, c.headerOffset);
        EXPECT_EQ(context->userDataSize, c.storedUserData);
        if (c.userData > 0) {
            HZFILE user = nullptr;
            // The stored size is used, not the requested one: in the 1000-byte case all 1032 bytes
            // can be written.
            ASSERT_TRUE(ZFileCreateArchiveUserData(handle, c.storedUserData, &user));
            const std::string mine = SampleContent(c.storedUserData, 30);
            EXPECT_TRUE(ZFileWriteFile(user, mine.data(), static_cast<uint32_t>(mine.size())));
            EXPECT_TRUE(ZFileCloseFile(user));
            // One byte more than the reserved room must be refused, since the archive header
            // follows behind it.
            EXPECT_FALSE(ZFileCreateArchiveUserData(handle, c.storedUserData + 1, &user));
            EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_PARAMETER);
        }
        EXPECT_TRUE(Add(handle, {"a.txt", "abc", 0}));
        EXPECT_TRUE(ZFileCloseArchive(handle));
        const HZARCHIVE reopened = Reopen();
        ASSERT_NE(reopened, 0u) << NewestMessage();
        EXPECT_EQ(ReadFile(reopened, "a.txt"), "abc");
        int64_t offset = -1;
        EXPECT_TRUE(ZFileGetArchiveHeaderOffset(reopened, &offset));
        // The offset is found by opening the file afresh, so this also shows that the reader gets
        // past the user data to the header.
        EXPECT_EQ(offset, c.headerOffset);
        if (c.userData > 0) {
            HZFILE user = nullptr;
            ASSERT_TRUE(ZFileOpenArchiveUserData(reopened, &user));
            EXPECT_EQ(ReadAll(user), SampleContent(c.storedUserData, 30));
            ZFileCloseFile(user);
        }
        EXPECT_TRUE(ZFileCloseArchive(reopened));
    }
}

TEST_F(ArchiveCreateTest, SectorSizesTheHeaderCannotKeepAreRefused) {
    // Each value breaks the rule differently: 0 is no size, 256 is below 512, 3000 is not a
    // multiple of 512, and 512 << 16 is one doubling above the largest size.
    for (uint32_t size : {0u, 256u, 3000u, 512u << 16}) {
        SCOPED_TRACE(size);
        ArchiveSettings settings;
        settings.sectorSize = size;
        HZARCHIVE handle = 0;
        EXPECT_FALSE(ZFileCreateArchiveBasic(PathOf().c_str(), 0, 0, &handle, &settings));
        // Also needed by the loop itself: a file left here would make the next size fail because
        // the path is taken, whatever its value.
        EXPECT_FALSE(std::filesystem::exists(PathOf()));
    }
    // The shift counts doublings of 512: 4096 = 512 << 3 and 65536 = 512 << 7.
    EXPECT_EQ(SectorShiftOf(512), 0);
    EXPECT_EQ(SectorShiftOf(4096), 3);
    EXPECT_EQ(SectorShiftOf(65536), 7);
}

TEST_F(ArchiveCreateTest, CreateArchiveMakesOrTruncatesTheFile) {
    // The old content is far larger than the new archive, so the size check after closing can tell
    // truncation from overwriting in place.
    ASSERT_TRUE(ostv::testing::WriteFile(PathOf(), std::string(100000, 'x')));
    ArchiveCreateSettings settings;
    // This leaves fileFlags alone. Its 0 comes from the struct's own initialiser and means no
    // preallocation.
    InitArchiveCreateSettings(&settings);
    settings.priority = 3;
    HZARCHIVE handle = 0;
    ASSERT_TRUE(ZFileCreateArchive(PathOf().c_str(), &handle, settings)) << NewestMessage();
    int32_t priority = 0;
    EXPECT_TRUE(ZFileGetArchivePriority(handle, &priority));
    EXPECT_EQ(priority, 3);
    EXPECT_EQ(GetArchivePtr(handle, false)->sectorSize, 16384u);  // the settings' default
    EXPECT_TRUE(Add(handle, {"a.txt", "abc", 0}));
    EXPECT_TRUE(ZFileCloseArchive(handle));
    EXPECT_LT(Bytes().size(), 1000u);
    ExpectFiles("new.zqv", {{"a.txt", "abc", 0}});

    // ZFileCreateArchiveBasic wants a new file; ZFileCreateArchive fails on a folder.
    EXPECT_FALSE(ZFileCreateArchiveBasic(PathOf().c_str(), 0, 0, &handle, nullptr));
    // Two separate error values are read in this test: ZFileGetLastError gives the archive error
    // set by ZFileCreateArchiveBasic, Error::GetLastError the thread's error set by
    // ZFileCreateArchive.
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_PARAMETERS);
    std::filesystem::create_directory(PathOf("folder"));
    EXPECT_FALSE(ZFileCreateArchive(PathOf("folder").c_str(), &handle, settings));
    EXPECT_EQ(Error::GetLastError(), 3);
    EXPECT_FALSE(ZFileCreateArchive("", &handle, settings));
}

// One file of every stored form, written in one piece or in odd pieces.
struct FormCase {
    const char* name;
    std::string content;
    uint32_t flags;
    // With several entries the writer has a choice of methods, as in the form "the smallest of
    // three".
    std::vector<uint16_t> methods;  // the archive's list while the file is written
    // Sizes such as 777 divide no sector size used here, so writes end in the middle of sectors
    // and the writer has to carry the rest over to the next call.
    size_t piece;                   // 0: one write
};

// Lengths are given in sectors so that each layout meets the same borders: an exact sector, one
// byte more, and a short last sector. The long text is 10 sectors and 300 bytes, thus 11 sectors:
// 5420 bytes with 512-byte sectors, 655660 with 64 KiB ones.
std::vector<FormCase> Forms(uint32_t sector) {
    const std::string text = SampleContent(10 * sector + 300, 41);
    return {
        {"empty", "", 0, {2}, 0},
        {"stored", "plain bytes", 0, {2}, 0},
        {"stored over units", SampleContent(3 * sector + 5, 42), 0, {2}, 777},
        {"zlib sectors", text, kZComp, {2}, 0},
        {"zlib sectors in odd pieces", text, kZComp, {2}, 777},
        {"exactly one sector", SampleContent(sector, 43), kZComp, {2}, 0},
        {"one sector and a byte", SampleContent(sector + 1, 44), kZComp, {2}, 0},
        {"one byte", "z", kZComp, {2}, 0},
        {"noise stored raw in sectors", Noise(4 * sector + 9, 45), kZComp, {2}, 0},
        {"bzip2", text, kZComp, {0x10}, 1000},
        {"lzma", text, kZComp, {0x12}, 0},
        {"sparse", std::string(5 * sector, '\0') + "tail", kZComp, {0x20}, 0},
        {"sparse and zlib", SampleContent(5 * sector, 46), kZComp, {0x22}, 0},
        {"sparse and bzip2", SampleContent(5 * sector, 47), kZComp, {0x30}, 0},
        {"the smallest of three", text, kZComp, {0x10, 0x02, 0x12}, 0},
        {"single unit", text, kZComp | kBlockSingleUnit, {2}, 999},
        {"enciphered stored", SampleContent(2 * sector + 7, 48), kEnciphered, {2}, 501},
        {"enciphered stored, key by place",
         SampleContent(2 * sector + 7, 49),
         kEncipheredAdjusted,
         {2},
         0},
        {"enciphered sectors", text, kZComp | kEncipheredAdjusted, {2}, 0},
        {"enciphered single unit",
         SampleContent(sector / 2, 50),
         kZComp | kBlockSingleUnit | kEnciphered,
         {2},
         0},
    };
}

// Writes all forms into one archive per layout, so each file also has to survive the writing of
// those after it, then reads them back and checks the attributes kept for them.
TEST_F(ArchiveCreateTest, EveryCombinationReadsBackByteForByte) {
    struct Layout {
        const char* name;
        uint32_t sectorSize;
        int32_t chunk;
        bool wantVersion3;
        bool compressTables;
    };
    // The two chunk layouts differ on purpose: chunks of 4096 bytes match the sector size, while
    // chunks of 100 bytes do not divide 1024 and so run across sector borders.
    const Layout layouts[] = {
        {"version 1, 4 KiB sectors", 4096, 0, false, false},
        {"version 1, 512-byte sectors, compressed tables", 512, 0, false, true},
        {"version 3, 64 KiB sectors", 65536, 0, true, false},
        {"version 3, compressed tables, 16 KiB sectors", 16384, 0, true, true},
        {"version 3, chunk MD5s of 4 KiB", 4096, 4096, false, false},
        {"version 3, chunk MD5s of 100 bytes", 1024, 100, false, true},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        std::filesystem::remove(PathOf());
        ArchiveSettings settings;
        settings.sectorSize = layout.sectorSize;
        settings.rawChunkSize = layout.chunk;
        settings.wantVersion3 = layout.wantVersion3;
        settings.compressTables = layout.compressTables;
        const HZARCHIVE handle = Create("new.zqv", &settings);
        ASSERT_NE(handle, 0u);
        std::vector<NewFile> written;
        for (const FormCase& form : Forms(layout.sectorSize)) {
            SCOPED_TRACE(form.name);
            // The method list is set on the archive, not on the file, so it has to be set again
            // before each form or the previous form's list would stay in force.
            ZFileSetCompressionMethods(handle, static_cast<uint32_t>(form.methods.size()),
                                       form.methods.data());
            const NewFile file{std::string("forms\\") + form.name, form.content, form.flags};
            ASSERT_TRUE(form.piece == 0 ? Add(handle, file) : AddInPieces(handle, file, form.piece))
                << NewestMessage();
            written.push_back(file);
        }
        ASSERT_TRUE(ZFileCloseArchive(handle));
        ExpectFiles("new.zqv", written);

        // Same rule as in creation: a chunk size above 0 makes version 3 even when it was not
        // asked for.
        const bool version3 = layout.chunk > 0 || layout.wantVersion3;
        const HZARCHIVE reopened = Reopen();
        ASSERT_NE(reopened, 0u);
        ArchiveContext* context = GetArchivePtr(reopened, false);
        EXPECT_EQ(context->header.version, version3 ? 3 : 1);
        EXPECT_EQ(context->sectorSize, layout.sectorSize);
        EXPECT_EQ(context->compressTables, layout.compressTables);
        for (const NewFile& file : written) {
            SCOPED_TRACE(file.name);
            ScopedFile opened;
            ASSERT_EQ(ZFileOpenFile(reopened, file.name.c_str(), 0, opened.out()), 1);
            // "(attributes)" keeps every file's MD5 and CRC32.
            if (!file.content.empty()) {
                // The digest is 16 raw bytes that may include zeros, so the length is given
                // instead of relying on a terminator. Empty files are left out, as the CRC32 of no
                // bytes is 0 and the check below would fail.
                EXPECT_EQ(
                    std::string(reinterpret_cast<const char*>(ZFileGetFileMD5Address(opened.get())),
                                16),
                    MD5Of(file.content));
                EXPECT_NE(ZFileGetFileCRC(opened.get()), 0u);
            }
            // Only the requested bits and kBlockExists are compared, so further bits set by the
            // writer do not matter.
            EXPECT_EQ(ZFileGetFileFlags(opened.get()) & (kBlockExists | file.flags),
                      kBlockExists | file.flags);
        }
        EXPECT_TRUE(ZFileCloseArchive(reopened));

        // Version 3 keeps HET and BET tables beside the classic ones: opened with them alone,
        // every file reads back the same.
        if (version3)
            ExpectFiles("new.zqv", written, kOpenLoadTables | kOpenExtendedTables);
    }
}

TEST_F(ArchiveCreateTest, EveryFileIsFollowedByTheDigestsOfItsStoredChunks) {
    // The digests are checked against MD5s computed here from the bytes on disk, so a writer
    // and a reader that agree on a wrong place cannot hide it. Two files each: the second one's
    // writing must leave the first one (and the user data before the header) untouched.
    struct Case {
        const char* name;
        uint32_t flags;
        int32_t chunk;
        int32_t userData;
    };
    // The cases behind user data use chunk 512 because a chunk of 100 together with user data is
    // refused. With 100 bytes of user data the header is at 512 and the size does not grow, so
    // c.userData can serve as the stored size below.
    const Case cases[] = {
        {"stored as it is", 0, 100, 0},
        {"zlib sectors", kZComp, 100, 0},
        {"single unit", kZComp | kBlockSingleUnit, 100, 0},
        {"enciphered stored", kEnciphered, 100, 0},
        {"stored as it is, behind user data", 0, 512, 100},
        {"zlib sectors, behind user data", kZComp, 512, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(PathOf());
        ArchiveSettings settings;
        settings.sectorSize = 1024;
        settings.rawChunkSize = c.chunk;
        const HZARCHIVE handle = Create("new.zqv", &settings, c.userData);
        ASSERT_NE(handle, 0u);
        const std::string mine = SampleContent(static_cast<size_t>(c.userData), 60);
        if (c.userData > 0) {
            HZFILE user = nullptr;
            ASSERT_TRUE(
                ZFileCreateArchiveUserData(handle, static_cast<uint32_t>(c.userData), &user));
            EXPECT_TRUE(ZFileWriteFile(user, mine.data(), static_cast<uint32_t>(mine.size())));
            EXPECT_TRUE(ZFileCloseFile(user));
        }
        const std::vector<NewFile> files = {
            {"first.bin", SampleContent(3 * 1024 + 70, 61), c.flags},
            {"second.bin", Noise(2 * 1024 + 5, 62), c.flags}};
        for (const NewFile& file : files)
            ASSERT_TRUE(Add(handle, file)) << NewestMessage();
        ASSERT_TRUE(ZFileCloseArchive(handle));
        ExpectFiles("new.zqv", files);

        const std::string bytes = Bytes();
        const HZARCHIVE reopened = Reopen();
        ASSERT_NE(reopened, 0u) << NewestMessage();
        int64_t header = -1;
        ASSERT_TRUE(ZFileGetArchiveHeaderOffset(reopened, &header));
        if (c.userData > 0) {
            HZFILE user = nullptr;
            ASSERT_TRUE(ZFileOpenArchiveUserData(reopened, &user));
            EXPECT_EQ(ReadAll(user), mine);
            ZFileCloseFile(user);
        }
        for (const NewFile& file : files) {
            SCOPED_TRACE(file.name);
            BlockEntry entry{};
            ASSERT_TRUE(ZFileFindFileEntry(reopened, file.name.c_str(), nullptr, 0, nullptr,
                                           nullptr, &entry));
            // Entry positions count from the archive header, while `bytes` starts at the file's
            // beginning. Behind user data the two differ by 512.
            const auto at = static_cast<size_t>(header + entry.position);
            const auto stored = static_cast<size_t>(entry.storedSize);
            const auto chunk = static_cast<size_t>(c.chunk);
            // Rounded up, so a short last chunk gets a digest too. The first file stored as it is
            // has 3142 bytes: with chunk 100 that makes 32 chunks, the last of 42 bytes, and 512
            // bytes of digests starting right after byte 3142.
            const size_t count = (stored + chunk - 1) / chunk;
            // With nothing stored the count would be 0 and the comparison below would pass on two
            // empty strings. The next check is needed because substr cuts silently at the end of
            // the string.
            ASSERT_GT(stored, 0u);
            ASSERT_LE(at + stored + 16 * count, bytes.size());
            std::string expected;
            for (size_t i = 0; i < count; ++i)
                expected +=
                    MD5Of(bytes.substr(at + i * chunk, std::min(chunk, stored - i * chunk)));
            // Compared inside EXPECT_TRUE so that a mismatch does not print the raw bytes.
            EXPECT_TRUE(bytes.substr(at + stored, 16 * count) == expected);
        }
        EXPECT_TRUE(ZFileCloseArchive(reopened));
    }
}

TEST_F(ArchiveCreateTest, ASectorFileIsLaidOutAsTheBuilderLaysItOut) {
    // The same content and method, once through the writer and once through the builder: the
    // stored bytes (offset table, sectors, checksum table) are the same.
    const std::string content = SampleContent(3 * 4096, 51) + Noise(4096 + 17, 52);
    ArchiveSettings settings;
    settings.sectorSize = 4096;
    const HZARCHIVE handle = Create("new.zqv", &settings);
    ASSERT_TRUE(Add(handle, {"f.bin", content, kZComp}));
    ASSERT_TRUE(ZFileCloseArchive(handle));

    ArchiveFile file;
    file.name = "f.bin";
    file.data = content;
    file.flags = kBlockExists | kZComp;
    file.encode = true;
    file.checksums = testing::SectorChecksums::kFlagged;
    // Shift 3 gives the same 4096-byte sectors as the settings above. With another size the offset
    // table and the sectors could not match.
    const testing::BuiltArchive built = ArchiveBuilder().SetSectorShift(3).AddFile(file).Build();
    const std::string expected =
        built.bytes.substr(built.files[0].position, built.files[0].storedSize);

    const HZARCHIVE reopened = Reopen();
    ASSERT_NE(reopened, 0u);
    BlockEntry entry{};
    ASSERT_TRUE(ZFileFindFileEntry(reopened, "f.bin", nullptr, 0, nullptr, nullptr, &entry));
    // The size is compared first because a difference here explains a failure of the byte
    // comparison after it.
    EXPECT_EQ(entry.storedSize, built.files[0].storedSize);
    // The position can be used as a file offset directly, since without user data the header is at
    // 0.
    EXPECT_TRUE(Bytes().substr(static_cast<size_t>(entry.position),
                               static_cast<size_t>(entry.storedSize)) == expected);
    EXPECT_TRUE(ZFileCloseArchive(reopened));
}

TEST_F(ArchiveCreateTest, TablesLieAfterTheFilesInTheirOrder) {
    ArchiveSettings settings;
    // Version 3 is needed for the HET and BET tables, whose places are checked between the
    // attributes and the hash table.
    settings.wantVersion3 = true;
    const HZARCHIVE handle = Create("new.zqv", &settings);
    ASSERT_TRUE(Add(handle, {"a.bin", SampleContent(5000, 53), kZComp}));
    ASSERT_TRUE(ZFileCloseArchive(handle));
    const HZARCHIVE reopened = Reopen();
    ArchiveContext* context = GetArchivePtr(reopened, false);
    const ArchiveHeader& h = context->header;
    const int64_t list = GetSpecialFilePosition(context, kListFileName);
    const int64_t attributes = GetSpecialFilePosition(context, kAttributesFileName);
    BlockEntry file{};
    ASSERT_TRUE(ZFileFindFileEntry(reopened, "a.bin", nullptr, 0, nullptr, nullptr, &file));
    EXPECT_LT(file.position, list);
    EXPECT_LT(list, attributes);
    // The cast avoids comparing signed with unsigned. A negative position would become a huge
    // value and fail here.
    EXPECT_LT(static_cast<uint64_t>(attributes), h.hetPosition);
    EXPECT_LT(h.hetPosition, h.betPosition);
    EXPECT_LT(h.betPosition, h.HashTablePosition());
    EXPECT_LT(h.HashTablePosition(), h.BlockTablePosition());
    // The block table is the last thing in the archive, and with the header at 0 the archive's
    // size is also the file's size.
    EXPECT_EQ(h.BlockTablePosition() + h.blockTableSize, h.archiveSize);
    EXPECT_EQ(Bytes().size(), h.archiveSize);
    // The list file names the files, sorted without regard to case.
    EXPECT_TRUE(ZFileCloseArchive(reopened));
}

TEST_F(ArchiveCreateTest, TheListFileIsSortedWithoutRegardToCase) {
    const HZARCHIVE handle = Create();
    // Added out of order, each name doubling as content. "A.txt" comes before "a2.txt" because '.'
    // sorts before '2'. Each line ends in CR LF, the last one too, and the list names neither
    // itself nor "(attributes)".
    for (const char* name : {"b.txt", "A.txt", "c\\d.txt", "a2.txt"})
        ASSERT_TRUE(Add(handle, {name, name, 0}));
    ASSERT_TRUE(ZFileCloseArchive(handle));
    const HZARCHIVE reopened = Reopen();
    EXPECT_EQ(ReadFile(reopened, "(listfile)"), "A.txt\r\na2.txt\r\nb.txt\r\nc\\d.txt\r\n");
    EXPECT_TRUE(ZFileCloseArchive(reopened));
}

TEST_F(ArchiveCreateTest, HashTableSizeFollowsTheBlockCount) {
    EXPECT_EQ(HashSlotsForBlocks(3), 4u);
    EXPECT_EQ(HashSlotsForBlocks(40000), 65536u);
    EXPECT_EQ(HashSlotsForBlocks(70000), 131072u);
    // A block count that is itself a power of two moves on to the next: 32768 blocks get 65536
    // slots, which leaves empty slots in the table.
    EXPECT_EQ(HashSlotsForBlocks(0x8000), 65536u);
    const HZARCHIVE handle = Create();
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(Add(handle, {"f" + std::to_string(i), "x", 0}));
    ASSERT_TRUE(ZFileCloseArchive(handle));
    const HZARCHIVE reopened = Reopen();
    // Ten files plus "(listfile)" and "(attributes)" make the 12 blocks, and 16 is the next power
    // of two.
    EXPECT_EQ(GetArchivePtr(reopened, false)->header.hashCount, 16u);  // 12 blocks
    EXPECT_TRUE(ZFileCloseArchive(reopened));
}

TEST_F(ArchiveCreateTest, AVersionZeroArchiveCannotPlaceFilesBeyondFourGigabytes) {
    const testing::BuiltArchive built =
        ArchiveBuilder().SetVersion(0).AddFile("a.txt", "abc").Build();
    const HZARCHIVE handle = Open(built.bytes, kOpenLoadTables | kOpenWritable);
    ASSERT_NE(handle, 0u);
    ArchiveContext* context = GetArchivePtr(handle, false);
    BlockEntry entry = context->blockEntries.Get(0);
    // 4294967296 is the first position that does not fit in 32 bits; its low half is 0, so cutting
    // it off would point at the header. The braces make the shift 64 bits wide, as shifting a
    // 32-bit int by 32 is undefined.
    entry.position = int64_t{1} << 32;
    context->blockEntries.Set(0, entry);
    InitAppendPosition(context, context->header.headerSize);
    bool needsHiBlock = false;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(WriteBlockTable(context, &needsHiBlock, true));
    // The capture starts right before the call and the text is compared whole, so the message must
    // appear once with nothing else.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "*** WriteBlockTable: archive is unable to support 64 bit offsets\n");
    // Set even though the call fails, so a caller can learn that high position bits were needed.
    EXPECT_TRUE(needsHiBlock);
    // Closed without committing, because the block table in memory now holds the moved entry that
    // was just refused.
    EXPECT_TRUE(ZFileCloseArchiveNoCommit(handle));
}

}  // namespace
}  // namespace Corvalen::Kovex
