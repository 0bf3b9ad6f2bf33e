/*
 * Builds small archives with ArchiveBuilder, opens them through the HandlerTest fixture and checks
 * that SectorReadHandler returns the original content or fails with the expected messages. A
 * typical test goes from Encoded through Build, OpenBuilt and OpenFile to ReadAt, then compares
 * the bytes with a substring of the source content. The offset tables of a file are read at its
 * first read or span request and not at the open, so handler state such as hasChecksums is checked
 * after one of these. OpenBuilt fills built_, whose sector tables supply the expected offsets and
 * the places to damage. Messages stay on the error chain between reads, so tests that look for one
 * call ClearErrors before the read in question.
 */
#include "archive/io/sector_read_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "archive/codec/zcomp.h"
#include "archive/format/name_hash.h"
#include "archive/io/error_handler.h"
#include "archive/io/handler_test_support.h"
#include "core/file/file_types.h"

namespace System_Kovex {
namespace {

using Corvalen::Kovex::BlockEntry;
using Corvalen::Kovex::kBlockExists;
using Corvalen::Kovex::kBlockSingleUnit;
using Corvalen::Kovex::testing::ArchiveBuilder;
using Corvalen::Kovex::testing::ArchiveFile;
using Corvalen::Kovex::testing::BuiltArchive;
using Corvalen::Kovex::testing::ChainHasMessage;
using Corvalen::Kovex::testing::ClearErrors;
using Corvalen::Kovex::testing::NewestMessage;
using Corvalen::Kovex::testing::SampleContent;
using Corvalen::Kovex::testing::SectorChecksums;
using System_ZComp::CompressionMethod;
using testing::HandlerTest;
using testing::ReadAt;

constexpr uint32_t kZComp = 0x0200;
// A file-wide coding with no method byte per sector. DCL data can also occur under kZComp, where
// kMethodDcl names it sector by sector; the tests cover both routes.
constexpr uint32_t kDcl = 0x0100;
constexpr uint32_t kEnciphered = 0x00010000;
// Contains the kEnciphered bit plus one more, so an adjusted file is also an enciphered one.
constexpr uint32_t kAdjusted = 0x00030000;

// Compares only the start of each message, because the tails hold values such as checksums and
// positions that vary with the built archive. rfind with start position 0 can match only at index
// 0, which makes it a prefix test that does not scan the rest of the text. Entries without a
// message are passed over.
bool ChainHasPrefix(const std::string& prefix) {
    for (const Corvalen::Error::ErrorEntry* e = Corvalen::Error::GetErrorChain(); e != nullptr;
         e = e->next) {
        if (e->message != nullptr && std::string(e->message).rfind(prefix, 0) == 0)
            return true;
    }
    return false;
}

// The cast gives null when the record's handler is of another class, and callers use the result
// directly. It therefore suits files whose flags lead to a SectorReadHandler, not plainly stored
// ones.
SectorReadHandler* SectorHandlerOf(HZFILE file) {
    return dynamic_cast<SectorReadHandler*>(file->record->ioHandler);
}

// Describes a file whose content the builder still has to encode, in contrast to one that supplies
// its stored bytes ready made. An empty method list under kZComp means raw units, each stored at
// full size. The defaults give zlib without checksums.
ArchiveFile Encoded(const std::string& name, const std::string& content, uint32_t flags,
                    std::vector<CompressionMethod> methods = {{System_ZComp::kMethodZlib, 0}},
                    SectorChecksums checksums = SectorChecksums::kNone) {
    ArchiveFile file;
    file.name = name;
    file.data = content;
    // Callers pass just the coding, cipher and single-unit bits; the exists bit is added here, so
    // it also turns up in the flags that error messages print.
    file.flags = kBlockExists | flags;
    file.encode = true;
    file.methods = std::move(methods);
    file.checksums = checksums;
    return file;
}

// --- every layout, every boundary ----------------------------------------------------------

struct Layout {
    std::string name;
    // Coding, cipher and single-unit bits joined; Encoded adds kBlockExists.
    uint32_t flags;
    std::vector<CompressionMethod> methods;
    SectorChecksums checksums;
    System_ZComp::testing::DclEncodeOptions dcl;
};

// Crosses each coding with each cipher and with three forms: sectors, sectors with checksums, and
// single unit. With 11 codings and 3 ciphers that gives 99 layouts, plus one uncompressed layout
// per cipher and the two special checksum layouts at the end, 104 in all. A coding added to the
// table is picked up in nine layouts without further change.
std::vector<Layout> AllLayouts() {
    struct Coding {
        const char* name;
        uint32_t bits;
        std::vector<CompressionMethod> methods;
        System_ZComp::testing::DclEncodeOptions dcl;
    };
    System_ZComp::testing::DclEncodeOptions asciiSmallWindow;
    asciiSmallWindow.literalMode = 1;
    // DCL windows hold 64 << bits bytes, so 4 gives 1024 bytes, the smallest the format allows.
    // Matches cannot reach back further than that.
    asciiSmallWindow.dictionaryBits = 4;
    const Coding codings[] = {
        {"raw units", kZComp, {}, {}},
        {"zlib", kZComp, {{System_ZComp::kMethodZlib, 0}}, {}},
        {"bzip2", kZComp, {{System_ZComp::kMethodBzip2, 0}}, {}},
        {"lzma", kZComp, {{System_ZComp::kMethodLzma, 0}}, {}},
        {"sparse", kZComp, {{System_ZComp::kMethodSparse, 0}}, {}},
        {"sparse+zlib", kZComp, {{System_ZComp::kMethodSparseZlib, 0}}, {}},
        {"sparse+bzip2", kZComp, {{System_ZComp::kMethodSparseBzip2, 0}}, {}},
        {"DCL method byte", kZComp, {{System_ZComp::kMethodDcl, 0}}, {}},
        {"best of zlib, bzip2, lzma",
         kZComp,
         {{System_ZComp::kMethodZlib, 1},
          {System_ZComp::kMethodBzip2, 0},
          {System_ZComp::kMethodLzma, 0}},
         {}},
        {"DCL binary", kDcl, {}, {}},
        {"DCL ascii, 1 KiB window", 0x0800, {}, asciiSmallWindow},
    };
    const struct {
        const char* name;
        uint32_t bits;
    } ciphers[] = {{"plain", 0}, {"enciphered", kEnciphered}, {"adjusted key", kAdjusted}};
    std::vector<Layout> layouts;
    for (const auto& cipher : ciphers) {
        for (const Coding& coding : codings) {
            const std::string base = std::string(coding.name) + ", " + cipher.name;
            layouts.push_back({base + ", sectors", coding.bits | cipher.bits, coding.methods,
                               SectorChecksums::kNone, coding.dcl});
            layouts.push_back({base + ", sectors, checksums", coding.bits | cipher.bits,
                               coding.methods, SectorChecksums::kAll, coding.dcl});
            // Single-unit layouts come without checksums: the whole file is one unit and no sector
            // table exists to locate a checksum table.
            layouts.push_back({base + ", single unit", coding.bits | cipher.bits | kBlockSingleUnit,
                               coding.methods, SectorChecksums::kNone, coding.dcl});
        }
        // No compression bit at all, so these files have no coding to cross with; the cipher alone
        // varies.
        layouts.push_back({std::string("uncompressed, ") + cipher.name,
                           cipher.bits,
                           {},
                           SectorChecksums::kNone,
                           {}});
    }
    // Two candidate methods are offered so that, with kFlagged, whether a sector has a checksum
    // can depend on the coding chosen for it.
    layouts.push_back({"zlib, flagged checksums",
                       kZComp | kEnciphered,
                       {{System_ZComp::kMethodZlib, 0}, {System_ZComp::kMethodSparse, 0}},
                       SectorChecksums::kFlagged,
                       {}});
    // Here the sector table ends at entry N, with no further entry for the end of a checksum
    // table. The reader has to notice this from the value of entry 0.
    layouts.push_back({"zlib, no checksum entry",
                       kZComp | kAdjusted,
                       {{System_ZComp::kMethodZlib, 0}},
                       SectorChecksums::kNoTableEntry,
                       {}});
    return layouts;
}

class SectorReadTest : public HandlerTest {};

// Puts all layouts into one archive and reads each file at offsets and lengths chosen around the
// sector edges. With S = 512 a file is 1636 bytes, three full sectors and a last one of 100, so
// both the full and the short final sector are exercised. For example, offset 507 with length 10
// takes 5 bytes from sector 0 and 5 from sector 1.
TEST_F(SectorReadTest, EveryLayoutReadsByteExactAcrossSectorBoundaries) {
    constexpr uint32_t S = 512;
    const std::vector<Layout> layouts = AllLayouts();
    // Header offset 512: the adjusted keys must not depend on where the archive lies.
    ArchiveBuilder builder;
    builder.SetSectorShift(0).SetHeaderOffset(512);
    std::vector<std::string> contents;
    for (size_t i = 0; i < layouts.size(); ++i) {
        // The seed differs per file, so content taken from a neighbouring file shows up as a
        // mismatch.
        contents.push_back(SampleContent(3 * S + 100, static_cast<uint32_t>(i + 1)));
        ArchiveFile file = Encoded("dir\\file" + std::to_string(i) + ".bin", contents.back(),
                                   layouts[i].flags, layouts[i].methods, layouts[i].checksums);
        // Encoded has no parameter for the DCL options, so they are set afterwards; they must be
        // in place before AddFile receives the description.
        file.dcl = layouts[i].dcl;
        builder.AddFile(file);
    }
    OpenBuilt(builder.Build());

    const uint32_t size = 3 * S + 100;
    // The last offset equals the file size. substr accepts that and gives an empty string, so the
    // read is expected to succeed with no bytes; an offset one larger would make substr throw.
    const uint32_t offsets[] = {0,     1,         5,         S - 5, S - 1,    S,   S + 1,
                                2 * S, 2 * S + 3, 3 * S - 1, 3 * S, size - 1, size};
    const uint32_t lengths[] = {1, 5, 10, S - 1, S, S + 1, 2 * S, 3 * S + 7, size};
    for (size_t i = 0; i < layouts.size(); ++i) {
        SCOPED_TRACE(layouts[i].name);
        // Each file is opened twice, without flags and with kFileOpenNoTableRoom, and has to
        // return the same bytes both ways.
        for (uint32_t fileOpenFlags : {0u, kFileOpenNoTableRoom}) {
            HZFILE file = OpenFile(i, fileOpenFlags);
            ASSERT_NE(file, nullptr);
            std::string bytes;
            for (uint32_t offset : offsets) {
                for (uint32_t length : lengths) {
                    SCOPED_TRACE("offset " + std::to_string(offset) + " length " +
                                 std::to_string(length));
                    ASSERT_TRUE(ReadAt(file, offset, length, &bytes)) << NewestMessage();
                    // substr cuts the length at the end of the content, so a read running past the
                    // end must succeed with a short result: offset 1535 with length 512 gives 101
                    // bytes.
                    ASSERT_EQ(bytes, contents[i].substr(offset, length));
                }
            }
            // A sequential read in steps that are no divisor of the sector size.
            std::string whole;
            // The last step asks for 100 bytes at 1600 and receives the remaining 36, so the
            // pieces add up to exactly 1636 bytes. Reads in this loop start both on and inside
            // sectors.
            for (uint32_t at = 0; at < size; at += 100) {
                ASSERT_TRUE(ReadAt(file, at, 100, &bytes));
                whole += bytes;
            }
            EXPECT_EQ(whole, contents[i]);
            ReleaseFileHandle(file);
        }
    }
}

// A long aligned read takes the stored bytes in runs of 32 KiB or so: every run boundary
// must fall between sectors and the output of each run must go on where the last one ended.
TEST_F(SectorReadTest, LongReadsSpanSeveralStoredRuns) {
    struct Case {
        const char* name;
        std::vector<CompressionMethod> methods;
        SectorChecksums checksums;
        uint32_t flags;
    };
    const Case cases[] = {
        {"raw units, checksums", {}, SectorChecksums::kAll, kZComp},
        {"zlib, enciphered",
         {{System_ZComp::kMethodZlib, 0}},
         SectorChecksums::kNone,
         kZComp | kEnciphered},
        {"DCL binary", {}, SectorChecksums::kNone, kDcl},
    };
    // With 4096-byte sectors this is 3174500 bytes: 775 full sectors and one of 100 bytes, 776 in
    // all.
    constexpr uint32_t kSize = (3u << 20) + 4096 * 7 + 100;  // several runs, a short last sector
    ArchiveBuilder builder;
    builder.SetSectorShift(3);
    std::vector<std::string> contents;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Random bytes so that the zlib sectors stay large and a run holds few of them.
        std::string content(kSize, '\0');
        // A different start value per case gives each file its own byte sequence. The bytes are
        // taken from the top of the state because the low bits of such a generator repeat after
        // short periods, which zlib could exploit.
        uint32_t state = static_cast<uint32_t>(i) * 2654435761u + 7;
        for (char& c : content) {
            state = state * 1664525u + 1013904223u;
            c = static_cast<char>(state >> 24);
        }
        contents.push_back(std::move(content));
        builder.AddFile(Encoded("long" + std::to_string(i) + ".bin", contents.back(),
                                cases[i].flags, cases[i].methods, cases[i].checksums));
    }
    OpenBuilt(builder.Build());

    // In order: the whole file, an aligned start running to the short last sector, an aligned
    // range that starts and ends inside the file, and an unaligned start. In the last one sector 0
    // is only partly wanted, while the sectors after it can still be read as a long aligned
    // stretch.
    const struct {
        uint32_t offset;
        uint32_t length;
    } reads[] = {
        {0, kSize}, {4096 * 3, kSize - 4096 * 3}, {4096, (2u << 20) + 4096}, {77, kSize - 77}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        HZFILE file = OpenFile(i);
        ASSERT_NE(file, nullptr);
        std::string bytes;
        for (const auto& read : reads) {
            SCOPED_TRACE("offset " + std::to_string(read.offset));
            ASSERT_TRUE(ReadAt(file, read.offset, read.length, &bytes)) << NewestMessage();
            // Compares with == under ASSERT_TRUE because ASSERT_EQ would print both strings on a
            // mismatch, here up to three megabytes each.
            ASSERT_TRUE(bytes == contents[i].substr(read.offset, read.length));
        }
        ReleaseFileHandle(file);
    }
}

TEST_F(SectorReadTest, FullDclSectorsOfFourAndSixteenKiB) {
    // The shifts 3 and 5 give sectors of 4096 and 16384 bytes, since the sector size is 512 <<
    // shift. The content is two full sectors and a last one of 333 bytes.
    for (uint16_t shift : {3, 5}) {
        const uint32_t S = 512u << shift;
        SCOPED_TRACE("sector size " + std::to_string(S));
        // Text that DCL shortens well: the stored bytes of each sector sit in the last part of
        // the buffer it decodes into.
        const std::string content = SampleContent(2 * S + 333, shift);
        ArchiveBuilder builder;
        builder.SetSectorShift(shift);
        builder.AddFile(Encoded("dcl.bin", content, kDcl, {}, SectorChecksums::kAll));
        builder.AddFile(Encoded("dcl-byte.bin", content, kZComp | kEnciphered,
                                {{System_ZComp::kMethodDcl, 0}}));
        // Exactly one sector's worth of content as a single unit, which is why the expected text
        // for index 2 is cut to S bytes.
        builder.AddFile(Encoded("dcl-one.bin", content.substr(0, S), kDcl | kBlockSingleUnit));
        OpenBuilt(builder.Build());
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(built_.files[i].name);
            const std::string expected = i == 2 ? content.substr(0, S) : content;
            // The sectors are exploded, not copied.
            ASSERT_LT(built_.files[i].sectorTable.size() > 1
                          ? built_.files[i].sectorTable[2] - built_.files[i].sectorTable[1]
                          : built_.files[i].storedSize,
                      S);
            HZFILE file = OpenFile(i);
            ASSERT_NE(file, nullptr);
            std::string bytes;
            // Aligned: straight into the buffer.
            ASSERT_TRUE(ReadAt(file, 0, static_cast<uint32_t>(expected.size()), &bytes))
                << NewestMessage();
            EXPECT_EQ(bytes, expected);
            // Through the one-sector cache.
            ASSERT_TRUE(ReadAt(file, 7, S, &bytes)) << NewestMessage();
            EXPECT_EQ(bytes, expected.substr(7, S));
            ASSERT_TRUE(ReadAt(file, S - 3, 3, &bytes));
            EXPECT_EQ(bytes, expected.substr(S - 3, 3));
            ReleaseFileHandle(file);
        }
    }
}

// Reads a known compressed sequence that this project's encoder did not produce, so an error made
// alike in encoder and decoder cannot cancel out here.
TEST_F(SectorReadTest, PublicDclVectorAsASingleUnitFile) {
    ArchiveFile file;
    file.name = "vector";
    // The explicit length is needed because the first byte is NUL, at which a plain C string would
    // end.
    file.data = std::string("\x00\x04\x82\x24\x25\x8f\x80\x7f", 8);
    file.flags = kBlockExists | kDcl | kBlockSingleUnit;
    // The data are already in stored form and encode is not set, so the decoded size has to be
    // given: 8 stored bytes expand to 13.
    file.fileSize = 13;
    OpenBuilt(ArchiveBuilder().AddFile(file).Build());
    HZFILE handle = OpenFile(0);
    ASSERT_NE(handle, nullptr);
    std::string bytes;
    ASSERT_TRUE(ReadAt(handle, 0, 13, &bytes));
    EXPECT_EQ(bytes, "AIAIAIAIAIAIA");
    ReleaseFileHandle(handle);
}

// --- small tables, checksums, the sector cache and physical spans --------------------------

TEST_F(SectorReadTest, TablesOfOneSectorAndOfNoChecksumEntry) {
    // One sector with checksums needs three table entries: the start of sector 0, its end, and the
    // end of the checksum table. The table takes 12 bytes, and entry 0, which gives the first
    // sector's offset, is therefore 12. The 1500-byte file has three sectors and no checksum
    // entry, so its entry 0 is 4 * 3 + 4 = 16.
    const std::string content = SampleContent(512, 9);
    ArchiveBuilder builder;
    builder.SetSectorShift(0);
    builder.AddFile(
        Encoded("one", content, kZComp, {{System_ZComp::kMethodZlib, 0}}, SectorChecksums::kAll));
    // Entry 0 = 4N + 4: entry N + 1 is the first word of sector 0, which is no checksum end.
    builder.AddFile(Encoded("no-entry", SampleContent(1500, 10), kZComp,
                            {{System_ZComp::kMethodZlib, 0}}, SectorChecksums::kNoTableEntry));
    OpenBuilt(builder.Build());
    EXPECT_EQ(built_.files[0].sectorTable.size(), 3u);
    EXPECT_EQ(built_.files[0].sectorTable[0], 12u);
    EXPECT_EQ(built_.files[1].sectorTable[0], 4u * 3 + 4);

    HZFILE one = OpenFile(0);
    ASSERT_NE(one, nullptr);
    std::string bytes;
    ASSERT_TRUE(ReadAt(one, 0, 512, &bytes));
    EXPECT_EQ(bytes, content);
    EXPECT_EQ(SectorHandlerOf(one)->sectorCount(), 1u);
    EXPECT_TRUE(SectorHandlerOf(one)->hasChecksums());
    ReleaseFileHandle(one);

    HZFILE noEntry = OpenFile(1);
    ASSERT_NE(noEntry, nullptr);
    ASSERT_TRUE(ReadAt(noEntry, 0, 1500, &bytes)) << NewestMessage();
    // SampleContent gives the same bytes for the same size and seed, so the expected text can be
    // generated again instead of being kept.
    EXPECT_EQ(bytes, SampleContent(1500, 10));
    EXPECT_FALSE(SectorHandlerOf(noEntry)->hasChecksums());
    ReleaseFileHandle(noEntry);
}

// Which sectors carry checksums: the reader tests every sector whose stored value is not 0,
// whatever its method; a stored 0 is no checksum. The builder (like the writer to come) gives
// checksums to the units the codec flags (raw and sparse-coded ones).
TEST_F(SectorReadTest, ChecksumsAreTestedWhereTheStoredValueIsNotZero) {
    std::string content = SampleContent(4 * 512, 11);
    std::fill(content.begin() + 1024, content.begin() + 1536, '\0');  // sector 2: all zero
    ArchiveBuilder builder;
    builder.SetSectorShift(0);
    // Raw units: the only protection of their bytes is the checksum.
    ArchiveFile checked = Encoded("checked", content, kZComp, {}, SectorChecksums::kAll);
    ArchiveFile unchecked = checked;
    unchecked.name = "unchecked";
    // Clears just the stored checksum of sector 1 and leaves its bytes alone, so this file differs
    // from the first in that one value.
    unchecked.checksumEditor = [](std::vector<uint32_t>& sums) { sums[1] = 0; };
    builder.AddFile(checked).AddFile(unchecked);
    builder.AddFile(Encoded("flagged", content, kZComp,
                            {{System_ZComp::kMethodZlib, 0}, {System_ZComp::kMethodSparse, 0}},
                            SectorChecksums::kFlagged));
    OpenBuilt(builder.Build());
    // An all-zero sector's Adler-32 from 0 is 0, kept as 0xFFFFFFFF, and matches.
    EXPECT_EQ(built_.files[0].checksums[2], 0xFFFFFFFFu);
    // Flagged: zlib units carry none, sparse units do.
    const std::vector<uint32_t>& flagged = built_.files[2].checksums;
    ASSERT_EQ(flagged.size(), 4u);
    EXPECT_EQ(flagged[0], 0u);
    EXPECT_NE(flagged[2], 0u);

    // Flip a byte of sector 1 of both raw files.
    BuiltArchive damaged = built_;
    for (size_t file : {0, 1})
        damaged.bytes[damaged.HostOffset(file, damaged.files[file].sectorTable[1] + 3)] ^= 0x40;
    OpenBuilt(damaged);
    std::string bytes;
    for (size_t file : {0, 1, 2}) {
        SCOPED_TRACE(built_.files[file].name);
        HZFILE handle = OpenFile(file);
        ASSERT_NE(handle, nullptr);
        ClearErrors();
        const bool ok = ReadAt(handle, 0, 4 * 512, &bytes);
        if (file == 0) {
            EXPECT_FALSE(ok);
            // The numbers after the sector index are its stored and decoded lengths, equal for a
            // raw unit. After the entry's position and stored size come the file size 2048 and the
            // flags: 2147484160 is 0x80000200, the exists bit together with kZComp.
            EXPECT_TRUE(ChainHasMessage("ProcessSectors - transform error 1, 512 512 entry: " +
                                        std::to_string(built_.files[0].position) + " " +
                                        std::to_string(built_.files[0].storedSize) +
                                        " 2048 2147484160 0"));
        } else if (file == 1) {
            // No checksum for sector 1: its flipped byte is delivered as stored.
            ASSERT_TRUE(ok);
            std::string damaged = content;
            damaged[512 + 3] ^= 0x40;
            EXPECT_EQ(bytes, damaged);
        } else {
            ASSERT_TRUE(ok) << NewestMessage();
            EXPECT_EQ(bytes, content);
        }
        ReleaseFileHandle(handle);
    }
}

// A DCL sector carries no method byte, so its stored length alone tells whether it was shortened.
// One stored at the full 512 bytes has to be copied as it is, while its neighbours in the same
// read are decoded.
TEST_F(SectorReadTest, DclSectorsAreCopiedWhenStoredAtFullSize) {
    std::string content = SampleContent(3 * 512, 12);
    for (size_t i = 512; i < 1024; ++i)  // sector 1: noise, which DCL cannot shorten
        content[i] = static_cast<char>((i * 7919u) >> 3 ^ i * 31u);
    OpenBuilt(ArchiveBuilder().SetSectorShift(0).AddFile(Encoded("dcl", content, kDcl)).Build());
    const std::vector<uint32_t>& table = built_.files[0].sectorTable;
    EXPECT_LT(table[1] - table[0], 512u);
    EXPECT_EQ(table[2] - table[1], 512u);
    HZFILE file = OpenFile(0);
    ASSERT_NE(file, nullptr);
    std::string bytes;
    ASSERT_TRUE(ReadAt(file, 0, 3 * 512, &bytes));
    EXPECT_EQ(bytes, content);
    ReleaseFileHandle(file);
}

TEST_F(SectorReadTest, UnalignedReadsGoThroughTheOneSectorCache) {
    const std::string content = SampleContent(4 * 512, 13);
    ArchiveBuilder builder;
    builder.SetSectorShift(0);
    builder.AddFile(Encoded("sectors", content, kZComp));
    builder.AddFile(Encoded("single", content, kZComp | kBlockSingleUnit));
    OpenBuilt(builder.Build());

    HZFILE sectors = OpenFile(0);
    ASSERT_NE(sectors, nullptr);
    std::string bytes;
    // Bytes 507 to 516: five from the end of sector 0 and five from the start of sector 1. The
    // cache holds one sector, so the second replaces the first.
    ASSERT_TRUE(ReadAt(sectors, 512 - 5, 10, &bytes));
    EXPECT_EQ(bytes, content.substr(507, 10));
    EXPECT_EQ(SectorHandlerOf(sectors)->cachedSector(), 1);  // sector 0, then sector 1

    HZFILE single = OpenFile(1);
    ASSERT_NE(single, nullptr);
    EXPECT_TRUE(SectorHandlerOf(single)->tablesReady());  // nothing to read first
    ASSERT_TRUE(ReadAt(single, 100, 50, &bytes));
    EXPECT_EQ(bytes, content.substr(100, 50));
    EXPECT_EQ(SectorHandlerOf(single)->cachedSector(), 0);
    // The archive loses the file's stored bytes: the next read is served from the cache.
    std::filesystem::resize_file(path_, static_cast<uintmax_t>(built_.HostOffset(1, 0)));
    ASSERT_TRUE(ReadAt(single, 1000, 24, &bytes)) << NewestMessage();
    EXPECT_EQ(bytes, content.substr(1000, 24));
    // A whole read is aligned: it reads the stored bytes again, and fails.
    EXPECT_FALSE(ReadAt(single, 0, 4 * 512, &bytes));
    ReleaseFileHandle(single);
    ReleaseFileHandle(sectors);
}

// A span request turns a range of the file into the range of stored bytes that must be present to
// read it. Offset and length are both input and output. Interior ranges widen to whole sectors as
// the sector table gives them, while the whole-file span is the full stored size and so also takes
// in the tables.
TEST_F(SectorReadTest, PhysicalSpans) {
    const std::string content = SampleContent(4 * 512, 14);
    ArchiveBuilder builder;
    builder.SetSectorShift(0);
    builder.AddFile(
        Encoded("four", content, kZComp, {{System_ZComp::kMethodZlib, 0}}, SectorChecksums::kAll));
    builder.AddFile(Encoded("single", content, kZComp | kBlockSingleUnit));
    OpenBuilt(builder.Build());
    const std::vector<uint32_t>& table = built_.files[0].sectorTable;
    const auto stored = static_cast<int64_t>(built_.files[0].storedSize);

    HZFILE file = OpenFile(0);
    ASSERT_NE(file, nullptr);
    struct Case {
        const char* name;
        int64_t offset;
        uint32_t length;
        int64_t mappedOffset;
        uint32_t mappedLength;
    };
    // The order matters: the whole-file case comes first, while the tables are still unread, and
    // the later sector cases cause them to be read. The end of a range is inclusive, so 512 + 512
    // = 1024 pulls in sector 2. In the last case the range is cut at the file's end, so it stops
    // at table[4], before the checksum table.
    const Case cases[] = {
        {"the whole file, without reading a table", 0, 4 * 512, 0, static_cast<uint32_t>(stored)},
        {"at the file's end", 4 * 512, 10, stored, 0},
        {"past the file's end", 5000, 10, stored, 0},
        {"sectors 1 and 2 (the sector holding byte 2S counts)", 512, 512, table[1],
         table[3] - table[1]},
        {"one byte", 700, 1, table[1], table[2] - table[1]},
        {"running past the end", 1500, 4000, table[2], table[4] - table[2]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t offset = c.offset;
        uint32_t length = c.length;
        ASSERT_TRUE(GetFilePhysicalSpan(file, &offset, &length, false)) << NewestMessage();
        EXPECT_EQ(offset, c.mappedOffset);
        EXPECT_EQ(length, c.mappedLength);
        if (c.offset == 0) {
            EXPECT_FALSE(SectorHandlerOf(file)->tablesReady());
        }
    }
    EXPECT_TRUE(SectorHandlerOf(file)->tablesReady());
    std::string bytes;
    ASSERT_TRUE(ReadAt(file, 0, 4 * 512, &bytes));  // the span request read the tables
    EXPECT_EQ(bytes, content);
    ReleaseFileHandle(file);

    HZFILE single = OpenFile(1);
    ASSERT_NE(single, nullptr);
    // A single unit can be decoded only as a whole, so even ten bytes at 600 map to offset 0 and
    // the full stored size.
    int64_t offset = 600;
    uint32_t length = 10;
    ASSERT_TRUE(GetFilePhysicalSpan(single, &offset, &length, true));
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(length, built_.files[1].storedSize);
    ReleaseFileHandle(single);
}

// Stands in for the query that reports whether a byte range is present locally. It notes each
// range asked for and answers 1 while the range ends at or before remoteFrom. The members are
// static because the hook is a plain function pointer and cannot carry an object.
struct LocalityLog {
    static inline std::vector<std::pair<int64_t, int64_t>> asked;
    static inline int64_t remoteFrom = INT64_MAX;
    static int Query(Corvalen::File::StreamRecord*, int64_t offset, int64_t length) {
        asked.emplace_back(offset, length);
        return offset + length > remoteFrom ? 0 : 1;
    }
};

TEST_F(SectorReadTest, PhysicalSpanWithLocalityCheckWaitsForTheTables) {
    ArchiveBuilder builder;
    // The header offset and the file placed in front move the tested file away from the start of
    // the archive, so a query that used a file-relative offset would not equal the expected
    // absolute one.
    builder.SetSectorShift(0).SetHeaderOffset(1024);
    builder.AddFile("first", std::string(100, 'x'));
    builder.AddFile(Encoded("four", SampleContent(4 * 512, 15), kZComp,
                            {{System_ZComp::kMethodZlib, 0}}, SectorChecksums::kAll));
    OpenBuilt(builder.Build());
    const std::vector<uint32_t>& table = built_.files[1].sectorTable;
    const int64_t fileStart = static_cast<int64_t>(built_.HostOffset(1, 0));

    LocalityLog::asked.clear();
    LocalityLog::remoteFrom = fileStart + table[4];  // the checksum table is not there yet
    Corvalen::Kovex::SetRangeLocalityQuery(&LocalityLog::Query);
    HZFILE file = OpenFile(1);
    ASSERT_NE(file, nullptr);
    int64_t offset = 512;
    uint32_t length = 10;
    ClearErrors();
    EXPECT_FALSE(GetFilePhysicalSpan(file, &offset, &length, true));
    EXPECT_EQ(NewestMessage(),
              "GetPhysicalAddressSpan - fail to initialize sector table for read offset 512 "
              "amount 10");
    ASSERT_EQ(LocalityLog::asked.size(), 2u);
    // The first query covers the sector table: 4 + 2 entries of 4 bytes, 24 bytes at the file's
    // start. It is answered as local, so the second follows for the checksum table between
    // table[4] and table[5], and that one is refused.
    EXPECT_EQ(LocalityLog::asked[0], std::make_pair(fileStart, int64_t{4 * 6}));
    EXPECT_EQ(LocalityLog::asked[1],
              std::make_pair(fileStart + table[4], int64_t{table[5] - table[4]}));

    // Everything now counts as local, and the same handle is asked again. The earlier refusal must
    // not leave it in a failed state.
    LocalityLog::remoteFrom = INT64_MAX;
    offset = 512;
    ASSERT_TRUE(GetFilePhysicalSpan(file, &offset, &length, true));
    EXPECT_EQ(offset, table[1]);
    EXPECT_EQ(length, table[2] - table[1]);
    // The hook was set by a free function and not on the file, so it is taken off again to keep
    // later tests from calling Query.
    Corvalen::Kovex::SetRangeLocalityQuery(nullptr);
    ReleaseFileHandle(file);
}

TEST_F(SectorReadTest, StandaloneRepairHandlerRecordsBadSectorsAndReadsOn) {
    const std::string content = SampleContent(4 * 512, 16);
    OpenBuilt(ArchiveBuilder()
                  .SetSectorShift(0)
                  .AddFile(Encoded("bad", content, kZComp, {{System_ZComp::kMethodZlib, 0}},
                                   SectorChecksums::kAll))
                  .Build());
    BuiltArchive damaged = built_;
    damaged.bytes[damaged.HostOffset(0, damaged.files[0].sectorTable[2] + 4)] ^= 0x01;
    OpenBuilt(damaged);

    HZFILE plain = OpenFile(0);
    ASSERT_NE(plain, nullptr);
    std::string bytes;
    EXPECT_FALSE(ReadAt(plain, 0, 4 * 512, &bytes));
    ReleaseFileHandle(plain);

    HZFILE file = OpenFile(0, kFileOpenStandaloneRepair);
    ASSERT_NE(file, nullptr);
    ClearErrors();
    ASSERT_TRUE(ReadAt(file, 0, 4 * 512, &bytes)) << NewestMessage();
    // Only sectors 0, 1 and 3 are compared. The content delivered for the damaged sector 2 is
    // deliberately left unchecked.
    EXPECT_EQ(bytes.substr(0, 1024), content.substr(0, 1024));
    EXPECT_EQ(bytes.substr(1536), content.substr(1536));
    EXPECT_TRUE(ChainHasPrefix("DecodeSector - checksum of sector 2 is "));
    EXPECT_TRUE(ChainHasPrefix("ProcessSectors - transform error 2, "));
    // Sector 2 again, through the cache this time.
    ASSERT_TRUE(ReadAt(file, 1030, 10, &bytes));
    std::vector<uint32_t> units;
    EXPECT_TRUE(file->record->errorHandler->GetBadUnits(&units));
    // Each failed decode adds an entry, even for a sector already noted: one from the aligned read
    // and one from the read at 1030.
    EXPECT_EQ(units, (std::vector<uint32_t>{2, 2}));
    ReleaseFileHandle(file);
}

// One thread initialises the tables directly, the other reaches the same step through a span
// request. Each writes only its own result variables, and these are read after both joins, so the
// test itself needs no lock.
TEST_F(SectorReadTest, TwoThreadsAskingForTheTablesAtOnceBothGetThem) {
    const std::string content = SampleContent(8 * 512, 26);
    OpenBuilt(ArchiveBuilder()
                  .SetSectorShift(0)
                  .AddFile(Encoded("shared", content, kZComp | kEnciphered,
                                   {{System_ZComp::kMethodZlib, 0}}, SectorChecksums::kAll))
                  .Build());
    HZFILE file = OpenFile(0);
    ASSERT_NE(file, nullptr);
    SectorReadHandler* handler = SectorHandlerOf(file);
    bool ready[2] = {false, false};
    int64_t spanOffset = 512;
    uint32_t spanLength = 10;
    std::thread first([&] { ready[0] = handler->InitializeTables(); });
    std::thread second(
        [&] { ready[1] = handler->GetPhysicalAddressSpan(&spanOffset, &spanLength, false); });
    first.join();
    second.join();
    EXPECT_TRUE(ready[0]);
    EXPECT_TRUE(ready[1]);
    EXPECT_EQ(spanOffset, built_.files[0].sectorTable[1]);
    EXPECT_TRUE(handler->hasChecksums());
    // Successful initialisation moves the record from CallInitializeAndRead to CallReadData, so
    // later reads skip the table step.
    EXPECT_EQ(file->record->readFunction, &CallReadData);
    std::string bytes;
    ASSERT_TRUE(ReadAt(file, 0, 8 * 512, &bytes));
    EXPECT_EQ(bytes, content);
    ReleaseFileHandle(file);
}

// --- damage --------------------------------------------------------------------------------

TEST_F(SectorReadTest, DamagedFilesFailCleanlyWithTheErrorHandlerConsulted) {
    const std::string content = SampleContent(4 * 512, 17);
    struct Case {
        const char* name;
        std::function<void(ArchiveFile&)> build;    // changes the file before it is built
        std::function<void(BuiltArchive&)> damage;  // changes the built bytes
        std::function<void(BlockEntry&)> entry;     // changes the entry the file is opened with
        const char* openName;                       // null: the file's own
        bool tableFailure;                          // the tables do not initialise
        std::string message;                        // the start of a message on the chain
    };
    auto sector = [](const BuiltArchive& b, uint32_t i) { return b.files[0].sectorTable[i]; };
    auto withChecksums = [](ArchiveFile& f) { f.checksums = SectorChecksums::kAll; };
    // Turns on checksums so that the table has six entries and an editor may touch index 5. The
    // returned function holds edit by value because the parameter is gone by the time the case is
    // built.
    auto editTable = [](std::function<void(std::vector<uint32_t>&)> edit) {
        return [edit](ArchiveFile& f) {
            f.checksums = SectorChecksums::kAll;
            f.sectorTableEditor = edit;
        };
    };
    // The three functions act at successive stages, and a null one is skipped. With 2048 bytes
    // there are four sectors, so a checksum table takes at most 16 bytes: 17 is refused outright,
    // while 15 is taken as compressed and fails to decompress. An entry equal to the one before it
    // is refused too, so a sector may not have zero stored bytes.
    const Case cases[] = {
        {"a flipped byte in a zlib sector", nullptr,
         [&](BuiltArchive& b) { b.bytes[b.HostOffset(0, sector(b, 1) + 5)] ^= 0x10; }, nullptr,
         nullptr, false, "ProcessSectors - transform error 1,"},
        {"a flipped byte under a checksum", withChecksums,
         [&](BuiltArchive& b) { b.bytes[b.HostOffset(0, sector(b, 3) + 1)] ^= 0x10; }, nullptr,
         nullptr, false, "DecodeSector - checksum of sector 3 is "},
        {"entry 3 equal to entry 2", editTable([](std::vector<uint32_t>& t) { t[3] = t[2]; }),
         nullptr, nullptr, nullptr, true, "ValidateSectorTable - fail to validate 3 "},
        {"entry N past the stored size",
         editTable([](std::vector<uint32_t>& t) { t[4] = 0x7FFFFFF0; }), nullptr, nullptr, nullptr,
         true, "ValidateSectorTable - fail to validate 4 2147483632 "},
        {"entry 1 below entry 0", editTable([](std::vector<uint32_t>& t) { t[0] = t[1]; }), nullptr,
         nullptr, nullptr, true, "ValidateSectorTable - fail to validate 1 "},
        {"a last sector stored longer than it decodes", [](ArchiveFile& f) { f.methods.clear(); },
         nullptr, [](BlockEntry& e) { e.fileSize = 3 * 512 + 100; }, nullptr, false,
         "ProcessSectors - transform error 3, 512 100"},
        {"a checksum table longer than 4N",
         editTable([](std::vector<uint32_t>& t) { t[5] = t[4] + 17; }), nullptr, nullptr, nullptr,
         true, "InitializeChecksumTable - fail to validate checksum 17 16"},
        {"a checksum table that does not decompress",
         editTable([](std::vector<uint32_t>& t) { t[5] = t[4] + 15; }), nullptr, nullptr, nullptr,
         true, "InitializeChecksumTable - fail to decompress checksum 15"},
        {"a checksum table past the stored size", editTable([](std::vector<uint32_t>& t) {
             // Moving both ends by one keeps the length of the checksum table valid and puts just
             // its end past the stored size, so the bounds check is what must catch it.
             t[4] += 1;
             t[5] += 1;
         }),
         nullptr, nullptr, nullptr, true, "InitializeChecksumTable - checksum table ends at "},
        {"the wrong key (another name)", [](ArchiveFile& f) { f.flags |= kEnciphered; }, nullptr,
         nullptr, "other.bin", true, "ValidateSectorTable - fail to validate "},
        {"a table past the archive's end", nullptr, nullptr,
         [this](BlockEntry& e) { e.position = static_cast<int64_t>(built_.archiveSize) - 10; },
         nullptr, true, "ReadRaw - stored bytes at "},
        {"a file size beyond 4 GiB", nullptr, nullptr,
         [](BlockEntry& e) { e.fileSize = int64_t{1} << 33; }, nullptr, true,
         "InitializeSectorTable - a file of 8589934592 bytes stored in "},
        {"more sectors than the stored bytes hold", nullptr, nullptr,
         [](BlockEntry& e) { e.fileSize = 2000 * 512; }, nullptr, true,
         "InitializeSectorTable - 2000 sectors do not fit in "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArchiveFile file = Encoded("file.bin", content, kZComp);
        if (c.build)
            c.build(file);
        BuiltArchive built = ArchiveBuilder().SetSectorShift(0).AddFile(file).Build();
        if (c.damage)
            c.damage(built);
        OpenBuilt(built);
        // A changed copy of the entry goes to OpenFile, so position or size can be falsified
        // without rebuilding the archive. The change is applied after OpenBuilt because one case
        // reads built_.archiveSize.
        BlockEntry entry = built_.EntryOf(0);
        if (c.entry)
            c.entry(entry);
        HZFILE handle = OpenFile(0, 0, &entry, c.openName);
        // The open itself has to succeed even with damaged tables, since these are looked at no
        // earlier than the first read.
        ASSERT_NE(handle, nullptr);
        std::string bytes;
        ClearErrors();
        // Limits the request to the claimed file size: 1636 bytes for the shortened entry, 2048
        // for the enlarged ones. The same count appears in the newest message.
        const auto count = static_cast<uint32_t>(std::min<int64_t>(4 * 512, entry.fileSize));
        EXPECT_FALSE(ReadAt(handle, 0, count, &bytes));
        EXPECT_TRUE(ChainHasPrefix(c.message)) << "newest: " << NewestMessage();
        EXPECT_TRUE(ChainHasPrefix("'HandleReadZQVFileError' error handler disabled for '"));
        EXPECT_EQ(NewestMessage(),
                  "kovex_read - fail to repair offset 0 amount " + std::to_string(count));
        if (c.tableFailure) {
            // The read function is left as it was: the next read tries the tables again.
            EXPECT_EQ(handle->record->readFunction, &CallInitializeAndRead);
            EXPECT_TRUE(ChainHasPrefix("InitializeAndRead - fail to repair offset 0 amount "));
            // Clears the first failure's messages, so the prefix found next proves that the tables
            // were tried a second time.
            ClearErrors();
            EXPECT_FALSE(ReadAt(handle, 600, 10, &bytes));
            EXPECT_TRUE(ChainHasPrefix(c.message)) << "newest: " << NewestMessage();
        } else {
            EXPECT_TRUE(ChainHasPrefix("'HandleNonStreamableFileError' error handler disabled"));
            EXPECT_TRUE(ChainHasPrefix("ReadData - fail to repair non-streamed file offset 0"));
        }
        ReleaseFileHandle(handle);
    }
}

// Flips the lowest and the highest bit of each stored byte in turn, covering the sector table, the
// sectors and the checksum table. A damaged file may refuse a read, but a read that reports
// success has to deliver the original content.
TEST_F(SectorReadTest, EveryFlippedByteFailsOrReadsTheTrueBytes) {
    const std::string content = SampleContent(3 * 512 + 40, 18);
    OpenBuilt(ArchiveBuilder()
                  .SetSectorShift(0)
                  .AddFile(Encoded("file.bin", content, kZComp | kAdjusted,
                                   {{System_ZComp::kMethodZlib, 0}}, SectorChecksums::kAll))
                  .Build());
    const BuiltArchive good = built_;
    const uint32_t stored = good.files[0].storedSize;
    for (uint32_t at = 0; at < stored; ++at) {
        for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
            SCOPED_TRACE("byte " + std::to_string(at) + " bit " + std::to_string(bit));
            BuiltArchive damaged = good;
            damaged.bytes[damaged.HostOffset(0, at)] ^= static_cast<char>(bit);
            OpenBuilt(damaged);
            HZFILE file = OpenFile(0);
            ASSERT_NE(file, nullptr);
            std::string bytes;
            if (ReadAt(file, 0, static_cast<uint32_t>(content.size()), &bytes)) {
                EXPECT_EQ(bytes, content);
            }
            // Uses the same handle after the first read, whether that failed or not. Bytes 500 to
            // 529 lie in sectors 0 and 1, so this goes through the sector cache instead of the
            // aligned path.
            if (ReadAt(file, 500, 30, &bytes)) {
                EXPECT_EQ(bytes, content.substr(500, 30));
            }
            ReleaseFileHandle(file);
        }
    }
}

TEST_F(SectorReadTest, ArchiveCutInsideTheFileFailsEveryRead) {
    const std::string content = SampleContent(3 * 512 + 40, 19);
    OpenBuilt(ArchiveBuilder()
                  .SetSectorShift(0)
                  .AddFile(Encoded("file.bin", content, kZComp, {{System_ZComp::kMethodBzip2, 0}},
                                   SectorChecksums::kAll))
                  .Build());
    const size_t start = built_.HostOffset(0, 0);
    // Starts one byte short of the complete file and shrinks in steps of 7 down to the file's
    // start. Even the first cut must fail the read, since it takes the last byte of the checksum
    // table. cut is unsigned, so the break below stops it from wrapping round to a huge value when
    // it is less than 7.
    for (size_t cut = start + built_.files[0].storedSize - 1; cut >= start; cut -= 7) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        std::filesystem::resize_file(path_, cut);  // after the open: the stored bytes are short
        HZFILE file = OpenFile(0);
        ASSERT_NE(file, nullptr);
        std::string bytes;
        EXPECT_FALSE(ReadAt(file, 0, static_cast<uint32_t>(content.size()), &bytes));
        ReleaseFileHandle(file);
        if (cut < 7)
            break;
    }
}

TEST_F(SectorReadTest, StreamedArchiveFileAsksForTheTableRepair) {
    OpenBuilt(ArchiveBuilder()
                  .SetSectorShift(0)
                  .AddFile(Encoded("file.bin", SampleContent(2000, 20), kZComp))
                  .Build());
    // Leaves 8 bytes of the sector table, so the table read comes up short.
    std::filesystem::resize_file(path_, built_.HostOffset(0, 8));
    Corvalen::File::StreamRecord* stream = ZFileGetBaseFile(context_->stream);
    ASSERT_NE(stream, nullptr);
    int streamingPart = 0;
    stream->extension = &streamingPart;  // what a streamed file's core stream carries
    HZFILE file = OpenFile(0);
    ASSERT_NE(file, nullptr);
    std::string bytes;
    ClearErrors();
    EXPECT_FALSE(ReadAt(file, 0, 2000, &bytes));
    // 2000 bytes make four sectors. The 24 bytes asked for are six entries, N + 2, although this
    // file was built without checksums.
    EXPECT_TRUE(ChainHasMessage(
        "InitializeSectorTable - fail to read sector table of size:24, streaming:1"));
    EXPECT_TRUE(ChainHasMessage("'HandleInitSectorTableError' error handler disabled for '" +
                                Description(0) + "'."));
    // For a streamed archive the failed table read must not go to the handler that non-streamed
    // files use.
    EXPECT_FALSE(ChainHasMessage("'HandleNonStreamableFileError' error handler disabled for '" +
                                 Description(0) + "'."));
    ReleaseFileHandle(file);
    // The extension points to a local variable of this test, so it is removed before that variable
    // goes out of scope.
    stream->extension = nullptr;
}

}  // namespace
}  // namespace System_Kovex
