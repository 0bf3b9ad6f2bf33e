/*
 * Drives the header callback directly with literal header text, without a network or a lookup.
 * Feed plays libcurl's part, passing each string as one call on a shared target, so a case can
 * show what carries over from one header to the next. The tests then look at the two texts, the
 * count of refused regions and the callback's return value, which libcurl compares with the bytes
 * it handed in.
 */
#include "bootstrapper/geoip/geoip_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qva {
namespace {

// Hands each text to the callback as one libcurl call; false when a call was refused.
bool Feed(GeoIpHeaderTarget& target, const std::vector<std::string>& calls) {
    // Copies each string, because the callback takes a pointer to writable characters.
    for (std::string data : calls) {
        if (GeoIpHeaderCallback(data.data(), 1, data.size(), &target) != data.size())
            return false;
    }
    return true;
}

TEST(GeoIpHeaderCallback, ReadsRegionAndCountry) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        const char* region;
        const char* country;
    };
    const Case cases[] = {
        {"plain",
         {"HTTP/1.1 204 No Content\r\n", "X-Geoip-Region: EU\r\n", "X-Geoip-Country: DE\r\n",
          "\r\n"},
         "EU",
         "DE"},
        {"lower case is upper-cased",
         {"X-Geoip-Region: eu\r\n", "X-Geoip-Country: de\r\n"},
         "EU",
         "DE"},
        {"three letters", {"X-Geoip-Region: kor\r\n"}, "KOR", ""},
        {"white space around the value",
         {"X-Geoip-Region: \t eu \v\f\r\n", "X-Geoip-Country:de\n"},
         "EU",
         "DE"},
        {"sea becomes SG", {"X-Geoip-Region:  sea \r\n"}, "SG", ""},
        {"SEA becomes SG", {"X-Geoip-Region: SEA\r\n"}, "SG", ""},
        {"cn country before the region",
         {"X-Geoip-Country: cn\r\n", "X-Geoip-Region: EU\r\n"},
         "CN",
         "CN"},
        {"cn country after the region",
         {"X-Geoip-Region: EU\r\n", "X-Geoip-Country: cn\r\n"},
         "CN",
         "CN"},
        {"first region kept", {"X-Geoip-Region: EU\r\n", "X-Geoip-Region: US\r\n"}, "EU", ""},
        {"last country kept", {"X-Geoip-Country: DE\r\n", "X-Geoip-Country: FR\r\n"}, "", "FR"},
        {"names differing in case are ignored",
         {"x-geoip-region: EU\r\n", "X-GEOIP-COUNTRY: DE\r\n"},
         "",
         ""},
        {"the name is not trimmed",
         {"X-Geoip-Region : EU\r\n", " X-Geoip-Country: DE\r\n"},
         "",
         ""},
        {"other headers ignored", {"Content-Length: 0\r\n", "X-Geoip-Regional: EU\r\n"}, "", ""},
        {"lines without a colon skipped", {"X-Geoip-Region EU\r\n", "garbage\r\n"}, "", ""},
        {"several lines in one call",
         {"X-Geoip-Region: eu\r\n\r\nX-Geoip-Country: fr\nX-Geoip-Region: us"},
         "EU",
         "FR"},
        {"last line without a feed", {"X-Geoip-Country: fr\r"}, "", "FR"},
        {"country text is kept as given", {"X-Geoip-Country: a:b c\r\n"}, "", "A:B C"},
        {"no headers", {"HTTP/1.1 204 No Content\r\n", "\r\n"}, "", ""},
    };
    // Each case starts from a fresh target; a region kept from the case before would block the
    // next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GeoIpHeaderTarget target;
        EXPECT_TRUE(Feed(target, c.lines));
        EXPECT_EQ(target.region, c.region);
        EXPECT_EQ(target.country, c.country);
        // No case here counts as a refusal. Headers with other names are not judged at all, and a
        // second region, or one after a "CN" country, is skipped before its value is looked at.
        EXPECT_EQ(target.refusedRegions, 0);
    }
}

TEST(GeoIpHeaderCallback, RefusesRegionsThatAreNotTwoOrThreeLetters) {
    // A refused value counts as no region header: the country still counts, and a later
    // acceptable region header is taken.
    const char* const hostile[] = {
        "eu.evil.com", "U S", "",   "ABCD",  "E",     "\xC3\x9CS", "E1",
        "E-U",         "US/", "..", "EU%0d", "\177E", "ab\x01",    "ABCDEFGHIJKLMNOP"};
    // Covers both halves of the check: "E" and "ABCD" fail on length, while "U S" and "E-U" have
    // three characters and fail on a non-letter. The empty value is refused and counted as well.
    for (const char* value : hostile) {
        SCOPED_TRACE(value);
        GeoIpHeaderTarget target;
        EXPECT_TRUE(Feed(
            target, {std::string("X-Geoip-Region: ") + value + "\r\n", "X-Geoip-Country: DE\r\n"}));
        EXPECT_EQ(target.region, "");
        EXPECT_EQ(target.country, "DE");
        EXPECT_EQ(target.refusedRegions, 1);

        // Uses the same target again: the refusal left the region empty, which is the condition
        // for taking a later one.
        EXPECT_TRUE(Feed(target, {"X-Geoip-Region: fr\r\n"}));
        EXPECT_EQ(target.region, "FR");
    }
}

TEST(GeoIpHeaderCallback, AZeroByteAbortsTheTransfer) {
    GeoIpHeaderTarget target;
    // The length is given because the literal holds a zero byte; without it the string would end
    // after "E", at 17 of its 21 characters.
    std::string data("X-Geoip-Region: E\0U\r\n", 21);
    EXPECT_EQ(GeoIpHeaderCallback(data.data(), 1, data.size(), &target), 0u);
    EXPECT_EQ(target.region, "");
    // Here the zero comes after a complete, valid line, yet the country must stay empty, since the
    // block is searched before its lines are read.
    std::string late("X-Geoip-Country: DE\r\n\0", 22);
    EXPECT_EQ(GeoIpHeaderCallback(late.data(), 1, late.size(), &target), 0u);
    EXPECT_EQ(target.country, "");
}

TEST(GeoIpHeaderCallback, ReturnsTheBytesHandedIn) {
    GeoIpHeaderTarget target;
    std::string data = "X-Geoip-Region: EU\r\n";  // 20 bytes as 4 items of 5
    // The result is a byte count, not an item count: 4 items of 5 bytes give 20.
    EXPECT_EQ(GeoIpHeaderCallback(data.data(), 5, 4, &target), 20u);
    EXPECT_EQ(target.region, "EU");
    // With no items the result is 0, which equals the bytes handed in and so is no abort.
    EXPECT_EQ(GeoIpHeaderCallback(data.data(), 1, 0, &target), 0u);
}

TEST(GeoIpIsAcceptableRegion, TwoOrThreeAsciiLetters) {
    EXPECT_TRUE(GeoIpIsAcceptableRegion("US"));
    EXPECT_TRUE(GeoIpIsAcceptableRegion("sea"));
    EXPECT_TRUE(GeoIpIsAcceptableRegion("Kr"));
    EXPECT_FALSE(GeoIpIsAcceptableRegion(""));
    EXPECT_FALSE(GeoIpIsAcceptableRegion("U"));
    EXPECT_FALSE(GeoIpIsAcceptableRegion("ABCD"));
    EXPECT_FALSE(GeoIpIsAcceptableRegion("U1"));
    // The explicit length of 3 makes the zero byte one of the characters, so the letter check must
    // refuse it; as a plain literal it would shrink to "U" and fail on length.
    EXPECT_FALSE(GeoIpIsAcceptableRegion(std::string_view("U\0S", 3)));
}

}  // namespace
}  // namespace qva
