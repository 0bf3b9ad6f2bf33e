/*
 * Follows a log statement from its source's threshold to the entry and text line a sink receives.
 * The LoggerTest cases register a CaptureSink, log through the macros and read back what it kept,
 * while the LogFormatTest cases call the formatting and thread-tag functions directly. The fixture
 * resets the process-wide logger around each LoggerTest case, which also deletes the sinks still
 * registered, so the cases free none themselves. That reset leaves logging uninitialised and the
 * built-in level hook in place.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <ctime>
#include <map>
// libstdc++'s regex trips a false -Wmaybe-uninitialized in GCC 12 builds with sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <string>
#include <thread>

#include "bootstrapper/log/log.h"
#include "bootstrapper/log/log_test_support.h"

namespace ostv::log {
namespace {

using testing::CaptureSink;
using testing::LoggerTest;

// The tag 7 differs from the 0 of MainSource and of a new thread's state, so the tag test can tell
// where a value came from. Built during static initialisation, when no hook is installed, it has
// no handle and its default level is registered nowhere.
LogSource g_testSource("RecordTest", 1, 7);

// Letter, time, source, thread, message, then optionally " (file:line)".
const std::regex kLineLayout(
    R"(^([NDIWEF]) (\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}) \[([^\]]*)\] \{(0x[0-9a-f]+)\} (.*?)( \(([^():]+):(\d+)\))?$)");

// Builds the expected tag from pthread_self() without the logger's help, so it must run on the
// thread that logged.
std::string HexOfThisThread() {
    char text[40];
    std::snprintf(text, sizeof(text), "0x%lx", static_cast<unsigned long>(pthread_self()));
    return text;
}

// The registry owns the sink from here on; the returned pointer dies with the next ShutdownLogging
// on an initialised logger.
CaptureSink* AddCapture() {
    auto* sink = new CaptureSink;
    AddSink(sink);
    return sink;
}

TEST_F(LoggerTest, LineHasTheExactLayoutWithAndWithoutFile) {
    CaptureSink* sink = AddCapture();
    const std::time_t before = std::time(nullptr);
    OSTV_LOG(MainSource(), LEVEL_INFO) << "Entering main loop.";
    OSTV_LOG_AT(g_testSource, LEVEL_ERROR, "Bootstrap", 42) << "Failed with " << 5 << '.';
    OSTV_LOG(g_testSource, LEVEL_WARNING) << "";
    const std::time_t after = std::time(nullptr);

    const std::vector<std::string> lines = sink->Lines();
    ASSERT_EQ(lines.size(), 3u);
    struct Expected {
        const char* letter;
        const char* source;
        const char* message;
        const char* file;  // null: no "(file:line)" part
        const char* line;
    };
    const Expected expected[] = {
        {"I", "Main", "Entering main loop.", nullptr, nullptr},
        {"E", "RecordTest", "Failed with 5.", "Bootstrap", "42"},
        {"W", "RecordTest", "", nullptr, nullptr},
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        std::smatch match;
        // Group 5 is lazy, so it yields the tail to group 6 when one fits: "Failed with 5.
        // (Bootstrap:42)" gives "Failed with 5." in 5, "Bootstrap" in 7 and "42" in 8. The groups
        // are read only after a match, hence ASSERT.
        ASSERT_TRUE(std::regex_match(lines[i], match, kLineLayout));
        EXPECT_EQ(match[1], expected[i].letter);
        EXPECT_EQ(match[3], expected[i].source);
        EXPECT_EQ(match[4], HexOfThisThread());
        EXPECT_EQ(match[5], expected[i].message);
        if (expected[i].file) {
            EXPECT_EQ(match[7], expected[i].file);
            EXPECT_EQ(match[8], expected[i].line);
        } else {
            EXPECT_FALSE(match[6].matched);
        }

        // The time is UTC now (to the second, allowing for the seconds the test took).
        std::tm fields{};
        // Parsing stops at the dot, so the six fraction digits are left over and ignored.
        ASSERT_TRUE(strptime(match[2].str().c_str(), "%Y-%m-%d %H:%M:%S", &fields));
        // timegm reads the fields as UTC, where mktime would apply the local time zone and shift
        // the result.
        const std::time_t stamped = timegm(&fields);
        EXPECT_GE(stamped, before - 1);
        EXPECT_LE(stamped, after + 1);
    }
    // Exact tails: the separator keeps its blank for an empty message, and the file part
    // follows the message after one blank.
    EXPECT_TRUE(lines[1].ends_with("} Failed with 5. (Bootstrap:42)"));
    EXPECT_TRUE(lines[2].ends_with("} "));
    EXPECT_TRUE(lines[0].ends_with("} Entering main loop."));
}

TEST_F(LoggerTest, FormatLogLineWritesExactText) {
    struct Case {
        const char* name;
        Entry entry;
        const char* line;
    };
    const Case cases[] = {
        {"no file",
         {"Main", "2016-03-05 09:04:07.250031", 2, "", 0, "Entering main loop.", 0, "0x5e7f00"},
         "I 2016-03-05 09:04:07.250031 [Main] {0x5e7f00} Entering main loop."},
        {"file and line",
         {"Main", "2016-03-05 09:04:07.250031", 4, "Bootstrap", 42, "x", 3, "0x1"},
         "E 2016-03-05 09:04:07.250031 [Main] {0x1} x (Bootstrap:42)"},
        {"empty message", {"S", "t", 0, "", 0, "", 0, "0xab"}, "N t [S] {0xab} "},
        {"line given, file empty", {"S", "t", 5, "", 9, "m", 0, "0xab"}, "F t [S] {0xab} m"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream out;
        // With hex in force, the 42 of the second case would print as 2a.
        out << std::hex;  // the stream's number flags must not leak into the line
        FormatLogLine(out, c.entry);
        EXPECT_EQ(out.str(), c.line);
    }
}

TEST(LogFormatTest, LevelLettersByIndex) {
    const std::map<int, char> letters = {{0, 'N'}, {1, 'D'}, {2, 'I'},
                                         {3, 'W'}, {4, 'E'}, {5, 'F'}};
    for (const auto& [level, letter] : letters)
        EXPECT_EQ(LevelLetter(level), letter) << level;
    EXPECT_EQ(LevelLetter(6), '?');
    EXPECT_EQ(LevelLetter(-1), '?');
}

TEST(LogFormatTest, TimestampHasSixFractionalDigitsInUtc) {
    struct Case {
        const char* name;
        int64_t unixSeconds;
        int64_t nanoseconds;
        const char* text;
    };
    const Case cases[] = {
        {"example", 1457168647, 250031000, "2016-03-05 09:04:07.250031"},
        {"sub-microsecond cut", 1457168647, 999, "2016-03-05 09:04:07.000000"},
        {"epoch of the clock", 946684800, 0, "2000-01-01 00:00:00.000000"},
        {"end of year", 1483228799, 999999999, "2016-12-31 23:59:59.999999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[kTimestampBufferSize];
        // Nanoseconds are cut to microseconds, not rounded: 250031000 becomes .250031, 999 becomes
        // .000000, and 999999999 stays .999999 instead of carrying into 2017.
        FormatLogTimestamp(Corvalen::Time::FromUnixTime(c.unixSeconds) + c.nanoseconds, buffer);
        EXPECT_STREQ(buffer, c.text);
    }
}

TEST(LogFormatTest, ThreadTextIsStablePerThreadAndDiffersBetweenThreads) {
    const std::string mine = CurrentThreadTag();
    EXPECT_EQ(mine, HexOfThisThread());
    EXPECT_EQ(std::string(CurrentThreadTag()), mine);
    std::string other;
    // join() makes the write to other visible before it is read. The calling thread is alive
    // throughout, so the two ids cannot coincide.
    std::thread([&] { other = CurrentThreadTag(); }).join();
    EXPECT_NE(other, mine);
    EXPECT_EQ(other.rfind("0x", 0), 0u);
}

// A hook with a configured level for some keys (through handles) and a level by key for the
// rest.
class FakeLevels : public LevelSettings {
public:
    std::map<std::string, int> configured;  // keys with a handle
    std::map<std::string, int> byKey;       // levels read by key
    std::map<std::string, int> registered;

    void RegisterDefaultLevel(std::string_view key, int level) override {
        registered[std::string(key)] = level;
    }
    // The handle is the address of the map's value. Map nodes do not move, so it survives later
    // insertions, but erasing the key would leave it dangling.
    void* FindLevelSetting(std::string_view key) override {
        auto found = configured.find(std::string(key));
        return found == configured.end() ? nullptr : &found->second;
    }
    int ReadLevel(void* handle) override { return *static_cast<int*>(handle); }
    int ReadLevel(std::string_view key) override {
        auto found = byKey.find(std::string(key));
        return found == byKey.end() ? 1 : found->second;
    }
};

TEST_F(LoggerTest, RecordIsBuiltOnlyWhenThresholdIsAtMostTheLevel) {
    CaptureSink* sink = AddCapture();
    int evaluated = 0;
    auto count = [&] { return ++evaluated; };

    // The built-in hook: threshold 1 for every source, whatever its default.
    EXPECT_EQ(MainSource().GetLevel(), 1);
    EXPECT_EQ(g_testSource.GetLevel(), 1);
    for (int level = LEVEL_NONE; level <= LEVEL_FATAL; ++level) {
        OSTV_LOG(MainSource(), level) << "level " << level << count();
    }
    EXPECT_EQ(evaluated, 5);  // level 0 did not evaluate its text
    ASSERT_EQ(sink->Entries().size(), 5u);
    EXPECT_EQ(sink->Entries().front().level, 1);

    // Other thresholds through a hook: by handle and by key.
    FakeLevels levels;
    // Set before the sources are built, because a LogSource looks for its handle only in its
    // constructor. Handled finds one; Keyed gets null and asks by key on every GetLevel call.
    levels.configured["Log.Source.Handled"] = 4;
    levels.byKey["Log.Source.Keyed"] = 3;
    SetLevelSettingsForTesting(&levels);
    LogSource handled("Handled", 2, 0);
    LogSource keyed("Keyed", 0, 0);
    EXPECT_EQ(levels.registered["Log.Source.Handled"], 2);
    EXPECT_EQ(levels.registered["Log.Source.Keyed"], 0);

    struct Case {
        const char* name;
        const LogSource* source;
        int level;
        bool written;
    };
    const Case cases[] = {
        {"handle: below", &handled, 3, false}, {"handle: equal", &handled, 4, true},
        {"handle: above", &handled, 5, true},  {"key: below", &keyed, 2, false},
        {"key: equal", &keyed, 3, true},       {"key: above", &keyed, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = sink->Entries().size();
        evaluated = 0;
        OSTV_LOG(*c.source, c.level) << count();
        EXPECT_EQ(evaluated, c.written ? 1 : 0);
        EXPECT_EQ(sink->Entries().size() - before, c.written ? 1u : 0u);
    }
    levels.byKey["Log.Source.Keyed"] = 5;  // read on every query
    EXPECT_EQ(keyed.GetLevel(), 5);
    // levels is a local object, so the hook must be removed before it goes out of scope.
    SetLevelSettingsForTesting(nullptr);
}

TEST_F(LoggerTest, MacroBindsElseToTheSurroundingIf) {
    CaptureSink* sink = AddCapture();
    bool reachedElse = false;
    // The missing braces are the point of the test: if the macro expanded to a bare if, the else
    // would bind to that one and, with the outer condition false, never run.
    if (false)
        OSTV_LOG(MainSource(), LEVEL_INFO) << "not logged";
    else
        reachedElse = true;
    EXPECT_TRUE(reachedElse);
    EXPECT_TRUE(sink->Entries().empty());
}

TEST_F(LoggerTest, RecordBeforeAnySinkIsDroppedAndNotReplayed) {
    OSTV_LOG(MainSource(), LEVEL_INFO) << "early";
    // The first entry is held in the registry, since logging is not initialised, but AddSink does
    // not pass held entries on; AddSinkWithEarlyEntries does. It stays there until the fixture's
    // reset discards it.
    CaptureSink* sink = AddCapture();
    OSTV_LOG(MainSource(), LEVEL_INFO) << "late";
    ASSERT_EQ(sink->Entries().size(), 1u);
    EXPECT_EQ(sink->Entries()[0].message, "late");
}

TEST_F(LoggerTest, TagComesFromSourceUntilInitialisedThenFromThreadState) {
    CaptureSink* sink = AddCapture();
    // Not initialised (the reset shut logging down): the source's tag.
    OSTV_LOG(g_testSource, LEVEL_INFO) << "a";
    MarkLoggingInitialised();
    // Affects this thread alone; with logging now initialised, its records take this tag instead
    // of the source's 7.
    GetThreadState()->tag = 12;
    OSTV_LOG(g_testSource, LEVEL_INFO) << "b";
    // Starts at -1 so that a thread body that never stored a value cannot pass for 0.
    int otherThreadTag = -1;
    std::thread([&] {
        OSTV_LOG(g_testSource, LEVEL_INFO) << "c";
        otherThreadTag = GetThreadState()->tag;
    }).join();

    // A copy, needed because FinishLogging below deletes the sink.
    const std::vector<Entry> entries = sink->Entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].tag, 7);
    EXPECT_EQ(entries[1].tag, 12);
    EXPECT_EQ(entries[2].tag, 0);  // a new thread's state starts at 0
    EXPECT_EQ(otherThreadTag, 0);
    EXPECT_EQ(GetThreadState()->tag, 12);  // written back unchanged
    FinishLogging();
    EXPECT_EQ(GetThreadState()->tag, 0);  // freed, made again
}

struct Point {
    int x, y;
};
// Lives in the same namespace as Point, so argument-dependent lookup finds it wherever a Point is
// streamed.
std::ostream& operator<<(std::ostream& out, const Point& p) {
    return out << '(' << p.x << ',' << p.y << ')';
}

TEST_F(LoggerTest, RecordStreamsLikeAnOutputStream) {
    CaptureSink* sink = AddCapture();
    const std::string text = "zone";
    // std::hex stays in force for what follows it: 255 comes out as ff, while the -7 before it is
    // decimal.
    OSTV_LOG(MainSource(), LEVEL_DEBUG)
        << text << ' ' << 3.5 << ' ' << -7 << ' ' << Point{1, 2} << std::hex << ' ' << 255;
    ASSERT_EQ(sink->Entries().size(), 1u);
    EXPECT_EQ(sink->Entries()[0].message, "zone 3.5 -7 (1,2) ff");
}

}  // namespace
}  // namespace ostv::log
