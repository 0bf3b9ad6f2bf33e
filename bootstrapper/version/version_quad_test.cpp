/*
 * Checks parsing, scanning, ordering, printing and assignment of version values with tables of
 * small cases; no files are involved. Parse and ScanVersionParts are tested apart because they
 * differ on short and negative input: the first refuses it, the second reports it.
 */
#include "bootstrapper/version/version_quad.h"

#include <gtest/gtest.h>

#include <string>

namespace Bootstrapper {
namespace {

TEST(VersionQuadTest, DefaultIsInvalid) {
    const VersionQuad quad;
    EXPECT_FALSE(quad.IsValid());
    EXPECT_EQ(quad.ToString(), "-1.-1.-1.-1");
    EXPECT_EQ(quad, VersionQuad::kInvalid);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(quad[i], -1);
}

TEST(VersionQuadTest, Parse) {
    struct Case {
        const char* name;
        const char* text;  // null: no text
        VersionQuad expected;
    };
    // White space is skipped before a number but not before a dot, so " 1. 2.\t3.\n4" parses and
    // "1 .2.3.4" does not. Scanning ends with the fourth number, which is why "1.2.3.4.5 beta"
    // still gives 1.2.3.4. The largest part is 2147483647, and one more refuses the whole text.
    const Case cases[] = {
        {"plain", "1.2.3.4", {1, 2, 3, 4}},
        {"zeros", "0.0.0.0", {0, 0, 0, 0}},
        {"long numbers", "10.250.31337.2147483647", {10, 250, 31337, 2147483647}},
        {"trailing text ignored", "1.2.3.4.5 beta", {1, 2, 3, 4}},
        {"trailing letters ignored", "7.0.0.12abc", {7, 0, 0, 12}},
        {"white space before numbers", " 1. 2.\t3.\n4", {1, 2, 3, 4}},
        {"plus sign", "+1.2.3.4", {1, 2, 3, 4}},
        {"minus zero", "-0.1.2.3", {0, 1, 2, 3}},
        {"leading zeros", "01.002.0003.4", {1, 2, 3, 4}},
        {"three numbers", "1.2.3", VersionQuad::kInvalid},
        {"one number", "5", VersionQuad::kInvalid},
        {"negative part", "1.-2.3.4", VersionQuad::kInvalid},
        {"negative last part", "1.2.3.-4", VersionQuad::kInvalid},
        {"non-numeric", "one.two.three.four", VersionQuad::kInvalid},
        {"non-numeric part", "1.2.x.4", VersionQuad::kInvalid},
        {"space before a dot", "1 .2.3.4", VersionQuad::kInvalid},
        {"other separator", "1,2,3,4", VersionQuad::kInvalid},
        {"empty parts", "1..3.4", VersionQuad::kInvalid},
        {"sign without digits", "1.2.-.4", VersionQuad::kInvalid},
        {"overflowing part", "1.2.3.2147483648", VersionQuad::kInvalid},
        {"far overflowing part", "99999999999999999999.2.3.4", VersionQuad::kInvalid},
        {"empty", "", VersionQuad::kInvalid},
        {"absent", nullptr, VersionQuad::kInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The text is a plain pointer, so the absent case reaches the const char* overload; a
        // std::string must not be built from null.
        const VersionQuad parsed = VersionQuad::Parse(c.text);
        // Compared as text so that a failure prints readable versions.
        EXPECT_EQ(parsed.ToString(), c.expected.ToString());
        EXPECT_EQ(parsed.IsValid(), c.expected.IsValid());
    }
}

TEST(VersionQuadTest, ScanVersionPartsCountsAndKeepsUnreachedParts) {
    struct Case {
        const char* name;
        const char* text;
        int count;
        std::string parts;  // after scanning into 9.9.9.9
    };
    // "-3.4" counts as two numbers because signs are legal to the scan. 4294967296 would wrap to 0
    // in 32 bits; instead the scan stops with a count of 1, and the 3 and 4 behind it are not
    // read.
    const Case cases[] = {
        {"four", "1.2.3.4", 4, "1.2.3.4"},
        {"two", "1.2", 2, "1.2.9.9"},
        {"one", "7", 1, "7.9.9.9"},
        {"none", "x", 0, "9.9.9.9"},
        {"negative kept", "-3.4", 2, "-3.4.9.9"},
        {"smallest part", "-2147483648", 1, "-2147483648.9.9.9"},
        {"overflow stops", "1.4294967296.3.4", 1, "1.9.9.9"},
        {"null", nullptr, 0, "9.9.9.9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A part that still holds 9 afterwards was not written, as no case scans a 9.
        int32_t parts[4] = {9, 9, 9, 9};
        EXPECT_EQ(ScanVersionParts(c.text, parts), c.count);
        EXPECT_EQ(VersionQuad(parts[0], parts[1], parts[2], parts[3]).ToString(), c.parts);
    }
}

TEST(VersionQuadTest, CompareAndOperators) {
    struct Case {
        const char* name;
        VersionQuad a;
        VersionQuad b;
        int order;
    };
    // Build 10 beats build 9 before revisions 0 and 99 are looked at, and minor 10 beats 9
    // although "10" sorts first as text. In the last case a comparison by subtraction would
    // overflow 32 bits.
    const Case cases[] = {
        {"equal", {1, 2, 3, 4}, {1, 2, 3, 4}, 0},
        {"major decides", {2, 0, 0, 0}, {1, 9, 9, 9}, 1},
        {"minor decides", {1, 2, 0, 0}, {1, 3, 0, 0}, -1},
        {"build decides", {1, 2, 10, 0}, {1, 2, 9, 99}, 1},
        {"revision decides", {1, 2, 3, 4}, {1, 2, 3, 5}, -1},
        {"numeric, not textual", {1, 10, 0, 0}, {1, 9, 0, 0}, 1},
        {"invalid below zero", VersionQuad::kInvalid, {0, 0, 0, 0}, -1},
        {"signed parts", {-5, 0, 0, 0}, {-1, 0, 0, 0}, -1},
        {"largest parts", {2147483647, 0, 0, 0}, {-2147483647 - 1, 0, 0, 0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a.Compare(c.b), c.order);
        // Swapping the sides must flip the sign exactly, which holds because Compare returns
        // nothing but -1, 0 or 1.
        EXPECT_EQ(c.b.Compare(c.a), -c.order);
        EXPECT_EQ(c.a == c.b, c.order == 0);
        EXPECT_EQ(c.a != c.b, c.order != 0);
        EXPECT_EQ(c.a < c.b, c.order < 0);
        EXPECT_EQ(c.a > c.b, c.order > 0);
        EXPECT_EQ(c.a <= c.b, c.order <= 0);
        EXPECT_EQ(c.a >= c.b, c.order >= 0);
    }
}

TEST(VersionQuadTest, ToString) {
    struct Case {
        const char* name;
        VersionQuad quad;
        const char* text;
    };
    const Case cases[] = {
        {"plain", {1, 2, 3, 4}, "1.2.3.4"},
        {"single number read as a version", {5, 0, 0, 0}, "5.0.0.0"},
        {"negative parts", {-1, 2, -3, 4}, "-1.2.-3.4"},
        {"extremes", {2147483647, -2147483647 - 1, 0, 0}, "2147483647.-2147483648.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.quad.ToString(), c.text);
        // Negative parts can be printed but Parse refuses them, so only valid values survive the
        // round trip.
        if (c.quad.IsValid()) {
            EXPECT_EQ(VersionQuad::Parse(c.quad.ToString()), c.quad);
        }
    }
}

TEST(VersionQuadTest, AssignmentAndPartAccess) {
    VersionQuad quad(1, 2, 3, 4);
    const VersionQuad other(5, 6, 7, 8);
    // Picks the assignment that takes a pointer and copies what it points to.
    quad = &other;
    EXPECT_EQ(quad, other);
    const VersionQuad* none = nullptr;
    quad = none;
    EXPECT_EQ(quad, other);

    quad.Set(0);
    EXPECT_EQ(quad.ToString(), "0.0.0.0");
    EXPECT_TRUE(quad.IsValid());
    quad[2] = 9;
    EXPECT_EQ(quad[2], 9);
    EXPECT_EQ(quad.ToString(), "0.0.9.0");
    // One negative part is enough to make the whole value invalid.
    quad[3] = -1;
    EXPECT_FALSE(quad.IsValid());
}

}  // namespace
}  // namespace Bootstrapper
