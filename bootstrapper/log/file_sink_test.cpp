/*
 * Drives the file sink against real files in temporary folders and compares whole file contents
 * with the expected log lines. The cases cover when text reaches the disk, what each open mode
 * does to existing content, and what happens when a path cannot be opened. MakeEntry and kLine
 * belong together: the fixed fields of the one are the printed prefix of the other.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bootstrapper/log/log.h"
#include "bootstrapper/log/log_test_support.h"

namespace ostv::log {
namespace {

using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

Entry MakeEntry(const std::string& message) {
    return Entry{"Main", "2016-03-05 09:04:07.250031", 3, "", 0, message, 0, "0x2"};
}

const std::string kLine = "W 2016-03-05 09:04:07.250031 [Main] {0x2} ";

TEST(FileSinkTest, EachEntryIsOnDiskWhenWriteEntryReturns) {
    TempFolder folder;
    const std::string path = folder.File("a.log");
    FileSink sink(path, false);
    ASSERT_TRUE(sink.IsOpen());
    sink.SubmitEntry(MakeEntry("one"));  // synchronous: no worker
    EXPECT_EQ(ReadFile(path), kLine + "one\n");
    sink.WriteEntry(MakeEntry("two"));
    // The sink is still open and Flush was never called here, so the text must have been written
    // by WriteEntry itself.
    EXPECT_EQ(ReadFile(path), kLine + "one\n" + kLine + "two\n");
}

TEST(FileSinkTest, OpenModes) {
    struct Case {
        const char* name;
        bool exists;
        bool append;
        const char* expected;
    };
    const Case cases[] = {
        {"truncates an existing file", true, false, ""},
        {"appends to an existing file", true, true, "old\n"},
        {"creates a missing file", false, false, ""},
        {"creates a missing file when appending", false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string path = folder.File("b.log");
        if (c.exists)
            WriteFile(path, "old\n");
        {
            // The inner scope destroys the sink, closing the file before it is read back.
            FileSink sink(path, c.append);
            EXPECT_TRUE(sink.IsOpen());
            sink.WriteEntry(MakeEntry("new"));
        }
        EXPECT_EQ(ReadFile(path), std::string(c.expected) + kLine + "new\n");
    }
}

TEST(FileSinkTest, AppendingToAnUnreadableFileDoesNotTruncateIt) {
    // Permission bits do not stop root from reading, so the first open would succeed and the
    // fallback would go untested.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    TempFolder folder;
    const std::string path = folder.File("c.log");
    WriteFile(path, "old\n");
    // Write-only mode makes the open for update fail, which leaves the constructor's append-mode
    // retry to succeed.
    ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
    {
        FileSink sink(path, true);
        EXPECT_TRUE(sink.IsOpen());
        sink.WriteEntry(MakeEntry("new"));
    }
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(ReadFile(path), "old\n" + kLine + "new\n");
}

TEST(FileSinkTest, PathInMissingFolderDiscardsEverything) {
    TempFolder folder;
    // Neither open attempt creates the parent folder, so the sink ends up with a NullSink.
    const std::string path = folder.File("missing/d.log");
    FileSink sink(path, false);
    EXPECT_FALSE(sink.IsOpen());
    sink.SubmitEntry(MakeEntry("lost"));
    sink.Flush();
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace ostv::log
