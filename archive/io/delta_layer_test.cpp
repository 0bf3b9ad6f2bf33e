// Delta files read as their patched content: a three-level chain over a base in lower-priority
// archives (plain and with chunk MD5s), whole and partial reads, and what fails cleanly: a
// missing base, an empty or damaged patch, a patch naming one digest twice. Archives opened for
// streamed sources read the raw patch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/api/archive_files.h"
#include "archive/api/scoped_handles.h"
#include "archive/builder/patch_builder.h"
#include "archive/format/table_test_support.h"
#include "archive/io/delta_layer.h"
#include "archive/io/io_layer.h"

namespace Corvalen::Kovex {
namespace {

using testing::ArchiveBuilder;
using testing::ArchiveFile;
using testing::ChainHasMessage;
using testing::MakeDeltaFile;
using testing::MakeV2Patch;

constexpr uint32_t kPatchBit = 0x00100000;

std::string Content(size_t size, int seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(i * (3 + seed) + (i >> 6) + seed);
    return data;
}

struct ArchiveShape {
    const char* name;
    uint16_t version;
    uint32_t rawChunk;
};

class DeltaLayerTest : public testing::TablesTest {
protected:
    void SetUp() override {
        TablesTest::SetUp();
        ZFileSetRepairDisabled(true);
        ZFileEnableFallbackRead(false);
    }
    void TearDown() override {
        for (HZARCHIVE archive : archives_)
            ZFileCloseArchive(archive);
        TablesTest::TearDown();
    }

    // `name` holding `data` (a delta file when `delta`, its entry's size and MD5 those of
    // `content`) in an archive of its own at `priority`.
    HZARCHIVE Add(const ArchiveShape& shape, int32_t priority, const std::string& data,
                  const std::string& content, bool delta, uint32_t openFlags = kOpenLoadTables) {
        ArchiveFile file;
        file.name = "f.bin";
        file.data = data;
        file.flags = kBlockExists | (delta ? kPatchBit : 0);
        file.fileSize = static_cast<int64_t>(content.size());
        file.md5 = testing::MD5Of(content);
        const std::string bytes = ArchiveBuilder()
                                      .SetVersion(shape.version)
                                      .SetRawChunkSize(shape.rawChunk)
                                      .SetAttributes(4)
                                      .AddFile(file)
                                      .Build()
                                      .bytes;
        const HZARCHIVE archive =
            Open(bytes, openFlags, "p" + std::to_string(priority) + ".zqv", priority);
        EXPECT_NE(archive, 0u);
        archives_.push_back(archive);
        return archive;
    }

    // f.bin of `archive`, [offset, offset + length) after opening; "<failed>" when a step fails.
    static std::string Read(HZARCHIVE archive, int64_t offset, uint32_t length) {
        return ReadRange(archive, "f.bin", offset, length);
    }

    std::vector<HZARCHIVE> archives_;
};

TEST_F(DeltaLayerTest, AThreeLevelChainReadsAsItsTarget) {
    const std::string base = Content(3000, 0);
    const std::string second = Content(3500, 1);
    const std::string third = Content(2600, 2);
    const std::string top = Content(4100, 3);
    const ArchiveShape shapes[] = {{"plain", 1, 0}, {"chunk MD5s", 3, 256}};
    for (const ArchiveShape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        Add(shape, 0, base, base, false);
        Add(shape, 1, MakeDeltaFile(MakeV2Patch(base, second, Patch::kTransformBsdp)), second,
            true);
        Add(shape, 2, MakeDeltaFile(MakeV2Patch(second, third, Patch::kTransformBsd0)), third,
            true);
        const HZARCHIVE head =
            Add(shape, 3, MakeDeltaFile(MakeV2Patch(third, top, Patch::kTransformBsdp)), top, true);
        {
            ScopedFile file;
            ASSERT_NE(ZFileOpenFile(head, "f.bin", 0, file.out()), 0);
            EXPECT_EQ(ZFileGetFileSize(file.get()), static_cast<int64_t>(top.size()));
            bool ok = false;
            EXPECT_EQ(ReadAll(file.get(), &ok), top);
            EXPECT_TRUE(ok);
            uint8_t source[16];
            uint8_t target[16];
            ASSERT_TRUE(System_Kovex::GetDeltaDigests(file.get(), source, target));
            EXPECT_EQ(std::string(reinterpret_cast<char*>(target), 16), testing::MD5Of(top));
            // A partial read after a whole one patches again, into a buffer it keeps.
            ZFileSetFilePointer(file.get(), 100);
            std::string part(50, '\0');
            uint32_t count = 0;
            EXPECT_TRUE(ZFileReadFile(file.get(), part.data(), 50, &count));
            EXPECT_EQ(part, top.substr(100, 50));
        }
        EXPECT_EQ(Read(head, 4000, 100), top.substr(4000));  // clipped at the target's end
        EXPECT_EQ(Read(head, 1, 4099), top.substr(1));
        // The middle archive reads as its own level's target.
        EXPECT_EQ(Read(archives_[2], 0, static_cast<uint32_t>(third.size())), third);
        for (HZARCHIVE archive : archives_)
            ZFileCloseArchive(archive);
        archives_.clear();
    }
}

TEST_F(DeltaLayerTest, BrokenChainsAndPatchesFailTheRead) {
    const ArchiveShape plain{"plain", 1, 0};
    const std::string base = Content(2000, 0);
    const std::string target = Content(2100, 1);
    const std::string patch = MakeV2Patch(base, target, Patch::kTransformBsdp);

    std::string emptyDelta = MakeDeltaFile(patch);
    for (int i = 8; i < 12; ++i)
        emptyDelta[i] = '\0';  // delta size 0
    std::string damaged = MakeDeltaFile(patch);
    damaged[testing::kDeltaHeaderBytes + patch.size() - 3] ^= 0x11;
    // "PTCH" is 16 bytes: the "MD5_" chunk follows it with the source digest at 24.
    std::string twice = patch;
    twice.replace(40, 16, twice.substr(24, 16));

    struct Case {
        const char* name;
        std::string delta;
        bool withBase;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"no base", MakeDeltaFile(patch), false, {"OpenSrcFile - fail to open "}},
        {"delta size 0",
         emptyDelta,
         true,
         {"AdjustHandleBlockEntry - m_deltaSize is 0", "delta_open - InitializeDeltaData error",
          "delta_open - error and close"}},
        {"damaged patch",
         damaged,
         true,
         {"PatchLevel - Read delta error 0 " + std::to_string(patch.size())}},
        {"one digest twice", MakeDeltaFile(twice), true, {"delta_open - error and close"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.withBase)
            Add(plain, 0, base, base, false);
        const HZARCHIVE head = Add(plain, 1, c.delta, target, true);
        testing::ClearErrors();
        {
            ScopedFile file;
            ASSERT_NE(ZFileOpenFile(head, "f.bin", 0, file.out()), 0);
            char byte = 0;
            uint32_t count = 0;
            EXPECT_FALSE(ZFileReadFile(file.get(), &byte, 1, &count));
            for (const std::string& message : c.messages)
                EXPECT_TRUE(ChainHasMessage(message)) << message;
            if (!c.withBase) {
                // A chain that cannot be completed is not worth repairing.
                EXPECT_EQ(System_Kovex::RecordOf(file.get())->patchChainComplete, 0);
            }
        }
        for (HZARCHIVE archive : archives_)
            ZFileCloseArchive(archive);
        archives_.clear();
    }
}

TEST_F(DeltaLayerTest, StreamedArchivesReadTheRawPatch) {
    const ArchiveShape plain{"plain", 1, 0};
    const std::string base = Content(2000, 0);
    const std::string target = Content(2100, 1);
    const std::string patch = MakeV2Patch(base, target, Patch::kTransformBsdp);
    Add(plain, 0, base, base, false);
    const HZARCHIVE head =
        Add(plain, 1, MakeDeltaFile(patch), target, true, kOpenLoadTables | kOpenDeltaLayers);
    ScopedFile file;
    ASSERT_NE(ZFileOpenFile(head, "f.bin", 0, file.out()), 0);
    EXPECT_EQ(ZFileGetFileSize(file.get()), static_cast<int64_t>(patch.size()));
    bool ok = false;
    EXPECT_EQ(ReadAll(file.get(), &ok), patch);
    EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace Corvalen::Kovex
