/*
 * Checks the DCL decoder against a fixed vector, streams from the test encoder and hand-built or
 * damaged streams. Most cases go through one helper that decodes into a buffer of a chosen
 * capacity and returns the result code with the bytes produced. Streams that need exact lengths,
 * distances or a missing part are put together with the bit writer instead of the matching
 * encoder. Two tests go through Decompress, with a method byte in front of the data, to cover the
 * decoder as a stage.
 */
#include "archive/codec/dcl_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/codec/codec_test_data.h"
#include "archive/codec/dcl_tables.h"
#include "archive/codec/dcl_test_encoder.h"
#include "archive/codec/zcomp.h"

namespace System_ZComp {
namespace {

using testing::Bytes;
using testing::DclEncode;
using testing::DclEncodeOptions;

// Binary literals and a 4-bit dictionary: the literals A and I, then length symbol 8 (base 10)
// with extra bit 1 for length 11, and distance symbol 0 with low bits 1 for distance 2. That makes
// 2 + 11 = 13 bytes before the end code. The match is longer than its distance, so it takes the
// byte-by-byte copy.
const Bytes kPublicVector = {0x00, 0x04, 0x82, 0x24, 0x25, 0x8F, 0x80, 0x7F};
const std::string kPublicText = "AIAIAIAIAIAIA";

struct Decoded {
    DclResult result;
    Bytes output;  // the bytes produced, whatever the result
};

// Decodes from an exactly sized heap copy into an exactly sized buffer, so that ASan sees any
// read past the input or write past the capacity.
Decoded Decode(const Bytes& stream, size_t capacity) {
    Bytes input(stream);
    Bytes output(capacity);
    uint32_t produced = 0;
    const DclResult result = DclDecode(input.data(), static_cast<uint32_t>(input.size()),
                                       output.data(), static_cast<uint32_t>(capacity), &produced);
    // Checked before the resize, which would otherwise hide an excessive count by growing the
    // buffer with zeros.
    EXPECT_LE(produced, capacity);
    output.resize(produced);
    return {result, output};
}

Bytes AsBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

TEST(DclDecoderTest, DecodesThePublicVector) {
    // The capacity is exactly the text's size, so the end code is read with no room left and must
    // still give DCL_OK.
    const Decoded decoded = Decode(kPublicVector, kPublicText.size());
    EXPECT_EQ(decoded.result, DCL_OK);
    EXPECT_EQ(decoded.output, AsBytes(kPublicText));
}

TEST(DclDecoderTest, DecodesThePublicVectorAsAUnit) {
    Bytes unit = {kMethodDcl};
    unit.insert(unit.end(), kPublicVector.begin(), kPublicVector.end());
    Bytes output(kPublicText.size());
    // Passed in as the room in the destination and read back as the bytes produced.
    uint32_t length = static_cast<uint32_t>(output.size());
    ASSERT_TRUE(
        Decompress(output.data(), &length, unit.data(), static_cast<uint32_t>(unit.size())));
    EXPECT_EQ(length, kPublicText.size());
    EXPECT_EQ(output, AsBytes(kPublicText));
}

// Each table is a complete prefix code: its lengths fill the code space exactly, and every code
// is read back as its own symbol.
TEST(DclDecoderTest, TablesAreCompletePrefixCodes) {
    auto check = [](const char* name, const auto& lengths, const auto& codes) {
        SCOPED_TRACE(name);
        uint64_t space = 0;
        for (uint8_t length : lengths) {
            // The bounds keep the shift below in range. A failed ASSERT leaves only this lambda,
            // so the other tables are still checked.
            ASSERT_GE(length, 1);
            ASSERT_LE(length, 16);
            // A code of n bits covers 2^(16 - n) of the 65536 possible 16-bit strings. The length
            // table adds up as 16384 + 24576 + 12288 + 8192 + 3072 + 1024 = 65536; a smaller sum
            // would leave bit patterns without a symbol.
            space += uint64_t{1} << (16 - length);
        }
        EXPECT_EQ(space, uint64_t{1} << 16);
        for (size_t a = 0; a < codes.size(); ++a) {
            for (size_t b = 0; b < codes.size(); ++b) {
                // Only a code of the same or smaller length can be a prefix. Pairs of equal length
                // stay in, which catches two symbols sharing one code.
                if (a == b || codes[a].length > codes[b].length)
                    continue;
                // The first bit read is bit 0, so a prefix sits in the low bits: a 2-bit code is
                // compared under mask 3.
                const uint32_t mask = (1u << codes[a].length) - 1;
                EXPECT_NE(codes[a].bits, codes[b].bits & mask) << a << " prefixes " << b;
            }
        }
    };
    check("literals", Dcl::kLiteralBits, Dcl::kLiteralCodes);
    check("lengths", Dcl::kLengthBits, Dcl::kLengthCodes);
    check("distances", Dcl::kDistanceBits, Dcl::kDistanceCodes);
}

TEST(DclDecoderTest, RoundTripsEncodedData) {
    struct Input {
        const char* name;
        Bytes data;
    };
    Bytes repetitive(4096);
    // A ten-byte pattern whose values go up by one every 997 bytes, so long matches are broken off
    // from time to time.
    for (size_t i = 0; i < repetitive.size(); ++i)
        repetitive[i] = static_cast<uint8_t>("AIAIAIAIAB"[i % 10] + (i / 997));
    // The empty input yields just a header and an end code. The 16384-byte inputs are larger than
    // the widest window of 4096 bytes, so the encoder has to leave older candidates out of reach.
    const Input inputs[] = {
        {"empty", {}},
        {"one byte", {0x5A}},
        {"two bytes", {0x00, 0xFF}},
        {"random 4096", testing::RandomBytes(4096)},
        {"repetitive 4096", repetitive},
        {"text 4096", testing::TextBytes(4096)},
        {"zeros 4096", Bytes(4096, 0)},
        {"text 16384", testing::TextBytes(16384)},
        {"random 16384", testing::RandomBytes(16384, 99)},
        {"sparse 16384", testing::SparseBytes(16384)},
    };
    for (const Input& input : inputs) {
        for (uint8_t mode : {Dcl::kBinaryLiterals, Dcl::kAsciiLiterals}) {
            for (uint8_t dictionary = 4; dictionary <= 6; ++dictionary) {
                SCOPED_TRACE(std::string(input.name) + " mode " + std::to_string(mode) +
                             " dictionary " + std::to_string(dictionary));
                DclEncodeOptions options;
                options.literalMode = mode;
                options.dictionaryBits = dictionary;
                const Bytes stream = DclEncode(input.data, options);
                // The capacity is the exact original size, so a single byte too many turns into
                // DCL_OUTPUT_FULL.
                const Decoded decoded = Decode(stream, input.data.size());
                EXPECT_EQ(decoded.result, DCL_OK);
                EXPECT_EQ(decoded.output, input.data);
            }
        }
    }
}

// Every length from 2 to 518 and every distance symbol with every low-bit count, against a
// plain replay of the same copies.
TEST(DclDecoderTest, DecodesEveryLengthAndDistance) {
    for (uint8_t dictionary = 4; dictionary <= 6; ++dictionary) {
        SCOPED_TRACE(dictionary);
        testing::DclBitWriter out;
        out.Put(Dcl::kBinaryLiterals, 8);
        out.Put(dictionary, 8);
        Bytes expected;
        // The largest distance is (63 << 6 | 63) + 1 = 4096, so these literals let even the first
        // matches reach back that far.
        const Bytes prefix = testing::RandomBytes(4096, dictionary);
        for (uint8_t byte : prefix) {
            testing::PutLiteral(out, Dcl::kBinaryLiterals, byte);
            expected.push_back(byte);
        }
        uint32_t step = 0;
        for (uint32_t length = 2; length <= Dcl::kMaxMatchLength; ++length, ++step) {
            const unsigned lowBits = length == 2 ? 2 : dictionary;
            // The 517 lengths go round the 64 symbols eight times. For dictionary 4, length 12 is
            // step 10: symbol 10, low bits 70 & 15 = 6, distance 167. Step 64 pairs length 66 with
            // distance 1, which exercises the overlapping copy.
            const uint32_t symbol = step % 64;
            const uint32_t low = (step * 7) & ((1u << lowBits) - 1);
            const uint32_t distance = (symbol << lowBits | low) + 1;
            testing::PutMatch(out, dictionary, length, distance);
            // The vector grows with each push, so the index moves on by one and the copy can read
            // bytes it has just added.
            for (uint32_t i = 0; i < length; ++i)
                expected.push_back(expected[expected.size() - distance]);
        }
        testing::PutLength(out, Dcl::kEndLength);
        const Decoded decoded = Decode(out.bytes(), expected.size());
        EXPECT_EQ(decoded.result, DCL_OK);
        EXPECT_EQ(decoded.output, expected);
    }
}

TEST(DclDecoderTest, RefusesBadStreams) {
    testing::DclBitWriter tooFar;
    tooFar.Put(0, 8);
    tooFar.Put(4, 8);
    testing::PutLiteral(tooFar, 0, 'A');
    // Only one byte has been written when this match asks for distance 2.
    testing::PutMatch(tooFar, 4, 3, 2);
    testing::PutLength(tooFar, Dcl::kEndLength);

    DclEncodeOptions noEnd;
    noEnd.endCode = false;
    struct Case {
        const char* name;
        Bytes stream;
        size_t capacity;
        DclResult result;
    };
    // The bad-mode and bad-dictionary streams are four bytes long, so their length cannot be what
    // fails. Without an end code, at most seven zero padding bits are left: they can pass as a
    // literal flag, but not supply its eight bits. One byte short means the 11-byte match finds 10
    // bytes of room.
    const Case cases[] = {
        {"empty", {}, 16, DCL_BAD_HEADER},
        {"one byte", {0x00}, 16, DCL_BAD_HEADER},
        {"literal mode 2", {0x02, 0x04, 0x82, 0x24}, 16, DCL_BAD_HEADER},
        {"dictionary 3", {0x00, 0x03, 0x82, 0x24}, 16, DCL_BAD_HEADER},
        {"dictionary 7", {0x01, 0x07, 0x82, 0x24}, 16, DCL_BAD_HEADER},
        {"header only", {0x00, 0x04}, 16, DCL_TRUNCATED},
        {"no end code", DclEncode(AsBytes("no end code here"), noEnd), 64, DCL_TRUNCATED},
        {"match before the start", tooFar.bytes(), 16, DCL_BAD_DISTANCE},
        {"one byte short", kPublicVector, kPublicText.size() - 1, DCL_OUTPUT_FULL},
        {"no room at all", kPublicVector, 0, DCL_OUTPUT_FULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Decode(c.stream, c.capacity).result, c.result);
    }
}

TEST(DclDecoderTest, EndCodeAloneGivesNothing) {
    testing::DclBitWriter out;
    out.Put(1, 8);
    out.Put(6, 8);
    testing::PutLength(out, Dcl::kEndLength);
    // A capacity of 0 is enough, because the end code is recognised before any check for room.
    const Decoded decoded = Decode(out.bytes(), 0);
    EXPECT_EQ(decoded.result, DCL_OK);
    EXPECT_TRUE(decoded.output.empty());
}

TEST(DclDecoderTest, IgnoresBytesAfterTheEndCode) {
    Bytes stream = kPublicVector;
    stream.insert(stream.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    // The spare capacity leaves room for extra output, so decoding on into the trailing bytes
    // would show.
    const Decoded decoded = Decode(stream, 64);
    EXPECT_EQ(decoded.result, DCL_OK);
    EXPECT_EQ(decoded.output, AsBytes(kPublicText));
}

// A stream cut anywhere never decodes; damaged streams decode to something or fail, always
// within the input and the capacity.
TEST(DclDecoderTest, SurvivesEveryCutAndFlip) {
    DclEncodeOptions options;
    options.literalMode = Dcl::kAsciiLiterals;
    const Bytes data = testing::TextBytes(4096);
    const Bytes stream = DclEncode(data, options);
    // The end code is written last, so the final byte holds part of it and each cut loses some of
    // its bits. Cuts at 0 and 1 fail on the header instead.
    for (size_t cut = 0; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_NE(Decode(Bytes(stream.begin(), stream.begin() + cut), data.size()).result, DCL_OK);
    }
    // Starts after the two header bytes, so the damage falls in the bit stream and is not simply
    // refused as a bad header. One bit is flipped per byte, its position moving with the index.
    for (size_t at = 2; at < stream.size(); ++at) {
        Bytes flipped = stream;
        flipped[at] ^= static_cast<uint8_t>(1u << (at % 8));
        Decode(flipped, data.size());
    }
}

TEST(DclDecoderTest, HasNoCompressor) {
    const Bytes data(4096, 0);
    Bytes output(data.size());
    // Starts one below the input size, so the final comparison holds only if the call stores the
    // length itself.
    uint32_t length = static_cast<uint32_t>(data.size() - 1);
    DclCompress(output.data(), &length, data.data(), static_cast<uint32_t>(data.size()), 0);
    EXPECT_EQ(length, data.size());
}

// A DCL unit read in place (the unit at the start of the buffer it decodes into) comes out whole,
// its last bytes included.
TEST(DclDecoderTest, UnitDecodesInPlace) {
    for (size_t size : {size_t{4096}, size_t{16384}}) {
        SCOPED_TRACE(size);
        const Bytes data = testing::TextBytes(size);
        DclEncodeOptions options;
        options.literalMode = Dcl::kAsciiLiterals;
        Bytes unit = {kMethodDcl};
        const Bytes stream = DclEncode(data, options);
        unit.insert(unit.end(), stream.begin(), stream.end());
        // The unit has to be smaller than the buffer, or the copy below would run past its end.
        ASSERT_LT(unit.size(), size);
        Bytes buffer(size);
        std::memcpy(buffer.data(), unit.data(), unit.size());
        uint32_t length = static_cast<uint32_t>(size);
        // Source and destination are the same address here, while DclDecode needs its input and
        // output apart, so this passes only if Decompress keeps unread input from being
        // overwritten.
        ASSERT_TRUE(
            Decompress(buffer.data(), &length, buffer.data(), static_cast<uint32_t>(unit.size())));
        EXPECT_EQ(length, size);
        EXPECT_EQ(buffer, data);
    }
}

}  // namespace
}  // namespace System_ZComp
