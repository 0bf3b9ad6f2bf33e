// File paths of log names, their limits, the fopen-style modes, and the texts of the log:
// time stamps, banner, day header, machine name and the channel table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/file/file_api.h"
#include "core/log/log.h"
#include "core/log/log_internal.h"
#include "core/log/log_test_support.h"

namespace Corvalen::Log::Testing {
namespace {

// The path the log builds for `name` on `channel`, without making folders.
std::string PathOf(int32_t channel, const std::string& name) {
    // The buffer is pre-filled with a non-zero byte, so a result that BuildPath left unterminated
    // shows up as trailing Z characters instead of being hidden by memory that happens to be zero.
    char destination[kPathSize];
    std::memset(destination, 'Z', sizeof destination);
    // BuildPath works on the log's shared state, so the lock is held around it. A refused Lock is
    // not paired with an Unlock. Both marker texts differ from every expected path, so a failure
    // shows its cause in the comparison.
    if (!Lock(channel))
        return "<no lock>";
    const bool ok =
        internal::BuildPath(internal::GetState(), channel, name.c_str(), destination, false);
    Unlock();
    return ok ? std::string(destination) : "<failed>";
}

// "@/" in `text` stands for the test's folder.
std::string At(const std::string& dir, const std::string& text) {
    // Only the "@" is dropped, and the slash after it joins the two parts: with the folder
    // "/tmp/a", "@/x.log" becomes "/tmp/a/x.log". A text such as "/chan/x.log" comes back
    // unchanged.
    return text.rfind("@/", 0) == 0 ? dir + text.substr(1) : text;
}

// Each row sends one name through PathOf and compares the whole path. The codes use the fake start
// time, 2016-03-04 09:04:07, hence 160304-090407 for %T. In "a%%b%Q%c.log" the pair %% gives one
// "%", while %Q and %c add nothing, which leaves "a%b.log".
TEST_F(LogTest, NamesBecomePaths) {
    struct Case {
        const char* label;
        int32_t channel;
        const char* channelFolder;  // option 7 of the channel, or null
        const char* name;
        const char* expected;
    } const cases[] = {
        {"folder part under the application folder", 0, nullptr, "Logs/repair-on-demand.log",
         "@/Logs/repair-on-demand.log"},
        {"no folder part", 0, nullptr, "plain.log", "@/plain.log"},
        {"backslashes are separators", 0, nullptr, "Logs\\sub\\x.log", "@/Logs/sub/x.log"},
        {"%T is the start date and time", 0, nullptr, "update-%T.log",
         "@/update-160304-090407.log"},
        {"%Y is the start date", 0, nullptr, "day-%Y.log", "@/day-160304.log"},
        {"%% is a percent sign, other codes vanish", 0, nullptr, "a%%b%Q%c.log", "@/a%b.log"},
        {"a trailing percent sign vanishes", 0, nullptr, "trail%", "@/trail"},
        {"codes in the folder part stay", 0, nullptr, "d%T/x.log", "@/d%T/x.log"},
        {"absolute folder part ignores the folders", 5, "/chan/", "/var/tmp/x.log",
         "/var/tmp/x.log"},
        {"a name at the root is absolute", 0, nullptr, "/x.log", "/x.log"},
        {"relative channel folder follows channel 0's", 5, "sub/", "x.log", "@/sub/x.log"},
        {"channel folder with backslashes", 5, "sub\\deeper\\", "Logs/x.log",
         "@/sub/deeper/Logs/x.log"},
        {"absolute channel folder stands alone", 5, "/chan/", "Logs/x.log", "/chan/Logs/x.log"},
        {"channels 1 to 4 have channel 0's folder", 2, nullptr, "x.log", "@/x.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A reset per row keeps a channel folder set by one row out of the next. The fake clocks
        // and the application folder from SetUp have to outlast it, because the expected stamps
        // and the "@/" prefixes depend on them.
        ResetForTesting();
        // A null folder leaves the option unset, so the row tests the fallback to channel 0's
        // folder. Options travel as uintptr_t, so a string is handed over as its address.
        if (c.channelFolder != nullptr)
            SetChannelOption(c.channel, kOptionFolder,
                             reinterpret_cast<uintptr_t>(c.channelFolder));
        EXPECT_EQ(PathOf(c.channel, c.name), At(dir_, c.expected));
    }
}

TEST_F(LogTest, ChannelFolderWithoutChannelZeroFolderStandsAlone) {
    // With no application folder, channel 0 has no base folder at all. The call comes before the
    // first PathOf, whose Lock starts the log.
    SetApplicationFolderForTesting(true, nullptr);
    EXPECT_EQ(PathOf(0, "Logs/x.log"), "Logs/x.log");
    SetChannelOption(5, kOptionFolder, reinterpret_cast<uintptr_t>("rel/"));
    EXPECT_EQ(PathOf(5, "x.log"), "rel/x.log");
    // A relative channel-0 folder is not a prefix for other relative folders.
    SetChannelOption(0, kOptionFolder, reinterpret_cast<uintptr_t>("zero/"));
    EXPECT_EQ(PathOf(5, "x.log"), "rel/x.log");
    // Channel 6 has no folder of its own and takes channel 0's as it stands, relative or not.
    // Channel 5 above keeps "rel/" and does not become "zero/rel/".
    EXPECT_EQ(PathOf(6, "x.log"), "zero/x.log");
}

TEST_F(LogTest, PathLimits) {
    // Base folders are cut to 511 characters.
    const std::string longFolder = "/" + std::string(600, 'f') + "/";
    SetChannelOption(5, kOptionFolder, reinterpret_cast<uintptr_t>(longFolder.c_str()));
    // The folder is 602 characters long, so the cut to 511 also loses its closing slash. No new
    // slash is put in, and "x.log" follows directly on the last "f".
    EXPECT_EQ(PathOf(5, "x.log"), longFolder.substr(0, kMaxBaseFolderLength) + "x.log");

    // The file part stops expanding once fewer than 20 bytes are left: the last character is
    // taken at length 1004.
    const std::string longFile(2000, 'n');
    const std::string cut = PathOf(0, longFile);
    // The limit counts the whole path, folder included. At length 1004 there are exactly 20 bytes
    // left, so one more character is taken; at 1005 only 19 are left and copying stops.
    EXPECT_EQ(cut.size(), 1005u);
    EXPECT_EQ(cut, dir_ + "/" + std::string(1005 - dir_.size() - 1, 'n'));

    // An expansion started at length 1004 still fits whole.
    const size_t fill = 1004 - dir_.size() - 1;
    // The folder, its slash and the fill make 1004 characters. The first %T adds 13 and brings the
    // path to 1017, which leaves 7 bytes, fewer than 20, so the second %T is dropped whole rather
    // than cut.
    EXPECT_EQ(PathOf(0, std::string(fill, 'n') + "%T%T"),
              dir_ + "/" + std::string(fill, 'n') + "160304-090407");

    // Names are read up to 1023 characters; the rest is never looked at.
    const std::string longName = "/" + std::string(1500, 'd') + "/x.log";
    // The first 1023 characters are the slash and 1022 times "d"; the later "/x.log" is lost
    // before the name is split into folder and file. The limit of the file part then shortens the
    // result to 1005 characters.
    const std::string fromLongName = PathOf(0, longName);
    EXPECT_LE(fromLongName.size(), static_cast<size_t>(kPathSize - 1));
    // The cut copy has no "/" after the first: all of it is one file name at the root.
    EXPECT_EQ(fromLongName, "/" + std::string(1004, 'd'));
}

// The first letter picks the basic mode and "+" adds the missing direction. A "b" changes nothing,
// and "x" after "w" replaces CREATE_ALWAYS with EXCLUSIVE. The append result is true just for the
// "a" modes. Empty, unknown and null modes are refused.
TEST(LogModeTest, FopenModesMapToFileModes) {
    using namespace Corvalen::File;
    struct Case {
        const char* mode;
        bool ok;
        uint32_t fileMode;
        bool append;
    } const cases[] = {
        {"a", true, FILE_MODE_WRITE | FILE_MODE_APPEND, true},
        {"ab", true, FILE_MODE_WRITE | FILE_MODE_APPEND, true},
        {"a+", true, FILE_MODE_READ | FILE_MODE_WRITE | FILE_MODE_APPEND, true},
        {"w", true, FILE_MODE_WRITE | FILE_MODE_CREATE_ALWAYS, false},
        {"wx", true, FILE_MODE_WRITE | FILE_MODE_EXCLUSIVE, false},
        {"r+", true, FILE_MODE_READ | FILE_MODE_WRITE | FILE_MODE_MUST_EXIST, false},
        {"", false, 0, false},
        {"q", false, 0, false},
        {nullptr, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode != nullptr ? c.mode : "(null)");
        // Both results start from zero in every round, so a value left by an earlier row cannot
        // make a later one pass.
        uint32_t fileMode = 0;
        bool append = false;
        EXPECT_EQ(internal::ParseMode(c.mode, &fileMode, &append), c.ok);
        // For a refused mode only the return value is checked; what the two outputs then hold is
        // not fixed by this test.
        if (c.ok) {
            EXPECT_EQ(fileMode, c.fileMode);
            EXPECT_EQ(append, c.append);
        }
    }
}

// The fraction is nanoseconds divided by 100000, cut and not rounded: 99999 gives 0000, 100000
// gives 0001, and 999999999 gives 9999 without carrying into the next second. The space at the end
// belongs to the stamp.
TEST(LogTextTest, TimeStamps) {
    struct Case {
        int hour, minute, second, nanoseconds;
        const char* expected;
    } const cases[] = {
        {9, 4, 7, 250000000, "09:04:07.2500 "},    {0, 0, 0, 0, "00:00:00.0000 "},
        {23, 59, 59, 999999999, "23:59:59.9999 "}, {12, 30, 1, 99999, "12:30:01.0000 "},
        {12, 30, 1, 100000, "12:30:01.0001 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        Time::CalendarTime t{};
        // The date is arbitrary, since the stamp prints only the time of day, but FromCalendar
        // needs a valid one.
        t.year = 2020;
        t.month = 1;
        t.day = 2;
        t.hour = c.hour;
        t.minute = c.minute;
        t.second = c.second;
        t.nanoseconds = c.nanoseconds;
        char out[32];
        const int32_t n = internal::FormatTimestamp(Time::FromCalendar(t), out, sizeof out);
        // The string is built from the returned length and not up to the terminator, so a wrong
        // count fails even when the characters are right.
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.expected);
    }
}

TEST_F(LogTest, WriteTimestampWritesToAGivenFile) {
    File::StreamRecord* file = nullptr;
    ASSERT_TRUE(File::Open(Path("stamp.txt").c_str(), File::FILE_MODE_REPLACE, &file));
    EXPECT_TRUE(WriteTimestamp(file, StartTime()));
    // The file is closed before it is read back, so the check does not depend on when the stream
    // hands its bytes on.
    File::Close(file);
    EXPECT_EQ(ReadFile(Path("stamp.txt")), "09:04:07.2500 ");
    EXPECT_FALSE(WriteTimestamp(nullptr, StartTime()));
}

TEST_F(LogTest, BannerAndDayHeaderTexts) {
    struct Case {
        const char* label;
        bool hasName;
        std::string name;
        std::string shown;
    } const cases[] = {
        {"the machine's name", true, "build-box", "build-box"},
        {"no name", false, "", "<unknown>"},
        {"empty name", true, "", "<unknown>"},
        {"cut to 255 bytes", true, std::string(300, 'm'), std::string(255, 'm')},
        // 254 ASCII bytes and a two-byte character: cutting at 255 would split it.
        {"cut on a character boundary", true, std::string(254, 'm') + "\xc3\xa9" + "tail",
         std::string(254, 'm')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ResetForTesting();
        // The first argument switches the override on; a null name then stands for a machine whose
        // name cannot be found. That case and the empty name both have to end as "<unknown>".
        Platform::MachineName::SetMachineNameForTesting(true, c.hasName ? c.name.c_str() : nullptr);
        char* banner = MakeBanner(0);
        ASSERT_NE(banner, nullptr);
        EXPECT_EQ(std::string(banner), Banner("2016-03-04 09:04:07.2500", c.shown));
        // The caller owns the texts from MakeBanner and MakeDayHeader, which come from malloc, and
        // releases them with free.
        std::free(banner);
        char* header = MakeDayHeader(5);
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(std::string(header), DayHeader("2016-03-04", c.shown));
        std::free(header);
    }
}

TEST_F(LogTest, BannerNamesTheStartAndTheHeaderToday) {
    Lock(0);  // starts the log now
    Unlock();
    // Three days and five seconds later the day header must show 7 March, while the banner keeps
    // the moment at which Lock started the log.
    Advance(3u * 24 * 3600 * 1000 + 5000);
    char* banner = MakeBanner(2);
    char* header = MakeDayHeader(0);
    EXPECT_EQ(std::string(banner), kStartBanner);
    EXPECT_EQ(std::string(header), DayHeader("2016-03-07"));
    std::free(banner);
    std::free(header);
}

TEST_F(LogTest, ChannelTableAndItsFallbacks) {
    // Channels 0 to 4 exist from the start, so the first added channel is number 5.
    EXPECT_EQ(AddChannel(), 5);
    EXPECT_EQ(AddChannel(), 6);
    EXPECT_EQ(AddChannel(), 7);

    EXPECT_STREQ(GetChannelMode(0), "a");
    EXPECT_STREQ(GetChannelMode(9), "a");
    EXPECT_EQ(GetMaxOpenTime(0), 30000u);
    EXPECT_EQ(GetMaxIdleTime(0), 15000u);
    EXPECT_EQ(GetMaxOpenTime(1), 1u);
    EXPECT_EQ(GetMaxOpenTime(2), 1u);
    EXPECT_EQ(GetMaxOpenTime(3), 30000u);
    EXPECT_EQ(GetMaxOpenTime(20), 30000u);
    EXPECT_TRUE(IsChannelEnabled(0));
    EXPECT_FALSE(IsChannelEnabled(3));
    EXPECT_TRUE(IsChannelEnabled(4));
    EXPECT_TRUE(AreTimestampsEnabled(7));

    // Channels 1 to 4 keep their own copies; later channels follow channel 0.
    SetChannelOption(0, kOptionMaxOpenTime, 1234);
    SetChannelOption(0, kOptionMaxIdleTime, 567);
    EXPECT_EQ(GetMaxOpenTime(4), 30000u);
    EXPECT_EQ(GetMaxOpenTime(5), 1234u);
    EXPECT_EQ(GetMaxIdleTime(3), 15000u);
    EXPECT_EQ(GetMaxIdleTime(8), 567u);
    EXPECT_EQ(std::string(GetChannelFolder(1)), dir_ + "/");
    // These two checks compare addresses, not texts: channel 1 holds its own copy of the folder,
    // while channel 5 hands out channel 0's very pointer.
    EXPECT_NE(GetChannelFolder(1), GetChannelFolder(0));
    EXPECT_EQ(GetChannelFolder(5), GetChannelFolder(0));

    SetChannelOption(8, kOptionMode, reinterpret_cast<uintptr_t>("ab"));
    EXPECT_STREQ(GetChannelMode(8), "ab");
    SetChannelOption(8, kOptionFolder, reinterpret_cast<uintptr_t>("x\\y\\"));
    EXPECT_STREQ(GetChannelFolder(8), "x/y/");
    // A zero takes the channel's own folder away again, so the channel goes back to channel 0's
    // pointer.
    SetChannelOption(8, kOptionFolder, 0);
    EXPECT_EQ(GetChannelFolder(8), GetChannelFolder(0));

    // Either flag switches a channel off: its own or channel 0's.
    SetChannelOption(8, kOptionNoTimestamps, 3);
    EXPECT_FALSE(AreTimestampsEnabled(8));
    EXPECT_TRUE(AreTimestampsEnabled(9));
    SetChannelOption(8, kOptionNoTimestamps, 2);  // only bit 0 counts
    EXPECT_TRUE(AreTimestampsEnabled(8));
    // Channel 0's switch also reaches channel 1, although channels 1 to 4 keep their own copies of
    // the time limits.
    SetChannelOption(0, kOptionOff, 1);
    EXPECT_FALSE(IsChannelEnabled(9));
    EXPECT_FALSE(IsChannelEnabled(1));
    SetChannelOption(0, kOptionOff, 0);
    EXPECT_TRUE(IsChannelEnabled(9));

    // A channel used beyond the table grows it; AddChannel then answers past it.
    EXPECT_TRUE(Lock(40));
    Unlock();
    EXPECT_EQ(AddChannel(), 41);

    // Own banner and header functions.
    SetChannelOption(9, kOptionBanner, reinterpret_cast<uintptr_t>(+[]() -> char* {
                         return strdup("[own banner]\n");
                     }));
    SetChannelOption(9, kOptionHeader, reinterpret_cast<uintptr_t>(+[]() -> char* {
                         return strdup("[own header]\n");
                     }));
    SetChannelOption(9, 99, 1);  // unknown options change nothing
    Write(9, "own.log", "x\n");
    // Only the channel's own banner appears: the first file of a slot gets the banner, and the
    // header function is not used for it.
    EXPECT_EQ(ReadFile(Path("own.log")), "[own banner]\n09:04:07.2500 x\n");
}

}  // namespace
}  // namespace Corvalen::Log::Testing
