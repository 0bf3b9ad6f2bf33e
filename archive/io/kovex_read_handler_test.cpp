/*
 * Exercises the handlers that read and write enciphered archive files, from the key derivation
 * alone up to whole opens through the file record. ArchiveBuilder turns ArchiveFile descriptions
 * into an archive, OpenBuilt opens it, and the tests read through a file handle and compare with
 * the content they fed in. Expected positions and stored bytes come from built_, the builder's own
 * account of the archive, so they do not depend on the reader being tested. A handle that a test
 * opens is released by that test.
 */
#include "archive/io/kovex_read_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "archive/codec/zcomp.h"
#include "archive/format/name_hash.h"
#include "archive/io/error_handler.h"
#include "archive/io/handler_factory.h"
#include "archive/io/handler_test_support.h"
#include "archive/io/sector_read_handler.h"
#include "archive/repair/repair_on_demand.h"

namespace System_Kovex {
namespace {

using Corvalen::Kovex::HashName;
using Corvalen::Kovex::kBlockExists;
using Corvalen::Kovex::kBlockSingleUnit;
using Corvalen::Kovex::kHashFileKey;
using Corvalen::Kovex::testing::ArchiveBuilder;
using Corvalen::Kovex::testing::ArchiveFile;
using Corvalen::Kovex::testing::ChainHasMessage;
using Corvalen::Kovex::testing::ClearErrors;
using Corvalen::Kovex::testing::NewestMessage;
using Corvalen::Kovex::testing::SampleContent;
using testing::HandlerTest;
using testing::ReadAt;

// kBlockExists is added here, so callers pass just the flags that matter to their test; the
// content is given in plain form and encode is set for the builder.
ArchiveFile Encoded(const std::string& name, const std::string& content, uint32_t flags) {
    ArchiveFile file;
    file.name = name;
    file.data = content;
    file.flags = kBlockExists | flags;
    file.encode = true;
    return file;
}

TEST(SectorKeyTest, FileKeyOfTheBaseNameAdjustedByPositionAndSize) {
    // With 0x00010000 alone the key is the bare name hash, whatever the position and size. With
    // 0x00020000 set the position is added first and the size is XORed in afterwards; the two
    // steps do not commute, so the order is part of the expected value.
    const uint32_t base = HashName("File.txt", kHashFileKey);
    EXPECT_EQ(DeriveSectorKey("File.txt", 0x1234, 0x5678, 0x00010000), base);
    // Both kinds of slash end a directory part, and the later one counts: either mix of the two
    // must leave File.txt.
    EXPECT_EQ(DeriveSectorKey("dir\\sub/File.txt", 0x1234, 0x5678, 0x00010000), base);
    EXPECT_EQ(DeriveSectorKey("dir/sub\\File.txt", 0x1234, 0x5678, 0x00030000),
              (base + 0x1234u) ^ 0x5678u);
    // Only the low 32 bits of the position and the size take part.
    EXPECT_EQ(DeriveSectorKey("File.txt", 0x7'0000'1234, 0x5678, 0x00020000),
              (base + 0x1234u) ^ 0x5678u);
    // A name that ends in a separator has an empty base name, and a null name is treated the same
    // way, so both give the hash of the empty string.
    EXPECT_EQ(DeriveSectorKey("trailing\\", 0, 0, 0), HashName("", kHashFileKey));
    EXPECT_EQ(DeriveSectorKey(nullptr, 0, 0, 0), HashName("", kHashFileKey));
}

class KovexReadTest : public HandlerTest {};

// The adjusted key takes the block position as the block table holds it, counted from the
// archive header: the same archive reads alike wherever its header lies in the host file.
TEST_F(KovexReadTest, KeyAdjustmentCountsThePositionFromTheHeader) {
    // With 512-byte sectors, 1500 bytes make two full sectors and a last one of 476, so a short
    // sector is deciphered too.
    const std::string content = SampleContent(1500, 21);
    // The second round puts the header at 1536, which is 3 * 512, behind 1000 bytes of user data.
    for (int64_t headerOffset : {int64_t{0}, int64_t{1536}}) {
        SCOPED_TRACE("header at " + std::to_string(headerOffset));
        ArchiveBuilder builder;
        builder.SetSectorShift(0);
        if (headerOffset > 0)
            builder.SetUserData(std::string(1000, 'u')).SetHeaderOffset(headerOffset);
        // Takes index 0, which is why the loop below runs over 1 and 2.
        builder.AddFile("first", "abc");
        builder.AddFile(Encoded("keyed\\sectors.bin", content, 0x0200 | 0x00030000));
        builder.AddFile(Encoded("keyed\\plain.bin", content, 0x00030000));
        OpenBuilt(builder.Build());
        ASSERT_EQ(built_.headerOffset, headerOffset);
        for (size_t i : {1, 2}) {
            SCOPED_TRACE(built_.files[i].name);
            HZFILE file = OpenFile(i);
            ASSERT_NE(file, nullptr);
            // The name part is what follows the backslash, and 1500 is the file size. In the
            // second round a position counted from the start of the host file would be 1536 too
            // large, so this comparison would fail.
            EXPECT_EQ(dynamic_cast<KovexReadHandler*>(file->record->ioHandler)->sectorKey(),
                      (HashName(i == 1 ? "sectors.bin" : "plain.bin", kHashFileKey) +
                       static_cast<uint32_t>(built_.files[i].position)) ^
                          1500u);
            std::string bytes;
            ASSERT_TRUE(ReadAt(file, 0, 1500, &bytes)) << NewestMessage();
            EXPECT_EQ(bytes, content);
            ReleaseFileHandle(file);
        }
    }
}

// An enciphered file stored without compression reads as its plain bytes.
TEST_F(KovexReadTest, EncipheredUncompressedFileReadsPlainAtEveryOffset) {
    const std::string content = SampleContent(2 * 512 + 3, 22);  // a last unit of 3 plain bytes
    OpenBuilt(ArchiveBuilder()
                  .SetSectorShift(0)
                  .AddFile(Encoded("x\\enciphered.txt", content, 0x00010000))
                  .Build());
    // Proves that the archive really holds changed bytes; without this the reads below could pass
    // with no deciphering at all.
    ASSERT_NE(built_.bytes.substr(built_.HostOffset(0, 0), content.size()), content);
    HZFILE file = OpenFile(0);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(dynamic_cast<KovexReadHandler*>(file->record->ioHandler), nullptr);
    const auto size = static_cast<uint32_t>(content.size());
    std::string bytes;
    // The offsets sit on and beside the edges of the 512-byte units, and the last one is the end
    // of the file. There substr gives an empty string, so a read at the end must succeed with no
    // bytes. Likewise offset 1025 with length 5 must deliver just the 2 bytes that are left of
    // 1027.
    for (uint32_t offset : {0u, 1u, 3u, 4u, 510u, 511u, 512u, 513u, 1023u, 1024u, 1025u, size}) {
        for (uint32_t length : {1u, 2u, 5u, 509u, 512u, 513u, 1024u, size}) {
            SCOPED_TRACE("offset " + std::to_string(offset) + " length " + std::to_string(length));
            ASSERT_TRUE(ReadAt(file, offset, length, &bytes)) << NewestMessage();
            ASSERT_EQ(bytes, content.substr(offset, length));
        }
    }
    ReleaseFileHandle(file);
}

// Raw access is for moving stored bytes unchanged: an enciphered compressed file opened with
// 0x400 gives its stored bytes, enciphered, clamped at the stored size.
TEST_F(KovexReadTest, RawAccessDeliversTheStoredBytesAsStored) {
    const std::string content = SampleContent(2000, 23);
    OpenBuilt(ArchiveBuilder()
                  .SetSectorShift(0)
                  .AddFile(Encoded("raw.bin", content, 0x0200 | 0x00010000))
                  .AddFile(Encoded("one.bin", content, 0x0200 | kBlockSingleUnit | 0x00010000))
                  .Build());
    for (size_t i : {0, 1}) {
        SCOPED_TRACE(built_.files[i].name);
        HZFILE file = OpenFile(i, kFileOpenRaw);
        ASSERT_NE(file, nullptr);
        // typeid asks for the exact class: a handler derived from KovexReadHandler that undoes
        // sectors would fail here, even for the file stored in sectors.
        EXPECT_EQ(typeid(*file->record->ioHandler), typeid(KovexReadHandler));
        const std::string stored =
            built_.bytes.substr(built_.HostOffset(i, 0), built_.files[i].storedSize);
        std::string bytes;
        // 5000 is more than even the 2000 bytes of plain content, so the result shows where the
        // read is clamped.
        ASSERT_TRUE(ReadAt(file, 0, 5000, &bytes));
        EXPECT_EQ(bytes, stored);
        ASSERT_TRUE(ReadAt(file, 7, 100, &bytes));
        EXPECT_EQ(bytes, stored.substr(7, 100));
        ReleaseFileHandle(file);
    }
}

TEST_F(KovexReadTest, WritersReadAndRefuseWritesOutOfOrder) {
    const std::string content = SampleContent(1500, 24);
    ArchiveBuilder builder;
    builder.SetSectorShift(0);
    builder.AddFile(Encoded("plain.bin", content, 0));
    builder.AddFile(Encoded("sectors.bin", content, 0x0200 | 0x00030000));
    OpenBuilt(builder.Build(), Corvalen::Kovex::kOpenWritable | Corvalen::Kovex::kOpenKeepHostSize);
    // Set before the files are opened, because the sector writers are expected to carry this list,
    // in this order, once they exist.
    context_->compressionMethods = {0x12, 0x02};

    struct Case {
        const char* name;
        size_t file;
        uint32_t openFlags;
        const std::type_info& handler;
    };
    const Case cases[] = {
        {"plain, write", 0, kFileOpenWrite, typeid(KovexReadWriteHandler)},
        {"plain, in place", 0, kFileOpenInPlace, typeid(KovexInPlaceReadWriteHandler)},
        {"sectors, write", 1, kFileOpenWrite, typeid(SectorReadWriteHandler)},
        {"sectors, in place", 1, kFileOpenInPlace, typeid(SectorInPlaceReadWriteHandler)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HZFILE file = OpenFile(c.file, c.openFlags);
        ASSERT_NE(file, nullptr);
        IOHandler* handler = file->record->ioHandler;
        EXPECT_EQ(typeid(*handler), c.handler);
        // The cast gives null for the two handlers of the uncompressed file, which have no method
        // list to compare.
        if (auto* sectors = dynamic_cast<SectorReadWriteHandler*>(handler)) {
            EXPECT_EQ(sectors->compressionMethods(), (std::vector<uint16_t>{0x12, 0x02}));
        }
        std::string bytes;
        // Opening for writing must leave the old content readable until new bytes are taken.
        ASSERT_TRUE(ReadAt(file, 100, 1000, &bytes)) << NewestMessage();
        EXPECT_EQ(bytes, content.substr(100, 1000));

        IORequest write{};
        write.op = IO_OP_WRITE;
        write.file = file->record;
        write.buffer = const_cast<char*>("new bytes");
        write.count = 9;
        file->record->position = 100;  // bytes are taken only in order, from 0
        // Empties the error list so that the newest message below can come from the refused write
        // alone.
        ClearErrors();
        EXPECT_FALSE(RunFileOperation(&write));
        EXPECT_EQ(NewestMessage(), "'HandleWriteFileError' error handler disabled for '" +
                                       Description(c.file) + "'.");
        // The uncompressed writers refuse a wrong offset before they touch any state, so no
        // failure is remembered and a flush after the refusal still succeeds.
        IORequest flush{};
        flush.op = IO_OP_FLUSH;
        flush.file = file->record;
        EXPECT_TRUE(RunFileOperation(&flush));
        ReleaseFileHandle(file);
    }
    // Closed before the comparison, so that bytes written during the close would show up as a
    // difference as well.
    CloseArchive();
    EXPECT_EQ(ostv::testing::ReadFile(path_), built_.bytes);  // the archive is as it was
}

TEST_F(KovexReadTest, ErrorHandlerKinds) {
    OpenBuilt(ArchiveBuilder()
                  .SetVersion(3)
                  .SetRawChunkSize(4096)
                  .AddFile(Encoded("a.bin", SampleContent(100, 25), 0x0200))
                  .Build());
    // The same file is opened twice, and both handles stay open together: the error handler
    // follows from the flags of the open, not from the file.
    HZFILE standalone = OpenFile(0, kFileOpenStandaloneRepair);
    ASSERT_NE(standalone, nullptr);
    EXPECT_EQ(typeid(*standalone->record->errorHandler),
              typeid(Corvalen::Kovex::ZqvStandaloneRepairErrorHandler));
    HZFILE onDemand = OpenFile(0);
    ASSERT_NE(onDemand, nullptr);
    // Asks the choice directly with no open flags and the archive's chunk size of 4096, then
    // checks that the real open came to the same answer.
    EXPECT_EQ(ChooseErrorHandlerKind(0, 4096, false), ErrorHandlerKind::kRepairOnDemand);
    EXPECT_EQ(typeid(*onDemand->record->errorHandler),
              typeid(Corvalen::Kovex::ZqvRepairOnDemandErrorHandler));
    std::string bytes;
    ASSERT_TRUE(ReadAt(onDemand, 0, 100, &bytes));
    EXPECT_EQ(bytes, SampleContent(100, 25));
    ReleaseFileHandle(onDemand);
    ReleaseFileHandle(standalone);
}

}  // namespace
}  // namespace System_Kovex
