#include "core/bitfield/bitfield.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/string/string_basics.h"

namespace {

// Owns a bitfield for the length of a test.
struct ScopedBitfield {
    explicit ScopedBitfield(int32_t bits) { Bitfield::Init(&field, bits); }
    ~ScopedBitfield() { Bitfield::Destroy(&field); }
    ScopedBitfield(const ScopedBitfield&) = delete;
    ScopedBitfield& operator=(const ScopedBitfield&) = delete;
    Bitfield field;
};

TEST(BitfieldTest, InitSizesAndZeroes) {
    struct Case {
        int32_t bits;
        int32_t bytes;
    };
    const Case cases[] = {{0, 0},  {1, 1},  {7, 1},  {8, 1}, {9, 2},
                          {63, 8}, {64, 8}, {65, 9}, {-5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        ScopedBitfield b(c.bits);
        EXPECT_EQ(b.field.bit_count, c.bits > 0 ? c.bits : 0);
        EXPECT_EQ(b.field.byte_count, c.bytes);
        EXPECT_EQ(b.field.context, b.field.bytes);  // the library's own storage
        EXPECT_EQ(b.field.release, &Corvalen::String::FreeBuffer);
        for (int32_t i = 0; i < c.bytes; ++i) {
            EXPECT_EQ(b.field.bytes[i], 0);
        }
        EXPECT_EQ(Bitfield::CountSetBits(&b.field), 0);
    }
}

// The stored image: which byte and mask each bit lands in. Setting one bit in a zeroed field
// must change exactly that byte to that mask (and the 64-bit little-endian view agrees).
TEST(BitfieldTest, BitOrderIsLeastSignificantFirst) {
    struct Case {
        int32_t index;
        int32_t byte;
        uint8_t mask;
    };
    const Case cases[] = {
        {0, 0, 0x01},  {1, 0, 0x02},    {6, 0, 0x40},    {7, 0, 0x80},    {8, 1, 0x01},
        {9, 1, 0x02},  {15, 1, 0x80},   {16, 2, 0x01},   {63, 7, 0x80},   {64, 8, 0x01},
        {65, 8, 0x02}, {100, 12, 0x10}, {127, 15, 0x80}, {128, 16, 0x01}, {129, 16, 0x02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        ScopedBitfield b(130);
        Bitfield::SetBit(&b.field, c.index);
        for (int32_t i = 0; i < b.field.byte_count; ++i) {
            EXPECT_EQ(b.field.bytes[i], i == c.byte ? c.mask : 0) << "byte " << i;
        }
        for (int32_t i = 0; i < b.field.bit_count; ++i) {
            EXPECT_EQ(Bitfield::TestBit(&b.field, i), i == c.index ? 1 : 0) << "bit " << i;
        }
        uint64_t words[3] = {};
        std::memcpy(words, b.field.bytes, static_cast<size_t>(b.field.byte_count));
        const uint64_t expected = uint64_t{1} << (c.index % 64);
        for (int w = 0; w < 3; ++w) {
            // Bytes are read little-endian: fine on the little-endian hosts we build for.
            EXPECT_EQ(words[w], w == c.index / 64 ? expected : 0) << "word " << w;
        }
        Bitfield::ClearBit(&b.field, c.index);
        EXPECT_EQ(Bitfield::CountSetBits(&b.field), 0);
    }
}

TEST(BitfieldTest, NineBitsSetBitEightSetsByteOne) {
    ScopedBitfield b(9);
    ASSERT_EQ(b.field.byte_count, 2);
    Bitfield::SetBit(&b.field, 8);
    EXPECT_EQ(b.field.bytes[0], 0x00);
    EXPECT_EQ(b.field.bytes[1], 0x01);
}

// The first and the last bit of fields of awkward sizes; the storage is exactly byte_count long,
// so a stray write shows up under the address sanitizer.
TEST(BitfieldTest, EdgesOfTheField) {
    for (int32_t bits : {1, 7, 8, 9, 63, 64, 65, 1000}) {
        SCOPED_TRACE(bits);
        ScopedBitfield b(bits);
        Bitfield::SetBit(&b.field, 0);
        Bitfield::SetBit(&b.field, bits - 1);
        EXPECT_EQ(Bitfield::TestBit(&b.field, 0), 1);
        EXPECT_EQ(Bitfield::TestBit(&b.field, bits - 1), 1);
        EXPECT_EQ(Bitfield::CountSetBits(&b.field), bits == 1 ? 1 : 2);
        EXPECT_EQ(b.field.bytes[b.field.byte_count - 1] >> ((bits - 1) % 8), 1);
        Bitfield::ClearBit(&b.field, bits - 1);
        EXPECT_EQ(Bitfield::TestBit(&b.field, bits - 1), 0);
        EXPECT_EQ(Bitfield::TestBit(&b.field, 0), bits == 1 ? 0 : 1);
    }
}

TEST(BitfieldTest, SetAndClearLeaveNeighboursAlone) {
    ScopedBitfield b(24);
    std::memset(b.field.bytes, 0xFF, 3);
    Bitfield::ClearBit(&b.field, 12);
    EXPECT_EQ(b.field.bytes[0], 0xFF);
    EXPECT_EQ(b.field.bytes[1], 0xEF);
    EXPECT_EQ(b.field.bytes[2], 0xFF);
    Bitfield::ClearBit(&b.field, 12);  // clearing twice changes nothing
    EXPECT_EQ(b.field.bytes[1], 0xEF);
    Bitfield::SetBit(&b.field, 12);
    Bitfield::SetBit(&b.field, 12);
    EXPECT_EQ(b.field.bytes[1], 0xFF);
}

TEST(BitfieldTest, CountSetBitsCoversAllBytes) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t bits;
        int32_t expected;
    };
    const Case cases[] = {
        {"empty", {}, 0, 0},
        {"one byte pattern", {0xA5}, 8, 4},
        {"several bytes", {0xFF, 0x01, 0x80, 0x00, 0x7E}, 40, 16},
        // Bits past bit_count in the last byte are counted too.
        {"padding bits count", {0xFF, 0xFF}, 9, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bitfield b;
        Bitfield::InitCopy(&b, c.bytes.data(), c.bits);
        EXPECT_EQ(Bitfield::CountSetBits(&b), c.expected);
        Bitfield::Destroy(&b);
    }
}

TEST(BitfieldTest, ClearAllZeroesEveryByte) {
    ScopedBitfield b(20);
    std::memset(b.field.bytes, 0xFF, 3);
    Bitfield::ClearAll(&b.field);
    EXPECT_EQ(b.field.bytes[0], 0);
    EXPECT_EQ(b.field.bytes[1], 0);
    EXPECT_EQ(b.field.bytes[2], 0);  // padding bits too
    ScopedBitfield none(0);
    Bitfield::ClearAll(&none.field);  // no bytes, nothing touched
}

TEST(BitfieldTest, AllSetThroughNamedCases) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t last;
        bool expected;
    };
    std::vector<uint8_t> word(8, 0xFF);
    std::vector<uint8_t> wordThenZero = word;
    wordThenZero.push_back(0x00);
    std::vector<uint8_t> wordThenOne = word;
    wordThenOne.push_back(0x01);
    std::vector<uint8_t> holeInWord = wordThenOne;
    holeInWord[5] = 0xFB;
    const Case cases[] = {
        {"k=63 one whole word", wordThenZero, 63, true},
        {"k=64 needs bit 0 of byte 8", wordThenZero, 64, false},
        {"k=64 with bit 0 of byte 8", wordThenOne, 64, true},
        {"k=65 needs bit 1 of byte 8", wordThenOne, 65, false},
        {"hole inside the first word", holeInWord, 64, false},
        {"hole beyond k is not looked at", holeInWord, 41, true},
        {"k=6 uses mask 0x7F", {0x7F}, 6, true},
        {"k=6 with bit 6 clear", {0x3F}, 6, false},
        {"k=7 one whole byte", {0xFF, 0x00}, 7, true},
        {"k=7 with bit 7 clear", {0x7F}, 7, false},
        {"k=0", {0x01}, 0, true},
        {"k=0 clear", {0xFE}, 0, false},
        {"k=-1 no bits", {0x00}, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bitfield b;
        Bitfield::InitCopy(&b, c.bytes.data(), static_cast<int32_t>(c.bytes.size()) * 8);
        EXPECT_EQ(Bitfield::AllSetThrough(&b, c.last), c.expected);
        Bitfield::Destroy(&b);
    }
}

// Against the plain definition: a field whose first `hole` bits are set and bit `hole` clear
// (the rest set again) answers true exactly for k < hole, for every k and every hole.
TEST(BitfieldTest, AllSetThroughAgreesWithBitByBitDefinition) {
    const int32_t kBits = 200;
    for (int32_t hole = 0; hole <= kBits; ++hole) {
        ScopedBitfield b(kBits);
        std::memset(b.field.bytes, 0xFF, static_cast<size_t>(b.field.byte_count));
        if (hole < kBits) {
            Bitfield::ClearBit(&b.field, hole);
        }
        for (int32_t k = -1; k < kBits; ++k) {
            ASSERT_EQ(Bitfield::AllSetThrough(&b.field, k), k < hole)
                << "hole " << hole << ", k " << k;
        }
    }
}

TEST(BitfieldTest, GetByteRange) {
    struct Case {
        int32_t first;
        int32_t last;
        int32_t firstByte;
        int32_t count;
    };
    const Case cases[] = {
        {7, 8, 0, 2},  {0, 0, 0, 1},   {0, 7, 0, 1},   {8, 15, 1, 1},  {8, 16, 1, 2},
        {0, 63, 0, 8}, {63, 64, 7, 2}, {17, 17, 2, 1}, {0, 79, 0, 10}, {79, 79, 9, 1},
    };
    ScopedBitfield b(80);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.first << ".." << c.last);
        int32_t firstByte = -1;
        int32_t count = -1;
        uint8_t* p = Bitfield::GetByteRange(&b.field, c.first, c.last, &firstByte, &count);
        EXPECT_EQ(firstByte, c.firstByte);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(p, b.field.bytes + c.firstByte);
    }
    EXPECT_EQ(Bitfield::GetByteRange(&b.field, 9, 9, nullptr, nullptr), b.field.bytes + 1);
}

TEST(BitfieldTest, InitCopyCopiesOnlyItsBytes) {
    // The source is exactly two bytes long: copying more would read past it.
    uint8_t* source = static_cast<uint8_t*>(std::malloc(2));
    source[0] = 0x81;
    source[1] = 0x03;
    Bitfield b;
    Bitfield::InitCopy(&b, source, 10);
    EXPECT_NE(b.bytes, source);
    EXPECT_EQ(b.byte_count, 2);
    EXPECT_EQ(b.bytes[0], 0x81);
    EXPECT_EQ(b.bytes[1], 0x03);
    source[0] = 0;  // a copy, not a view
    EXPECT_EQ(Bitfield::TestBit(&b, 0), 1);
    EXPECT_EQ(Bitfield::TestBit(&b, 9), 1);
    std::free(source);
    Bitfield::Destroy(&b);
}

struct ReleaseLog {
    int calls = 0;
    void* context = nullptr;
};
ReleaseLog* gLog = nullptr;
void RecordRelease(void* context) {
    ++gLog->calls;
    gLog->context = context;
}

TEST(BitfieldTest, ExternalStorageIsBorrowedAndReleasedThroughCaller) {
    ReleaseLog log;
    gLog = &log;
    uint8_t storage[4] = {0, 0, 0, 0xAA};
    int owner = 0;  // stands for the caller's own record, e.g. a shared-memory segment
    Bitfield b;
    Bitfield::InitExternal(&b, storage, 24, &owner, &RecordRelease);
    EXPECT_EQ(b.bytes, storage);
    EXPECT_EQ(b.byte_count, 3);
    Bitfield::SetBit(&b, 23);
    EXPECT_EQ(storage[2], 0x80);  // writes land in the caller's memory
    EXPECT_EQ(storage[3], 0xAA);

    Bitfield::Destroy(&b);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.context, &owner);
    EXPECT_EQ(storage[2], 0x80);  // nothing freed or cleared
    Bitfield::Destroy(&b);        // the record is empty now: no second release
    EXPECT_EQ(log.calls, 1);
    gLog = nullptr;
}

}  // namespace
