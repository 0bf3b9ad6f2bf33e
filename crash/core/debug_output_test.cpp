/*
 * Checks the assertion line, the hand-over to the handler and the output functions, mostly by
 * comparing exact texts. Handlers and callbacks are plain function pointers without a context
 * argument, so the test ones leave what they got in globals, which the tests clear or overwrite
 * before use. Whatever ends the process runs in a death test's child, and the parent then looks at
 * the child's standard error and, for the default handler, at the log it left behind.
 */
#include "crash/core/debug_output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "core/file/path_prefix.h"
#include "testing/file_contents.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace Corvalen::Debug {
namespace {

// 2024-03-05 14:07:09 UTC.
constexpr int64_t kSomeSeconds = 1709647629;

// Formats at a fixed time so that whole lines can be compared. The returned string is built from
// the buffer up to its null before the vector is destroyed.
std::string Line(const char* expression, const char* message, const char* file, int32_t line,
                 size_t size = 2048) {
    std::vector<char> buffer(size);
    FormatAssertionLine(buffer.data(), buffer.size(), kSomeSeconds, expression, message, file,
                        line);
    return buffer.data();
}

TEST(AssertionLineTest, ShowsTheUtcTimeTheShortSourcePathTheExpressionAndTheMessage) {
    // The build-tree part of source paths, as the build registers it.
    const char relative[] = "core/file.c";
    // The absolute path has 15 characters and the relative one 11, so the first 4, "src/", become
    // the prefix. This must come before the table, whose entries call Line while it is being
    // built.
    File::internal::AddPrefixOfAbsolutePath(relative, std::strlen("src/core/file.c"),
                                            "src/core/file.c");
    struct Case {
        const char* name;
        std::string actual;
        std::string expected;
    } const cases[] = {
        {"prefix taken off, backslashes made slashes",
         Line("p != 0", "bad", "src\\core\\file.c", 12),
         "2024/03/05 14:07:09  core/file.c(12) : Assertion failed: p != 0  \"bad\"\n"},
        {"prefix matched ignoring case", Line("p", "", "SRC/core/file.c", 1),
         "2024/03/05 14:07:09  core/file.c(1) : Assertion failed: p  \"\"\n"},
        {"path without a registered prefix is shown whole", Line("q", "m", "/elsewhere/x.c", 3),
         "2024/03/05 14:07:09  /elsewhere/x.c(3) : Assertion failed: q  \"m\"\n"},
        {"no file, no expression, no message", Line(nullptr, nullptr, nullptr, 0),
         "2024/03/05 14:07:09  (0) : Assertion failed:   \"\"\n"},
        {"the message is shown as given, not formatted", Line("e", "100% %d", "a.c", 2),
         "2024/03/05 14:07:09  a.c(2) : Assertion failed: e  \"100% %d\"\n"},
        {"cut to the buffer", Line("p != 0", "bad", "a.c", 12, 11), "2024/03/05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.expected);
    }
    // The 3000-character message overfills the default 2048-byte buffer, which leaves 2047
    // characters and the null.
    EXPECT_EQ(Line("e", std::string(3000, 'm').c_str(), "a.c", 1).size(), 2047u);
}

TEST(AssertionLineTest, SourcePathsAreCutAtTheirBuffer) {
    char shown[8];
    // Seven characters and the null fill the 8 bytes; the backslashes are turned before the cut.
    EXPECT_STREQ(FormatSourcePath("a\\b\\cdefghij", shown, sizeof shown), "a/b/cde");
    EXPECT_STREQ(FormatSourcePath(nullptr, shown, sizeof shown), "");
}

// Holds copies of what a handler was given, so that the test can look at it after the handler has
// returned.
struct Seen {
    std::string expression;
    std::string message;
    std::string formatted;  // the message formatted with its arguments
    std::string file;
    int32_t line = 0;
};
std::vector<Seen> g_seen;

void Record(const char* expression, const char* message, const char* file, int32_t line,
            va_list arguments) {
    char formatted[256];
    // Formatting uses up the va_list, so it can be done just once per call. For Assert the message
    // is "" and no argument is read.
    vsnprintf(formatted, sizeof formatted, message, arguments);
    g_seen.push_back({expression, message, formatted, file, line});
}

void RecordAndFailAgain(const char* expression, const char* message, const char* file, int32_t line,
                        va_list arguments) {
    Record(expression, message, file, line, arguments);
    Assert("nested", "inner.c", 2);  // dropped: another assertion is being handled
}

// Restores the default handler after each case.
class AssertTest : public ::testing::Test {
protected:
    void SetUp() override { g_seen.clear(); }
    // The handler belongs to the whole process; one left set here would also catch the failures of
    // later tests.
    void TearDown() override { SetAssertionHandler(DefaultAssertionHandler); }
};

TEST_F(AssertTest, HandlerGetsWhatWasAssertedAndNestedFailuresAreDropped) {
    EXPECT_EQ(GetAssertionHandler(), &DefaultAssertionHandler);
    SetAssertionHandler(Record);
    Assert("a == b", "x.c", 10);
    // The raw message and its arguments must arrive separately: the handler sees "n is %d of %s"
    // and can itself make "n is 5 of five" from it.
    AssertFormatted("n > 0", "n is %d of %s", "y.c", 20, 5, "five");
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].expression, "a == b");
    EXPECT_EQ(g_seen[0].message, "");
    EXPECT_EQ(g_seen[0].file, "x.c");
    EXPECT_EQ(g_seen[0].line, 10);
    EXPECT_EQ(g_seen[1].message, "n is %d of %s");
    EXPECT_EQ(g_seen[1].formatted, "n is 5 of five");

    g_seen.clear();
    SetAssertionHandler(RecordAndFailAgain);
    Assert("outer", "outer.c", 1);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].expression, "outer");
    Assert("after", "outer.c", 3);  // the nesting ended with the handler
    EXPECT_EQ(g_seen.size(), 2u);

    g_seen.clear();
    SetAssertionHandler(nullptr);
    Assert("ignored", "z.c", 1);
    EXPECT_TRUE(g_seen.empty());
}

TEST_F(AssertTest, DefaultHandlerWritesTheLineToStandardErrorAndTheLogAndAborts) {
    // Forked without running the test again, so that the child writes into this folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    ostv::testing::TempFolder temp("debug_output_test");
    // The application folder is the one holding the bundle, so a bundle path inside the temporary
    // folder sends the log to "Errors/Assert.log" there.
    const ostv::testing::ScopedEnv bundle("OSTV_MAIN_BUNDLE", (temp / "Setup.app").c_str());
    // One pattern serves both the death test's matcher and std::regex, so it has to keep to syntax
    // that both understand.
    const char* const line =
        "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}  "
        "some/file\\.c\\(7\\) : Assertion failed: p != 0  \"\"\n$";
    EXPECT_DEATH(Assert("p != 0", "some/file.c", 7), line);
    const std::string log = ostv::testing::ReadFile(temp / "Errors/Assert.log");
    // regex_match has to cover the whole file, so a second line in the log would fail the test as
    // well.
    EXPECT_TRUE(std::regex_match(log, std::regex(line))) << log;
}

std::string g_printed;
// Returns a number that PrintToCallback does not produce by itself, which shows that the
// callback's result is passed back.
int Capture(const char* text) {
    g_printed = text;
    return 42;
}

TEST(DebugOutputTest, FormattedOutputAcceptsTheSixtyFourBitPrefix) {
    EXPECT_EQ(PrintToCallback(Capture, "%I64d and %s", static_cast<long long>(5), "more"), 42);
    EXPECT_EQ(g_printed, "5 and more");
    EXPECT_EQ(PrintToCallback(Capture, "%s", std::string(5000, 'x').c_str()), 42);
    EXPECT_EQ(g_printed.size(), 4095u) << "cut at the 4096-byte buffer";
    EXPECT_EQ(PrintToCallback(nullptr, "x"), 0);

    char buffer[4];
    // An empty text still reaches the callback; only a null callback is skipped.
    EXPECT_EQ(PrintToCallback(Capture, "%s", ""), 42);
    // VFormat takes a va_list, and a variadic lambda is a short way to get one.
    auto vformat = [&](const char* format, ...) {
        va_list arguments;
        va_start(arguments, format);
        const int result = VFormat(buffer, sizeof buffer, format, arguments);
        va_end(arguments);
        return result;
    };
    // The result is the full length, 6, although just three digits and the null fit into the 4
    // bytes.
    EXPECT_EQ(vformat("%d", 123456), 6);
    EXPECT_STREQ(buffer, "123");
}

TEST(DebugOutputTest, WritesToDescriptorsAndFindsNoDebugger) {
    // Fails when the tests themselves run under a debugger or another tracer.
    EXPECT_FALSE(IsDebuggerPresent());
    int ends[2];
    // Three bytes fit into the pipe's own buffer, so one thread can write first and read
    // afterwards.
    ASSERT_EQ(pipe(ends), 0);
    ssize_t written = 0;
    EXPECT_TRUE(WriteDescriptor(ends[1], "abc", 3, &written));
    EXPECT_EQ(written, 3);
    char got[4] = {};
    ASSERT_EQ(read(ends[0], got, 3), 3);
    EXPECT_STREQ(got, "abc");
    close(ends[0]);
    close(ends[1]);
    // The descriptor was closed just above, so the write fails and its -1 must come through in
    // `written`.
    EXPECT_FALSE(WriteDescriptor(ends[1], "abc", 3, &written));
    EXPECT_EQ(written, -1);
    BreakIntoDebugger();  // nothing without a debugger
}

TEST(DebugOutputTest, FatalErrorWritesItsMessageAndAborts) {
    // This style starts the test program anew for the child instead of going on from a fork of the
    // running one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(FatalError("it is over\n"), "^it is over\n$");
}

}  // namespace
}  // namespace Corvalen::Debug
