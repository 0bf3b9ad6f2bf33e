/*
 * Checks the patch reader, its transforms and the buffer under them, on patches built by the
 * Kovex::testing helpers or spelled out byte by byte. ApplyPatch takes a patch through ReadPatch
 * and Apply and turns a failure into a marker string, so one comparison covers both the outcome
 * and the content; ReadError does the same for the reader's message. Tables of named cases run
 * under SCOPED_TRACE, which puts the case into a failure report. Checks on the error chain rely on
 * the fixture clearing it before each test, and on ClearErrors between checks within a test.
 */
#include "archive/patch/patch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "archive/builder/patch_builder.h"
#include "archive/patch/patch_transforms.h"
#include "archive/testing/archive_test_util.h"
#include "core/hash/tables.h"
#include "core/memory/memory.h"

namespace Corvalen::Patch {
namespace {

using Kovex::testing::ChainHasMessage;
using Kovex::testing::ClearErrors;
using Kovex::testing::Crc32Of;
using Kovex::testing::DiffStep;
using Kovex::testing::Md5Of;
using Kovex::testing::NewestCode;

const uint8_t* Bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// Reads `patch` from memory and applies it to `source` into a target of `targetLength` bytes;
// the target, or "<read failed: ...>" / "<apply failed>".
std::string ApplyPatch(const std::string& patch, const std::string& source, size_t targetLength) {
    std::string error;
    std::unique_ptr<Patch> read(
        ReadPatch(PatchBuffer::OverMemory(patch.data(), patch.size()), &error));
    if (read == nullptr)
        return "<read failed: " + error + ">";
    // Filled with 0x55 and not with zeros, so that a byte Apply leaves unwritten cannot pass for
    // one of the zeros in `target_`.
    std::string target(targetLength, '\x55');
    if (!read->Apply(Bytes(source), static_cast<uint32_t>(source.size()),
                     reinterpret_cast<uint8_t*>(target.data()),
                     static_cast<uint32_t>(target.size())))
        return "<apply failed>";
    return target;
}

// The reader's message for `patch`, or "<read>" when it is accepted, so that a patch which reads
// by surprise fails the comparison with a clear text.
std::string ReadError(const std::string& patch) {
    std::string error;
    std::unique_ptr<Patch> read(
        ReadPatch(PatchBuffer::OverMemory(patch.data(), patch.size()), &error));
    return read == nullptr ? error : "<read>";
}

class PatchTest : public ::testing::Test {
protected:
    void SetUp() override { ClearErrors(); }

    const std::string source_ = Kovex::testing::SampleContent(5000, 3);
    // 5318 bytes: 5000 of sample content with 50 overwritten in place at 100, 14 inserted at 2000,
    // then 300 zeros and 4 letters. The insertion moves everything after it 14 bytes on, so the
    // old and new positions of a difference drift apart.
    const std::string target_ = [] {
        std::string t = Kovex::testing::SampleContent(5000, 3);
        t.replace(100, 50, std::string(50, 'x'));
        t.insert(2000, "inserted bytes");
        return t + std::string(300, '\0') + "tail";
    }();
};

TEST_F(PatchTest, WellFormedPatchesTurnTheirSourceIntoTheTarget) {
    using Kovex::testing::Chunk;
    using Kovex::testing::MakeLegacyPatch;
    using Kovex::testing::MakeV2Patch;
    using Kovex::testing::Md5Chunk;
    using Kovex::testing::PtchChunk;
    using Kovex::testing::XfrmChunk;
    const std::string& s = source_;
    const std::string& t = target_;
    const std::string md5 = Md5Chunk(Md5Of(s), Md5Of(t));
    const std::string diff = Kovex::testing::DiffOf(s, t);
    // The parts are also built singly, so that cases can put other chunks before and between them,
    // which MakeV2Patch is not asked to do here.
    const std::string ptch =
        PtchChunk(static_cast<uint32_t>(s.size()), static_cast<uint32_t>(t.size()));
    struct Case {
        const char* name;
        std::string patch;
        std::string source;
        std::string target;
        const char* typeName;
        uint32_t transform;
    };
    // The hand-built cases keep the order PTCH, MD5_, XFRM and put other chunks around them, an
    // empty one included; the reader has to step over those. The legacy flags 1, 2, 4 and 16 must
    // be reported as the same transform constants that the new style uses. With an empty target
    // ApplyBsDiff does not enter its loop and succeeds only if its blocks are empty too.
    const Case cases[] = {
        {"new style copy", MakeV2Patch(s, s, kTransformCopy), s, s, "v2patch", kTransformCopy},
        {"new style difference", MakeV2Patch(s, t, kTransformBsdp), s, t, "v2patch",
         kTransformBsdp},
        {"new style packed difference", MakeV2Patch(s, t, kTransformBsd0), s, t, "v2patch",
         kTransformBsd0},
        {"chunks before PTCH and between are skipped",
         Chunk("JUNK", "abc") + ptch + Chunk("SKIP", "12345") + md5 + Chunk("MORE", "") +
             XfrmChunk(kTransformBsdp, diff),
         s, t, "v2patch", kTransformBsdp},
        {"a second PTCH chunk counts 16 bytes", ptch + md5 + ptch + XfrmChunk(kTransformBsdp, diff),
         s, t, "v2patch", kTransformBsdp},
        {"legacy copy", MakeLegacyPatch(s, t, 1), s, t, "legacy", kTransformCopy},
        {"legacy difference", MakeLegacyPatch(s, t, 2), s, t, "legacy", kTransformBsdp},
        {"legacy packed difference", MakeLegacyPatch(s, t, 4), s, t, "legacy", kTransformBsd0},
        {"legacy target as is", MakeLegacyPatch(s, t, 16), s, t, "legacy", kTransformCpog},
        {"a source longer than the target", MakeV2Patch(t, s, kTransformBsd0), t, s, "v2patch",
         kTransformBsd0},
        {"an empty target", MakeV2Patch(s, "", kTransformBsdp), s, "", "v2patch", kTransformBsdp},
    };
    // Each patch is read once for its getters and Verify, then applied by two routes, Patch::Apply
    // and ApplyMemoryPatch, which have to give the same bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        std::unique_ptr<Patch> patch(
            ReadPatch(PatchBuffer::OverMemory(c.patch.data(), c.patch.size()), &error));
        ASSERT_NE(patch, nullptr) << error;
        EXPECT_STREQ(patch->GetTypeName(), c.typeName);
        EXPECT_EQ(patch->GetTransformType(), c.transform);
        EXPECT_EQ(patch->GetSourceSize(), c.source.size());
        EXPECT_EQ(patch->GetTargetSize(), c.target.size());
        EXPECT_TRUE(patch->Verify(Bytes(c.source), static_cast<uint32_t>(c.source.size()), &error));
        const std::string applied = ApplyPatch(c.patch, c.source, c.target.size());
        EXPECT_EQ(Md5Of(applied), Md5Of(c.target));
        EXPECT_EQ(applied, c.target);
        // The delta layer's applier.
        std::string target(c.target.size(), '\0');
        EXPECT_TRUE(ApplyMemoryPatch(c.patch.data(), static_cast<uint32_t>(c.patch.size()),
                                     target.data(), static_cast<uint32_t>(target.size()),
                                     c.source.data(), static_cast<uint32_t>(c.source.size())));
        EXPECT_EQ(target, c.target);
    }
}

TEST_F(PatchTest, ReadingFailuresSayWhy) {
    using Kovex::testing::Chunk;
    using Kovex::testing::MakeLegacyPatch;
    using Kovex::testing::Md5Chunk;
    using Kovex::testing::PtchChunk;
    using Kovex::testing::XfrmChunk;
    const std::string ptch = PtchChunk(4, 4);
    // Two digests of 16 bytes, so the 30 bytes that `md5.substr(0, 30)` keeps below cannot hold
    // both.
    const std::string md5 = Md5Chunk(std::string(16, 'a'), std::string(16, 'b'));
    std::string xfrmPastEnd = XfrmChunk(kTransformBsdp, std::string(40, 'd'));
    // The payload starts at byte 12 of the chunk, so 30 bytes keep 18 of its 40 while the head
    // stays as it was.
    xfrmPastEnd.resize(30);
    struct Case {
        const char* name;
        std::string patch;
        const char* error;
    };
    // The message shows how far the reader came. While no PTCH chunk is found, the patch is taken
    // as old style, which needs 24 bytes and has its header size checked before its version. Once
    // PTCH is found there is no way back, and the messages speak of the new style. A chunk of size
    // 0 stops the search, so the chunks behind it go unseen. An XFRM chunk of size 10 is refused
    // because its head alone takes 12 bytes.
    const Case cases[] = {
        {"fewer than 8 bytes are read as legacy", "PTCH",
         "Failed to read old-style header - too short?"},
        {"fewer than 24 bytes", std::string(20, '\x18'),
         "Failed to read old-style header - too short?"},
        {"version 3", MakeLegacyPatch(2, 0, 0, 0, "", 24, 3), "Old style patch - version mismatch"},
        {"header size 20 beats a wrong version", MakeLegacyPatch(2, 0, 0, 0, "", 20, 3),
         "Old style patch - header size mismatch"},
        {"transform flag 8", MakeLegacyPatch(8, 0, 0, 0, ""),
         "Old style patch - Invalid flag for transform type"},
        {"PTCH without MD5_ (and no legacy attempt)", ptch + std::string(30, '\0'),
         "New style patch - couldn't find MD5 chunk"},
        {"MD5_ without XFRM", ptch + md5, "New style patch - couldn't find transform chunk"},
        {"a chunk of size 0 ends the search",
         ptch + md5 + Chunk("ZERO", "", 0) + XfrmChunk(kTransformCopy, ""),
         "New style patch - couldn't find transform chunk"},
        {"a chunk of size 0 before PTCH makes it legacy",
         Chunk("ZERO", std::string(20, '\0'), 0) + ptch, "Old style patch - header size mismatch"},
        {"PTCH cut short", std::string(8, '\0') + "PTCH" + std::string(4, '\0'),
         "Failed to read old-style header - too short?"},
        {"PTCH cut short, long patch",
         Chunk("SKIP", std::string(20, '\0')) + std::string("PTCH\x10\0\0\0\0\0", 10),
         "New style patch - chunk passes the end of the patch"},
        {"MD5_ cut short", ptch + md5.substr(0, 30),
         "New style patch - chunk passes the end of the patch"},
        {"XFRM payload past the end", ptch + md5 + xfrmPastEnd,
         "New style patch - chunk passes the end of the patch"},
        {"XFRM shorter than its head", ptch + md5 + Chunk("XFRM", "COPY", 10),
         "New style patch - chunk passes the end of the patch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadError(c.patch), c.error);
        // The entry point without an error string has to refuse the same patches.
        EXPECT_EQ(ReadMemoryPatch(c.patch.data(), c.patch.size()), nullptr);
    }
}

TEST_F(PatchTest, TransformsRefuseWhatTheyCannotApply) {
    using Kovex::testing::MakeLegacyPatch;
    using Kovex::testing::MakeV2Patch;
    const std::string& s = source_;

    // A copy of different lengths reports the transform, the payload and both lengths.
    EXPECT_EQ(ApplyPatch(MakeV2Patch(s, s, kTransformCopy), s, s.size() + 1), "<apply failed>");
    // The code is `kFileInvalid` from ApplyTransform. Its copy branch asks for equal lengths, so
    // 5001 against 5000 falls through to the error at the end of that function; the 0 in the text
    // is the empty payload.
    EXPECT_EQ(NewestCode(), 1006);
    EXPECT_TRUE(ChainHasMessage("ApplyTransform - apply patch error " +
                                std::to_string(kTransformCopy) + " 0 5001 5000"));
    ClearErrors();
    // The lengths agree here, so it is the unknown type alone that matches no branch and ends at
    // the same message.
    EXPECT_EQ(ApplyPatch(MakeV2Patch(s, s, FourCC("ABCD")), s, s.size()), "<apply failed>");
    EXPECT_TRUE(ChainHasMessage("ApplyTransform - apply patch error " +
                                std::to_string(FourCC("ABCD")) + " 0 5000 5000"));

    // "COUP" fails in both formats and says nothing.
    ClearErrors();
    EXPECT_EQ(ApplyPatch(MakeV2Patch(s, s, kTransformCoup), s, s.size()), "<apply failed>");
    // The reader accepts flag 32, unlike flag 8 in the test above; the refusal comes only when the
    // patch is applied.
    EXPECT_EQ(ApplyPatch(MakeLegacyPatch(s, s, 32), s, s.size()), "<apply failed>");
    EXPECT_EQ(Error::GetErrorChain(), nullptr);

    // Legacy: the source is checked before the transform runs.
    std::string other = s;
    // One flipped bit keeps the length, so only the checksum can tell this source from the right
    // one. The second call below changes the length instead.
    other[10] ^= 1;
    EXPECT_EQ(ApplyPatch(MakeLegacyPatch(s, target_, 2), other, target_.size()), "<apply failed>");
    EXPECT_EQ(ApplyPatch(MakeLegacyPatch(s, target_, 2), s + "x", target_.size()),
              "<apply failed>");
    // The source is the right one this time; the target is one byte too short for the copy.
    EXPECT_EQ(ApplyPatch(MakeLegacyPatch(s, target_, 1), s, target_.size() - 1), "<apply failed>");
    EXPECT_EQ(Error::GetErrorChain(), nullptr);
}

TEST_F(PatchTest, DifferencesAddOnlyExistingSourceBytesAndConsumeEveryBlock) {
    using Kovex::testing::MakeBsDiff;
    const std::string source = "ABCDEFGH";
    // `targetLength` has to equal the new size in the header, or ApplyBsDiff refuses before the
    // first step. The '?' filling would show a byte that no step had written.
    const auto apply = [&source](const std::string& difference, size_t targetLength) {
        std::string target(targetLength, '?');
        if (!ApplyBsDiff(Bytes(difference), difference.size(),
                         reinterpret_cast<uint8_t*>(target.data()),
                         static_cast<uint32_t>(target.size()), Bytes(source),
                         static_cast<uint32_t>(source.size())))
            return std::string("<failed>");
        return target;
    };
    // Step 1: bytes 0-2 add source 0-2 ("ABC" + 1), 2 extra bytes, old position to 3 - 5 = -2.
    // Step 2: 4 bytes at old position -2: the first two have no source byte and stay as they
    // are, the next two add "AB".
    const std::string diff("\x01\x01\x01\x10\x11\0\0", 7);
    // The blocks add up to the target: 3 + 4 difference bytes and 2 extra bytes make 9.
    const std::string hand = MakeBsDiff({{3, 2, -5}, {4, 0, 0}}, diff, "xy", 9);
    EXPECT_EQ(apply(hand, 9), std::string("BCDxy\x10\x11"
                                          "AB",
                                          9));
    // Old positions past the source's end add nothing either.
    EXPECT_EQ(apply(MakeBsDiff({{2, 0, 100}, {2, 0, 0}}, "\x01\x01\x01\x01", "", 4), 4),
              "BC\x01\x01");

    struct Case {
        const char* name;
        std::string difference;
    };
    // Made by length, because a string built from a plain literal would end at its first zero
    // byte.
    const std::string z2(2, '\0');
    const std::string z3(3, '\0');
    const std::string z4(4, '\0');
    // One step makes all 5 bytes: three zero differences leave "ABC" of the source as it is, and
    // two extra bytes follow. The cases below vary this patch.
    const std::string good = MakeBsDiff({{3, 2, 0}}, z3, "xy", 5);
    ASSERT_EQ(apply(good, 5), "ABCxy");
    std::string badMagic = good;
    badMagic[7] = '1';
    std::string negativeControl = good;
    // Byte 11 is the top byte of the little-endian control length at offset 8. Its high bit is the
    // sign, so the length of one step, 12, now reads as -12.
    negativeControl[11] = '\x80';
    // Besides the header checks, a case fails either at a bound tested before a copy or at the
    // last test, which wants every block used up. The spare step is of the second kind: the loop
    // ends at 5 bytes with 12 of 24 control bytes read. When steps run out, 3 of 5 bytes are
    // written and no further 12 control bytes exist. The cut to 40 bytes ends inside the control
    // block, which lies at 32 to 44.
    const Case cases[] = {
        {"one spare byte in the extra block", MakeBsDiff({{3, 2, 0}}, z3, "xyz", 5)},
        {"one spare byte in the difference block", MakeBsDiff({{3, 2, 0}}, z4, "xy", 5)},
        {"a spare step", MakeBsDiff({{3, 2, 0}, {0, 0, 0}}, z3, "xy", 5)},
        {"the target size field differs", MakeBsDiff({{3, 2, 0}}, z3, "xy", 6)},
        {"x passes the target", MakeBsDiff({{6, 0, 0}}, std::string(6, '\0'), "", 5)},
        {"x passes the difference block", MakeBsDiff({{3, 2, 0}}, z2, "xyz", 5)},
        {"y passes the target", MakeBsDiff({{3, 3, 0}}, z3, "xyz", 5)},
        {"y passes the extra block", MakeBsDiff({{3, 2, 0}}, z3, "x", 5)},
        {"negative x", MakeBsDiff({{-3, 2, 0}}, z3, "xy", 5)},
        {"negative y", MakeBsDiff({{3, -2, 0}}, z3, "xy", 5)},
        {"steps run out", MakeBsDiff({{3, 0, 0}}, z3, "xy", 5)},
        {"negative control length", negativeControl},
        {"bad magic", badMagic},
        {"shorter than its header", good.substr(0, 31)},
        {"blocks past the end", good.substr(0, 40)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apply(c.difference, 5), "<failed>");
    }
    // An empty target needs empty blocks.
    EXPECT_EQ(apply(MakeBsDiff({}, "", "", 0), 0), "");
    // No step runs for an empty target, so the one extra byte stays unused and the last test
    // fails.
    EXPECT_EQ(apply(MakeBsDiff({}, "", "x", 0), 0), "<failed>");
}

TEST_F(PatchTest, PackedRunsAreBoundedByWhatTheyCanProduce) {
    const auto unpack = [](const std::string& packed, uint32_t adjustment) {
        // Goes in as the packed length and comes back as the unpacked one. The result needs it,
        // because the output can hold zero bytes.
        uint64_t size = packed.size();
        uint8_t* out = UnpackPatchBuffer(Bytes(packed), &size, adjustment);
        if (out == nullptr)
            return std::string("<refused>");
        std::string result(reinterpret_cast<char*>(out), size);
        Memory::Free(out);
        return result;
    };
    struct Case {
        const char* name;
        std::string packed;
        uint32_t adjustment;
        std::string unpacked;
    };
    // Four bytes of little-endian size come first, then the runs. The low seven bits of a control
    // byte plus one give the length, and the high bit marks literal bytes: 0x83 is four literals,
    // 0x05 six zeros, 0x80 one literal. Where the size is 3, the run of four is cut to "abc". 0x85
    // asks for six literals with two left in the input, so the other four stay zero.
    const Case cases[] = {
        {"a literal run of four",
         std::string("\x0A\0\0\0\x83"
                     "abcd",
                     9),
         0, std::string("abcd\0\0\0\0\0\0", 10)},
        {"a zero run of six", std::string("\x07\0\0\0\x05\x80z", 7), 0,
         std::string("\0\0\0\0\0\0z", 7)},
        {"runs past the size are cut",
         std::string("\x03\0\0\0\x83"
                     "abcd\x10",
                     10),
         0, "abc"},
        {"a literal run past the input is zero-filled",
         std::string("\x06\0\0\0\x85"
                     "ab",
                     7),
         0, std::string("ab\0\0\0\0", 6)},
        {"no runs, no bytes", std::string("\0\0\0\0", 4), 0, ""},
        {"bytes without runs", std::string("\x02\0\0\0", 4), 0, "<refused>"},
        {"legacy adjustment",
         std::string("\x1A\0\0\0\x81"
                     "ab",
                     7),
         24, "ab"},
        {"a size below the adjustment (would wrap)",
         std::string("\x17\0\0\0\x81"
                     "ab",
                     7),
         24, "<refused>"},
        {"more than 128 bytes a packed byte", std::string("\x01\x01\0\0\x7F", 5), 0, "<refused>"},
        {"exactly 128 bytes a packed byte", std::string("\x00\x01\0\0\x7F\x7F", 6), 0,
         std::string(256, '\0')},
        {"a gigabyte from two bytes", std::string("\0\0\0\x40\x7F\x7F", 6), 0, "<refused>"},
        {"shorter than its size field", std::string("\x01\0\0", 3), 0, "<refused>"},
    };
    // The size limit is 128 times the bytes after the size field. 0x0101 is 257, too much for one
    // byte; 0x0100 is 256 and just fits two; 0x40000000 from two bytes is refused before anything
    // is allocated. With adjustment 24, 0x1A means 26 - 24 = 2 bytes, while 0x17 is 23 and is
    // refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unpack(c.packed, c.adjustment), c.unpacked);
    }

    // A legacy packed patch whose size field is below 24 is refused, not unpacked to 4 GiB.
    const std::string s = "ABCD";
    // The size field says 16. Less 24 in 32 bits, that would wrap to 4294967288.
    std::string tiny = std::string("\x10\0\0\0", 4) + std::string(8, '\x7F');
    const std::string legacy = Kovex::testing::MakeLegacyPatch(4, Crc32Of(s), 4, 4, tiny);
    EXPECT_EQ(ApplyPatch(legacy, s, 4), "<apply failed>");
}

TEST_F(PatchTest, VerifyNamesBothDigestsOrChecksums) {
    const std::string& s = source_;
    const std::string v2 = Kovex::testing::MakeV2Patch(s, target_, kTransformBsd0);
    std::unique_ptr<Patch> patch(ReadMemoryPatch(v2.data(), v2.size()));
    ASSERT_NE(patch, nullptr);
    std::string error;
    // Passing the target as the source makes both digests in the message known: the source's is
    // the expected one, the target's the actual one.
    EXPECT_FALSE(patch->Verify(Bytes(target_), static_cast<uint32_t>(target_.size()), &error));
    // Two digits for each of the 16 digest bytes, and the terminator.
    char expected[33];
    char actual[33];
    const std::string sourceMd5 = Md5Of(s);
    const std::string targetMd5 = Md5Of(target_);
    Hash::HexDigits(Bytes(sourceMd5), 16, expected);
    Hash::HexDigits(Bytes(targetMd5), 16, actual);
    EXPECT_EQ(error,
              std::string("(MD5 mismatch: expected 0x") + expected + ", actual 0x" + actual + ".)");

    const std::string legacy = Kovex::testing::MakeLegacyPatch(s, target_, 2);
    patch.reset(ReadMemoryPatch(legacy.data(), legacy.size()));
    ASSERT_NE(patch, nullptr);
    // The old style is checked by CRC32 and not by MD5, and its message prints eight digits with
    // leading zeros.
    EXPECT_FALSE(patch->Verify(Bytes(target_), static_cast<uint32_t>(target_.size()), &error));
    char text[80];
    std::snprintf(text, sizeof text, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)", Crc32Of(s),
                  Crc32Of(target_));
    EXPECT_EQ(error, text);
    // The error pointer may be null when the source matches.
    EXPECT_TRUE(patch->Verify(Bytes(s), static_cast<uint32_t>(s.size()), nullptr));
}

TEST_F(PatchTest, EveryTruncationFailsCleanly) {
    const std::string& s = source_;
    const std::string patches[] = {
        Kovex::testing::MakeV2Patch(s, target_, kTransformBsd0),
        Kovex::testing::MakeV2Patch(s, target_, kTransformBsdp),
        Kovex::testing::MakeLegacyPatch(s, target_, 4),
        Kovex::testing::MakeLegacyPatch(s, target_, 2),
    };
    for (size_t p = 0; p < std::size(patches); ++p) {
        const std::string& whole = patches[p];
        // Packed runs cut short leave zeros where they are missing (the delta layer's target MD5
        // catches that); every other cut must fail to read or to apply.
        const bool packedRunsOnly = p == 2;
        // The whole patch has to work first; otherwise the failures below would prove nothing
        // about the cuts.
        ASSERT_EQ(ApplyPatch(whole, s, target_.size()), target_);
        // Tries each length from 0 to 200, then every 37th: 237, 274 and so on.
        for (size_t cut = 0; cut < whole.size(); cut += cut < 200 ? 1 : 37) {
            SCOPED_TRACE(cut);
            // A copy of exactly `cut` bytes, so that a read past it is caught.
            std::vector<uint8_t> bytes(whole.begin(), whole.begin() + static_cast<long>(cut));
            std::string target(target_.size(), '\0');
            const bool applied = ApplyMemoryPatch(
                bytes.data(), static_cast<uint32_t>(cut), target.data(),
                static_cast<uint32_t>(target.size()), s.data(), static_cast<uint32_t>(s.size()));
            // A cut new style patch fails in the reader, because a chunk is then missing or passes
            // the end. A cut legacy difference fails in ApplyBsDiff, where a block no longer fits
            // or a step asks for bytes that are gone. Below 32 bytes the packed legacy patch has
            // too little left as well, so it is held to the same result.
            if (!packedRunsOnly || cut < 32) {
                EXPECT_FALSE(applied);
            }
        }
    }
}

// A stream that serves `bytes` and counts what it was asked; it fails reads at and past
// `failFrom`.
class TestStream final : public IStream {
public:
    explicit TestStream(std::string bytes) : bytes_(std::move(bytes)) {}
    uint64_t GetSize() override { return bytes_.size(); }
    bool Read(uint64_t offset, void* destination, uint64_t length) override {
        ++reads;
        // A read that ends exactly at `failFrom` still succeeds; one that crosses it fails as a
        // whole and copies nothing. With the default value no read of these tests fails.
        if (offset + length > failFrom)
            return false;
        std::memcpy(destination, bytes_.data() + offset, length);
        return true;
    }
    uint64_t failFrom = UINT64_MAX;
    int reads = 0;

private:
    std::string bytes_;
};

TEST_F(PatchTest, StreamBuffersLoadOnDemand) {
    const std::string v2 = Kovex::testing::MakeV2Patch(source_, target_, kTransformBsdp);
    TestStream stream(v2);
    // The raw pointer is kept to watch `loaded()`, so the test counts on the buffer staying alive
    // through ReadPatch and Apply.
    PatchBuffer* buffer = PatchBuffer::OverStream(&stream);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->loaded(), 0u);
    std::string error;
    std::unique_ptr<Patch> patch(ReadPatch(buffer, &error));
    ASSERT_NE(patch, nullptr) << error;
    // Reading took the chunk heads, not the payload.
    EXPECT_LT(buffer->loaded(), 100u);
    std::string target(target_.size(), '\0');
    ASSERT_TRUE(patch->Apply(Bytes(source_), static_cast<uint32_t>(source_.size()),
                             reinterpret_cast<uint8_t*>(target.data()),
                             static_cast<uint32_t>(target.size())));
    EXPECT_EQ(target, target_);
    EXPECT_EQ(buffer->loaded(), v2.size());

    // A stream that fails past the heads fails the application, not the reading.
    TestStream failing(v2);
    // The heads were just seen to take fewer than 100 bytes, so reading gets through and the load
    // of the payload is what fails.
    failing.failFrom = 100;
    patch.reset(ReadPatch(PatchBuffer::OverStream(&failing), &error));
    ASSERT_NE(patch, nullptr) << error;
    EXPECT_FALSE(patch->Apply(Bytes(source_), static_cast<uint32_t>(source_.size()),
                              reinterpret_cast<uint8_t*>(target.data()),
                              static_cast<uint32_t>(target.size())));
    TestStream broken(v2);
    // Now a read of even one byte fails, so the reader cannot get its first head.
    broken.failFrom = 0;
    EXPECT_EQ(ReadPatch(PatchBuffer::OverStream(&broken), &error), nullptr);
    EXPECT_EQ(error, "Failed to read the patch");

    uint8_t out[4];
    PatchBuffer* memory = PatchBuffer::OverMemory("abcdef", 6);
    // 2 + 4 ends exactly at the size, 6, and is allowed; 3 + 4 passes it by one.
    EXPECT_TRUE(memory->CopyOut(2, out, 4));
    EXPECT_EQ(std::memcmp(out, "cdef", 4), 0);
    EXPECT_FALSE(memory->CopyOut(3, out, 4));
    // Even an empty range is refused when it starts past the end.
    EXPECT_EQ(memory->Range(7, 0), nullptr);
    // No patch was read from this buffer, so the test deletes it itself.
    delete memory;
}

}  // namespace
}  // namespace Corvalen::Patch
