/*
 * Checks the bzip2 stage against its length contract: a round trip at several sizes, a compression
 * that cannot fit, and streams the decoder must refuse. Buffers are sized to the exact capacity
 * under test, and length is set again before each call because the stage overwrites it.
 */
#include "archive/codec/bzip2_stage.h"

#include <gtest/gtest.h>

#include <vector>

#include "archive/codec/codec_test_data.h"

namespace System_ZComp {
namespace {

using testing::Bytes;

TEST(Bzip2StageTest, RoundTrips) {
    for (size_t size : {size_t{1000}, size_t{4096}, size_t{65536}}) {
        SCOPED_TRACE(size);
        const Bytes input = testing::TextBytes(size);
        Bytes stream(input.size());
        // The capacity is one byte below the input size, so a successful result is always distinct
        // from the failure value, which equals the input size.
        uint32_t length = static_cast<uint32_t>(stream.size() - 1);
        Bzip2Compress(stream.data(), &length, input.data(), static_cast<uint32_t>(input.size()), 0);
        ASSERT_LT(length, input.size() - 1);
        stream.resize(length);
        ASSERT_GE(stream.size(), 4u);
        EXPECT_EQ(stream[3], '9');  // "BZh9": 900 kB blocks

        Bytes output(input.size());
        length = static_cast<uint32_t>(output.size());
        ASSERT_TRUE(Bzip2Decompress(output.data(), &length, stream.data(),
                                    static_cast<uint32_t>(stream.size())));
        EXPECT_EQ(length, input.size());
        EXPECT_EQ(output, input);
    }
}

TEST(Bzip2StageTest, CompressFailureReportsTheInputLength) {
    // Random bytes do not compress, so the stream cannot fit into 4095 bytes and the stage has to
    // fail.
    const Bytes input = testing::RandomBytes(4096);
    Bytes output(4095);
    uint32_t length = static_cast<uint32_t>(output.size());
    Bzip2Compress(output.data(), &length, input.data(), static_cast<uint32_t>(input.size()), 0);
    EXPECT_EQ(length, input.size());
}

TEST(Bzip2StageTest, DecompressRefusesBadStreams) {
    const Bytes input = testing::TextBytes(4096);
    Bytes stream(input.size());
    uint32_t length = static_cast<uint32_t>(stream.size());
    Bzip2Compress(stream.data(), &length, input.data(), static_cast<uint32_t>(input.size()), 0);
    // A failed compression would report 4096 here, and the refusals below would then prove
    // nothing.
    ASSERT_LT(length, stream.size());
    stream.resize(length);
    Bytes damaged = stream;
    // One flipped bit in the middle leaves the stream's size and signature intact, so the decoder
    // has to notice the damage in the compressed data.
    damaged[damaged.size() / 2] ^= 0x10;
    struct Case {
        const char* name;
        Bytes stream;
        size_t capacity;
    };
    // The first case pairs an intact stream with 4095 bytes of room; the others have full room and
    // a bad stream, so each refusal has a single cause.
    const Case cases[] = {
        {"one byte short of room", stream, input.size() - 1},
        {"truncated", Bytes(stream.begin(), stream.end() - 3), input.size()},
        {"damaged", damaged, input.size()},
        {"not bzip2", testing::TextBytes(64), input.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes output(c.capacity);
        uint32_t produced = static_cast<uint32_t>(c.capacity);
        EXPECT_FALSE(Bzip2Decompress(output.data(), &produced, c.stream.data(),
                                     static_cast<uint32_t>(c.stream.size())));
    }
}

}  // namespace
}  // namespace System_ZComp
