/*
 * Checks the sparse codec against hand-written byte vectors, by round trips, and at the edges of
 * its buffers. Two helpers wrap the codec functions, give them buffers of exactly the stated
 * capacity and turn a refusal into an empty optional, so tests compare plain byte vectors. The
 * encoder is tested for how it splits runs and for stopping below the capacity, the decoder for
 * clipping runs to the stored size and for refusing input that is cut short or inconsistent.
 */
#include "archive/codec/sparse_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "archive/codec/codec_test_data.h"

namespace System_ZComp {
namespace {

using testing::Bytes;

// The encoder's output, or nothing when it refused (length left at the capacity).
std::optional<Bytes> Encode(const Bytes& input, uint32_t capacity) {
    Bytes output(capacity);  // exactly the capacity: ASan catches a write past it
    uint32_t length = capacity;
    SparseCompress(output.data(), &length, input.data(), static_cast<uint32_t>(input.size()), 0);
    // A successful encode ends at capacity - 1 at the latest, so a length equal to the capacity
    // can only mean a refusal. This also covers capacity 0.
    if (length >= capacity)
        return std::nullopt;
    output.resize(length);
    return output;
}

std::optional<Bytes> Decode(const Bytes& stored, uint32_t capacity) {
    Bytes input(stored);  // a heap copy of exactly the stored size
    Bytes output(capacity);
    uint32_t length = capacity;
    if (!SparseDecompress(output.data(), &length, input.data(),
                          static_cast<uint32_t>(input.size()))) {
        return std::nullopt;
    }
    output.resize(length);
    return output;
}

TEST(SparseCodecTest, EncodesKnownVectors) {
    struct Case {
        const char* name;
        Bytes input;
        Bytes stored;
    };
    // In the first vector 0x82 carries 3 literals and 0x02 stands for 5 zeros; the single byte
    // left is below the 4 the main loop needs, so it goes out as 0xFF, a claim of 128 that the
    // decoder clips to 1. A tail made only of zeros becomes 0x7F instead. The three-byte input
    // never enters the main loop, so its zeros are stored as literals.
    const Case cases[] = {
        {"literal, zero run, last literal clipped",
         {0x61, 0x62, 0x63, 0, 0, 0, 0, 0, 0x64},
         {0, 0, 0, 9, 0x82, 0x61, 0x62, 0x63, 0x02, 0xFF, 0x64}},
        {"sixteen zeros", Bytes(16, 0), {0, 0, 0, 0x10, 0x0D}},
        {"short gaps stay in the literal",
         {1, 0, 2, 0, 0, 3, 0},
         {0, 0, 0, 7, 0x85, 1, 0, 2, 0, 0, 3, 0x7F}},
        {"tail of zeros", {5, 6, 7, 8, 0, 0}, {0, 0, 0, 6, 0x83, 5, 6, 7, 8, 0x7F}},
        {"three bytes only", {0, 9, 0}, {0, 0, 0, 3, 0xFF, 0, 9, 0}},
        {"literal to the end", {1, 2, 3, 4, 5}, {0, 0, 0, 5, 0x84, 1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stored = Encode(c.input, 64);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(*stored, c.stored);
        // Decodes the expected bytes rather than the encoder's output, so the decoder is checked
        // on its own.
        EXPECT_EQ(Decode(c.stored, static_cast<uint32_t>(c.input.size())), c.input);
    }
}

// Runs longer than one control byte carries are split so that no run is left too short.
TEST(SparseCodecTest, SplitsLongRuns) {
    struct Case {
        const char* name;
        Bytes input;
        std::vector<uint8_t> controls;  // the control bytes in order
    };
    auto literal = [](size_t n) { return Bytes(n, 0x41); };
    // Builds 4 literals, the zeros, then 4 more literals. Four is the fewest that the main loop
    // still encodes, giving an exact 0x83; three would become a clipped 0xFF tail.
    auto zerosAfterLiteral = [](size_t zeros) {
        Bytes b(4, 0x41);
        b.resize(4 + zeros, 0);
        b.push_back(0x42);  // ends the zero run by a literal, so it is not a tail
        b.insert(b.end(), {0x43, 0x44, 0x45});
        return b;
    };
    // 129 literals split as 1 + 128 and 257 as 128 + 1 + 128. For zeros the shortest run is 3, so
    // 131 splits as 3 + 128 (0x00, 0x7D), since 130 + 1 would leave a run that cannot be stored.
    // 134 can be 130 + 4 (0x7F, 0x01), and 263 becomes 130 + 3 + 130.
    const Case cases[] = {
        {"literal 128", literal(128), {0xFF}},
        {"literal 129", literal(129), {0x80, 0xFF}},
        {"literal 130", literal(130), {0xFF, 0x81}},
        {"literal 257", literal(257), {0xFF, 0x80, 0xFF}},
        {"literal 258", literal(258), {0xFF, 0xFF, 0x81}},
        {"zeros 130", zerosAfterLiteral(130), {0x83, 0x7F, 0x83}},
        {"zeros 131", zerosAfterLiteral(131), {0x83, 0x00, 0x7D, 0x83}},
        {"zeros 133", zerosAfterLiteral(133), {0x83, 0x00, 0x7F, 0x83}},
        {"zeros 134", zerosAfterLiteral(134), {0x83, 0x7F, 0x01, 0x83}},
        {"zeros 263", zerosAfterLiteral(263), {0x83, 0x7F, 0x00, 0x7F, 0x83}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 16 spare bytes cover the 4-byte size, up to 3 control bytes of a split literal, and the
        // byte that must stay free.
        const auto stored = Encode(c.input, static_cast<uint32_t>(c.input.size()) + 16);
        ASSERT_TRUE(stored.has_value());
        std::vector<uint8_t> controls;
        for (size_t at = 4; at < stored->size();) {
            const uint8_t control = (*stored)[at];
            controls.push_back(control);
            // A literal control is followed by its data, a zero control by nothing. The step
            // trusts the claimed count, which works because no case here ends in a clipped tail.
            at += 1 + ((control & 0x80) ? (control & 0x7F) + 1 : 0);
        }
        EXPECT_EQ(controls, c.controls);
        EXPECT_EQ(Decode(*stored, static_cast<uint32_t>(c.input.size())), c.input);
    }
}

TEST(SparseCodecTest, RoundTripsInputs) {
    struct Case {
        const char* name;
        Bytes input;
    };
    // Inputs of one or two bytes use just the tail code, and four zeros is the shortest input to
    // reach the main loop. 16384 zeros become 126 runs of 130 and one of 4.
    const Case cases[] = {
        {"one zero", Bytes(1, 0)},
        {"one byte", Bytes(1, 7)},
        {"two zeros", Bytes(2, 0)},
        {"four zeros", Bytes(4, 0)},
        {"sparse 4096", testing::SparseBytes(4096)},
        {"sparse 65536", testing::SparseBytes(65536)},
        {"zeros 16384", Bytes(16384, 0)},
        {"random 4096", testing::RandomBytes(4096)},
        {"text 4096", testing::TextBytes(4096)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Room for the worst case: the size field and one control byte per 128 bytes, and more.
        const auto capacity = static_cast<uint32_t>(c.input.size() + c.input.size() / 64 + 16);
        const auto stored = Encode(c.input, capacity);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(Decode(*stored, static_cast<uint32_t>(c.input.size())), c.input);
    }
}

// The output ends strictly below the capacity, or the encoder refuses; it never writes past the
// capacity (the buffer is exactly that large).
TEST(SparseCodecTest, EncoderStaysBelowEveryCapacity) {
    const Bytes input = testing::SparseBytes(600);
    const auto full = Encode(input, 4096);
    ASSERT_TRUE(full.has_value());
    // Runs to one above the full size, the smallest capacity that succeeds. At exactly the full
    // size the last write would end at the capacity, which is refused.
    for (uint32_t capacity = 0; capacity <= full->size() + 1; ++capacity) {
        SCOPED_TRACE(capacity);
        const auto stored = Encode(input, capacity);
        if (capacity <= full->size()) {
            EXPECT_FALSE(stored.has_value());
        } else {
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(*stored, *full);
        }
    }
}

// In the last case 0x00 already yields the 3 bytes wanted, so 0x7F and 0x85 are both clipped to 0.
// The 0x85 therefore needs no literal bytes after it.
TEST(SparseCodecTest, DecoderClipsRunsToTheStoredSize) {
    EXPECT_EQ(Decode({0, 0, 0, 4, 0x7F}, 4), Bytes(4, 0));
    EXPECT_EQ(Decode({0, 0, 0, 2, 0xFF, 1, 2}, 2), Bytes({1, 2}));
    // Runs after the stored size is reached change nothing.
    EXPECT_EQ(Decode({0, 0, 0, 3, 0x00, 0x7F, 0x85}, 8), Bytes(3, 0));
}

TEST(SparseCodecTest, DecoderRefusesBadInput) {
    struct Case {
        const char* name;
        Bytes stored;
        uint32_t capacity;
    };
    // Four bytes are refused even for a stored size of 0, because at least one control byte is
    // required. 0x83 asks for 4 literals where 2 follow, 0x81 yields 2 of 9 bytes, and 0x7F yields
    // 130 of 200.
    const Case cases[] = {
        {"empty", {}, 16},
        {"size only", {0, 0, 0, 1}, 16},
        {"four bytes", {0, 0, 0, 0}, 16},
        {"size above the capacity", {0, 0, 0, 17, 0x7F}, 16},
        {"huge size", {0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 16},
        {"literal past the input", {0, 0, 0, 4, 0x83, 1, 2}, 16},
        {"runs end short", {0, 0, 0, 9, 0x81, 1, 2}, 16},
        {"zero runs end short", {0, 0, 0, 200, 0x7F}, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Decode(c.stored, c.capacity).has_value());
    }
}

TEST(SparseCodecTest, DecoderSurvivesEveryCutAndFlip) {
    const Bytes input = testing::SparseBytes(2000);
    const auto stored = Encode(input, 4096);
    ASSERT_TRUE(stored.has_value());
    // Each cut loses part of some run, so the output cannot reach the 2000 bytes that the size
    // field promises.
    for (size_t cut = 0; cut < stored->size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_FALSE(Decode(Bytes(stored->begin(), stored->begin() + cut), 2000).has_value());
    }
    for (size_t at = 0; at < stored->size(); ++at) {
        Bytes flipped = *stored;
        // On a control byte this swaps a literal run for a zero run or back. On the size it can
        // still give a valid unit: 2000 is 0x07D0, and flipping its low byte gives 0x0750, so the
        // runs are clipped to 1872 bytes.
        flipped[at] ^= 0x80;
        const auto decoded = Decode(flipped, 2000);  // any answer, but within the buffers
        if (decoded.has_value()) {
            EXPECT_LE(decoded->size(), 2000u);
        }
    }
}

}  // namespace
}  // namespace System_ZComp
