/*
 * Checks the zlib stage through its two public calls, with zlib's own `uncompress` as an
 * independent judge of the streams. The `Deflate` helper turns the stage's failure signal, a
 * length left at the capacity, into an empty vector, and most tests build their streams with it.
 * Window and level choices are read back from the two header bytes, failures are provoked by short
 * buffers and damaged streams, and the last test reads the calling thread's arena after a
 * compression.
 */
#include "archive/codec/zlib_stage.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

#include "archive/codec/codec_arena.h"
#include "archive/codec/codec_test_data.h"

namespace System_ZComp {
namespace {

using testing::Bytes;

// The 64 spare bytes matter for success too: a stream that exactly filled the buffer could not be
// told from a failure. The failed expectation does not stop the test, so the caller goes on with
// an empty stream.
Bytes Deflate(const Bytes& input, uint8_t level) {
    Bytes output(input.size() + 64);
    uint32_t length = static_cast<uint32_t>(output.size());
    ZlibCompress(output.data(), &length, input.data(), static_cast<uint32_t>(input.size()), level);
    EXPECT_LT(length, output.size());
    output.resize(length < output.size() ? length : 0);
    return output;
}

TEST(ZlibStageTest, WindowFollowsInputLength) {
    struct Case {
        uint32_t length;
        int bits;
    };
    // The pairs stand on either side of a power of two: 256 is not greater than 1 << 8 and stays
    // at 8, while 257 moves on to 9. Past 32768 the loop's limit of 15 decides, up to the largest
    // length.
    const Case cases[] = {{0, 8},     {1, 8},      {256, 8},    {257, 9},       {512, 9},
                          {513, 10},  {1024, 10},  {2048, 11},  {4096, 12},     {4097, 13},
                          {8192, 13}, {16384, 14}, {16385, 15}, {1u << 20, 15}, {UINT32_MAX, 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(ZlibWindowBits(c.length), c.bits);
    }
}

// The zlib header records the window and the level class, so both choices show in the stream.
TEST(ZlibStageTest, HeaderShowsWindowAndLevel) {
    struct Case {
        const char* name;
        size_t size;
        uint8_t level;
        int windowBits;  // as written: zlib raises a window of 8 to 9
        int levelClass;  // 0 fastest, 2 default, 3 best
    };
    const Case cases[] = {
        {"best, 16384 bytes", 16384, 1, 14, 3},
        {"fastest, 16385 bytes", 16385, 2, 15, 0},
        {"default, 4096 bytes", 4096, 0, 12, 2},
        {"other byte is default", 4096, 7, 12, 2},
        {"256 bytes", 256, 0, 9, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream = Deflate(testing::TextBytes(c.size), c.level);
        ASSERT_GE(stream.size(), 2u);
        EXPECT_EQ(stream[0] & 0x0F, Z_DEFLATED);
        // The high nibble holds the window bits less 8, so a 14-bit window is stored as 6.
        EXPECT_EQ((stream[0] >> 4) + 8, c.windowBits);
        EXPECT_EQ(stream[1] >> 6, c.levelClass);
    }
}

TEST(ZlibStageTest, RoundTripsAndMatchesZlibsOwnInflate) {
    for (uint8_t level : {0, 1, 2}) {
        SCOPED_TRACE(level);
        // Twice the largest window, so the input cannot fit in it whole.
        const Bytes input = testing::TextBytes(65536);
        const Bytes stream = Deflate(input, level);
        Bytes viaZlib(input.size());
        uLongf zlibLength = viaZlib.size();
        ASSERT_EQ(uncompress(viaZlib.data(), &zlibLength, stream.data(), stream.size()), Z_OK);
        EXPECT_EQ(viaZlib, input);

        Bytes output(input.size());
        // The capacity is exactly the input's size: the stream must end and its trailer be checked
        // without spare output room.
        uint32_t length = static_cast<uint32_t>(output.size());
        ASSERT_TRUE(ZlibDecompress(output.data(), &length, stream.data(),
                                   static_cast<uint32_t>(stream.size())));
        EXPECT_EQ(length, input.size());
        EXPECT_EQ(output, input);
    }
}

TEST(ZlibStageTest, CompressFailsWithoutRoom) {
    // Random bytes do not shrink, so 4096 of them cannot end within 4095 and `length` stays at the
    // capacity.
    const Bytes input = testing::RandomBytes(4096);
    Bytes output(4095);
    uint32_t length = static_cast<uint32_t>(output.size());
    ZlibCompress(output.data(), &length, input.data(), static_cast<uint32_t>(input.size()), 0);
    EXPECT_GE(length, output.size());
}

TEST(ZlibStageTest, DecompressRefusesBadStreams) {
    const Bytes input = testing::TextBytes(4096);
    const Bytes stream = Deflate(input, 0);
    Bytes badCheck = stream;
    // The last byte belongs to the Adler-32 trailer, so the data still inflates and only the check
    // fails.
    badCheck.back() ^= 1;
    Bytes rawDeflate(stream.begin() + 2, stream.end());
    struct Case {
        const char* name;
        Bytes stream;
        size_t capacity;
    };
    const Case cases[] = {
        {"one byte short of room", stream, input.size() - 1},
        {"check value wrong", badCheck, input.size()},
        {"truncated", Bytes(stream.begin(), stream.end() - 5), input.size()},
        {"no zlib header", rawDeflate, input.size()},
        {"empty", {}, input.size()},
    };
    // The cases share this thread's inflate state, so each one after the first also needs the
    // reset to clear a failed stream.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes output(c.capacity);
        uint32_t length = static_cast<uint32_t>(c.capacity);
        EXPECT_FALSE(ZlibDecompress(output.data(), &length, c.stream.data(),
                                    static_cast<uint32_t>(c.stream.size())));
    }
}

// A 16 KiB sector's deflate state lives in the thread's arena.
TEST(ZlibStageTest, TakesItsMemoryFromTheArena) {
    ZCompArena* arena = GetThreadArena();
    ASSERT_NE(arena, nullptr);
    Deflate(testing::TextBytes(16384), 0);
    // Measured after deflateEnd, so it counts on frees not moving `next` back. By zlib's
    // documented formula, 14 window bits and memory level 8 need about (1 << 16) + (1 << 17) =
    // 196608 bytes.
    const auto used = arena->next - arena->block;
    EXPECT_GT(used, 100000);
    EXPECT_LT(static_cast<size_t>(used), kArenaBlockSize);
}

}  // namespace
}  // namespace System_ZComp
