/*
 * Checks new UUIDs, their text form and the decimal hash. Since new UUIDs are random, tests on
 * them look at shape, difference and round trips, while fixed bytes with a known text pin down the
 * exact format and parse. Buffers are filled with a marker first, so that a refused call can be
 * seen to have written nothing.
 */
#include "bootstrapper/platform/uuid.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

namespace Bootstrapper {
namespace {

bool IsUpperUuidText(const std::string& text) {
    if (text.size() != kUuidTextLength)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // The dashes close groups of 8, 4, 4 and 4 digits: the second sits at 8 + 1 + 4 = 13.
        // Twelve digits follow the last.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-'
                 : !(std::isdigit(static_cast<unsigned char>(text[i])) ||
                     (text[i] >= 'A' && text[i] <= 'F'))) {
            return false;
        }
    }
    return true;
}

TEST(UuidTest, NewUuidsAreRandomVersionFourAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        uint8_t uuid[16];
        GenerateUuid(uuid);
        // The version is the high half of byte 6. The variant is the top two bits of byte 8,
        // binary 10, so 0x80 to 0xBF pass the next check.
        EXPECT_EQ(uuid[6] >> 4, 4);
        EXPECT_EQ(uuid[8] & 0xC0, 0x80);
        // The explicit length keeps zero bytes, which would otherwise end the string early and
        // could make different UUIDs look equal.
        seen.insert(std::string(reinterpret_cast<const char*>(uuid), sizeof uuid));
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(UuidTest, TextNeedsRoomForThirtySixCharactersAndTheTerminator) {
    const uint8_t uuid[16] = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                              0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
    struct Case {
        size_t size;
        bool written;
    };
    for (const Case c : {Case{36, false}, Case{37, true}, Case{64, true}, Case{0, false}}) {
        SCOPED_TRACE(c.size);
        char buffer[64];
        // '#' cannot occur in a UUID text, so finding it at the start shows the buffer was left
        // alone.
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(FormatUuidText(buffer, c.size, uuid), c.written);
        if (c.written) {
            EXPECT_STREQ(buffer, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
        } else {
            EXPECT_EQ(buffer[0], '#');
        }

        std::memset(buffer, '#', sizeof buffer);
        WriteNewUuidText(buffer, c.size);
        if (c.written) {
            EXPECT_TRUE(IsUpperUuidText(buffer)) << buffer;
        } else {
            EXPECT_EQ(buffer[0], '#');
        }
    }
    EXPECT_FALSE(FormatUuidText(nullptr, 64, uuid));
    WriteNewUuidText(nullptr, 64);  // nothing to write to: no crash
}

TEST(UuidTest, ParseTakesExactlyAUuidTextInEitherCase) {
    const uint8_t expected[16] = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                                  0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
    for (const char* text :
         {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}) {
        SCOPED_TRACE(text);
        uint8_t uuid[16] = {};
        ASSERT_TRUE(ParseUuidText(text, uuid));
        EXPECT_EQ(std::memcmp(uuid, expected, sizeof uuid), 0);
    }
    // The first three are refused by length (0, 35 and 37 characters). The others have 36, the
    // braced one included, so it is uuid_parse that must turn them down.
    for (const char* text :
         {"", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F00",
          "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1FG", "0F1E2D3C 4B5A-6978-8796-A5B4C3D2E1F0",
          "{F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F}"}) {
        SCOPED_TRACE(text);
        uint8_t uuid[16];
        // Differs from 0x0F, the first byte these texts would give, so a partial write would show.
        std::memset(uuid, 0x5A, sizeof uuid);
        EXPECT_FALSE(ParseUuidText(text, uuid));
        EXPECT_EQ(uuid[0], 0x5A);
    }
    uint8_t uuid[16];
    EXPECT_FALSE(ParseUuidText(nullptr, uuid));

    // Round trip of a new one.
    char text[37];
    WriteNewUuidText(text, sizeof text);
    char again[37];
    ASSERT_TRUE(ParseUuidText(text, uuid));
    ASSERT_TRUE(FormatUuidText(again, sizeof again, uuid));
    EXPECT_STREQ(again, text);
}

TEST(UuidTest, SessionHashIsTheDecimalTextOfANewUuidsHash) {
    char buffer[32];
    FormatNewUuidHash(buffer, sizeof buffer);
    const std::string text = buffer;
    ASSERT_FALSE(text.empty());
    // The largest 64-bit value, 18446744073709551615, has 20 digits.
    ASSERT_LE(text.size(), 20u);
    for (char c : text)
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << text;
    // Converting to a number and back drops leading zeros: "007" would return as "7" and fail.
    EXPECT_EQ(std::to_string(std::stoull(text)), text) << "no leading zeros or sign";

    EXPECT_NE(NewUuidHash(), NewUuidHash());

    // A short buffer gets the start of the text and its terminator.
    char small[4] = {'#', '#', '#', '#'};
    // Size 3 leaves room for two digits and the terminator; small[3] lies beyond it and must keep
    // its marker.
    FormatNewUuidHash(small, 3);
    EXPECT_EQ(std::strlen(small), 2u);
    EXPECT_EQ(small[3], '#');
    FormatNewUuidHash(small, 0);
    FormatNewUuidHash(nullptr, 32);
}

}  // namespace
}  // namespace Bootstrapper
