/*
 * Checks SHA-1 from three sides: known digests, agreement between different ways of feeding the
 * same bytes, and agreement between the two block functions. DigestOf gives the one-call result
 * that the chunk, split and alignment tests take as their reference, while Finish closes a context
 * that a test has fed itself. The remaining tests pin the edge cases and the memory layout that
 * callers depend on. Inputs come from fixed strings or seeded filler, so each run sees the same
 * bytes.
 */
#include "core/hash/sha1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "core/hash/sha1_accel.h"
#include "core/hash/test_util.h"

namespace Corvalen::Hash {
namespace {

using testing::PseudoRandomBytes;
using testing::ToHex;

// SHA1Buffer takes a signed 32-bit length, so `size` must fit in one. The largest input here is
// 1000000 bytes.
std::string DigestOf(const void* data, size_t size) {
    uint8_t digest[kSHA1DigestSize];
    SHA1Buffer(digest, data, static_cast<int32_t>(size));
    return ToHex(digest, sizeof digest);
}

// Spends the context: a test that wants another digest has to call SHA1Init again.
std::string Finish(SHA1Context* context) {
    uint8_t digest[kSHA1DigestSize];
    SHA1Final(context, digest);
    return ToHex(digest, sizeof digest);
}

TEST(SHA1Test, PublishedVectors) {
    struct Case {
        const char* input;
        const char* digest;
    };
    // FIPS 180 examples and the usual companions.
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnop"
         "qrlmnopqrsmnopqrstnopqrstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
    };
    // Each input goes through both one-call forms, so the string's own length and an explicit
    // length must lead to the same digest.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        uint8_t digest[kSHA1DigestSize];
        SHA1String(digest, c.input);
        EXPECT_EQ(ToHex(digest, sizeof digest), c.digest);
        EXPECT_EQ(DigestOf(c.input, std::strlen(c.input)), c.digest);
    }
}

TEST(SHA1Test, PaddingBoundaries) {
    struct Case {
        size_t length;
        const char* digest;
    };
    // Padding needs one marker byte and 8 length bytes. 55 bytes fill a block exactly (55 + 1 + 8
    // = 64), while 56 spill into a second one. 119 and 120 repeat that edge one block later, and
    // 63 to 65 straddle the block size itself.
    const Case cases[] = {
        {55, "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {56, "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {57, "f08f24908d682555111be7ff6f004e78283d989a"},
        {63, "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
        {64, "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {65, "11655326c708d70319be2610e8a57d9a5b959d3b"},
        {119, "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
        {120, "f34c1488385346a55709ba056ddd08280dd4c6d6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string input(c.length, 'a');
        EXPECT_EQ(DigestOf(input.data(), input.size()), c.digest);
    }
}

TEST(SHA1Test, MillionA) {
    const std::string input(1000000, 'a');
    EXPECT_EQ(DigestOf(input.data(), input.size()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");

    SHA1Context context;
    SHA1Init(&context);
    // 1000 is not a multiple of 64, so the buffered remainder changes between calls: 40 bytes
    // after the first, 16 after the second, 56 after the third.
    for (size_t done = 0; done < input.size(); done += 1000) {
        SHA1Update(&context, input.data() + done, 1000);
    }
    EXPECT_EQ(Finish(&context), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(SHA1Test, UnevenChunksMatchOneCall) {
    const std::vector<uint8_t> data = PseudoRandomBytes(5000, 5);
    const std::string whole = DigestOf(data.data(), data.size());

    struct Case {
        const char* name;
        std::vector<size_t> chunks;  // repeated until the data is used up
    };
    const Case cases[] = {
        {"single bytes", {1}},
        {"one short of a block", {63}},
        {"one past a block", {65}},
        {"mixed with empty updates", {0, 7, 64, 0, 1, 129, 55, 56, 3}},
        {"primes", {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SHA1Context context;
        SHA1Init(&context);
        size_t done = 0;
        // `n` counts updates and not bytes, so an empty chunk still moves on to the next size.
        // Every list needs at least one non-zero entry, or the loop would not end.
        for (size_t n = 0; done < data.size(); ++n) {
            // The last chunk is cut to what remains: with chunks of 63, 79 updates cover 4977
            // bytes and the final one takes 23.
            const size_t chunk = std::min(c.chunks[n % c.chunks.size()], data.size() - done);
            SHA1Update(&context, data.data() + done, static_cast<uint32_t>(chunk));
            done += chunk;
        }
        EXPECT_EQ(Finish(&context), whole);
    }
}

TEST(SHA1Test, EverySplitPointMatchesOneCall) {
    const std::vector<uint8_t> data = PseudoRandomBytes(200, 13);
    const std::string whole = DigestOf(data.data(), data.size());
    // Splits 0 and 200 make one of the two updates empty, and splits 64 and 128 fall exactly on a
    // block boundary, leaving nothing buffered.
    for (size_t split = 0; split <= data.size(); ++split) {
        SCOPED_TRACE(split);
        SHA1Context context;
        SHA1Init(&context);
        SHA1Update(&context, data.data(), static_cast<uint32_t>(split));
        SHA1Update(&context, data.data() + split, static_cast<uint32_t>(data.size() - split));
        EXPECT_EQ(Finish(&context), whole);
    }
}

TEST(SHA1Test, UnalignedInputGivesSameDigest) {
    const std::vector<uint8_t> data = PseudoRandomBytes(1000, 17);
    const std::string aligned = DigestOf(data.data(), data.size());
    // Offsets 1 to 15 give every displacement from the vector's start that is short of 16 bytes.
    // The message bytes stay the same, so only the address may differ between the digests.
    for (size_t offset = 1; offset < 16; ++offset) {
        SCOPED_TRACE(offset);
        std::vector<uint8_t> shifted(data.size() + offset);
        std::memcpy(shifted.data() + offset, data.data(), data.size());
        EXPECT_EQ(DigestOf(shifted.data() + offset, data.size()), aligned);
    }
}

// The published vectors above run through whichever block function this processor picks; this
// checks the other one against it, over single and multi-block calls from odd addresses.
TEST(SHA1Test, AcceleratedBlocksMatchPortable) {
    if (!internal::SHA1AccelAvailable()) {
        GTEST_SKIP() << "no SHA instructions on this processor";
    }
    // The 3 extra bytes make room for the largest offset: 40 blocks from +3 end exactly at the
    // last byte.
    const std::vector<uint8_t> data = PseudoRandomBytes(64 * 40 + 3, 23);
    for (size_t blocks : {1u, 2u, 3u, 17u, 40u}) {
        for (size_t offset : {0u, 1u, 3u}) {
            SCOPED_TRACE(::testing::Message() << blocks << " blocks at +" << offset);
            // Both functions start from the words SHA1Init sets, and both update their state in
            // place, so each needs its own copy.
            uint32_t portable[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
            uint32_t accelerated[5];
            std::memcpy(accelerated, portable, sizeof portable);
            internal::SHA1TransformPortable(portable, data.data() + offset, blocks);
            internal::SHA1TransformAccelerated(accelerated, data.data() + offset, blocks);
            EXPECT_EQ(std::memcmp(portable, accelerated, sizeof portable), 0);
        }
    }
}

TEST(SHA1Test, ZeroLengthUpdateLeavesContextUnchanged) {
    SHA1Context context;
    SHA1Init(&context);
    SHA1Update(&context, "abc", 3);
    SHA1Context before;
    // memcpy also carries over buffer bytes not yet written and any tail padding. The memcmp below
    // spans the whole object, and a plain assignment need not copy padding.
    std::memcpy(&before, &context, sizeof context);
    SHA1Update(&context, "xyz", 0);
    EXPECT_EQ(std::memcmp(&before, &context, sizeof context), 0);
}

TEST(SHA1Test, NullAndNegativeCountAsEmpty) {
    const char* kEmpty = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    uint8_t digest[kSHA1DigestSize];
    SHA1String(digest, nullptr);
    EXPECT_EQ(ToHex(digest, sizeof digest), kEmpty);
    // The pointer leads to real text, so the empty digest can only come from the negative length.
    SHA1Buffer(digest, "abc", -5);
    EXPECT_EQ(ToHex(digest, sizeof digest), kEmpty);

    SHA1Context context;
    SHA1Init(&context);
    // A null string in mid-stream adds nothing and leaves the context usable: the result is the
    // plain "abc" digest.
    SHA1UpdateString(&context, nullptr);
    SHA1UpdateString(&context, "abc");
    EXPECT_EQ(Finish(&context), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(SHA1Test, ContextLayout) {
    EXPECT_EQ(offsetof(SHA1Context, bit_count), 0u);
    EXPECT_EQ(offsetof(SHA1Context, state), 8u);
    // The 8-byte count and five 4-byte words put the buffer at 8 + 20 = 28. Reordering or resizing
    // a field breaks callers that fill in contexts themselves.
    EXPECT_EQ(offsetof(SHA1Context, buffer), 28u);

    SHA1Context context;
    SHA1Init(&context);
    EXPECT_EQ(context.bit_count, 0u);
    EXPECT_EQ(context.state[0], 0x67452301u);
    EXPECT_EQ(context.state[4], 0xC3D2E1F0u);
    SHA1Update(&context, "abcde", 5);
    // 5 bytes count as 40 bits. They don't complete a block, so they must sit unhashed at the
    // start of the buffer.
    EXPECT_EQ(context.bit_count, 40u);
    EXPECT_EQ(std::memcmp(context.buffer, "abcde", 5), 0);
}

}  // namespace
}  // namespace Corvalen::Hash
