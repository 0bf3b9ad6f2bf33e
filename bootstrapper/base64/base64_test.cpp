/*
 * Checks the Base64 encoder and decoder against known pairs, by round trips, and at the edges of
 * their contract: exact and short capacities, malformed text, null pointers and a size near the
 * top of size_t. The length variable has two roles in these tests: it carries the buffer's
 * capacity into a call and the number of characters or bytes out of it, so it is set again before
 * a call that needs a different capacity. Where memory must stay untouched, the buffer is first
 * filled with a marker value and inspected afterwards. The tests share no mutable state and can
 * run in any order.
 */
#include "bootstrapper/base64/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Bootstrapper {
namespace {

// The pointer refers to the string's own storage, so it must not outlive the string. A temporary,
// as in Bytes("f"), lasts until the end of the full expression, which covers the call it is passed
// to.
const uint8_t* Bytes(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

struct Vector {
    const char* plain;
    const char* encoded;
};

// RFC 4648, section 10.
constexpr Vector kRfcVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64Test, RfcVectorsBothWays) {
    for (const Vector& v : kRfcVectors) {
        SCOPED_TRACE(std::string("\"") + v.plain + "\"");
        const std::string plain = v.plain;
        const std::string encoded = v.encoded;

        std::string out(encoded.size(), '\0');
        size_t length = out.size();
        ASSERT_TRUE(Base64Encode(out.data(), &length, Bytes(plain), plain.size()));
        EXPECT_EQ(length, encoded.size());
        EXPECT_EQ(out.substr(0, length), encoded);

        // Room for whole groups, because the decoder checks capacity before it looks at padding:
        // "Zg==" needs 3 bytes here although only one comes back.
        std::vector<uint8_t> back(encoded.size() / 4 * 3);
        length = back.size();
        ASSERT_TRUE(Base64Decode(back.data(), &length, encoded.data(), encoded.size()));
        EXPECT_EQ(std::string(back.begin(), back.begin() + static_cast<long>(length)), plain);
    }
}

TEST(Base64Test, AllByteValuesRoundTrip) {
    std::vector<uint8_t> data(256);
    for (int i = 0; i < 256; ++i)
        data[i] = static_cast<uint8_t>(i);
    // 37 leaves a remainder of 1 when divided by 3, so successive sizes end without padding, then
    // with "==", then with "=".
    for (size_t size = 0; size <= data.size(); size += 37) {
        SCOPED_TRACE(size);
        std::string text(Base64EncodedSize(size), '\0');
        size_t length = text.size();
        ASSERT_TRUE(Base64Encode(text.data(), &length, data.data(), size));
        ASSERT_EQ(length, text.size());
        EXPECT_EQ(text.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        std::vector<uint8_t> back(text.size() / 4 * 3);
        size_t backLength = back.size();
        ASSERT_TRUE(Base64Decode(back.data(), &backLength, text.data(), text.size()));
        ASSERT_EQ(backLength, size);
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<long>(size), back.begin()));
    }
}

TEST(Base64Test, EncodeCapacity) {
    struct Case {
        const char* name;
        size_t bytes;
        size_t needed;
    };
    const Case cases[] = {
        {"nothing", 0, 0},
        {"one byte", 1, 4},
        {"three bytes", 3, 4},
        {"four bytes", 4, 8},
    };
    const std::string data = "abcd";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Base64EncodedSize(c.bytes), c.needed);

        char out[16];
        size_t length = c.needed;
        EXPECT_TRUE(Base64Encode(out, &length, Bytes(data), c.bytes));
        EXPECT_EQ(length, c.needed);

        // With nothing needed, needed - 1 would wrap round to SIZE_MAX and offer a huge capacity
        // instead of a short one.
        if (c.needed == 0)
            continue;
        // One character short: refused, nothing written, the length left as given.
        char small[16];
        // '#' is outside the Base64 alphabet, so encoder output cannot be mistaken for an
        // untouched character.
        std::fill(std::begin(small), std::end(small), '#');
        length = c.needed - 1;
        EXPECT_FALSE(Base64Encode(small, &length, Bytes(data), c.bytes));
        EXPECT_EQ(length, c.needed - 1);
        EXPECT_EQ(small[0], '#');
    }
}

TEST(Base64Test, EncodeWritesNoTerminator) {
    char out[8];
    std::fill(std::begin(out), std::end(out), '#');
    size_t length = sizeof(out);
    ASSERT_TRUE(Base64Encode(out, &length, Bytes("f"), 1));
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(out[4], '#');
}

// In plain size_t arithmetic SIZE_MAX + 2 wraps to 1 and the formula yields 0, a size that would
// pass any capacity check.
TEST(Base64Test, EncodedSizeDoesNotOverflow) {
    EXPECT_EQ(Base64EncodedSize(SIZE_MAX), SIZE_MAX);
    // One below the reported size, so the call must be refused before it reads past the three
    // characters supplied.
    size_t length = SIZE_MAX - 1;
    char out[4];
    EXPECT_FALSE(Base64Encode(out, &length, Bytes("abc"), SIZE_MAX));
}

TEST(Base64Test, MalformedDecoding) {
    struct Case {
        const char* name;
        std::string text;
        size_t capacity;
        bool ok;
        std::string bytes;   // the bytes counted afterwards
        size_t lengthAfter;  // *length afterwards
    };
    const Case cases[] = {
        {"length not a multiple of four", "Zm9vY", 16, false, "", 16},
        {"three characters", "Zm9", 16, false, "", 16},
        {"capacity below 3 * count / 4", "Zm9vYmFy", 5, false, "", 5},
        {"one-byte group still needs three bytes", "Zg==", 2, false, "", 2},
        {"one-byte group with exact capacity", "Zg==", 3, true, "f", 1},
        {"character outside the alphabet", "Zm9v*mFy", 16, false, "foo", 3},
        {"white space is not skipped", "Zm9v Y==", 16, false, "foo", 3},
        {"line break", "Zm9v\nmFy", 16, false, "foo", 3},
        {"padding in first place", "=m9v", 16, false, "", 0},
        {"padding in second place", "Z===", 16, false, "", 0},
        {"padding third, data fourth", "Zm9vZg=v", 16, false, "foo", 3},
        {"bad fourth character", "Zm9vZm8*", 16, false, "foo", 3},
        {"stops after the first padded group", "Zg==Zm9v", 16, true, "f", 1},
        {"stops after a two-byte group", "Zm8=!!!!", 16, true, "fo", 2},
        {"empty text", "", 0, true, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The extra byte keeps the vector non-empty when the capacity is 0.
        std::vector<uint8_t> out(c.capacity + 1, 0xEE);
        size_t length = c.capacity;
        EXPECT_EQ(Base64Decode(out.data(), &length, c.text.data(), c.text.size()), c.ok);
        EXPECT_EQ(length, c.lengthAfter);
        // An early refusal leaves the capacity in length, such as 16 with no bytes written, so
        // contents are compared only where length counts bytes.
        if (length <= c.capacity && c.lengthAfter == c.bytes.size()) {
            EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(length)), c.bytes);
        }
    }
}

// The second group's first three characters are valid and already determine two bytes; a decoder
// that stored them before checking the fourth would overwrite out[3] and out[4].
TEST(Base64Test, MalformedGroupWritesNothing) {
    uint8_t out[6];
    std::fill(std::begin(out), std::end(out), 0xEE);
    size_t length = sizeof(out);
    EXPECT_FALSE(Base64Decode(out, &length, "Zm9vZm8*", 8));
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(out[3], 0xEE);
    EXPECT_EQ(out[4], 0xEE);
}

TEST(Base64Test, NullArguments) {
    size_t length = 8;
    char text[8];
    uint8_t bytes[8];
    EXPECT_FALSE(Base64Encode(text, nullptr, Bytes("f"), 1));
    EXPECT_FALSE(Base64Encode(nullptr, &length, Bytes("f"), 1));
    EXPECT_FALSE(Base64Encode(text, &length, nullptr, 1));
    // With no bytes to read or write, null buffers are accepted even at zero capacity.
    length = 0;
    EXPECT_TRUE(Base64Encode(nullptr, &length, nullptr, 0));
    EXPECT_EQ(length, 0u);

    // Eight exceeds the 3 bytes "Zg==" requires, so the null pointer is what causes each refusal
    // below.
    length = 8;
    EXPECT_FALSE(Base64Decode(bytes, nullptr, "Zg==", 4));
    EXPECT_FALSE(Base64Decode(nullptr, &length, "Zg==", 4));
    EXPECT_FALSE(Base64Decode(bytes, &length, nullptr, 4));
    EXPECT_EQ(length, 8u);
}

}  // namespace
}  // namespace Bootstrapper
