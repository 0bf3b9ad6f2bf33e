/*
 * Checks the report writer from its smallest parts up to whole files. The tests of lines, header,
 * text, modules, registers and dumps compare the exact output, so a changed space or line end
 * fails them. The later tests fill a record, run the whole handler into a temporary folder and
 * look at the file's name, the last report path and chosen blocks of the text. That path is state
 * of the process, so it is cleared where a leftover would mislead. The last test sets the reporter
 * up in a child process, which keeps the lasting changes out of the other tests.
 */
#include "crash/core/error_report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "crash/core/core_reporter.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace Corvalen::Debug {
namespace {

namespace fs = std::filesystem;
using ostv::testing::ReadFile;

// What a writer wrote, read back from a file of its own.
class Written {
public:
    // The order of the members matters: path_ is built from temp_, and members are set up in the
    // order of their declaration.
    Written() : temp_("error_report_test"), path_(temp_ / "out.txt") {
        descriptor_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    // The body runs before the members are destroyed, so the descriptor is closed before temp_
    // goes.
    ~Written() { close(descriptor_); }
    int descriptor() const { return descriptor_; }
    // Reads by path and not through the descriptor, which is open for writing only and stands at
    // the end of what was written.
    std::string Text() const { return ReadFile(path_); }
    const ostv::testing::TempFolder& temp() const { return temp_; }

private:
    ostv::testing::TempFolder temp_;
    std::string path_;
    int descriptor_;
};

TEST(ErrorReportTest, LinesAreCutAt509CharactersAndEndInCrLf) {
    Written out;
    FileLogWriter writer(out.descriptor());
    EXPECT_TRUE(writer.Printf("%s %d", "a", 5));
    // 600 characters go in and 509 come out. The line end is added after the cut, so a cut line
    // still ends properly and takes 511 bytes.
    EXPECT_TRUE(writer.Printf("%s", std::string(600, 'x').c_str()));
    EXPECT_EQ(out.Text(), "a 5\r\n" + std::string(509, 'x') + "\r\n");
    // Descriptor -1 makes the write fail, and Printf has to pass that on.
    FileLogWriter closed(-1);
    EXPECT_FALSE(closed.Printf("x"));
}

TEST(ErrorReportTest, HeaderRows) {
    ErrorText text{};
    std::strcpy(text.applicationName, "Setup.app");
    ErrorRecord record{};
    record.text = &text;
    const std::string equals(78, '=');
    const std::string dashes(78, '-');
    // These rows depend on the machine and the moment, so they are matched by their shape. The
    // time has dots between hours, minutes and seconds, like the stamp in the file names.
    const std::string rows =
        "App:      Setup.app\r\n"
        "Time:     [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}\\.[0-9]{2}\\.[0-9]{2}\r\n"
        "User:     [^\r\n]+\r\n"
        "Computer: [^\r\n]+\r\n";
    // An empty header text must leave no line of its own, and a given one is left out when the
    // flags name only the time. The time is 19 characters long, as in "2024-03-05 14.07.09".
    struct Case {
        const char* name;
        uint32_t flags;
        const char* header;
        std::string expected;  // a regular expression
    } const cases[] = {
        {"with a header text", kHeaderAll, "App 1.0",
         equals + "\r\nApp 1\\.0\r\n\r\n" + rows + dashes + "\r\n"},
        {"flags 0 mean all rows", 0, "", equals + "\r\n" + rows + dashes + "\r\n"},
        {"only the time", kHeaderTime, "ignored",
         equals + "\r\nTime:     [0-9 .-]{19}\r\n" + dashes + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Written out;
        FileLogWriter writer(out.descriptor());
        WriteHeader(c.flags, &writer, c.header, &record);
        // regex_match takes the whole output, so an extra row or a missing line end fails as well.
        EXPECT_TRUE(std::regex_match(out.Text(), std::regex(c.expected))) << out.Text();
    }
}

TEST(ErrorReportTest, TextWithLineEndsMadeCrLf) {
    // The output starts with a line end of its own, and one is added at the end only if the text
    // lacks it: "a\nb" gains both, while "a\r\n" is neither doubled nor extended. Null counts as
    // empty and gives the two line ends alone.
    struct Case {
        const char* name;
        const char* text;
        const char* expected;
    } const cases[] = {
        {"line feeds", "a\nb", "\r\na\r\nb\r\n"},
        {"ends with a line end already", "a\r\n", "\r\na\r\n"},
        {"empty", "", "\r\n\r\n"},
        {"none", nullptr, "\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Written out;
        EXPECT_TRUE(WriteCrlfText(out.descriptor(), c.text));
        EXPECT_EQ(out.Text(), c.expected);
    }
    Written out;
    // Far longer than the 509 characters a Printf line may have: this path must not cut the text.
    const std::string longText(20000, 'y');
    EXPECT_TRUE(WriteCrlfText(out.descriptor(), (longText + "\n").c_str()));
    EXPECT_EQ(out.Text(), "\r\n" + longText + "\r\n");
}

TEST(ErrorReportTest, ModulesAreFilteredAndWrittenWithTheirUuid) {
    // The filter looks for a part of the path and ignores case, so "libAGL" is listed through
    // "agl", while "libz" holds none of the parts.
    struct Case {
        const char* path;
        bool listed;
    } const cases[] = {
        {"/System/Library/Extensions/X.kext", true},
        {"/usr/lib/libz.dylib", false},
        {"/usr/lib/libAGL.dylib", true},
        {"/opt/OpenGL/libGL.so", true},
        {"/Applications/Ostravel.app/Contents/MacOS/Ostravel", true},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(PassesModuleFilter(c.path), c.listed);
    }

    ModuleRecord module{};
    module.header = 0x1000;
    module.textSize = 0x2345;
    std::strcpy(module.path, "/x/Ostravel");
    module.uuid.first = 0x01234567;
    module.uuid.second = 0x89ab;
    module.uuid.third = 0xcdef;
    // Gives the bytes 00, 11, 22 up to 77, each different, so a swapped or dropped byte shows in
    // the text.
    for (int i = 0; i < 8; ++i)
        module.uuid.rest[i] = static_cast<uint8_t>(0x11 * i);
    char line[1024];
    FormatUuidText(module, line, sizeof line);
    EXPECT_STREQ(line, "{01234567-89ab-cdef-0011223344556677}");
    FormatModuleRecordLine(module, line, sizeof line);
    EXPECT_STREQ(line,
                 "DBG-MODULE<0x1000 00002345 \"/x/Ostravel\" \"\" 0 "
                 "{01234567-89ab-cdef-0011223344556677} 0 0>");
    // With number4 at zero the line above ended after two numbers. A value adds a third field, a
    // space and then eight columns, so "ab" has seven spaces before it.
    module.number4 = 0xab;
    FormatModuleRecordLine(module, line, sizeof line);
    EXPECT_NE(std::strstr(line, " 0 0       ab>"), nullptr) << line;
}

TEST(ErrorReportTest, RegisterCellsFillEightyCharacterLines) {
    // The name is right-aligned to nine columns and followed by " = ". The value keeps only the
    // low digits that fit the register's width: 0x1ff as one byte prints "ff", and 0x12345 as two
    // bytes prints "2345".
    struct Case {
        uint8_t width;
        const char* name;
        uint64_t value;
        const char* cell;
    } const cases[] = {
        {kRegisterFourBytes, "rax", 0x1234, "      rax = 00001234"},
        {kRegisterByte, "al", 0x1ff, "       al = ff"},
        {kRegisterTwoBytes, "ax", 0x12345, "       ax = 2345"},
        {kRegisterEightBytes, "rflags", 0x1122334455667788, "   rflags = 1122334455667788"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegisterEntry entry{static_cast<uint8_t>(kRegisterValid | c.width), {}, c.value};
        std::strcpy(entry.name, c.name);
        char line[81] = "";
        AppendRegisterCell(line, sizeof line, entry);
        EXPECT_STREQ(line, c.cell);
    }
    RegisterEntry rax{kRegisterValid | kRegisterFourBytes, "rax", 1};
    char line[81] = "";
    // A four-byte cell is 9 + 3 + 8 = 20 characters, so four of them and the terminator use up the
    // 81 bytes. The fifth call must add nothing past them.
    for (int i = 0; i < 5; ++i)
        AppendRegisterCell(line, sizeof line, rax);
    EXPECT_EQ(std::strlen(line), 80u) << "four cells fill the line; the fifth is cut";
}

TEST(ErrorReportTest, HexDumpOfReadableAndUnreadableMemory) {
    {
        Written out;
        FileLogWriter writer(out.descriptor());
        // Address 16 lies in the first page, which is normally unmapped, so the read fails. The
        // address itself is still printed before the message.
        HexDump(&writer, 16, 16, false);
        EXPECT_EQ(out.Text(), "0x10: <can't read from this address>\r\n");
    }
    // The alignment makes the array's start the 16-byte boundary from which the marked dump
    // begins, and 48 bytes are more than the two lines it prints.
    alignas(16) static uint8_t bytes[48];
    // Among the first 16 bytes only bytes[1] is printable, so it alone shows as itself in the
    // character column and the rest as dots.
    for (int i = 0; i < 48; ++i)
        bytes[i] = static_cast<uint8_t>(i == 1 ? 'A' : i);
    const auto at = reinterpret_cast<uint64_t>(bytes);
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%p: ", static_cast<void*>(bytes));
    {
        Written out;
        FileLogWriter writer(out.descriptor());
        HexDump(&writer, at, 16, false);
        EXPECT_EQ(out.Text(), std::string(prefix) +
                                  "00 41 02 03  04 05 06 07  08 09 0A 0B  0C 0D 0E 0F  "
                                  ".A..............\r\n");
    }
    {
        Written out;
        FileLogWriter writer(out.descriptor());
        HexDump(&writer, at + 5, 16, true);
        const std::string text = out.Text();
        const size_t end = text.find("\r\n");
        const std::string mark = text.substr(0, end);
        // Four bytes take 13 columns, three each and one more space. Byte 5 is the second of the
        // second group, so its mark stands 13 + 3 = 16 columns after the prefix. The characters
        // start after 4 * 13 = 52 columns, which puts the other mark at 57.
        const size_t column = std::strlen(prefix);
        EXPECT_EQ(mark.substr(0, 8), "* = addr");
        EXPECT_EQ(mark.substr(column + 13 + 3, 2), "**") << mark;
        EXPECT_EQ(mark[column + 52 + 5], '*') << mark;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << "one line more, and the mark";
    }
}

// A record as processing leaves it, reporting into `folder`.
struct ProcessedRecord {
    // The record points to the text member of the same object, so a copy of this struct would
    // still refer to the original's text. Zeroing the text first leaves the fields not set here
    // empty.
    explicit ProcessedRecord(const std::string& folder) {
        std::memset(&text, 0, sizeof text);
        std::strcpy(text.timestamp, "2024-03-05 14.07.09");
        std::strcpy(text.reportFolder, folder.c_str());
        std::strcpy(text.applicationName, "Setup.app");
        std::strcpy(text.errorLine, "a.c(12) : error 322371586: T");
        std::strcpy(text.criticalText, "This application has encountered a critical error:\n");
        record = {"a.c", 12, kAssertionFailure, 3, "x", nullptr, &text};
    }
    ErrorText text;
    ErrorRecord record;
};

TEST(ErrorReportTest, AReportThatCannotBeMadeIsNeverHandedToTheReporter) {
    ostv::testing::TempFolder temp("error_report_test");
    // Clears what an earlier test may have recorded, so the empty path below shows that the failed
    // report set nothing.
    SetLastReportPath("");
    ProcessedRecord missing(temp / "no such folder");
    WriteErrorReport(&missing.record);
    EXPECT_STREQ(GetLastReportPath(), "");
    // The active state has to be given up on the failing path too, not only after a finished
    // report.
    EXPECT_FALSE(IsReportActive());
}

TEST(ErrorReportTest, AnErrorReportWithoutCrashedThread) {
    ostv::testing::TempFolder temp("error_report_test");
    ProcessedRecord processed(temp.path());
    WriteErrorReport(&processed.record);
    EXPECT_FALSE(IsReportActive());
    const std::string path = temp / "2024-03-05 14.07.09 Error.txt";
    EXPECT_EQ(std::string(GetLastReportPath()), path);
    const std::string report = ReadFile(path);
    EXPECT_NE(report.find("\r\nThis application has encountered a critical error:\r\n"
                          "<Application:>\r\n\r\n<:Application>\r\n\r\n\r\n"
                          "<Inspector.ProjectId:>\r\n0\r\n<:Inspector.ProjectId>"),
              std::string::npos)
        << report.substr(0, 800);
    EXPECT_NE(report.find("<Inspector.Summary:>\r\na.c(12) : error 322371586: T\r\n"),
              std::string::npos);
    EXPECT_EQ(report.find("x86 Registers"), std::string::npos);

    SCOPED_TRACE("a second report of the same second, and a planted link");
    // The stamp is unchanged, so the first report holds the plain name and this link holds " 2".
    // The link's target does not exist: following it would create elsewhere.txt, while passing
    // over it leads to " 3".
    fs::create_symlink(temp / "elsewhere.txt", temp / "2024-03-05 14.07.09 Error 2.txt");
    WriteErrorReport(&processed.record);
    EXPECT_EQ(std::string(GetLastReportPath()), temp / "2024-03-05 14.07.09 Error 3.txt");
    EXPECT_FALSE(fs::exists(temp / "elsewhere.txt")) << "the link was not followed";
    EXPECT_EQ(ReadFile(temp / "2024-03-05 14.07.09 Error 3.txt").size(), report.size());

    ThreadRecord crashed{};
    // The marker makes the same record a crash. That name is still free in the folder, so no
    // number is added.
    crashed.crashMarker = 1;
    processed.record.threadRecord = &crashed;
    WriteErrorReport(&processed.record);
    EXPECT_EQ(std::string(GetLastReportPath()), temp / "2024-03-05 14.07.09 Crash.txt");
    SetLastReportPath("");
}

// The identity blocks carry what a whole settings block gave. The set-up installs a port and its
// thread for the process's life, so it runs in a child (forked, writing into this test's folder).
TEST(ErrorReportTest, TheIdentityBlocksCarryTheSettingsValues) {
    // The fast style forks without starting the test program again, so the child inherits this
    // temp object and writes where the parent will read.
    GTEST_FLAG_SET(death_test_style, "fast");
    ostv::testing::TempFolder temp("error_report_test");
    auto run = [&] {
        ReporterSettings settings{};
        std::strcpy(settings.applicationName, "Setup");
        std::strcpy(settings.configuration, "Debug");
        settings.build = 9;
        settings.inspectorProjectId = 127;
        std::strcpy(settings.inspectorBuildNumber, "Bootstrapper 1.2.3.4");
        std::strcpy(settings.inspectorPriority, "None");
        std::strcpy(settings.inspectorPlatform, "All Mac");
        std::strcpy(settings.inspectorModule, "Devevad Adizodid");
        std::strcpy(settings.inspectorApplication, "Ostravel");
        // Leaves only the handlers of the set-up below to be counted.
        ClearHandlersForTesting();
        SetupFromSettings(settings);
        // A set-up that went wrong ends with 10, which the parent sees as a failure apart from the
        // report's content.
        if (HandlerCount() != 3)
            _exit(10);
        ProcessedRecord processed(temp.path());
        WriteErrorReport(&processed.record);
        // _exit runs no destructors, so the child does not destroy its copy of temp before the
        // parent has read the file.
        _exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
    const std::string report = ReadFile(temp / "2024-03-05 14.07.09 Error.txt");
    EXPECT_NE(report.find(std::string(78, '=') + "\r\nSetup: Debug (build 9)\r\n\r\n"),
              std::string::npos)
        << report.substr(0, 400);
    EXPECT_NE(report.find("<Application:>\r\nOstravel\r\n<:Application>\r\n\r\n\r\n"
                          "<Inspector.ProjectId:>\r\n127\r\n<:Inspector.ProjectId>\r\n\r\n"
                          "<Inspector.BuildNumber:>\r\nBootstrapper 1.2.3.4\r\n"
                          "<:Inspector.BuildNumber>\r\n\r\n"
                          "<Inspector.Module:>\r\nDevevad Adizodid\r\n<:Inspector.Module>\r\n\r\n"
                          "<Inspector.Platform:>\r\nAll Mac\r\n<:Inspector.Platform>\r\n\r\n"
                          "<Inspector.Priority:>\r\nNone\r\n<:Inspector.Priority>\r\n\r\n"),
              std::string::npos)
        << report.substr(0, 1200);
}

}  // namespace
}  // namespace Corvalen::Debug
