// Damaged tables: an archive file cut at every 512-byte boundary after it was opened, flipped
// bytes in every table and internal file, and header counts far beyond the file. Every case
// must end with an open error, a lookup or read error, or good data; never a crash, a hang or
// an allocation the file does not justify.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/api/archive_enumerators.h"
#include "archive/api/scoped_handles.h"
#include "archive/format/archive_tables.h"
#include "archive/format/table_test_support.h"

namespace Corvalen::Kovex {
namespace {

using testing::ArchiveBuilder;
using testing::AttributeColumns;
using testing::BuiltArchive;
using testing::ListFileText;

const std::vector<std::string> kNames = {"first.txt", "dir\\second.bin", "dir\\third.dat",
                                         "fourth"};

std::string DataOf(size_t i) {
    return std::string(700 + 300 * i, static_cast<char>('a' + i));
}

struct Sample {
    const char* name;
    uint16_t version;
    bool hiBlock;
    uint32_t rawChunkSize;
    bool compressed;
};

BuiltArchive Build(const Sample& sample) {
    ArchiveBuilder builder;
    builder.SetVersion(sample.version)
        .SetHeaderOffset(512)
        .SetHiBlockTable(sample.hiBlock)
        .SetRawChunkSize(sample.rawChunkSize);
    AttributeColumns columns;
    for (size_t i = 0; i < kNames.size(); ++i) {
        builder.AddFile(kNames[i], DataOf(i));
        columns.md5s.push_back(testing::MD5Of(DataOf(i)));
        columns.crc32.push_back(static_cast<uint32_t>(i));
    }
    builder.AddFile("(listfile)", ListFileText(kNames));
    builder.AddFile("(attributes)", testing::AttributesText(5, 6, columns));
    BuiltArchive built = builder.Build();
    if (sample.compressed)
        testing::CompressTables(&built);
    return built;
}

const Sample kSamples[] = {
    {"version 0", 0, false, 0, false},
    {"version 0, compressed tables", 0, false, 0, true},
    {"version 1 with a hi-block table, compressed tables", 1, true, 0, true},
    {"version 3", 3, false, 0, false},
    {"version 3 with chunk MD5s", 3, true, 4096, false},
};

class TableRobustnessTest : public testing::TablesTest {
protected:
    void SetUp() override {
        TablesTest::SetUp();
        ZFileSetRepairDisabled(true);
    }

    // Enumerates the archive in block order and reads every name whole; the count of files
    // that read back exactly as built.
    static int ReadEverything(HZARCHIVE archive) {
        int good = 0;
        Enumerator* enumerator = nullptr;
        if (ZFileOpenArchiveEnumerator(
                archive, "", kEnumRecursive | kEnumFiles | kEnumDirectories | kEnumBlockOrder,
                &enumerator)) {
            char name[1024];
            int steps = 0;
            for (int code;
                 (code = ZFileArchiveEnumeratorNext(enumerator, name, sizeof name)) == kEnumFile ||
                 code == kEnumDirectory;) {
                if (++steps > 100) {
                    ADD_FAILURE() << "the enumeration does not end";
                    break;
                }
            }
            ZFileCloseArchiveEnumerator(enumerator);
        }
        for (size_t i = 0; i < kNames.size(); ++i) {
            ScopedFile file;
            if (ZFileOpenFile(archive, kNames[i].c_str(), 0, file.out()) == 0)
                continue;
            std::string data(8192, '\0');
            uint32_t count = 0;
            // Never more than the buffer, whatever size the damaged entry claims.
            if (ZFileReadFile(file.get(), data.data(), static_cast<uint32_t>(data.size()),
                              &count) &&
                data.substr(0, count) == DataOf(i))
                ++good;
        }
        return good;
    }

    // Opens `bytes` held in memory with the tables read at once; -1 when the open failed,
    // else the files read back exactly.
    static int OpenInMemory(const std::string& bytes) {
        System_Kovex::MemoryBuffer buffer{};
        HZFILE file = testing::OpenMemoryArchive(bytes, &buffer);
        HZARCHIVE handle = 0;
        int good = -1;
        ZFileSetLastError(0);
        if (ZFileOpenArchiveFromFile(file, "damaged", 0, kOpenLoadTables, &handle)) {
            good = ReadEverything(handle);
            EXPECT_TRUE(ZFileCloseArchive(handle));
        } else {
            const int32_t error = ZFileGetLastError();
            EXPECT_TRUE(error == ZFILE_ERROR_NOT_ARCHIVE || error == ZFILE_ERROR_INIT_TABLE)
                << error;
        }
        EXPECT_EQ(System_Kovex::GetFileRecordRefCount(file->record), 1);
        System_Kovex::ReleaseFileHandle(file);
        testing::FreeMemoryArchive(&buffer);
        Error::SetErrorChain(nullptr);
        return good;
    }
};

TEST_F(TableRobustnessTest, FileCutAfterTheOpen) {
    ::testing::internal::CaptureStderr();
    for (const Sample& sample : kSamples) {
        const BuiltArchive built = Build(sample);
        const std::string path = Write("cut.zqv", built.bytes);
        for (size_t length = 0; length <= built.bytes.size(); length += 512) {
            SCOPED_TRACE(std::string(sample.name) + ", cut at " + std::to_string(length));
            ASSERT_TRUE(ostv::testing::WriteFile(path, built.bytes));
            HZARCHIVE handle = 0;
            ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &handle));
            ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(length)), 0);
            const bool whole = length >= built.bytes.size();
            // The tables lie at the end: nothing of a cut archive can be found.
            EXPECT_EQ(ReadEverything(handle), whole ? static_cast<int>(kNames.size()) : 0);
            EXPECT_TRUE(ZFileCloseArchive(handle));
            Error::SetErrorChain(nullptr);
            if (whole)
                continue;

            // Opened cut, it is no archive at all.
            HZARCHIVE again = 0;
            EXPECT_FALSE(ZFileOpenArchive(path.c_str(), 0, kOpenLoadTables, &again));
            EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_NOT_ARCHIVE);
        }
        // Uncut, everything reads back.
        ASSERT_TRUE(ostv::testing::WriteFile(path, built.bytes));
        EXPECT_EQ(OpenInMemory(built.bytes), static_cast<int>(kNames.size()));
    }
    ::testing::internal::GetCapturedStderr();
}

TEST_F(TableRobustnessTest, FlippedBytesInEveryTableAndInternalFile) {
    ::testing::internal::CaptureStderr();
    for (const Sample& sample : kSamples) {
        const BuiltArchive built = Build(sample);
        const ArchiveHeader header = testing::HeaderOf(built);
        const uint64_t base = static_cast<uint64_t>(built.headerOffset);
        struct Region {
            const char* name;
            uint64_t start;
            uint64_t length;
            bool md5Protected;
        };
        const uint64_t hashStored = header.BlockTablePosition() - header.HashTablePosition();
        const uint64_t blockEnd =
            header.hiBlockPosition != 0 ? header.hiBlockPosition : header.archiveSize;
        std::vector<Region> regions = {
            {"hash table", header.HashTablePosition(), hashStored, true},
            {"block table", header.BlockTablePosition(), blockEnd - header.BlockTablePosition(),
             true},
            {"list file", built.filePositions[4], ListFileText(kNames).size(), false},
            {"attributes", built.filePositions[5], 8 + 4 * 6 + 16 * 6, false},
        };
        if (header.hiBlockPosition != 0)
            regions.push_back(
                {"hi-block table", header.hiBlockPosition, 2 * header.blockCount, true});
        for (const Region& region : regions) {
            int opened = 0;
            for (uint64_t at = region.start; at < region.start + region.length; ++at) {
                for (uint8_t mask : {0x01, 0x80, 0xFF}) {
                    SCOPED_TRACE(std::string(sample.name) + ", " + region.name + ", byte " +
                                 std::to_string(at) + " ^ " + std::to_string(mask));
                    std::string bytes = built.bytes;
                    bytes[base + at] = static_cast<char>(bytes[base + at] ^ mask);
                    if (OpenInMemory(bytes) >= 0)
                        ++opened;
                }
            }
            // With chunk MD5s the tables check themselves: a flipped byte never loads.
            if (sample.rawChunkSize > 0 && region.md5Protected) {
                SCOPED_TRACE(std::string(sample.name) + ", " + region.name);
                EXPECT_EQ(opened, 0);
            }
        }
    }
    ::testing::internal::GetCapturedStderr();
}

int64_t PeakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_F(TableRobustnessTest, CountsBeyondTheFileAllocateNothing) {
    // The counts are raised after the open checked them, as a header read from a damaged
    // context would have them: table loading checks them again before it allocates.
    struct Case {
        const char* name;
        uint32_t hashCount;
        uint32_t blockCount;
    };
    const Case cases[] = {
        {"hash count", 1u << 24, 6},
        {"block count", 16, 1u << 24},
        {"both far past the limit", 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HZARCHIVE handle = Open(Build(kSamples[0]).bytes, 0);
        ASSERT_NE(handle, 0u);
        ArchiveContext* context = GetArchivePtr(handle, false);
        context->header.hashCount = c.hashCount;
        context->header.blockCount = c.blockCount;
        const int64_t before = PeakResidentKiB();
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(InitializeTables(context));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "Unable to read archive hash table: \"" + (folder_ / "archive.zqv") + "\"\n");
        EXPECT_LT(PeakResidentKiB() - before, 64 * 1024);
        EXPECT_EQ(ReadFile(handle, kNames[0]), "<open failed>");
        EXPECT_TRUE(ZFileCloseArchive(handle));
    }
}

}  // namespace
}  // namespace Corvalen::Kovex
