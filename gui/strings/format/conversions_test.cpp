// The conversions the string table finds in a text used as a format.
#include "gui/strings/format/conversions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Bootstrapper::StringFormat {
namespace {

using K = ArgumentKind;

// Each case pairs a format with the kinds it must give, in order. Flags, widths and precisions
// leave the kind unchanged, and "%%" adds none.
TEST(ConversionsTest, KindsOfTheConversionsInOrder) {
    const struct {
        const char* format;
        std::vector<K> kinds;
    } cases[] = {
        {"", {}},
        {"no conversions at all", {}},
        {"100%% done", {}},
        {"%s of %s", {K::kString, K::kString}},
        {"Installing: %d%%", {K::kInt}},
        {"%i %u %o %x %X %c", {K::kInt, K::kInt, K::kInt, K::kInt, K::kInt, K::kInt}},
        {"%hd %hhu", {K::kInt, K::kInt}},
        {"%ld %lld %jd %zu %td", {K::kInt64, K::kInt64, K::kInt64, K::kInt64, K::kInt64}},
        {"%I64d and %I64u", {K::kInt64, K::kInt64}},
        {"%%I64d", {}},  // a literal percent sign, then text
        {"%f %.2f %e %G %a %lf",
         {K::kDouble, K::kDouble, K::kDouble, K::kDouble, K::kDouble, K::kDouble}},
        {"[%-10s|%+05d|% d|%#x|%.3s]", {K::kString, K::kInt, K::kInt, K::kInt, K::kString}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        std::vector<K> kinds = {K::kDouble};  // replaced, not appended to
        std::string error;
        // The reason is printed on failure, so an unexpected refusal names the byte it stopped at.
        EXPECT_TRUE(ParseConversions(c.format, &kinds, &error)) << error;
        EXPECT_EQ(kinds, c.kinds);
    }
}

// Some cases are refused by rules of their own ("*", "$", the end of the text). Others fail
// because a character is not recognised where it stands: the ' of "%'d" is no known flag and the L
// of "%Lf" no known length, so each is taken as the conversion itself and refused. "%hf" and "%hs"
// use known letters, but with a length that does not go with them.
TEST(ConversionsTest, ConversionsThatCouldReadOrWriteWhatIsNotPassedAreRefused) {
    const struct {
        const char* name;
        const char* format;
    } cases[] = {
        {"writes through a pointer", "done%n"},
        {"pointer", "%p"},
        {"width from the arguments", "%*d"},
        {"precision from the arguments", "%.*s"},
        {"positional", "%1$s"},
        {"wide text", "%ls"},
        {"wide character", "%lc"},
        {"long double", "%Lf"},
        {"short double", "%hf"},
        {"text with a length", "%hs"},
        {"unknown conversion", "%m"},
        {"grouping flag", "%'d"},
        {"cut off at the end", "50%"},
        {"cut off after a length", "%ll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<K> kinds;
        std::string error;
        EXPECT_FALSE(ParseConversions(c.format, &kinds, &error));
        // Only the beginning shared by all refusals is checked, so the reasons can be reworded
        // without changing this test.
        EXPECT_NE(error.find("the conversion at byte"), std::string::npos) << error;
    }
}

TEST(ConversionsTest, KindsAreWrittenAsTheirConversions) {
    EXPECT_EQ(DescribeKinds({}), "nothing");
    // The "%lld" here stands for any 64-bit kind; how the format spelled it, such as "%zu" or
    // "%jd", is not kept.
    EXPECT_EQ(DescribeKinds({K::kString, K::kInt, K::kInt64, K::kDouble}), "%s %d %lld %f");
}

}  // namespace
}  // namespace Bootstrapper::StringFormat
