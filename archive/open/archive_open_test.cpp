/*
 * Exercises opening an archive by building its bytes in memory, writing them to a temporary file
 * and opening that file, then comparing the context behind the handle, or the error code and
 * newest message, with what the builder recorded. The broken headers start from a sound built
 * archive and have single fields overwritten, so the changed field accounts for the refusal. Other
 * cases skip the disk and open over a memory file, a directory, or an archive that is already
 * open. Base path, repair switch and locality query outlive a single test, so the fixture resets
 * them after each one. Handles are plain values that the tests mostly close themselves, and
 * several checks depend on the order of those closes.
 */
#include "archive/open/archive_open.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "archive/api/archive_properties.h"
#include "archive/api/library_state.h"
#include "archive/api/scoped_handles.h"
#include "archive/builder/archive_builder.h"
#include "archive/format/archive_tables.h"
#include "archive/format/table_test_support.h"
#include "archive/io/io_stack.h"
#include "archive/testing/archive_test_util.h"
#include "testing/file_contents.h"
#include "testing/scoped_working_directory.h"
#include "testing/temp_folder.h"

namespace Corvalen::Kovex {
namespace {

using testing::ArchiveBuilder;
using testing::BuiltArchive;
using testing::ChainHasMessage;
using testing::NewestMessage;

// Googletest builds a new fixture object for each test, so each gets its own folder and fixed
// names such as "archive.zqv" cannot clash between tests.
class ArchiveOpenTest : public testing::ArchiveTest {
protected:
    // Undoes the settings that tests change through library calls, whether or not the test did so
    // itself. A test that stops early at an ASSERT therefore cannot pass its base path, repair
    // switch or locality query on to the next one. The base class teardown runs last, after the
    // settings are back.
    void TearDown() override {
        ZFileSetBasePath("");
        ZFileSetRepairDisabled(false);
        SetRangeLocalityQuery(nullptr);
        ArchiveTest::TearDown();
    }

    // Puts the file in the test's folder and returns its full path, which the error messages are
    // later compared with. A failed write is recorded but does not stop the test, so the open that
    // follows may fail as well.
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = folder_ / name;
        EXPECT_TRUE(ostv::testing::WriteFile(path, bytes));
        return path;
    }

    // Opens `bytes` written to a file; the handle, or 0 when the open failed.
    HZARCHIVE OpenBytes(const std::string& bytes, uint32_t flags = 0) {
        // The name is the same on each call, so a second call replaces the first file. Close the
        // earlier handle before calling again, and use this name when checking a message that
        // carries the path.
        const std::string path = Write("archive.zqv", bytes);
        HZARCHIVE handle = 0;
        ZFileOpenArchive(path.c_str(), 0, flags, &handle);
        return handle;
    }

    // Builds the whole text expected when the search ends without an acceptable header. Tests
    // compare it for equality, so a change of wording in the library has to be made here too.
    std::string NotArchive(const std::string& path) const {
        return "OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - " + path;
    }

    ostv::testing::TempFolder folder_{"archive-open"};
};

// The first bytes of the archive as the archive's own file reads them (from its header on).
std::string ArchiveStart(HZARCHIVE handle, uint32_t count) {
    // Reads through the archive's own file record, leaving the request's offset at zero, so the
    // result shows where that record's base offset points. The file handle obtained here is
    // released again before returning.
    HZFILE file = ZFileGetArchiveFile(handle);
    EXPECT_NE(file, nullptr);
    // ASSERT macros need a function returning void, so the null case is recorded by the EXPECT and
    // then left by hand, before the record is dereferenced.
    if (file == nullptr)
        return "";
    std::string bytes(count, '\0');
    System_Kovex::IORequest request{};
    request.op = System_Kovex::IO_OP_READ;
    request.file = file->record;
    request.buffer = bytes.data();
    request.count = count;
    EXPECT_TRUE(System_Kovex::RunFileOperation(&request));
    // The count is taken back from the request after the operation, so the string has the length
    // the request reports and not merely the length asked for.
    bytes.resize(request.count);
    System_Kovex::ReleaseFileHandle(file);
    return bytes;
}

// Runs one archive of two files through each header layout. The same expectations hold for all
// cases except the version read, the header size and the chunk size.
TEST_F(ArchiveOpenTest, EveryHeaderVersionOpens) {
    struct Case {
        const char* name;
        uint16_t version;
        uint32_t headerSize;  // 0: the version's own
        bool hiBlock;
        bool encipher;
        uint32_t rawChunkSize;
        // The version the context should hold after the open, which can differ from the one built:
        // both version 2 cases, with 68 and with 44 bytes, are expected to read back as 1.
        uint16_t versionRead;
    };
    const Case cases[] = {
        {"version 0", 0, 0, false, true, 0, 0},
        {"version 1", 1, 0, false, true, 0, 1},
        {"version 1 with a hi-block table", 1, 0, true, true, 0, 1},
        {"version 1, tables stored plain", 1, 0, false, false, 0, 1},
        {"version 2, 68 bytes", 2, 0, false, true, 0, 1},
        {"version 2, 44 bytes", 2, 44, false, true, 0, 1},
        {"version 3", 3, 0, false, true, 0, 3},
        {"version 3 with chunk MD5s", 3, 0, true, true, 4096, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArchiveBuilder builder;
        builder.SetVersion(c.version)
            .SetHeaderSize(c.headerSize)
            .SetHiBlockTable(c.hiBlock)
            .SetEncipherTables(c.encipher)
            .SetRawChunkSize(c.rawChunkSize)
            .SetSectorShift(4)
            .AddFile("first.txt", std::string(700, 'a'))
            .AddFile("second.bin", "bytes");
        const BuiltArchive built = builder.Build();
        const HZARCHIVE handle = OpenBytes(built.bytes);
        // A failed open gives 0, and the context pointer is dereferenced straight after, so the
        // test has to stop here. The newest message is printed to tell why the open failed.
        ASSERT_NE(handle, 0u) << NewestMessage();
        ArchiveContext* context = GetArchivePtr(handle, false);
        EXPECT_EQ(context->header.version, c.versionRead);
        EXPECT_EQ(context->header.hashCount, 4u);
        EXPECT_EQ(context->header.blockCount, 2u);
        EXPECT_EQ(context->header.archiveSize, built.archiveSize);
        EXPECT_EQ(context->headerOffset, 0);
        EXPECT_EQ(context->archiveEnd, static_cast<int64_t>(built.archiveSize));
        // The builder was given sector shift 4, and 512 << 4 is 8192.
        EXPECT_EQ(ZFileGetArchiveSectorSize(handle), 8192u);
        EXPECT_EQ(ZFileGetArchiveHeaderSize(handle), built.headerSize);
        EXPECT_EQ(ZFileGetArchiveRawChunkSize(handle), c.rawChunkSize);
        EXPECT_EQ(ZFileGetRequestedChunkSize(handle), 0);
        EXPECT_EQ(ArchiveStart(handle, 4), "ZQV\x1A");
        EXPECT_EQ(context->checksumFlags, 5);
        EXPECT_EQ(context->compressionMethods, std::vector<uint16_t>{2});
        // The open was made without kOpenLoadTables, so only the header has been read at this
        // point.
        EXPECT_FALSE(context->tablesLoaded);
        EXPECT_TRUE(ZFileCloseArchive(handle));
    }
}

TEST_F(ArchiveOpenTest, HeaderAt512CountsPositionsFromThere) {
    // A host file of 1000 bytes whose archive starts at 512.
    BuiltArchive built = ArchiveBuilder().SetHeaderOffset(512).AddFile("x", "x").Build();
    ASSERT_LT(built.bytes.size(), 1000u);
    // The padding makes the host longer than the archive. The end checked below must therefore
    // come from 512 plus the header's archive size, not from the file's length of 1000.
    built.bytes.resize(1000, '\0');
    const HZARCHIVE handle = OpenBytes(built.bytes);
    ASSERT_NE(handle, 0u) << NewestMessage();
    int64_t offset = 0;
    EXPECT_TRUE(ZFileGetArchiveHeaderOffset(handle, &offset));
    EXPECT_EQ(offset, 512);
    EXPECT_EQ(GetArchivePtr(handle, false)->archiveEnd,
              512 + static_cast<int64_t>(built.archiveSize));
    EXPECT_EQ(ArchiveStart(handle, 4), "ZQV\x1A");
    // The record carries the header's position as its base, which is why a read at offset 0 just
    // above returned the archive's first bytes and not the host's.
    EXPECT_EQ(GetArchivePtr(handle, false)->stream->record->baseOffset, 512);
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

// The user data header at 0 names 1024 as the place of the archive. The search has to jump there
// instead of stepping on to 512, where a complete archive has been planted.
TEST_F(ArchiveOpenTest, UserDataHeaderSendsTheSearchOn) {
    BuiltArchive built = ArchiveBuilder()
                             .SetUserData("user data", 0)
                             .SetHeaderOffset(1024)
                             .AddFile("far.txt", "far")
                             .Build();
    // A valid archive at 512 that the search must not look at.
    const BuiltArchive decoy = ArchiveBuilder().AddFile("near.txt", "near").Build();
    // The decoy has to fit between 512 and 1024. Were it longer, the replacement below would
    // overwrite the real header and the test would prove nothing.
    ASSERT_LT(decoy.bytes.size(), 512u);
    built.bytes.replace(512, decoy.bytes.size(), decoy.bytes);

    const HZARCHIVE handle = OpenBytes(built.bytes);
    ASSERT_NE(handle, 0u) << NewestMessage();
    ArchiveContext* context = GetArchivePtr(handle, false);
    EXPECT_EQ(context->headerOffset, 1024);
    // The context keeps the user data's place apart from the archive's: the text starts at byte 12
    // of the host and "user data" has 9 characters.
    EXPECT_EQ(context->userDataOffset, 12);
    EXPECT_EQ(context->userDataSize, 9u);
    EXPECT_EQ(context->header.archiveSize, built.archiveSize);
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(ArchiveOpenTest, UserDataHeaderPointingAtItselfIsPassedOver) {
    BuiltArchive built = ArchiveBuilder().SetHeaderOffset(512).AddFile("a", "a").Build();
    uint8_t userHeader[kUserDataHeaderSize];
    // The last field is where the search should continue. With 0 it names the user data header's
    // own position, so following it would never get anywhere; the search must step on and find the
    // archive at 512, with no user data recorded.
    WriteUserDataHeader(UserDataHeader{kUserDataMagic, 5, 0}, userHeader);
    built.bytes.replace(0, sizeof userHeader, reinterpret_cast<char*>(userHeader),
                        sizeof userHeader);
    const HZARCHIVE handle = OpenBytes(built.bytes);
    ASSERT_NE(handle, 0u) << NewestMessage();
    EXPECT_EQ(GetArchivePtr(handle, false)->headerOffset, 512);
    EXPECT_EQ(GetArchivePtr(handle, false)->userDataOffset, 0);
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(ArchiveOpenTest, LastArchiveFlagOpensTheLastOne) {
    const BuiltArchive first = ArchiveBuilder().AddFile("one", std::string(600, '1')).Build();
    // Rounds the first archive's length up to the next multiple of 512, where the search can find
    // a header. A length of 900 gives (900 + 511) / 512 * 512 = 1024, while a length of exactly
    // 512 stays 512.
    const int64_t second = (static_cast<int64_t>(first.bytes.size()) + 511) / 512 * 512;
    const BuiltArchive both = ArchiveBuilder().SetHeaderOffset(second).AddFile("two", "22").Build();
    std::string host = both.bytes;
    // The second archive was built at its final offset, so its positions are right already. The
    // first one is laid over the filler in front of it and, by the rounding above, ends at or
    // before the second header.
    host.replace(0, first.bytes.size(), first.bytes);

    HZARCHIVE handle = OpenBytes(host);
    ASSERT_NE(handle, 0u);
    // Without the flag the search stops at the first header it accepts, though another archive
    // follows.
    EXPECT_EQ(GetArchivePtr(handle, false)->headerOffset, 0);
    EXPECT_TRUE(ZFileCloseArchive(handle));

    handle = OpenBytes(host, kOpenLastArchive);
    ASSERT_NE(handle, 0u) << NewestMessage();
    EXPECT_EQ(GetArchivePtr(handle, false)->headerOffset, second);
    EXPECT_EQ(GetArchivePtr(handle, false)->header.archiveSize, both.archiveSize);
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(ArchiveOpenTest, LastArchiveFlagWithArchiveSizeZeroEnds) {
    // A version-1 header whose 32-bit archive size is 0 ends before its own tables: it is no
    // header, and the search for the last archive moves on instead of probing it again.
    BuiltArchive built = ArchiveBuilder().AddFile("a", "a").Build();
    // PatchHeader takes the field's byte offset in the header, the new value and its width in
    // bytes. Here the 4-byte archive size at offset 8 becomes 0.
    built.PatchHeader(8, 0, 4);
    const std::string path = Write("empty.zqv", built.bytes);
    HZARCHIVE handle = 0;
    EXPECT_FALSE(ZFileOpenArchive(path.c_str(), 0, kOpenLastArchive, &handle));
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_NOT_ARCHIVE);
    EXPECT_EQ(NewestMessage(), NotArchive(path));
}

// A header whose checksum fails is treated as no header, and the search goes on behind it. The
// first block shows the search running out, the second shows it reaching a good archive.
TEST_F(ArchiveOpenTest, VersionThreeHeaderWithAWrongMD5IsSkipped) {
    ZFileSetRepairDisabled(true);
    BuiltArchive bad = ArchiveBuilder().SetVersion(3).AddFile("a", "a").Build();
    bad.PatchHeader(200, 0x1234, 4, /*keepMD5=*/true);  // the stored MD5 no longer matches
    {
        SCOPED_TRACE("nothing else in the file");
        const std::string path = Write("bad.zqv", bad.bytes);
        HZARCHIVE handle = 0;
        EXPECT_FALSE(ZFileOpenArchive(path.c_str(), 0, 0, &handle));
        EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_NOT_ARCHIVE);
        EXPECT_EQ(NewestMessage(), NotArchive(path));
        // The hash failure is not the newest message, since the final "not an archive" error is
        // added after it, so the whole chain has to be searched.
        EXPECT_TRUE(
            ChainHasMessage("s_OpenArchive - Failed to validate archive header hash - " + path));
    }
    {
        SCOPED_TRACE("a good archive further on is found");
        const int64_t next = (static_cast<int64_t>(bad.bytes.size()) + 511) / 512 * 512;
        std::string host = ArchiveBuilder().SetHeaderOffset(next).AddFile("b", "b").Build().bytes;
        // The bad archive fills the space in front of the good one. Its length was rounded up to a
        // multiple of 512 to get that offset, so the good header is not overwritten.
        host.replace(0, bad.bytes.size(), bad.bytes);
        const HZARCHIVE handle = OpenBytes(host);
        ASSERT_NE(handle, 0u) << NewestMessage();
        EXPECT_EQ(GetArchivePtr(handle, false)->headerOffset, next);
        EXPECT_TRUE(ZFileCloseArchive(handle));
    }
}

TEST_F(ArchiveOpenTest, ShortFilesAreNoArchives) {
    const BuiltArchive built = ArchiveBuilder().AddFile("a", "a").Build();
    // The lengths run from an empty file to 43 bytes, one less than the 44-byte header size used
    // in the version 2 case above, so the header is cut off each time.
    for (size_t length : {size_t{0}, size_t{10}, size_t{43}}) {
        SCOPED_TRACE(length);
        const std::string path = Write("short.zqv", built.bytes.substr(0, length));
        HZARCHIVE handle = 0;
        EXPECT_FALSE(ZFileOpenArchive(path.c_str(), 0, 0, &handle));
        EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_NOT_ARCHIVE);
        EXPECT_EQ(NewestMessage(), NotArchive(path));
    }
}

// The archive at 512 is the kind an ordinary open finds by searching on. With kOpenStrictHeader
// only the header at 0 is accepted, and the same bytes are refused.
TEST_F(ArchiveOpenTest, StrictOpenWantsTheHeaderAtTheFirstPosition) {
    const BuiltArchive at0 = ArchiveBuilder().AddFile("a", "a").Build();
    const BuiltArchive at512 = ArchiveBuilder().SetHeaderOffset(512).AddFile("a", "a").Build();
    HZARCHIVE handle = OpenBytes(at0.bytes, kOpenStrictHeader);
    ASSERT_NE(handle, 0u);
    EXPECT_TRUE(ZFileCloseArchive(handle));
    EXPECT_EQ(OpenBytes(at512.bytes, kOpenStrictHeader), 0u);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_NOT_ARCHIVE);
    EXPECT_EQ(NewestMessage(), NotArchive(folder_ / "archive.zqv"));
}

// Patches positions and counts in an otherwise good header and expects the open to refuse it
// before any table is loaded. The error is the same for each case, so the good archive is opened
// at the end as a control.
TEST_F(ArchiveOpenTest, MalformedHeadersAreNoArchives) {
    const BuiltArchive good =
        ArchiveBuilder().SetHiBlockTable(true).AddFile("a", std::string(100, 'a')).Build();
    const uint64_t hash = good.hashTablePosition;
    const uint64_t block = good.blockTablePosition;
    const uint64_t hi = good.hiBlockPosition;
    const uint64_t size = good.bytes.size();
    // One header field to overwrite: its byte offset, the new value and its width. A case may need
    // several, because a single change could trip a different check from the one it is named for.
    struct Patch {
        size_t field;
        uint64_t value;
        int width;
    };
    struct Case {
        const char* name;
        std::vector<Patch> patches;
    };
    // Each value breaks one bound. The single file gives one block entry of 16 bytes, so a
    // hi-block table at block + 17 leaves a gap of one byte. Setting the 2-byte field at 40 to 1
    // adds 1 << 32 to the hash table's position. The compressed case leaves 16 stored bytes for 1
    // << 20 hash entries, and moves the later tables too so that their order still holds.
    const Case cases[] = {
        {"hash table at 0", {{16, 0, 4}}},
        {"hash table past the file", {{16, size + 1, 4}}},
        {"hash table past the file by its high bits", {{40, 1, 2}}},
        {"block table before the hash table", {{20, hash - 16, 4}}},
        {"block table past the file", {{20, size + 1, 4}}},
        {"block table beyond the hash table's entries", {{24, 1, 4}}},
        {"hi-block table past the file", {{32, size + 1, 8}}},
        {"hi-block table before the block table", {{32, block - 1, 8}}},
        {"hi-block table beyond the block table's entries", {{32, block + 17, 8}}},
        {"hi-block entries run past the file", {{28, 100, 4}, {32, hi, 8}}},
        {"a hash count of a compressed table no stored bytes can hold",
         {{24, 1u << 20, 4}, {20, hash + 16, 4}, {32, block + 16, 8}, {28, 1, 4}}},
        {"more entries than any archive has", {{24, (1u << 24) + 1, 4}}},
        {"sector shift too large", {{14, kMaxSectorShift + 1, 2}}},
        {"header size not of its version", {{4, 40, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new copy, so patches from one case do not add to those of the
        // next.
        BuiltArchive bad = good;
        for (const Patch& p : c.patches)
            bad.PatchHeader(p.field, p.value, p.width);
        EXPECT_EQ(OpenBytes(bad.bytes), 0u);
        EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_NOT_ARCHIVE);
    }
    // The good one opens, so every failure above is its patch's.
    const HZARCHIVE handle = OpenBytes(good.bytes);
    ASSERT_NE(handle, 0u);
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(ArchiveOpenTest, MalformedVersionThreeHeaders) {
    const BuiltArchive good = ArchiveBuilder().SetVersion(3).AddFile("a", "abc").Build();
    struct Case {
        const char* name;
        size_t field;
        uint64_t value;
    };
    // Offset 44 is the 64-bit archive size, 52 and 60 are the BET and HET positions. The second
    // case ends the archive 8 bytes into the hash table, inside its first entry.
    const Case cases[] = {
        {"archive larger than the file", 44, good.bytes.size() + 1},
        {"archive ends inside its hash table", 44, good.hashTablePosition + 8},
        {"HET table past the archive's end", 60, good.archiveSize - 4},
        {"BET table past the archive's end", 52, good.archiveSize},
        // With one-byte chunks the size plus its chunk MD5s is 17 times the size, which for this
        // one wraps to 16.
        {"a HET size whose chunk MD5s wrap", 92, 0x0F0F0F0F0F0F0F10ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuiltArchive bad = good;
        // keepMD5 is left at its default here, unlike in the wrong-MD5 test, because the refusal
        // is meant to come from the sizes and positions and not from the header's hash.
        bad.PatchHeader(c.field, c.value, 8);
        // A table position alone breaks nothing while the size is 0. A HET size of 16 from 4 bytes
        // before the archive's end runs 12 bytes past it.
        if (c.field == 60)
            bad.PatchHeader(92, 16, 8);
        // With the HET table at 16 and a wrapped size of 16, the end would come out as 32, well
        // inside the archive. Only a check that notices the overflow refuses this header.
        if (c.field == 92) {
            bad.PatchHeader(60, 16, 8);
            bad.PatchHeader(108, 1, 4);  // one-byte chunks
        }
        // The BET table starts exactly at the archive's end, so its 12 bytes all lie beyond it.
        if (c.field == 52)
            bad.PatchHeader(100, 12, 8);
        EXPECT_EQ(OpenBytes(bad.bytes), 0u);
        EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_NOT_ARCHIVE);
    }
}

TEST_F(ArchiveOpenTest, VersionFourOpensForReadingOnly) {
    BuiltArchive built = ArchiveBuilder().SetVersion(3).AddFile("a", "a").Build();
    // Only the 2-byte version field at offset 12 changes; the rest stays a version 3 header.
    built.PatchHeader(12, 4, 2);
    const std::string path = Write("v4.zqv", built.bytes);
    HZARCHIVE handle = 0;
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &handle)) << NewestMessage();
    EXPECT_EQ(GetArchivePtr(handle, false)->header.version, 4);
    EXPECT_TRUE(ZFileCloseArchive(handle));

    EXPECT_FALSE(ZFileOpenArchive(path.c_str(), 0, kOpenWritable, &handle));
    // The variable still held the handle closed above, so 0 here shows that a failed open clears
    // the output.
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_OPEN_FAILED);
    EXPECT_EQ(NewestMessage(), "OpenArchive - Version 4 Not Writable - " + path);
    // The refusal must come before anything is written, so the host file is compared byte for byte
    // with what was built.
    EXPECT_EQ(ostv::testing::ReadFile(path), built.bytes);
}

TEST_F(ArchiveOpenTest, WritableOpen) {
    const std::string path = Write("rw.zqv", ArchiveBuilder().AddFile("a", "a").Build().bytes);
    HZARCHIVE handle = 0;
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, kOpenWritable | kOpenKeepHostSize, &handle));
    ArchiveContext* context = GetArchivePtr(handle, false);
    // kOpenKeepHostSize is what turns this off; the flag itself also stays in openFlags, as the
    // next check shows.
    EXPECT_FALSE(context->setSizeAtClose);
    EXPECT_EQ(context->openFlags, kOpenWritable | kOpenKeepHostSize);
    // The archive's file was opened for writing.
    System_Kovex::IORequest write{};
    write.op = System_Kovex::IO_OP_WRITE;
    write.file = context->stream->record;
    write.buffer = const_cast<char*>("X");
    // Offsets count from the archive's header, which is at 0 in this file. Byte 2 is the V of
    // "ZQV", so the file should begin with "ZQX" afterwards.
    write.offset = 2;
    write.count = 1;
    EXPECT_TRUE(System_Kovex::RunFileOperation(&write));
    EXPECT_TRUE(ZFileCloseArchive(handle));
    // The file is read back only after the close, so that the written byte has reached it whatever
    // is buffered before.
    EXPECT_EQ(ostv::testing::ReadFile(path).substr(0, 4), "ZQX\x1A");
}

TEST_F(ArchiveOpenTest, MissingAndUnopenablePaths) {
    {
        SCOPED_TRACE("an absolute path that does not exist");
        const std::string path = folder_ / "missing.zqv";
        // Starts with a value that is not 0, so the check below can tell a cleared output from an
        // untouched one.
        HZARCHIVE handle = 5;
        EXPECT_FALSE(ZFileOpenArchive(path.c_str(), 0, 0, &handle));
        EXPECT_EQ(handle, 0u);
        EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(NewestMessage(), "ZFileOpenArchive - ZFILE_ERROR_FILE_NOT_FOUND - " + path);
    }
    {
        SCOPED_TRACE("a file that exists but cannot be opened (a socket)");
        const std::string path = folder_ / "socket.zqv";
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // A socket path must fit the fixed array in sockaddr_un with its terminating zero, hence
        // strictly less. Without this check the strcpy below could overrun the array when the
        // temporary folder has a long name.
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::strcpy(address.sun_path, path.c_str());
        // Binding creates the socket's entry in the file system. The path then exists, but cannot
        // be opened as a file, which separates "open failed" from "file not found".
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        HZARCHIVE handle = 0;
        EXPECT_FALSE(ZFileOpenArchive(path.c_str(), 0, 0, &handle));
        EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_OPEN_FAILED);
        EXPECT_EQ(NewestMessage(), "ZFileOpenArchive - Open Failed - " + path);
        ::close(fd);
    }
}

TEST_F(ArchiveOpenTest, RelativeNameResolvesAgainstTheBasePath) {
    Write("relative-archive.zqv", ArchiveBuilder().AddFile("a", "a").Build().bytes);
    ASSERT_TRUE(ZFileSetBasePath(folder_.path().c_str()));
    HZARCHIVE handle = 0;
    ASSERT_TRUE(ZFileOpenArchive("relative-archive.zqv", 0, 0, &handle)) << NewestMessage();
    char name[1024];
    EXPECT_TRUE(ZFileGetArchiveName(handle, name, sizeof name));
    // The archive keeps the resolved path, not the relative name it was opened with, and the
    // not-found message further down also carries the resolved one.
    EXPECT_EQ(std::string(name), folder_ / "relative-archive.zqv");
    EXPECT_TRUE(ZFileCloseArchive(handle));

    EXPECT_FALSE(ZFileOpenArchive("no-such-archive.zqv", 0, 0, &handle));
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(NewestMessage(), "ZFileOpenArchive - ZFILE_ERROR_FILE_NOT_FOUND - " +
                                   (folder_ / "no-such-archive.zqv"));
}

TEST_F(ArchiveOpenTest, CompressedBlockTableWithoutAHiBlockTable) {
    // Versions 0 and 1 keep no stored table sizes: without a hi-block table a compressed block
    // table runs to the archive's end, fewer bytes than 16 an entry.
    for (uint16_t version : {0, 1}) {
        SCOPED_TRACE("version " + std::to_string(version));
        BuiltArchive built =
            ArchiveBuilder()
                .SetVersion(version)
                .AddFile("a.txt", std::string(300, 'a'))
                .AddFile("b.txt", "bee")
                .AddFile("c.txt", "sea")
                .AddFile("(listfile)", testing::ListFileText({"a.txt", "b.txt", "c.txt"}))
                .Build();
        testing::CompressTables(&built);
        const ArchiveHeader header = testing::HeaderOf(built);
        ASSERT_EQ(header.hiBlockPosition, 0u);
        const uint64_t blockPosition = header.BlockTablePosition();
        // Four files make four block entries, 64 bytes when stored plain. The archive must end
        // sooner than that, or the table was not really compressed and the test would miss its
        // case.
        ASSERT_LT(header.archiveSize, blockPosition + 16 * header.blockCount);
        // The archive fills the host file exactly, which is what makes a host cut by one byte too
        // short for its header in the cases below.
        ASSERT_EQ(header.archiveSize, built.bytes.size());

        {
            ScopedArchive archive(OpenBytes(built.bytes, kOpenLoadTables));
            ASSERT_TRUE(archive) << NewestMessage();
            void* data = nullptr;
            uint32_t size = 0;
            // Reading a file by name needs the unpacked hash and block tables to be right, so this
            // checks their contents and not just that the open succeeded.
            ASSERT_TRUE(ZFileLoadFile(archive.get(), "b.txt", &data, &size, 0, 0));
            EXPECT_EQ(std::string(static_cast<const char*>(data), size), "bee");
            ZFileUnloadFile(data);
            EXPECT_TRUE(ZFileVerifyArchiveTables(archive.get()));
        }

        // A table that does not reach its stored end is still refused.
        struct Case {
            const char* name;
            std::string bytes;
            int32_t error;
        };
        // The two sizes fail at different stages. One byte less still leaves the block table's
        // start inside the archive, so the header passes and loading the tables fails. A size
        // ending before that start is already refused as a header.
        BuiltArchive endsInTheTable = built;
        endsInTheTable.PatchHeader(8, header.archiveSize - 1, 4);
        BuiltArchive endsBeforeTheTable = built;
        endsBeforeTheTable.PatchHeader(8, blockPosition - 1, 4);
        const Case cases[] = {
            {"host file one byte short", built.bytes.substr(0, built.bytes.size() - 1),
             ZFILE_ERROR_NOT_ARCHIVE},
            {"archive size before the block table", endsBeforeTheTable.bytes,
             ZFILE_ERROR_NOT_ARCHIVE},
            {"archive size inside the block table", endsInTheTable.bytes, ZFILE_ERROR_INIT_TABLE},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ::testing::internal::CaptureStderr();
            // A failed table load prints to stderr, so the output is captured and dropped to keep
            // expected failures out of the test log.
            EXPECT_EQ(OpenBytes(c.bytes, kOpenLoadTables), 0u);
            ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(ZFileGetLastError(), c.error);
        }
    }
}

TEST_F(ArchiveOpenTest, InitTableFailureAtOpen) {
    // No hash entries at all: the tables cannot be read, so an open that reads them fails.
    const BuiltArchive built =
        ArchiveBuilder()
            .AddFile("a", "a")
            .SetTableEditor([](auto& hashes, auto&, auto&) { hashes.clear(); })
            .Build();
    const std::string path = Write("nohash.zqv", built.bytes);
    HZARCHIVE handle = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ZFileOpenArchive(path.c_str(), 0, kOpenLoadTables, &handle));
    const std::string stderrText = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INIT_TABLE);
    EXPECT_EQ(NewestMessage(), "OpenArchive - INIT TABLE ERROR - " + path);
    EXPECT_EQ(stderrText, "Unable to read archive hash/block table: \"" + path + "\"\n");
    // Without flag 0x800 it opens; its tables are read on first use.
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &handle));
    // A plain open succeeds because it does not touch the tables. The damage shows only when they
    // are asked for.
    EXPECT_FALSE(ZFileArchiveHasTables(handle));
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(ArchiveOpenTest, RequireLocalData) {
    const std::string bytes = ArchiveBuilder().AddFile("a", "a").Build().bytes;
    // Replaces the locality query with one that reports each range as not local, so the refusal
    // can be tested without a real remote file.
    SetRangeLocalityQuery([](File::StreamRecord*, int64_t, int64_t) { return 0; });
    EXPECT_EQ(OpenBytes(bytes, kOpenRequireLocal), 0u);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_NOT_LOCAL);
    // Unlike the other open errors checked here, this message carries no path.
    EXPECT_EQ(NewestMessage(), "OpenArchive - not local");

    SetRangeLocalityQuery([](File::StreamRecord*, int64_t, int64_t) { return 1; });
    const HZARCHIVE handle = OpenBytes(bytes, kOpenRequireLocal | kOpenKeepMD5Column);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(GetArchivePtr(handle, false)->openFlags, kOpenKeepMD5Column);  // 0x20000 cleared
    EXPECT_TRUE(ZFileCloseArchive(handle));
    SetRangeLocalityQuery(nullptr);
    // With no query installed, a range counts as local, even for a null stream.
    EXPECT_EQ(IsRangeLocal(nullptr, 0, 10), 1);
}

TEST_F(ArchiveOpenTest, OpenOverAFileTheCallerKeeps) {
    const BuiltArchive built = ArchiveBuilder().SetHeaderOffset(1024).AddFile("a", "a").Build();
    System_Kovex::MemoryBuffer buffer{};
    HZFILE file = testing::OpenMemoryArchive(built.bytes, &buffer);
    ASSERT_NE(file, nullptr);
    HZARCHIVE handle = 0;
    ASSERT_TRUE(ZFileOpenArchiveFromFile(file, "in memory", 3, 0, &handle));
    // The caller and the archive each hold a reference to the same record. Closing the archive
    // drops only its own, so the caller still has to release the file.
    EXPECT_EQ(System_Kovex::GetFileRecordRefCount(file->record), 2);
    // The open moves the base of the record itself, so while the archive is open the caller's
    // handle also counts from the header.
    EXPECT_EQ(file->record->baseOffset, 1024);
    EXPECT_EQ(ArchiveStart(handle, 4), "ZQV\x1A");
    EXPECT_TRUE(ZFileCloseArchive(handle));
    EXPECT_EQ(System_Kovex::GetFileRecordRefCount(file->record), 1);

    // A failed open leaves the file as it was.
    System_Kovex::MemoryBuffer junk{};
    HZFILE other = testing::OpenMemoryArchive(std::string(4096, 'j'), &junk);
    EXPECT_FALSE(ZFileOpenArchiveFromFile(other, "junk", 0, 0, &handle));
    EXPECT_EQ(System_Kovex::GetFileRecordRefCount(other->record), 1);
    // The search must leave the base untouched when it finds nothing, since the caller goes on
    // using the file.
    EXPECT_EQ(other->record->baseOffset, 0);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_NOT_ARCHIVE);
    EXPECT_EQ(NewestMessage(), "OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - junk");
    EXPECT_FALSE(ZFileOpenArchiveFromFile(nullptr, "none", 0, 0, &handle));

    // The file handles go first, because the memory files read from the buffers that are freed
    // after them.
    System_Kovex::ReleaseFileHandle(file);
    System_Kovex::ReleaseFileHandle(other);
    testing::FreeMemoryArchive(&buffer);
    testing::FreeMemoryArchive(&junk);
}

TEST_F(ArchiveOpenTest, DirectoryArchives) {
    HZARCHIVE handle = 0;
    ASSERT_TRUE(ZFileOpenArchive(folder_.path().c_str(), 2, kOpenLoadTables, &handle));
    ArchiveContext* context = GetArchivePtr(handle, false);
    // A directory archive has no host file: the stream is null, the name is empty and the
    // directory, with a closing slash, is kept as the sub-path. The lookup below finds it by that
    // pair.
    EXPECT_EQ(context->stream, nullptr);
    EXPECT_STREQ(context->fileName, "");
    EXPECT_EQ(context->viewSubPath, folder_.path() + "/");
    EXPECT_EQ(context->openFlags, kOpenLoadTables);
    EXPECT_EQ(FindOpenArchive("", (folder_.path() + "/").c_str()), handle);
    EXPECT_TRUE(ZFileCloseArchive(handle));

    // A relative directory is made absolute; backslashes are taken as separators.
    ostv::testing::ScopedWorkingDirectory inFolder(folder_.path());
    ASSERT_TRUE(inFolder.changed());
    // The test never creates sub/dir, so the open does not depend on the directory being there.
    // Only the path is worked out, from the current working directory.
    ASSERT_TRUE(ZFileOpenDirectoryArchive("sub\\dir", 0, 0, &handle));
    EXPECT_EQ(GetArchivePtr(handle, false)->viewSubPath, folder_.path() + "/sub/dir/");
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(ArchiveOpenTest, Views) {
    const std::string path =
        Write("root.zqv", ArchiveBuilder().AddFile("a\\b\\c.txt", "c").Build().bytes);
    HZARCHIVE root = 0;
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, kOpenKeepCRC32Column, &root));

    HZARCHIVE first = 0;
    ASSERT_TRUE(ZFileOpenArchiveView(root, "a/", 2, &first));
    ArchiveContext* view = GetArchivePtr(first, false);
    // Sub-paths of a view use backslashes and end in one, so "a/" becomes "a\". Opening "b" on
    // that view then gives "a\b\".
    EXPECT_EQ(view->viewSubPath, "a\\");
    EXPECT_EQ(view->parent, root);
    // The view was opened without flags of its own and takes over the root's, along with its file
    // name and its stream record.
    EXPECT_EQ(view->openFlags, kOpenKeepCRC32Column);
    EXPECT_STREQ(view->fileName, path.c_str());
    EXPECT_EQ(view->stream->record, GetArchivePtr(root, false)->stream->record);

    // A view of a view is a view of the root.
    HZARCHIVE second = 0;
    ASSERT_TRUE(ZFileOpenArchiveView(first, "b", 2, &second));
    EXPECT_EQ(GetArchivePtr(second, false)->parent, root);
    EXPECT_EQ(GetArchivePtr(second, false)->viewSubPath, "a\\b\\");

    // The sub-path is matched without regard to case. With no sub-path, or a null one, the root is
    // found and not one of its views.
    EXPECT_EQ(FindOpenArchive(path.c_str(), "A\\B\\"), second);
    EXPECT_EQ(FindOpenArchive(path.c_str()), root);
    EXPECT_EQ(FindOpenArchive(path.c_str(), nullptr), root);
    EXPECT_EQ(FindOpenArchive("other.zqv"), 0u);

    // Closing the root first: the views keep it alive.
    EXPECT_TRUE(ZFileCloseArchive(root));
    // The first close only gives up the caller's hold. The root's handle stays valid until the
    // last view is closed, and the lookup after both closes returns null.
    EXPECT_NE(GetArchivePtr(root, false), nullptr);
    EXPECT_TRUE(ZFileCloseArchive(first));
    EXPECT_TRUE(ZFileCloseArchive(second));
    EXPECT_EQ(GetArchivePtr(root, true), nullptr);

    HZARCHIVE out = 7;
    // The root is gone by now, so its old handle must be refused and the output cleared from 7 to
    // 0.
    EXPECT_FALSE(ZFileOpenArchiveView(root, "x", 0, &out));
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_HANDLE);
}

TEST_F(ArchiveOpenTest, ViewOfADirectoryArchiveOpensTheArchiveInIt) {
    // The folder is made first because the archive is written inside it.
    ASSERT_EQ(::mkdir((folder_ / "games").c_str(), 0755), 0);
    Write("games/inner.zqv", ArchiveBuilder().AddFile("a", "a").Build().bytes);
    HZARCHIVE directory = 0;
    ASSERT_TRUE(
        ZFileOpenDirectoryArchive(folder_.path().c_str(), 0, kOpenKeepTimeColumn, &directory));
    HZARCHIVE inner = 0;
    ASSERT_TRUE(ZFileOpenArchiveView(directory, "games\\inner.zqv", 4, &inner)) << NewestMessage();
    ArchiveContext* context = GetArchivePtr(inner, false);
    // A directory has no archive data to share, so the path is joined to the directory and opened
    // as an archive of its own, with its own stream and no parent view. It still takes its flags
    // from the directory archive.
    EXPECT_FALSE(context->IsView());
    EXPECT_NE(context->stream, nullptr);
    EXPECT_EQ(std::string(context->fileName), folder_.path() + "/games/inner.zqv");
    EXPECT_EQ(context->openFlags, kOpenKeepTimeColumn);
    EXPECT_TRUE(ZFileCloseArchive(inner));
    EXPECT_TRUE(ZFileCloseArchive(directory));
}

TEST_F(ArchiveOpenTest, ReopenArchive) {
    const std::string path = Write("reopen.zqv", ArchiveBuilder().AddFile("a", "a").Build().bytes);
    HZARCHIVE handle = 0;
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &handle));
    EXPECT_TRUE(ZFileReopenArchive(handle));
    // Reading again after the reopen shows that the file is usable and still starts at the header.
    EXPECT_EQ(ArchiveStart(handle, 4), "ZQV\x1A");
    EXPECT_TRUE(ZFileCloseArchive(handle));
    // The handle was closed just above, so reopening through it must fail instead of bringing the
    // archive back.
    EXPECT_FALSE(ZFileReopenArchive(handle));
}

}  // namespace
}  // namespace Corvalen::Kovex
