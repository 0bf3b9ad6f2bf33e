/*
 * Compares MD5 digests with fixed hex strings, both the RFC 1321 examples and lengths around the
 * padding boundary, and then checks that feeding the same bytes in other ways gives the same
 * digest. The chunk, split and alignment tests take the one-call result as their reference, so
 * they rely on the fixed digests to show that this result is right. The other tests pin down empty
 * and null input, the context's layout and the two-integer form.
 */
#include "core/hash/md5.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "core/hash/test_util.h"

namespace Corvalen::Hash {
namespace {

using testing::PseudoRandomBytes;
using testing::ToHex;

// The size is narrowed to int32_t, so inputs must stay below 2^31 bytes; beyond that it could turn
// negative and hash as empty. The largest here is 1000000.
std::string DigestOf(const void* data, size_t size) {
    uint8_t digest[kMD5DigestSize];
    MD5Buffer(digest, data, static_cast<int32_t>(size));
    return ToHex(digest, sizeof digest);
}

// Leaves the context spent, so the tests start a new one for each digest.
std::string Finish(MD5Context* context) {
    uint8_t digest[kMD5DigestSize];
    MD5Final(context, digest);
    return ToHex(digest, sizeof digest);
}

TEST(MD5Test, PublishedVectors) {
    struct Case {
        const char* input;
        const char* digest;
    };
    // RFC 1321 appendix A.5.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // Each input goes through both the string and the buffer form. The 62-character one needs a
    // second block just for its padding, and the 80-character one fills a block and leaves 16
    // bytes over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        uint8_t digest[kMD5DigestSize];
        MD5String(digest, c.input);
        EXPECT_EQ(ToHex(digest, sizeof digest), c.digest);
        EXPECT_EQ(DigestOf(c.input, std::strlen(c.input)), c.digest);
    }
}

// Lengths around the padding boundary: 55 bytes still fit the count in the last block, 56 do
// not; 64 and 65 cross into a second block.
TEST(MD5Test, PaddingBoundaries) {
    struct Case {
        size_t length;
        const char* digest;
    };
    // At 63 bytes only the 0x80 byte still fits in the block. 119 and 120 are 64 + 55 and 64 + 56,
    // the same boundary after one full block.
    const Case cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},  {56, "3b0c8ac703f828b04c6c197006d17218"},
        {57, "652b906d60af96844ebd21b674f35e93"},  {63, "b06521f39153d618550606be297466d5"},
        {64, "014842d480b571495a4a0363793f7367"},  {65, "c743a45e0d2e6a95cb859adae0248435"},
        {119, "8a7bd0732ed6a28ce75f6dabc90e1613"}, {120, "5f61c0ccad4cac44c75ff505e1f1e537"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string input(c.length, 'a');
        EXPECT_EQ(DigestOf(input.data(), input.size()), c.digest);
    }
}

TEST(MD5Test, MillionA) {
    // 1000000 bytes are exactly 15625 blocks, so the padding makes up a block of its own.
    const std::string input(1000000, 'a');
    EXPECT_EQ(DigestOf(input.data(), input.size()), "7707d6ae4e027c70eea2a935c2296f21");

    // The same fed in chunks of 1000 that never line up with the 64-byte blocks.
    MD5Context context;
    MD5Init(&context);
    // A chunk is 15 blocks and 40 bytes, so the buffer holds 40, 16, 56, 32, 8, 48, 24 and then 0
    // bytes after successive updates, and the pattern repeats.
    for (size_t done = 0; done < input.size(); done += 1000) {
        MD5Update(&context, input.data() + done, 1000);
    }
    EXPECT_EQ(Finish(&context), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(MD5Test, UnevenChunksMatchOneCall) {
    const std::vector<uint8_t> data = PseudoRandomBytes(5000, 7);
    const std::string whole = DigestOf(data.data(), data.size());

    struct Case {
        const char* name;
        std::vector<size_t> chunks;  // repeated until the data is used up
    };
    // Chunks of 63 and 65 move the fill level by one each time, down or up, and 5000 bytes are
    // enough to pass through all 64 levels. In the mixed list the first empty update meets an
    // empty buffer and the second meets 7 waiting bytes.
    const Case cases[] = {
        {"single bytes", {1}},
        {"one short of a block", {63}},
        {"one past a block", {65}},
        {"mixed with empty updates", {0, 7, 64, 0, 1, 129, 55, 56, 3}},
        {"primes", {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MD5Context context;
        MD5Init(&context);
        size_t done = 0;
        for (size_t n = 0; done < data.size(); ++n) {
            // The list is cycled by `n`, not by progress, so a 0 entry is passed over. A list of
            // zeros alone would never end.
            const size_t want = c.chunks[n % c.chunks.size()];
            // Clips the last chunk: with 65, 76 chunks cover 4940 bytes and the last one is 60.
            const size_t chunk = std::min(want, data.size() - done);
            MD5Update(&context, data.data() + done, static_cast<uint32_t>(chunk));
            done += chunk;
        }
        EXPECT_EQ(Finish(&context), whole);
    }
}

// Every split of a three-block message into two updates.
TEST(MD5Test, EverySplitPointMatchesOneCall) {
    const std::vector<uint8_t> data = PseudoRandomBytes(200, 11);
    const std::string whole = DigestOf(data.data(), data.size());
    // Both ends are included, so the first update is empty at split 0 and the second at split 200.
    // The 200 bytes are three blocks and 8 bytes, so the splits fall before, on and after each
    // block edge.
    for (size_t split = 0; split <= data.size(); ++split) {
        SCOPED_TRACE(split);
        MD5Context context;
        MD5Init(&context);
        MD5Update(&context, data.data(), static_cast<uint32_t>(split));
        MD5Update(&context, data.data() + split, static_cast<uint32_t>(data.size() - split));
        EXPECT_EQ(Finish(&context), whole);
    }
}

TEST(MD5Test, UnalignedInputGivesSameDigest) {
    const std::vector<uint8_t> data = PseudoRandomBytes(1000, 3);
    const std::string aligned = DigestOf(data.data(), data.size());
    for (size_t offset = 1; offset < 8; ++offset) {
        SCOPED_TRACE(offset);
        std::vector<uint8_t> shifted(data.size() + offset);
        // The copy ends exactly at the end of the vector, so a read past the input would leave its
        // storage.
        std::memcpy(shifted.data() + offset, data.data(), data.size());
        EXPECT_EQ(DigestOf(shifted.data() + offset, data.size()), aligned);
    }
}

TEST(MD5Test, ZeroLengthUpdateLeavesContextUnchanged) {
    MD5Context context;
    MD5Init(&context);
    MD5Update(&context, "abc", 3);
    MD5Context before;
    // A byte copy is needed because MD5Init does not set the buffer, so a second context prepared
    // the same way could differ in its unused bytes.
    std::memcpy(&before, &context, sizeof context);
    MD5Update(&context, "xyz", 0);
    MD5Update(&context, nullptr, 0);
    EXPECT_EQ(std::memcmp(&before, &context, sizeof context), 0);
}

TEST(MD5Test, NullAndNegativeCountAsEmpty) {
    const char* kEmpty = "d41d8cd98f00b204e9800998ecf8427e";
    uint8_t digest[kMD5DigestSize];
    MD5String(digest, nullptr);
    EXPECT_EQ(ToHex(digest, sizeof digest), kEmpty);
    // The pointer is valid here, so it is the negative length alone that makes the input empty.
    MD5Buffer(digest, "abc", -1);
    EXPECT_EQ(ToHex(digest, sizeof digest), kEmpty);

    MD5Context context;
    MD5Init(&context);
    // The null string comes before real input to show that it adds nothing: the digest is still
    // that of "abc".
    MD5UpdateString(&context, nullptr);
    MD5UpdateString(&context, "abc");
    EXPECT_EQ(Finish(&context), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(MD5Test, DigestIsZeroOnlyForAllZeroBytesOrNull) {
    uint8_t digest[kMD5DigestSize] = {};
    EXPECT_TRUE(MD5DigestIsZero(digest));
    EXPECT_TRUE(MD5DigestIsZero(nullptr));
    // The first and last bytes would expose a loop that starts late or stops early. Each is set
    // back to 0 so that the next check has a single nonzero byte.
    for (int i : {0, kMD5DigestSize - 1}) {
        SCOPED_TRACE(i);
        digest[i] = 1;
        EXPECT_FALSE(MD5DigestIsZero(digest));
        digest[i] = 0;
    }
}

// Callers read and write the context fields themselves.
TEST(MD5Test, ContextLayout) {
    // The offsets and the total of 4 + 4 + 16 + 64 = 88 bytes also show that there is no padding
    // between the fields.
    EXPECT_EQ(offsetof(MD5Context, bit_count_low), 0u);
    EXPECT_EQ(offsetof(MD5Context, bit_count_high), 4u);
    EXPECT_EQ(offsetof(MD5Context, state), 8u);
    EXPECT_EQ(offsetof(MD5Context, buffer), 24u);
    EXPECT_EQ(sizeof(MD5Context), 88u);

    MD5Context context;
    MD5Init(&context);
    EXPECT_EQ(context.bit_count_low, 0u);
    EXPECT_EQ(context.bit_count_high, 0u);
    EXPECT_EQ(context.state[0], 0x67452301u);
    EXPECT_EQ(context.state[1], 0xEFCDAB89u);
    EXPECT_EQ(context.state[2], 0x98BADCFEu);
    EXPECT_EQ(context.state[3], 0x10325476u);

    MD5Update(&context, "abc", 3);
    EXPECT_EQ(context.bit_count_low, 24u);
    EXPECT_EQ(std::memcmp(context.buffer, "abc", 3), 0);

    // The bit count carries from the low word into the high word.
    context.bit_count_low = 0xFFFFFFF8u;
    context.bit_count_high = 0;
    // The forced count means a fill level of 63, so this byte completes a block; its 8 bits bring
    // the count to exactly 2^32. The buffer was not filled to match, so only the count is checked,
    // not a digest.
    MD5Update(&context, "d", 1);
    EXPECT_EQ(context.bit_count_low, 0u);
    EXPECT_EQ(context.bit_count_high, 1u);
}

TEST(MD5Test, ValueSplitsDigestLittleEndian) {
    // d41d8cd98f00b204 e9800998ecf8427e
    const auto empty = MD5Value("", 0);
    // The first digest byte, d4, ends up lowest and the eighth, 04, highest.
    EXPECT_EQ(empty.first, 0x04B2008FD98C1DD4ull);
    EXPECT_EQ(empty.second, 0x7E42F8EC980980E9ull);
    EXPECT_EQ(MD5StringValue(nullptr), empty);

    // 900150983cd24fb0 d6963f7d28e17f72
    const auto abc = MD5StringValue("abc");
    EXPECT_EQ(abc.first, 0xB04FD23C98500190ull);
    EXPECT_EQ(abc.second, 0x727FE1287D3F96D6ull);
    EXPECT_EQ(MD5Value("abc", 3), abc);
}

}  // namespace
}  // namespace Corvalen::Hash
