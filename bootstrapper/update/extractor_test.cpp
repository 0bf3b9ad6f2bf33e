/*
 * Runs Extractor on small archives that are built in memory, written to a temporary folder and
 * opened through the real archive API, then checks what is left on disk. The fixture holds the one
 * open archive handle and a destination folder that does not exist until a test or an extraction
 * makes it. A test opens an archive, builds an Extractor on the borrowed handle, extracts, and
 * compares the result or error code with the files found. Failures come from outside the
 * extractor: a recording file layer that refuses a chosen operation, a faked free-space answer, or
 * a quit query. Opening another archive closes the previous handle, so an extractor must not be
 * used after the next Open.
 */
#include "bootstrapper/update/extractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "archive/api/archive_handles.h"
#include "archive/open/archive_open.h"
#include "bootstrapper/errors/bootstrapper_exception.h"
#include "bootstrapper/update/free_space_test_support.h"
#include "bootstrapper/update/setup_archive_test_support.h"
#include "core/error/error.h"
#include "core/file/file_test_support.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace Bootstrapper {
namespace {

using ostv::testing::Exists;
using ostv::testing::ReadFile;
using ostv::testing::WriteFile;
using ostv::testing::WriteFileMakingFolders;
using testing::ArchiveEntries;
using testing::BuildSetupArchive;

// Four files under two top-level names, so a run has two renames to make, "Agent.app" and
// "Launcher.db". The order matters: the tests replace the digest at index 1, the program, and stop
// a run partway through the list. The empty file checks that a file without data is still created
// and counted.
const ArchiveEntries kAgentEntries = {
    {"Agent.app\\Contents\\Info.plist", "<plist>agent</plist>"},
    {"Agent.app\\Contents\\MacOS\\agent-sim", "#!/bin/sh\nexit 0\n"},
    {"Agent.app\\Contents\\Resources\\empty.txt", ""},
    {"Launcher.db", "deDE"},
};

class ExtractorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running without a folder. The root is only
        // named, not created, because creating it is the extractor's job.
        ASSERT_TRUE(temp.ok());
        root = temp / "agent";
    }
    void TearDown() override {
        // Runs before the members are destroyed, so the archive is closed before its folder goes.
        if (archive != 0)
            ZFileCloseArchive(archive);
    }

    // Opens an archive of `entries` written beside the root.
    HZARCHIVE Open(const ArchiveEntries& entries, bool withDigests = true) {
        // The archive has one fixed path, so each call replaces the file of the call before.
        const std::string path = temp / "SetupOSX.zqv";
        EXPECT_TRUE(WriteFile(path, BuildSetupArchive(entries, withDigests)));
        if (archive != 0)
            ZFileCloseArchive(archive);
        archive = 0;
        EXPECT_TRUE(ZFileOpenArchive(path.c_str(), 0, Corvalen::Kovex::kOpenLoadTables, &archive));
        return archive;
    }

    // The code ExtractArchive throws; 0 when it returns.
    static int32_t ExtractCode(Extractor& extractor) {
        // Only BootstrapperException becomes a code; any other exception escapes and fails the
        // test. A stopped or unverified run returns normally and so also gives 0, which means
        // tests of those results must call ExtractArchive themselves.
        try {
            extractor.ExtractArchive("");
        } catch (const BootstrapperException& exception) {
            return exception.code;
        }
        return 0;
    }

    ostv::testing::TempFolder temp{"ostv-extractor"};
    std::string root;
    // The handle of the latest archive, 0 when none is open. Extractors borrow it, which lets
    // several of them use it in turn.
    HZARCHIVE archive = 0;
};

TEST_F(ExtractorTest, ExtractsThroughTemporaryNamesAndReplacesTheOldAgent) {
    // An old agent in place, and the leftovers of an interrupted run.
    ASSERT_TRUE(WriteFileMakingFolders(root + "/Agent.app/Contents/old.txt", "old"));
    // Both leftovers hold a file the archive does not have. If they were not deleted first,
    // half.txt would end up inside the new Agent.app.
    ASSERT_TRUE(WriteFileMakingFolders(root + "/Agent.app.temp/Contents/half.txt", "half"));
    ASSERT_TRUE(WriteFileMakingFolders(root + "/Agent.app.trash/Contents/gone.txt", "gone"));
    // Extensions are compared with their case, so this file must survive the clean-up of ".temp"
    // entries.
    ASSERT_TRUE(WriteFile(root + "/keep.TEMP", "not ours"));

    Extractor extractor(root, Open(kAgentEntries), {});
    // Only the first component gets the suffix. A whole bundle is therefore written under one
    // temporary folder and put in place by a single rename.
    EXPECT_EQ(extractor.MakeTemporaryPath("Agent.app\\Contents\\Info.plist"),
              root + "/Agent.app.temp/Contents/Info.plist");
    EXPECT_EQ(extractor.MakeTemporaryPath("Launcher.db"), root + "/Launcher.db.temp");

    ASSERT_TRUE(extractor.ExtractArchive("") == ExtractResult::kInPlace);
    // The list file and the attributes that the builder adds to the archive are not counted.
    EXPECT_EQ(extractor.GetFilesExtracted(), 4);
    EXPECT_EQ(ReadFile(root + "/Agent.app/Contents/Info.plist"), "<plist>agent</plist>");
    EXPECT_EQ(ReadFile(root + "/Launcher.db"), "deDE");
    EXPECT_TRUE(Exists(root + "/Agent.app/Contents/Resources/empty.txt"));
    // The old bundle is replaced as a whole, not merged with the new one.
    EXPECT_FALSE(Exists(root + "/Agent.app/Contents/old.txt"));
    // The root and the archive file: nothing else was written beside the destination.
    EXPECT_EQ(temp.Names().size(), 2u);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Agent.app", "Launcher.db", "keep.TEMP"}));
    // The bundle's program can be run; other files keep the ordinary mode.
    EXPECT_EQ(ostv::testing::Permissions(root + "/Agent.app/Contents/MacOS/agent-sim") & 0777,
              0755u);
    EXPECT_EQ(ostv::testing::Permissions(root + "/Agent.app/Contents/Info.plist") & 0111, 0u);

    EXPECT_TRUE(extractor.VerifyArchive(""));
}

TEST_F(ExtractorTest, NamesThatLeaveTheDestinationAreRefused) {
    struct Case {
        const char* name;
        const char* entry;
    };
    // Each case spoils one component of the name. "..\agent\inside.txt" would resolve to a place
    // inside the root, since the root's folder is called "agent", and is still refused: the ".."
    // itself counts, not where the path ends up. A trailing separator leaves an empty last
    // component.
    const Case cases[] = {
        {"parent folder", "..\\outside.txt"},
        {"parent inside a path", "Agent.app\\..\\..\\outside.txt"},
        {"absolute", "\\tmp\\outside.txt"},
        {"empty component", "Agent.app\\\\outside.txt"},
        {"parent and back in", "..\\agent\\inside.txt"},
        {"trailing separator", "Agent.app\\folder\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root);
        // The good entry shows that one bad name fails the whole archive: Agent.app must not
        // appear in place, even though its own name is acceptable.
        Extractor extractor(root, Open({{"Agent.app\\Contents\\Info.plist", "x"}, {c.entry, "y"}}),
                            {});
        EXPECT_EQ(ExtractCode(extractor), kExtractFailedCode);
        EXPECT_FALSE(Exists(temp / "outside.txt"));
        EXPECT_FALSE(Exists(root + "/inside.txt"));
        EXPECT_FALSE(Exists(root + "/Agent.app"));
    }
}

TEST_F(ExtractorTest, FreeSpaceDecidesOnlyWhenItIsKnown) {
    struct Case {
        const char* name;
        std::optional<int64_t> free;
        int32_t code;
    };
    // The root is not cleared between cases, so the full volume has to come first: a "data" file
    // put in place by an earlier case would still be there and break its check. With 4 bytes free
    // the 20-byte file is refused; with exactly 20 it fits, because only less than the size is an
    // error.
    const Case cases[] = {
        {"full volume", 4, kDiskFullCode},
        {"exactly enough", 20, 0},
        {"cannot be measured", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScopedFreeSpaceAnswer space(c.free);
        // One empty file (written whatever the space) and one of 20 bytes.
        Extractor extractor(
            root, Open({{"Agent.app\\empty", ""}, {"Agent.app\\data", std::string(20, 'd')}}), {});
        EXPECT_EQ(ExtractCode(extractor), c.code);
        EXPECT_EQ(Exists(root + "/Agent.app/data"), c.code == 0);
    }
}

TEST_F(ExtractorTest, RenameFailuresEndWithTheRenameError) {
    Extractor extractor(root, Open(kAgentEntries), {});
    {
        // The layer lives only in this block, so the second extraction below runs without the
        // injected failure.
        Corvalen::File::Testing::ScopedRecordingLayer layer;
        Corvalen::File::Testing::Recorder& recorder = Corvalen::File::Testing::GetRecorder();
        {
            std::lock_guard<std::mutex> hold(recorder.mutex);
            recorder.failOp = Corvalen::File::FILE_OP_MOVE;
            recorder.failCode = 13;
            recorder.failMessage = "refused";
        }
        EXPECT_EQ(ExtractCode(extractor), kRenameFailedCode);
        // Every move is refused, so the count shows that the first rename used up its six attempts
        // and that the run then ended without trying the other entry.
        EXPECT_EQ(recorder.Count(Corvalen::File::FILE_OP_MOVE),
                  static_cast<size_t>(kRenameAttempts));
    }
    // The new files go with the failure; the next extraction starts afresh.
    EXPECT_FALSE(Exists(root + "/Agent.app.temp"));
    EXPECT_FALSE(Exists(root + "/Agent.app"));
    // The first extractor did not close the handle it was given, so it can be used again.
    Extractor again(root, archive, {});
    EXPECT_TRUE(again.ExtractArchive("") == ExtractResult::kInPlace);
    EXPECT_FALSE(Exists(root + "/Agent.app.temp"));
    EXPECT_TRUE(Exists(root + "/Agent.app/Contents/Info.plist"));
}

// A full volume or a used-up quota is error 12 at whichever step it strikes; any other failure
// keeps the step's own error. Either way what was written goes with the failure, and an agent
// that was in place stays there.
TEST_F(ExtractorTest, EveryWriteThatFindsNoRoomIsADiskFullAndLeavesNothingBehind) {
    using Corvalen::File::FILE_OP_CREATE_DIRECTORY;
    using Corvalen::File::FILE_OP_MOVE;
    using Corvalen::File::FILE_OP_OPEN;
    using Corvalen::File::FILE_OP_WRITE_AT;
    // The same operation and failCode appear with different failErrno values: creating a folder
    // with code 8 gives disk full for ENOSPC and EDQUOT, but the folder error for EACCES. For
    // writes the system error is also part of failCode, added to kOsBase.
    struct Case {
        const char* name;
        uint64_t op;
        int failCode;
        int failErrno;
        int32_t code;
    };
    constexpr int kOsBase = Corvalen::Error::ERROR_OS_BASE;
    const Case cases[] = {
        {"a folder, volume full", FILE_OP_CREATE_DIRECTORY, 8, ENOSPC, kDiskFullCode},
        {"a folder, quota used up", FILE_OP_CREATE_DIRECTORY, 8, EDQUOT, kDiskFullCode},
        {"a folder, refused", FILE_OP_CREATE_DIRECTORY, 8, EACCES, kCreateDirectoryFailedCode},
        {"a file's creation, volume full", FILE_OP_OPEN, 4, ENOSPC, kDiskFullCode},
        {"a file's creation, refused", FILE_OP_OPEN, 4, EACCES, kCreateFileFailedCode},
        {"a write, volume full", FILE_OP_WRITE_AT, kOsBase + ENOSPC, ENOSPC, kDiskFullCode},
        {"a write, quota used up", FILE_OP_WRITE_AT, kOsBase + EDQUOT, EDQUOT, kDiskFullCode},
        {"a write, failing medium", FILE_OP_WRITE_AT, kOsBase + EIO, EIO, kWriteFileFailedCode},
        {"the renaming, volume full", FILE_OP_MOVE, 8, ENOSPC, kDiskFullCode},
        {"the renaming, refused", FILE_OP_MOVE, 8, EACCES, kRenameFailedCode},
    };
    // Opened once for all cases; clearing the root does not touch it, because the archive lies
    // beside the root.
    Open(kAgentEntries);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root);
        ASSERT_TRUE(WriteFileMakingFolders(root + "/Agent.app/Contents/Info.plist", "old agent"));
        Extractor extractor(root, archive, {});
        int32_t code = 0;
        std::map<std::string, std::string> details;
        {
            Corvalen::File::Testing::ScopedRecordingLayer layer;
            Corvalen::File::Testing::Recorder& recorder = Corvalen::File::Testing::GetRecorder();
            {
                std::lock_guard<std::mutex> hold(recorder.mutex);
                recorder.failOp = c.op;
                recorder.failCode = c.failCode;
                recorder.failErrno = c.failErrno;
                recorder.failMessage = "refused";
            }
            try {
                extractor.ExtractArchive("");
            } catch (const BootstrapperException& exception) {
                code = exception.code;
                details = exception.details;
            }
        }
        EXPECT_EQ(code, c.code);
        // An error without details passes this loop. One that names a path must name it under the
        // temporary bundle, since the archive's first entries belong to Agent.app.
        for (const auto& [name, path] : details) {
            SCOPED_TRACE(name);
            EXPECT_EQ(path.find('\\'), std::string::npos) << path;  // this system's separator
            EXPECT_EQ(path.rfind(root + "/Agent.app.temp", 0), 0u) << path;
        }
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root))
            names.push_back(entry.path().filename().string());
        // One name in the list rules out ".temp" and ".trash" leftovers of either top-level entry.
        EXPECT_EQ(names, std::vector<std::string>{"Agent.app"}) << "left beside the agent";
        EXPECT_EQ(ReadFile(root + "/Agent.app/Contents/Info.plist"), "old agent");
    }
}

// The renaming fails after the agent in place was moved aside: the old agent goes back to its
// place, and nothing of the new one or of the move is left.
TEST_F(ExtractorTest, AFailedRenamingPutsTheAgentItMovedAsideBack) {
    ASSERT_TRUE(WriteFileMakingFolders(root + "/Agent.app/Contents/Info.plist", "old agent"));
    Extractor extractor(root, Open(kAgentEntries), {});
    {
        Corvalen::File::Testing::ScopedRecordingLayer layer;
        Corvalen::File::Testing::Recorder& recorder = Corvalen::File::Testing::GetRecorder();
        {
            std::lock_guard<std::mutex> hold(recorder.mutex);
            recorder.failOp = Corvalen::File::FILE_OP_MOVE;
            // Refuses only moves whose source ends in ".temp". Moving Agent.app to Agent.app.trash
            // succeeds, putting the new bundle in place fails, and the move back from ".trash" is
            // let through, which is what this test needs.
            recorder.failWhen = [](const Corvalen::File::FileRequest* request) {
                const std::string from = request->path != nullptr ? request->path : "";
                return from.size() > 5 && from.compare(from.size() - 5, 5, ".temp") == 0;
            };
            recorder.failCode = 8;
            recorder.failMessage = "refused";
        }
        EXPECT_EQ(ExtractCode(extractor), kRenameFailedCode);
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, std::vector<std::string>{"Agent.app"});
    EXPECT_EQ(ReadFile(root + "/Agent.app/Contents/Info.plist"), "old agent");
}

TEST_F(ExtractorTest, TemporaryPathsUseThisSystemsSeparator) {
    // No archive is needed, as the path is made from the two strings alone.
    Extractor extractor("/data/agent", 0, {});
    EXPECT_EQ(extractor.MakeTemporaryPath("Agent.app\\Contents\\MacOS\\agent-sim"),
              "/data/agent/Agent.app.temp/Contents/MacOS/agent-sim");
    EXPECT_EQ(extractor.MakeTemporaryPath("Launcher.db"), "/data/agent/Launcher.db.temp");
}

TEST_F(ExtractorTest, QuitStopsExtractionAndIsNoSuccess) {
    std::atomic<int> asked{0};
    // The query is asked before every entry: quit once two entries are written.
    Extractor extractor(root, Open(kAgentEntries), [&asked] { return ++asked > 3; });
    // The fourth call is the first to answer true, and the counter never goes back, so the later
    // VerifyArchive meets a quit as well.
    EXPECT_EQ(extractor.ExtractArchive(""), ExtractResult::kStopped);
    EXPECT_FALSE(Exists(root + "/Agent.app"));
    // Unlike a failure, a quit leaves the temporary tree for the next extraction to delete.
    EXPECT_TRUE(Exists(root + "/Agent.app.temp"));
    EXPECT_FALSE(extractor.VerifyArchive(""));

    Extractor next(root, archive, {});
    EXPECT_TRUE(next.ExtractArchive("") == ExtractResult::kInPlace);
    EXPECT_TRUE(Exists(root + "/Agent.app/Contents/MacOS/agent-sim"));
    EXPECT_FALSE(Exists(root + "/Agent.app.temp"));
}

TEST_F(ExtractorTest, VerificationNeedsEveryDigestToMatch) {
    Extractor extractor(root, Open(kAgentEntries), {});
    ASSERT_TRUE(extractor.ExtractArchive("") == ExtractResult::kInPlace);
    ASSERT_TRUE(extractor.VerifyArchive(""));

    // As long as "deDE", so the size still matches and only the digest can reveal the change.
    ASSERT_TRUE(WriteFile(root + "/Launcher.db", "enUS"));
    EXPECT_FALSE(extractor.VerifyArchive(""));
    // Put back so that the missing folder is the only reason for the next failure.
    ASSERT_TRUE(WriteFile(root + "/Launcher.db", "deDE"));
    std::filesystem::remove_all(root + "/Agent.app/Contents/Resources");
    EXPECT_FALSE(extractor.VerifyArchive(""));

    // An archive that keeps no digests never verifies.
    Extractor plain(root, Open({{"Launcher.db", "deDE"}}, false), {});
    // Extraction does not need digests while verification before the rename is off.
    ASSERT_TRUE(plain.ExtractArchive("") == ExtractResult::kInPlace);
    EXPECT_FALSE(plain.VerifyArchive(""));
}

TEST_F(ExtractorTest, VerificationBeforeTheRenameKeepsTheOldAgent) {
    ASSERT_TRUE(WriteFileMakingFolders(root + "/Agent.app/Contents/Info.plist", "old agent"));
    // The archive's digest of the program belongs to other bytes: the extracted file differs.
    std::vector<std::string> digests;
    for (const auto& entry : kAgentEntries)
        digests.push_back(testing::MD5Text(entry.second));
    // Only the digest is wrong; the stored size still fits the program, so the digest comparison
    // has to catch it.
    digests[1] = testing::MD5Text("another program");
    const std::string path = temp / "SetupOSX.zqv";
    ASSERT_TRUE(WriteFile(path, testing::BuildSetupArchive(kAgentEntries, digests)));
    // Open cannot take chosen digests, so the archive is opened here. The handle goes into the
    // fixture's member, where the next Open closes it.
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, Corvalen::Kovex::kOpenLoadTables, &archive));

    Extractor extractor(root, archive, {});
    extractor.SetVerifyBeforeRename(true);
    EXPECT_EQ(extractor.ExtractArchive(""), ExtractResult::kNotVerified);
    EXPECT_EQ(ReadFile(root + "/Agent.app/Contents/Info.plist"), "old agent");
    EXPECT_FALSE(Exists(root + "/Agent.app.temp"));
    // Launcher.db matches its own digest but is held back too: one bad file keeps every entry from
    // being renamed.
    EXPECT_FALSE(Exists(root + "/Launcher.db"));

    Extractor good(root, Open(kAgentEntries), {});
    good.SetVerifyBeforeRename(true);
    EXPECT_EQ(good.ExtractArchive(""), ExtractResult::kInPlace);
    EXPECT_EQ(ReadFile(root + "/Agent.app/Contents/Info.plist"), "<plist>agent</plist>");
}

TEST_F(ExtractorTest, NamePatternKeepsToTheAgent) {
    Extractor extractor(root, Open(kAgentEntries), {});
    // The star also matches separators, so files several folders down are included.
    extractor.SetNamePattern("Agent.app*");
    ASSERT_TRUE(extractor.ExtractArchive("") == ExtractResult::kInPlace);
    EXPECT_TRUE(Exists(root + "/Agent.app/Contents/Info.plist"));
    EXPECT_FALSE(Exists(root + "/Launcher.db"));
    // Verification uses the same pattern; otherwise the absent Launcher.db would make it fail.
    EXPECT_TRUE(extractor.VerifyArchive(""));
}

TEST_F(ExtractorTest, WhatCannotBeEnumeratedOrReadFails) {
    Extractor none(root, 0, {});
    // Without an archive, extraction throws while verification just answers false.
    EXPECT_EQ(ExtractCode(none), kEnumerateArchiveFailedCode);
    EXPECT_FALSE(none.VerifyArchive(""));

    // A name longer than the enumerator's buffer.
    Extractor longName(root, Open({{"Agent.app\\" + std::string(1100, 'n'), "x"}}), {});
    // The name has 1110 characters. The enumeration fails, which gives the extraction error rather
    // than the one for an archive that cannot be enumerated.
    EXPECT_EQ(ExtractCode(longName), kExtractFailedCode);
}

TEST_F(ExtractorTest, ParentFolderThatCannotBeMadeIsReported) {
    ASSERT_TRUE(WriteFile(temp / "plain", "a file where a folder belongs"));
    try {
        Extractor::CreateParentDirectory(temp / "plain/sub/file.zqv");
        // Without this, a call that returned normally would skip the checks in the handler and
        // pass.
        ADD_FAILURE() << "no exception";
    } catch (const BootstrapperException& exception) {
        EXPECT_EQ(exception.code, kCreateDirectoryFailedCode);
        // The detail is the folder up to and including the last separator, not the file's path.
        EXPECT_EQ(exception.details.at("directory"), temp / "plain/sub/");
    }
}

}  // namespace
}  // namespace Bootstrapper
