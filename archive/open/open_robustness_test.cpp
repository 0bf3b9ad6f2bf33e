// Damaged archives: cut at every 512-byte boundary, with flipped header bytes, or made of noise
// around a planted magic. Each open must end, fail with "not an archive" or succeed, and leave
// no slot or file reference behind.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "archive/builder/archive_builder.h"
#include "archive/io/base_layers.h"
#include "archive/open/archive_open.h"
#include "archive/testing/archive_test_util.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace Corvalen::Kovex {
namespace {

using testing::ArchiveBuilder;
using testing::BuiltArchive;

class OpenRobustnessTest : public testing::ArchiveTest {
protected:
    // Opens `bytes` held in memory; true when it opened (and is closed again).
    bool OpenInMemory(const std::string& bytes, uint32_t flags) {
        System_Kovex::MemoryBuffer buffer{};
        HZFILE file = testing::OpenMemoryArchive(bytes, &buffer);
        EXPECT_NE(file, nullptr);
        HZARCHIVE handle = 0;
        ZFileSetLastError(0);
        const bool opened = ZFileOpenArchiveFromFile(file, "damaged", 0, flags, &handle);
        if (opened) {
            EXPECT_NE(handle, 0u);
            EXPECT_TRUE(ZFileCloseArchive(handle));
        } else {
            EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_NOT_ARCHIVE);
        }
        EXPECT_EQ(System_Kovex::GetFileRecordRefCount(file->record), 1);
        System_Kovex::ReleaseFileHandle(file);
        testing::FreeMemoryArchive(&buffer);
        Error::SetErrorChain(nullptr);
        return opened;
    }

    static BuiltArchive Sample(uint16_t version) {
        ArchiveBuilder builder;
        builder.SetVersion(version).SetHeaderOffset(512).SetHiBlockTable(version >= 1);
        for (int i = 0; i < 6; ++i)
            builder.AddFile("file" + std::to_string(i),
                            std::string(1500, static_cast<char>('a' + i)));
        return builder.Build();
    }

    ostv::testing::TempFolder folder_{"archive-damaged"};
};

TEST_F(OpenRobustnessTest, CutAtEvery512ByteBoundary) {
    for (uint16_t version : {0, 1, 3}) {
        const BuiltArchive built = Sample(version);
        ASSERT_TRUE(OpenInMemory(built.bytes, 0));
        for (size_t length = 0; length < built.bytes.size(); length += 512) {
            SCOPED_TRACE("version " + std::to_string(version) + ", cut at " +
                         std::to_string(length));
            // The tables lie at the end: every cut archive runs past its host file.
            EXPECT_FALSE(OpenInMemory(built.bytes.substr(0, length), 0));
            EXPECT_FALSE(OpenInMemory(built.bytes.substr(0, length), kOpenLastArchive));
        }
        SCOPED_TRACE("one byte short");
        EXPECT_FALSE(OpenInMemory(built.bytes.substr(0, built.bytes.size() - 1), 0));
    }

    // The same through the file on disk, as the setup program opens it.
    const BuiltArchive built = Sample(1);
    const std::string path = folder_ / "cut.zqv";
    for (size_t length = 0; length < built.bytes.size(); length += 512) {
        SCOPED_TRACE(length);
        ASSERT_TRUE(ostv::testing::WriteFile(path, built.bytes.substr(0, length)));
        HZARCHIVE handle = 0;
        EXPECT_FALSE(ZFileOpenArchive(path.c_str(), 0, 0, &handle));
        EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_NOT_ARCHIVE);
    }
}

TEST_F(OpenRobustnessTest, FlippedHeaderBits) {
    for (uint16_t version : {0, 1, 3}) {
        const BuiltArchive built = Sample(version);
        int opened = 0;
        for (uint32_t byte = 0; byte < built.headerSize; ++byte) {
            for (int bit = 0; bit < 8; ++bit) {
                SCOPED_TRACE("version " + std::to_string(version) + ", byte " +
                             std::to_string(byte) + ", bit " + std::to_string(bit));
                std::string bytes = built.bytes;
                bytes[built.headerOffset + byte] ^= static_cast<char>(1 << bit);
                if (OpenInMemory(bytes, 0))
                    ++opened;
            }
        }
        // A version-3 header protects itself with its MD5; the older ones may stay plausible
        // (a slightly different count or size), and then they simply open.
        if (version == 3) {
            EXPECT_EQ(opened, 0);
        }
    }
}

TEST_F(OpenRobustnessTest, NoiseAroundPlantedMagic) {
    std::mt19937 random(20240611);
    const BuiltArchive built = Sample(1);
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        std::string bytes(512 * (1 + random() % 12), '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        // A header or a user-data header at a few 512-byte positions, with noise in its fields
        // or a real header's fields.
        for (int plant = 0; plant < 3; ++plant) {
            const size_t at = 512 * (random() % (bytes.size() / 512));
            const bool user = random() % 4 == 0;
            bytes.replace(at, 4, user ? "ZQV\x1B" : "ZQV\x1A");
            if (!user && random() % 2 == 0 && at + 44 <= bytes.size())
                bytes.replace(at + 4, 40, built.bytes.substr(built.headerOffset + 4, 40));
        }
        OpenInMemory(bytes, random() % 2 == 0 ? 0 : kOpenLastArchive);
    }
}

}  // namespace
}  // namespace Corvalen::Kovex
