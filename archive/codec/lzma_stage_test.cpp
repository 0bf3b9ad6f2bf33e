/*
 * Checks the LZMA stage in both directions: header bytes and room limits when compressing, and
 * whole, cut and altered streams when decompressing. The decoder tests build a stored unit with
 * one helper, change it where needed and pass it to another that turns a refusal into an empty
 * optional. The capacity given to the decoder matters as much as the bytes, because a stream
 * without an end marker is complete only once it fills the capacity. The arena test reads the
 * thread's arena right after a decode, so no other codec call may come between.
 */
#include "archive/codec/lzma_stage.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <optional>
#include <vector>

#include "archive/codec/codec_arena.h"
#include "archive/codec/codec_test_data.h"

namespace System_ZComp {
namespace {

using testing::Bytes;

Bytes Compress(const Bytes& input) {
    // Random input grows when compressed, so an eighth of the input plus 64 bytes is kept for
    // growth and the 14-byte header: 4096 bytes get 4672, an empty input 64.
    Bytes output(input.size() + input.size() / 8 + 64);
    uint32_t length = 0;
    EXPECT_EQ(LzmaCompressBuffer(input.data(), static_cast<uint32_t>(input.size()), output.data(),
                                 static_cast<uint32_t>(output.size()), &length),
              LZMA_COMPRESS_OK);
    output.resize(length);
    return output;
}

std::optional<Bytes> Decode(const Bytes& stored, size_t capacity) {
    // The copy is exactly as long as the stored bytes, so a memory checker can notice a read past
    // their end.
    Bytes input(stored);
    Bytes output(capacity);
    uint32_t length = static_cast<uint32_t>(capacity);
    if (!LzmaDecompress(output.data(), &length, input.data(), static_cast<uint32_t>(input.size())))
        return std::nullopt;
    EXPECT_LE(length, capacity);
    // An end marker can stop the stream below the capacity; the bytes not produced must go before
    // callers compare.
    output.resize(length);
    return output;
}

// liblzma's own LZMA1 encoder with an end marker, behind our header, as other writers make it.
Bytes WithEndMarker(const Bytes& input) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes output(kLzmaHeaderSize + input.size() + input.size() / 8 + 64, 0);
    // The raw encoder writes no header, so it starts at byte 14 and leaves zeros in front, to be
    // filled in below.
    size_t position = kLzmaHeaderSize;
    EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, input.data(), input.size(), output.data(),
                                     &position, output.size()),
              LZMA_OK);
    output.resize(position);
    // 2 * 45 + 0 * 9 + 3 = 93 = 0x5D. It has to agree with preset 6 (lc 3, lp 0, pb 2), or the
    // decoder would misread the stream.
    output[1] = 0x5D;
    output[4] = 0x80;  // 8 MiB dictionary
    for (int i = 6; i < 14; ++i)
        output[i] = 0xFF;  // size unknown
    return output;
}

TEST(LzmaStageTest, DictionaryIsTheNextPowerOfTwo) {
    struct Case {
        uint32_t length;
        uint32_t dictionary;
    };
    // A power of two moves up one step, 4096 to 8192, while 4095 stops at 4096. From 2^25 upwards
    // the result stays at 2^26.
    const Case cases[] = {{0, 1},
                          {1, 2},
                          {2, 4},
                          {3, 4},
                          {4095, 4096},
                          {4096, 8192},
                          {16384, 32768},
                          {(1u << 25) - 1, 1u << 25},
                          {1u << 25, 1u << 26},
                          {UINT32_MAX, 1u << 26}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(LzmaDictionarySize(c.length), c.dictionary);
    }
}

TEST(LzmaStageTest, WritesTheUnitHeader) {
    const Bytes input = testing::TextBytes(4096);
    const Bytes stored = Compress(input);
    ASSERT_GT(stored.size(), kLzmaHeaderSize);
    const Bytes header(stored.begin(), stored.begin() + kLzmaHeaderSize);
    // 0x00; lc 3, lp 0, pb 2; dictionary 8192; size 4096.
    EXPECT_EQ(header, Bytes({0x00, 0x5D, 0x00, 0x20, 0x00, 0x00, 0x00, 0x10, 0, 0, 0, 0, 0, 0}));
}

TEST(LzmaStageTest, RoundTripsWithAndWithoutEndMarker) {
    struct Case {
        const char* name;
        Bytes input;
    };
    const Case cases[] = {
        {"empty", {}},
        {"one byte", {0x42}},
        {"text 4096", testing::TextBytes(4096)},
        {"random 4096", testing::RandomBytes(4096)},
        {"zeros 16384", Bytes(16384, 0)},
        {"text 65536", testing::TextBytes(65536)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The capacity is the exact input size: without a marker, that is what tells the decoder
        // where the stream ends.
        EXPECT_EQ(Decode(Compress(c.input), c.input.size()), c.input);
        EXPECT_EQ(Decode(WithEndMarker(c.input), c.input.size()), c.input);
    }
}

// The size field is not read: a stream ends at its marker or where the capacity does.
TEST(LzmaStageTest, OutputIsCappedAtTheCapacity) {
    const Bytes input = testing::TextBytes(4096);
    const Bytes withMarker = WithEndMarker(input);
    // The marker stops this decode at 4096 bytes although 5000 would fit.
    EXPECT_EQ(Decode(withMarker, 5000), input);
    const Bytes head(input.begin(), input.begin() + 1000);
    EXPECT_EQ(Decode(withMarker, 1000), head);
    EXPECT_EQ(Decode(Compress(input), 1000), head);
    // A stream without marker that ends short of the capacity has lost its end.
    EXPECT_EQ(Decode(Compress(input), 5000), std::nullopt);
}

TEST(LzmaStageTest, CompressReportsNoRoom) {
    const Bytes input = testing::RandomBytes(4096);
    Bytes output(input.size());
    // 77 is an arbitrary value that shows whether a failed call wrote to the length.
    uint32_t length = 77;
    // 13 is one byte short of the header, 14 holds the header but no stream, and 4095 is still too
    // little for random data.
    for (uint32_t capacity : {0u, 1u, 13u, 14u, 100u, 4095u}) {
        SCOPED_TRACE(capacity);
        EXPECT_EQ(LzmaCompressBuffer(input.data(), static_cast<uint32_t>(input.size()),
                                     output.data(), capacity, &length),
                  LZMA_COMPRESS_NO_ROOM);
        EXPECT_EQ(length, 77u);
    }
    // 4000 differs from the input size of 4096, so the check below can tell a length set by the
    // failure from one left alone.
    uint32_t stageLength = 4000;
    LzmaCompress(output.data(), &stageLength, input.data(), static_cast<uint32_t>(input.size()), 0);
    EXPECT_EQ(stageLength, input.size());
}

TEST(LzmaStageTest, DecompressRefusesBadUnits) {
    const Bytes input = testing::TextBytes(4096);
    const Bytes good = Compress(input);
    auto with = [&](size_t at, uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    // Changes every seventh byte from byte 14 on; the header stays intact, so the refusal has to
    // come from the stream.
    Bytes damaged = good;
    for (size_t i = kLzmaHeaderSize; i < damaged.size(); i += 7)
        damaged[i] ^= 0x5A;
    struct Case {
        const char* name;
        Bytes stored;
    };
    // 224 = 4 * 45 + 4 * 9 + 8 is the largest properties byte, so 225 is the first one out of
    // range. 2 * 45 + 1 * 9 + 4 = 103 is in range but means lc 4 and lp 1, a sum of 5.
    const Case cases[] = {
        {"shorter than the header", Bytes(good.begin(), good.begin() + 13)},
        {"first byte not zero", with(0, 0x01)},
        {"properties above 224", with(1, 225)},
        {"lc + lp above 4", with(1, 2 * 45 + 1 * 9 + 4)},
        {"truncated stream", Bytes(good.begin(), good.end() - 8)},
        {"damaged stream", damaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Decode(c.stored, input.size()), std::nullopt);
    }
}

// A hostile dictionary size is bounded by the capacity before liblzma sees it.
TEST(LzmaStageTest, HugeDictionaryClaimDecodes) {
    const Bytes input = testing::TextBytes(4096);
    Bytes stored = Compress(input);
    // Bytes 2 to 5 are the dictionary size, which now reads 0xFFFFFFFF.
    for (int i = 2; i < 6; ++i)
        stored[i] = 0xFF;
    EXPECT_EQ(Decode(stored, input.size()), input);
}

// The decoder's state and dictionary for a 16 KiB sector live in the thread's arena.
TEST(LzmaStageTest, DecoderTakesItsMemoryFromTheArena) {
    const Bytes input = testing::TextBytes(16384);
    const Bytes stored = Compress(input);
    ZCompArena* arena = GetThreadArena();
    ASSERT_NE(arena, nullptr);
    // Compressing used the same arena, so it is emptied to keep that use out of the measurement.
    ResetArena(arena);
    ASSERT_EQ(Decode(stored, input.size()), input);
    const auto used = arena->next - arena->block;
    // More than the 16384 bytes of output means the decoder's memory came from here; staying below
    // the block size means one block was enough.
    EXPECT_GT(used, 16384);
    EXPECT_LT(static_cast<size_t>(used), kArenaBlockSize);
}

TEST(LzmaStageTest, EveryCutFails) {
    const Bytes input = testing::TextBytes(2048);
    const Bytes stored = Compress(input);
    // Cuts below 14 fail on the header, later ones because the output ends short of the capacity
    // with no marker.
    for (size_t cut = 0; cut < stored.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(Decode(Bytes(stored.begin(), stored.begin() + cut), input.size()), std::nullopt);
    }
}

}  // namespace
}  // namespace System_ZComp
