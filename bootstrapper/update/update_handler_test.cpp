/*
 * Drives the agent install and the setup program's replacement end to end on files in a temporary
 * folder, against local servers that play the patch service and the download servers. Three
 * fixtures build on each other: the first plants folders and setup archives, the second adds
 * download servers and a trusted test key, the third aims the same servers at the setup program. A
 * test arranges the disk and the servers first, then makes a handler, because the handler keeps
 * what its first version check learnt. Outcomes are read from the thrown code, the returned flag,
 * the files left on disk, the recorded progress and the requests the servers counted. The
 * signature key, the archive interface and the file layer are process-wide, so whatever changes
 * them puts them back.
 */
#include "bootstrapper/update/update_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/testing/loopback_peer.h"
#include "archive/signature/signature.h"
#include "archive/signature/test_key.h"
#include "bootstrapper/archive_files/archive_files.h"
#include "bootstrapper/errors/bootstrapper_exception.h"
#include "bootstrapper/update/free_space_test_support.h"
#include "bootstrapper/update/setup_archive_test_support.h"
#include "bootstrapper/update/signed_archive_test_support.h"
#include "bootstrapper/version/versioned_app_scanner.h"
#include "core/error/error.h"
#include "core/file/file_test_support.h"
#include "core/hash/sha1.h"
#include "streaming/front/streaming_init.h"
#include "streaming/requests/queue.h"
#include "streaming/url/download.h"
#include "testing/file_contents.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"
#include "tools/download_server/download_server.h"
#include "tools/patch_stub/patch_stub.h"

namespace Bootstrapper {
namespace {

using ostv::testing::Exists;
using ostv::testing::MakeFolders;
using ostv::testing::ReadFile;
using ostv::testing::WriteFile;
using ostv::testing::WriteFileMakingFolders;
using testing::AgentEntries;
using testing::AgentInfoPlist;
using testing::BuildSetupArchive;
using testing::SignedWithTestKey;

constexpr int32_t kBuild = 3100;
// Only the bytes matter: tests compare the extracted file with this text and never run it.
const char kProgram[] = "#!/bin/sh\nexit 0\n";

// The names here fix the paths used below: the bundle is "Ostravel Setup.app", and the product id
// "Quarnvale" shows up in lower case as the setup folder's name.
Settings TestSettings() {
    Settings settings;
    settings.BaseSetupName = "Ostravel Setup";
    settings.ProductUid = "Quarnvale";
    settings.SetupProductCode = "OSVS";
    settings.PatchHostSuffix = ".patch.test";
    return settings;
}

// The world of one test below a temporary folder: the program's bundle in "App", the shared
// data folder (with the product family's folder and its agent folder) in "shared", and the
// patch service's stand-in answering on 127.0.0.1.
class UpdateHandlerTest : public ::testing::Test {
protected:
    // The environment is set before any Locator or handler exists, so that shared data,
    // preferences and the program's bundle all resolve below the temporary root.
    void SetUp() override {
        ASSERT_TRUE(root.ok());
        env.Set("OSTV_SHARED_DATA_DIR", root / "shared");
        env.Set("OSTV_PREFERENCES_DIR", root / "prefs");
        env.Set("OSTV_MAIN_BUNDLE", root / "App/Ostravel Setup.app");
        // Only the empty bundle is made. No setup archive lies beside it, so a test that does not
        // call WriteSetupArchive goes down the download path.
        ASSERT_TRUE(MakeFolders(root / "App/Ostravel Setup.app/Contents/Resources"));
        PatchStub::Options answers;
        answers.agentBuild = std::to_string(kBuild);
        answers.manifestUrl = "";  // the downloads below name theirs
        std::string error;
        ASSERT_TRUE(stub.Start(answers, 0, &error)) << error;
        options.patchUrl = stub.Url("");
    }

    // The handler over a Locator of the options; progress is recorded.
    std::unique_ptr<UpdateHandler> Make() {
        // The Locator is given addresses of the fixture's own options and settings, not copies.
        // Each call also replaces `locator`, so it names the newest handler's Locator, while an
        // earlier handler keeps its own alive through the shared pointer.
        LocatorInputs inputs;
        inputs.options = &options;
        inputs.settings = &settings;
        locator = std::make_shared<Locator>(std::move(inputs));
        // Two attempts without a pause keep the failing patch-service cases quick while still
        // going through a retry.
        VersionQueryLimits limits;
        limits.timeoutMs = 5000;
        limits.attempts = 2;
        limits.firstPauseMs = 0;
        // Both callbacks capture the fixture, so a handler must not outlive the test. The progress
        // list has no lock: it is read only when no install is running.
        return std::make_unique<UpdateHandler>(
            locator, [this] { return quit.load(); },
            [this](uint32_t zone, float fraction) { progress.emplace_back(zone, fraction); },
            limits);
    }

    std::string AgentFolder() const { return root / "shared/Ostravel/Agent"; }
    // The product setup folder: the setup folder's folder named by the product's id.
    std::string SetupFolder() const { return root / "shared/Ostravel/Setup/quarnvale"; }
    // Takes the raw text of the bundle's Info.plist, so that a case can also plant one that cannot
    // be read.
    void InstallSetupApp(const std::string& plist) {
        ASSERT_TRUE(WriteFileMakingFolders(
            SetupFolder() + "/Ostravel Setup.app/Contents/Info.plist", plist));
    }
    // Beside the program's bundle is one of the places the Locator searches. The archive has to be
    // there before the handler first needs it.
    void WriteSetupArchive(const std::string& bytes) {
        ASSERT_TRUE(WriteFile(root / "App/SetupOSX.zqv", bytes));
    }
    // The code InstallAgent throws; 0 when it returns (its answer in *installed).
    static int32_t InstallCode(UpdateHandler& handler, bool* installed = nullptr) {
        // A throw leaves *installed untouched, so callers preset it to the opposite of what they
        // expect. Only BootstrapperException is turned into a code; any other exception passes
        // through.
        try {
            // The flag is false on purpose: a new agent is verified all the same, and the test
            // with the wrong MD5 depends on that.
            const bool result = handler.InstallAgent(false);
            if (installed != nullptr)
                *installed = result;
        } catch (const BootstrapperException& exception) {
            return exception.code;
        }
        return 0;
    }

    // Members are destroyed in reverse order: the Locator goes before the options and settings it
    // was given addresses of, and the temporary folder goes last, after everything that works in
    // it.
    ostv::testing::TempFolder root{"ostv-update"};
    ostv::testing::ScopedEnvironment env;
    PatchStub::Server stub;
    InstallerOptions options;
    Settings settings = TestSettings();
    std::shared_ptr<Locator> locator;
    // Atomic because one test raises it while the install runs on a second thread.
    std::atomic<bool> quit{false};
    std::vector<std::pair<uint32_t, float>> progress;
};

// The agent counts as present only when both halves are there: a readable bundle version and a
// versioned folder beside it. The table goes through all four combinations.
TEST_F(UpdateHandlerTest, AgentIsMissingWithoutBundleVersionOrVersionedFolder) {
    struct Case {
        const char* name;
        bool bundle;
        bool versionedFolder;
        bool missing;
    };
    const Case cases[] = {
        {"nothing installed", false, false, true},
        {"bundle without versioned folder", true, false, true},
        {"versioned folder without bundle", false, true, true},
        {"both", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row starts from an empty agent folder; otherwise the halves planted by an earlier
        // row would add up.
        std::filesystem::remove_all(AgentFolder());
        if (c.bundle) {
            ASSERT_TRUE(WriteFileMakingFolders(AgentFolder() + "/Agent.app/Contents/Info.plist",
                                               AgentInfoPlist("agent-sim", kBuild)));
        }
        if (c.versionedFolder) {
            // The plist here is just "x" and the folder says 12 while the bundle says 3100. The
            // "both" row still expects an agent, so the folder's presence is what counts, not its
            // contents or a matching number.
            ASSERT_TRUE(WriteFileMakingFolders(
                AgentFolder() + "/Agent.12/Agent.app/Contents/Info.plist", "x"));
        }
        EXPECT_EQ(Make()->IsAgentMissing(), c.missing);
    }
}

// The plain successful install. The handler is not told anything beforehand, so InstallAgent has
// to run the version check by itself before it extracts.
TEST_F(UpdateHandlerTest, InstallsTheAgentFromTheSetupArchiveBesideTheBundle) {
    testing::ArchiveEntries entries = AgentEntries(kBuild, "agent-sim", kProgram);
    // Does not match the pattern "Agent.*", so it must be left out of the extraction.
    entries.push_back({"Ostravel\\Ostravel.app\\Contents\\Info.plist", "client"});
    WriteSetupArchive(BuildSetupArchive(entries));
    // A leftover of the previous agent. It must be gone afterwards, which shows that the
    // application folder is replaced as a whole and not merged with the new one.
    ASSERT_TRUE(WriteFileMakingFolders(AgentFolder() + "/Agent.app/Contents/old.txt", "old"));

    auto handler = Make();
    bool installed = false;
    EXPECT_EQ(InstallCode(*handler, &installed), 0);
    EXPECT_TRUE(installed);
    EXPECT_FALSE(handler->IsAgentMissing());
    EXPECT_EQ(ReadFile(AgentFolder() + "/Agent.app/Contents/MacOS/agent-sim"), kProgram);
    EXPECT_FALSE(Exists(AgentFolder() + "/Agent.app/Contents/old.txt"));
    // Only the agent: the desktop application stays in the archive.
    EXPECT_FALSE(Exists(AgentFolder() + "/Ostravel"));
    EXPECT_EQ(locator->GetInstalledAgentBuild(VERSIONED_KIND_RETAIL), kBuild);
    // At least a first and a last report are needed for the two checks below to look at different
    // entries: the install opens at 0 and closes at 1 in its own zone.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), std::make_pair(kInstallAgentZone, 0.0f));
    EXPECT_EQ(progress.back(), std::make_pair(kInstallAgentZone, 1.0f));
    EXPECT_EQ(handler->GetRemoteAgentVersion(), kBuild);
    // A single request: the install asked for the agent's build once and IsAgentMissing asked for
    // nothing.
    EXPECT_EQ(stub.RequestCount(), 1u);
}

// Forwards to the archive engine's own ArchiveFiles and counts what the Locator opens and closes.
class CountingArchiveFiles final : public ArchiveFiles {
public:
    // The order matters: the current implementation is fetched in the initializer, before this
    // object registers itself. Fetched afterwards, `engine_` would be this object and every call
    // would forward to itself without end.
    CountingArchiveFiles() : engine_(GetArchiveFiles()) { SetArchiveFilesForTesting(this); }
    ~CountingArchiveFiles() override { SetArchiveFilesForTesting(nullptr); }

    int opens = 0;
    int closes = 0;

    bool OpenArchive(const char* path, int32_t priority, uint32_t flags, HZARCHIVE* out) override {
        const bool opened = engine_.OpenArchive(path, priority, flags, out);
        // Only opens that succeeded count, since only those yield a handle someone has to close.
        opens += opened ? 1 : 0;
        return opened;
    }
    bool OpenArchiveFromFile(HZFILE file, const char* name, int32_t priority, uint32_t flags,
                             HZARCHIVE* out) override {
        const bool opened = engine_.OpenArchiveFromFile(file, name, priority, flags, out);
        opens += opened ? 1 : 0;
        return opened;
    }
    bool CloseArchive(HZARCHIVE archive) override {
        // Counted before forwarding and whatever the result, so a close of a handle that was
        // already closed would show up too.
        ++closes;
        return engine_.CloseArchive(archive);
    }
    int32_t OpenFile(HZARCHIVE archive, const char* name, uint32_t flags, HZFILE* out) override {
        return engine_.OpenFile(archive, name, flags, out);
    }
    bool CloseFile(HZFILE file) override { return engine_.CloseFile(file); }
    bool ReadFile(HZFILE file, void* buffer, uint32_t length, uint32_t* count) override {
        return engine_.ReadFile(file, buffer, length, count);
    }
    int64_t GetFileSize(HZFILE file) override { return engine_.GetFileSize(file); }
    bool LoadFile(HZARCHIVE archive, const char* name, void** buffer, uint32_t* size,
                  uint32_t extraBytes, uint32_t flags) override {
        return engine_.LoadFile(archive, name, buffer, size, extraBytes, flags);
    }
    bool UnloadFile(void* buffer) override { return engine_.UnloadFile(buffer); }
    bool OpenEnumerator(HZARCHIVE archive, const char* prefix, int32_t flags,
                        ArchiveEnumerator* out) override {
        return engine_.OpenEnumerator(archive, prefix, flags, out);
    }
    int32_t EnumeratorNext(ArchiveEnumerator enumerator, char* buffer, uint32_t size) override {
        return engine_.EnumeratorNext(enumerator, buffer, size);
    }
    bool CloseEnumerator(ArchiveEnumerator enumerator) override {
        return engine_.CloseEnumerator(enumerator);
    }

private:
    ArchiveFiles& engine_;  // the built-in one; not owned
};

// Checks who owns the archive handle: the install borrows the one the Locator holds, so the counts
// of opens and closes must not move while it runs.
TEST_F(UpdateHandlerTest, TheInstallTakesTheArchiveTheLocatorOpened) {
    WriteSetupArchive(BuildSetupArchive(AgentEntries(kBuild, "agent-sim", kProgram)));
    // Installed before the Locator opens anything, so the first open is counted. It is a local,
    // while the fixture's `locator` lives longer, which is why the test releases the Locator
    // itself before the end.
    CountingArchiveFiles archives;
    auto handler = Make();
    // Opened ahead of the install, so that the count stands at 1 and any second open by the
    // install would make it 2.
    const HZARCHIVE opened = locator->OpenSetupArchive();
    ASSERT_NE(opened, 0);
    ASSERT_EQ(archives.opens, 1);

    bool installed = false;
    EXPECT_EQ(InstallCode(*handler, &installed), 0);
    EXPECT_TRUE(installed);
    EXPECT_EQ(ReadFile(AgentFolder() + "/Agent.app/Contents/MacOS/agent-sim"), kProgram);
    // The Locator's handle, lent: not opened again, not closed, still the Locator's.
    EXPECT_EQ(archives.opens, 1);
    EXPECT_EQ(archives.closes, 0);
    EXPECT_EQ(locator->OpenSetupArchive(), opened);
    // The handler and the fixture share the Locator. Both references have to go before its
    // destructor runs and closes the archive.
    handler.reset();
    locator.reset();
    EXPECT_EQ(archives.closes, 1) << "the Locator closes what it opened";
}

// Each row stops the install at a different stage: before an archive is found, when it is opened,
// when nothing is extracted, and when an entry's path is refused.
TEST_F(UpdateHandlerTest, EachFaultOfTheSetupArchiveGivesItsCode) {
    struct Case {
        const char* name;
        std::optional<std::string> archive;  // nullopt: no setup archive at all
        int32_t code;
    };
    // In the first row the patch service's manifest address is empty, so the fallback to a
    // download ends at once with the streaming code. In the third, the only entry is outside
    // "Agent.*", so the extraction writes nothing.
    const Case cases[] = {
        {"no setup archive: a download would be needed", std::nullopt, kAgentStreamingFailedCode},
        {"a file that is no archive", std::string("this is not an archive"),
         kAgentArchiveInvalidCode},
        {"an archive without the agent",
         BuildSetupArchive({{"Ostravel\\Ostravel.app\\Contents\\Info.plist", "client"}}),
         kAgentExtractionIncompleteCode},
        {"an agent entry that leaves the agent folder",
         BuildSetupArchive({{"Agent.app\\..\\..\\escaped.txt", "x"}}), 54},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous row's archive; without this the row that has none would find the
        // old one. Each row also gets a new handler and Locator, which have seen no earlier
        // archive.
        std::filesystem::remove(root / "App/SetupOSX.zqv");
        if (c.archive)
            WriteSetupArchive(*c.archive);
        auto handler = Make();
        EXPECT_EQ(InstallCode(*handler), c.code);
        EXPECT_FALSE(Exists(AgentFolder() + "/Agent.app"));
        // The path the last row aims at: from the agent folder, "Agent.app\..\..\escaped.txt" goes
        // into Agent.app, back to the agent folder and up to "shared/Ostravel". The entry matches
        // the name pattern, so the pattern alone would not stop it.
        EXPECT_FALSE(Exists(root / "shared/Ostravel/escaped.txt"));
    }
}

// The two faults sit in blocks of their own, so that the first is undone before the second is set
// up.
TEST_F(UpdateHandlerTest, FileSystemFaultsDuringTheInstallGiveTheirCodes) {
    WriteSetupArchive(BuildSetupArchive(AgentEntries(kBuild, "agent-sim", kProgram)));
    {
        SCOPED_TRACE("a full disk");
        // Replaces the answer about free space by one too small for the agent, so the install ends
        // with 12 without a disk that is really full.
        testing::ScopedFreeSpaceAnswer full(int64_t{4});
        auto handler = Make();
        EXPECT_EQ(InstallCode(*handler), 12);
        EXPECT_FALSE(Exists(AgentFolder() + "/Agent.app"));
    }
    {
        SCOPED_TRACE("a rename that keeps failing");
        Corvalen::File::Testing::ScopedRecordingLayer layer;
        Corvalen::File::Testing::Recorder& recorder = Corvalen::File::Testing::GetRecorder();
        {
            // The recorder is shared with the code that handles file requests, so its fields are
            // set together under its mutex.
            std::lock_guard<std::mutex> hold(recorder.mutex);
            // Extraction writes under temporary names and only moves put the files in place. With
            // every move refused, the files may be written but none can appear under "Agent.app".
            recorder.failOp = Corvalen::File::FILE_OP_MOVE;
            recorder.failCode = 13;
            recorder.failMessage = "refused";
        }
        auto handler = Make();
        EXPECT_EQ(InstallCode(*handler), 55);
        EXPECT_FALSE(Exists(AgentFolder() + "/Agent.app"));
    }
}

// There is no setup archive and no manifest address, so an install that got past the version check
// would end with the streaming code. Seeing 40 or 41 instead proves that the check runs first and
// its failure ends the install.
TEST_F(UpdateHandlerTest, PatchServiceFailuresComeBeforeTheMissingDownload) {
    struct Case {
        const char* name;
        int status;
        int32_t code;
    };
    // A 404 is taken as the service refusing the request and gives 41; a 500 is a failure of the
    // service and gives 40.
    const Case cases[] = {
        {"refused", 404, 41},
        {"server error", 500, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PatchStub::Options answers;
        answers.status = c.status;
        ASSERT_TRUE(stub.SetOptions(answers));
        auto handler = Make();
        EXPECT_EQ(InstallCode(*handler), c.code);
    }
}

TEST_F(UpdateHandlerTest, LatestVersionOptionStillLetsTheAgentBeChecked) {
    auto handler = Make();
    // A latest version other than 0 makes this call keep its values without asking the service, so
    // the request count stays 0 until something needs the agent's own build.
    handler->CheckVersion("http://mfil.test/setup.mfil", 5000);
    EXPECT_EQ(stub.RequestCount(), 0u);
    EXPECT_EQ(handler->GetLatestVersion(), 5000);
    EXPECT_EQ(handler->GetMfilUrl(), "http://mfil.test/setup.mfil");

    // The agent's build is asked for when it matters, once.
    ASSERT_TRUE(WriteFileMakingFolders(AgentFolder() + "/Agent.app/Contents/Info.plist",
                                       AgentInfoPlist("agent-sim", 10)));
    // The versioned folder makes this a complete agent of build 10, which is below the 3100 on
    // offer.
    ASSERT_TRUE(MakeFolders(AgentFolder() + "/Agent.10/Agent.app"));
    EXPECT_TRUE(handler->IsAgentOutdated());
    // The repeated call must answer from what the first one learnt; the request count below would
    // otherwise be 2.
    EXPECT_TRUE(handler->IsAgentOutdated());
    EXPECT_EQ(stub.RequestCount(), 1u);
    EXPECT_EQ(handler->GetRemoteAgentVersion(), kBuild);

    // And an install from the setup archive works as without the option.
    WriteSetupArchive(BuildSetupArchive(AgentEntries(kBuild, "agent-sim", kProgram)));
    bool installed = false;
    EXPECT_EQ(InstallCode(*handler, &installed), 0);
    EXPECT_TRUE(installed);
    // The installed build is now 3100 and the offer is 3100. Outdated means strictly below, so
    // equal builds answer false.
    EXPECT_FALSE(handler->IsAgentOutdated());
}

// The two questions use different rules: a newer setup is known when either number is above this
// program's build, but the setup is outdated only when the latest version is above both the
// installed build and this program's.
TEST_F(UpdateHandlerTest, ANewerSetupIsKnownFromTheInstalledOneOrTheLatestVersionOption) {
    struct Case {
        const char* name;
        std::optional<int32_t> installed;  // nullopt: no setup application; -1: unreadable
        int32_t latestVersion;
        int32_t installedBuild;
        bool newerKnown;
        bool outdated;
    };
    // The numbers are chosen around this program's build, 2955. With 2000 installed and 2900 as
    // the latest, 2900 beats the installed one but not 2955, so both answers are false. With 3000
    // for both, 3000 is above 2955, so a newer setup is known, yet the latest does not exceed the
    // installed one and nothing is outdated.
    const Case cases[] = {
        {"nothing installed, no latest version", std::nullopt, 0, 0, false, false},
        {"an unreadable installed bundle", -1, 0, 0, false, false},
        {"this build installed", 2955, 0, 2955, false, false},
        {"an older build installed", 2900, 0, 2900, false, false},
        {"a newer build installed", 3000, 0, 3000, true, false},
        {"the latest version is this build", std::nullopt, 2955, 0, false, false},
        {"the latest version is older", 2000, 2900, 2000, false, false},
        {"the latest version is newer", std::nullopt, 3000, 0, true, true},
        {"newer latest version over an older install", 2900, 3000, 2900, true, true},
        {"the latest version is the installed one", 3000, 3000, 3000, true, false},
        {"the installed one is newer than the latest", 3100, 3000, 3100, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(SetupFolder());
        // No value leaves the folder absent, and a negative one plants a file that is no plist.
        // Both must read as build 0.
        if (c.installed)
            InstallSetupApp(*c.installed < 0 ? std::string("not a plist")
                                             : AgentInfoPlist("setup", *c.installed));
        auto handler = Make();
        // The table depends on this number. When the program's build changes, the rows around it
        // have to be chosen anew.
        EXPECT_EQ(handler->GetOwnBuild(), 2955);
        EXPECT_EQ(handler->GetInstalledSetupBuild(), c.installedBuild);
        handler->CheckVersion(std::string(), c.latestVersion);
        EXPECT_EQ(handler->IsNewerSetupKnown(), c.newerKnown);
        EXPECT_EQ(handler->IsSetupOutdated(), c.outdated);
    }
}

TEST_F(UpdateHandlerTest, TheSetupIsOutdatedOnlyAfterTheVersionCheck) {
    auto handler = Make();
    // With nothing installed, 3000 is above both 0 and 2955, so the setup is outdated.
    handler->CheckVersion("http://mfil.test/setup.mfil", 3000);
    EXPECT_TRUE(handler->IsSetupOutdated());
    // A later check keeps the first caller's values.
    handler->CheckVersion(std::string(), 0);
    EXPECT_TRUE(handler->IsSetupOutdated());
    EXPECT_EQ(stub.RequestCount(), 0u);

    // Without an earlier check, the one it runs itself asks the patch service and learns no
    // latest version.
    auto unchecked = Make();
    EXPECT_FALSE(unchecked->IsSetupOutdated());
    EXPECT_EQ(stub.RequestCount(), 1u);
    EXPECT_EQ(unchecked->GetLatestVersion(), 0);
}

// The bundle in place holds just the marker "old", so the test can tell an untouched agent from a
// replaced one.
TEST_F(UpdateHandlerTest, AnAgentThatFailsVerificationNeverReplacesTheInstalledOne) {
    testing::ArchiveEntries entries = AgentEntries(kBuild, "agent-sim", kProgram);
    std::vector<std::string> digests;
    // One digest per entry, in the order of the entries, so an index means the same file in both
    // lists.
    for (const auto& entry : entries)
        digests.push_back(testing::MD5Text(entry.second));
    // One digest is now that of other text while the rest stay right: a single file that does not
    // match has to fail the whole install.
    digests[1] = testing::MD5Text("another program");
    WriteSetupArchive(BuildSetupArchive(entries, digests));
    ASSERT_TRUE(WriteFileMakingFolders(AgentFolder() + "/Agent.app/Contents/Info.plist", "old"));

    auto handler = Make();
    bool installed = true;
    // Code 0 with a false answer: a verification that fails in every attempt is reported by the
    // return value, not by an exception.
    EXPECT_EQ(InstallCode(*handler, &installed), 0);
    EXPECT_FALSE(installed);
    EXPECT_EQ(ReadFile(AgentFolder() + "/Agent.app/Contents/Info.plist"), "old");
    EXPECT_FALSE(Exists(AgentFolder() + "/Agent.app/Contents/MacOS/agent-sim"));
    // The temporary copy must be cleaned up as well, not only kept out of place.
    EXPECT_FALSE(Exists(AgentFolder() + "/Agent.app.temp"));
}

TEST_F(UpdateHandlerTest, QuitDuringTheInstallIsNoSuccess) {
    WriteSetupArchive(BuildSetupArchive(AgentEntries(kBuild, "agent-sim", kProgram)));
    auto handler = Make();
    // Raised before the call, so the install meets the quit at the first place that asks for it. A
    // quit is an answer of false, not an error.
    quit = true;
    bool installed = true;
    EXPECT_EQ(InstallCode(*handler, &installed), 0);
    EXPECT_FALSE(installed);
    EXPECT_FALSE(Exists(AgentFolder() + "/Agent.app"));
}

// Without a setup archive the agent's archive is streamed from the download servers' stand-in,
// as the patch service's manifest describes it, verified by its strong signature and extracted;
// the downloaded archive never stays. The program trusts the test key here.
class StreamedAgentTest : public UpdateHandlerTest {
protected:
    // The split layout the manifests below describe: blocks of 16 KiB, parts of 8 blocks.
    static constexpr int32_t kBlock = 16384;
    // 131,072 data bytes to a part. The download window of 1 MiB is exactly eight such parts,
    // which the request-counting test relies on.
    static constexpr int32_t kSplit = 8 * kBlock;
    // How many tries the manifests below allow each server (their maxretry).
    static constexpr int kServerTries = 2;

    void SetUp() override {
        UpdateHandlerTest::SetUp();
        using namespace Corvalen::Kovex::testing;
        // A modulus of 256 bytes and an exponent of 4 bytes. The setting holds for the whole
        // process, so TearDown has to clear it again.
        ASSERT_TRUE(
            Corvalen::Kovex::ZFileSetSignatureKey(kTestKeyModulus, 256, kTestKeyPublicExponent, 4));
        std::string error;
        // Server 0 serves the manifest, server 1 (the one it names) the archive.
        ASSERT_TRUE(servers.Start(2, &error)) << error;
    }
    void TearDown() override {
        // The download thread is ended before the servers it talks to are stopped. The null key
        // afterwards restores the built-in one for later tests.
        Corvalen::URL::ShutdownDownloadThread();
        servers.Stop();
        Corvalen::Kovex::ZFileSetSignatureKey(nullptr, 0, nullptr, 0);
    }
    // The archive on the servers in the split layout, and the manifest `manifest` that lists it
    // as `listedAs` (below the data folder); answers the manifest's address.
    // `location` is the server the manifest names (server 1 when empty).
    std::string Publish(const std::string& archive, const std::string& listedAs,
                        const std::string& manifest, const std::string& location = "") {
        // The parts always go under the same server path, whatever `listedAs` says, so a test can
        // publish the right bytes under a name the handler does not look for. The block digests
        // are made from the bytes given here, so a damaged archive still downloads without a block
        // error.
        servers.AddSplitFile("/files/SetupOSX.zqv", archive, kBlock, kSplit);
        servers.AddFile(manifest, testing::SplitArchiveManifest(
                                      location.empty() ? servers.Url(1, "/") : location, listedAs,
                                      static_cast<int64_t>(archive.size())));
        return servers.Url(0, manifest);
    }
    // The agent's archive, named by the patch service.
    void Serve(const std::string& archive, const std::string& listedAs = "SetupOSX.zqv",
               const std::string& location = "") {
        // Call this before the handler's version check: the handler keeps the first manifest
        // address it learns, and a later change here would not reach it.
        PatchStub::Options answers;
        answers.agentBuild = std::to_string(kBuild);
        answers.manifestUrl = Publish(archive, listedAs, "/agent.mfil", location);
        ASSERT_TRUE(stub.SetOptions(answers));
    }
    // Holds after success, failure and quit alike: streaming is down, and neither the archive nor
    // its lock file remains in the agent folder.
    void ExpectNothingLeft() {
        EXPECT_FALSE(Corvalen::Streaming::IsInitialized());
        EXPECT_FALSE(Exists(AgentFolder() + "/SetupOSX.zqv"));
        EXPECT_FALSE(Exists(AgentFolder() + "/SetupOSX.zqv.lock"));
    }

    DownloadServer::Server servers;
};

TEST_F(StreamedAgentTest, AMissingAgentIsStreamedAndInstalled) {
    testing::ArchiveEntries entries = AgentEntries(kBuild, "agent-sim", kProgram);
    // Big enough for many blocks.
    entries.push_back({"Agent.app\\Contents\\Resources\\big.bin", std::string(300000, 'z')});
    Serve(SignedWithTestKey(BuildSetupArchive(entries)));
    auto handler = Make();
    bool installed = false;
    EXPECT_EQ(InstallCode(*handler, &installed), 0);
    EXPECT_TRUE(installed);
    EXPECT_EQ(ReadFile(AgentFolder() + "/Agent.app/Contents/MacOS/agent-sim"), kProgram);
    EXPECT_EQ(ReadFile(AgentFolder() + "/Agent.app/Contents/Resources/big.bin").size(), 300000u);
    EXPECT_FALSE(handler->IsAgentMissing());
    ExpectNothingLeft();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(kInstallAgentZone, 1.0f));
}

// The servers are asked for a window of blocks at a time: each part of the split layout once,
// never one request a block; progress still comes at every block.
TEST_F(StreamedAgentTest, TheArchiveComesAWindowOfBlocksARequest) {
    testing::ArchiveEntries entries = AgentEntries(kBuild, "agent-sim", kProgram);
    std::string noise(1500000, '\0');  // stored as it is: the archive spans two windows
    // A fixed seed makes the bytes, and so the size of the archive, the same in every run.
    uint32_t state = 12345;
    for (char& byte : noise) {
        state = state * 1103515245u + 12345u;
        // The top byte of the state is used because the low bits of such a generator repeat after
        // short periods, which would give a compressor something to work with.
        byte = static_cast<char>(state >> 24);
    }
    entries.push_back({"Agent.app\\Contents\\Resources\\noise.bin", noise});
    const std::string archive = SignedWithTestKey(BuildSetupArchive(entries));
    // More than 1,048,576 bytes, so one window cannot cover the archive and a second request round
    // is needed.
    ASSERT_GT(archive.size(), size_t{1} << 20);
    Serve(archive);
    // Only what the install itself asks for is to be counted.
    servers.ClearRequests();
    auto handler = Make();
    progress.clear();
    EXPECT_EQ(InstallCode(*handler), 0);
    EXPECT_EQ(ReadFile(AgentFolder() + "/Agent.app/Contents/Resources/noise.bin"), noise);
    std::map<std::string, int> asked;
    for (const DownloadServer::RequestRecord& request : servers.Requests()) {
        // The trailing dot selects the numbered parts and leaves out the manifest and other paths.
        if (request.path.rfind("/files/SetupOSX.zqv.", 0) == 0)
            ++asked[request.path];
    }
    // Rounded up, since the last part may be short: 1,500,000 bytes would make 12 parts, 11 full
    // ones and a rest.
    const size_t parts = (archive.size() + kSplit - 1) / kSplit;
    EXPECT_EQ(asked.size(), parts);
    // The edges of the windows fall on edges of parts, so no part is shared by two windows. With
    // sizes that do not divide evenly, a part across an edge could rightly be asked for twice.
    for (const auto& [part, times] : asked)
        EXPECT_EQ(times, 1) << part;
    // Rounded up in the same way: 1,500,000 bytes would make 92 blocks, and one progress report is
    // expected for each.
    const size_t blocks = (archive.size() + kBlock - 1) / kBlock;
    size_t downloading = 0;  // the download's reports, up to the first whole one
    // The extraction reports in the same zone after the download. Counting stops with the first
    // report of 1, the download's last block, so the extraction's reports stay out.
    for (const auto& [zone, fraction] : progress) {
        ++downloading;
        if (fraction >= 1.0f)
            break;
    }
    EXPECT_EQ(downloading, blocks);
    ExpectNothingLeft();
}

// Walks through the download in order: no usable manifest address, an archive the manifest does
// not list, blocks that cannot be had, and a complete file that turns out to be no archive.
TEST_F(StreamedAgentTest, EachFaultOfTheDownloadGivesItsCodeAndLeavesNoAgent) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int32_t code;
    };
    const std::string archive =
        SignedWithTestKey(BuildSetupArchive(AgentEntries(kBuild, "agent-sim", kProgram)));
    const Case cases[] = {
        {"the patch service names no manifest", [] {}, kAgentStreamingFailedCode},
        {"the patch service names a local path",
         [this] {
             PatchStub::Options answers;
             answers.manifestUrl = root / "agent.mfil";
             ASSERT_TRUE(stub.SetOptions(answers));
         },
         kAgentStreamingFailedCode},
        {"the manifest does not list the archive",
         [this, &archive] { Serve(archive, "Other.zqv"); }, kAgentArchiveOpenFailedCode},
        {"the servers do not have the archive",
         [this, &archive] {
             Serve(archive);
             DownloadServer::ServerOptions missing;
             // Only server 1 refuses. Server 0 still hands out the manifest, so streaming starts
             // and it is a block that fails, not the manifest.
             missing.status = 404;
             servers.SetOptions(1, missing);
         },
         kAgentDownloadBlockFailedCode},
        {"the servers close the connection every time",
         [this, &archive] {
             Serve(archive);
             DownloadServer::ServerOptions closing;
             // Far less than one block of 16,384 bytes, so no try ever brings in a whole block.
             closing.closeAfterBytes = 100;
             servers.SetOptions(1, closing);
         },
         kAgentDownloadBlockFailedCode},
        {"the server the manifest names refuses every connection",
         [this, &archive] {
             // The manifest itself loads from server 0, but the address it names is a local port
             // where nothing listens.
             Serve(archive, "SetupOSX.zqv",
                   "http://127.0.0.1:" + std::to_string(Agent::Testing::ClosedPort()) + "/");
         },
         kAgentDownloadBlockFailedCode},
        {"the download is no archive", [this] { Serve(std::string(50000, 'x')); },
         kAgentArchiveInvalidCode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        servers.SetOptions(1, DownloadServer::ServerOptions{});
        // Servers and patch service are set back before each row is arranged. The first row
        // arranges nothing and relies on this empty manifest address.
        PatchStub::Options none;
        none.agentBuild = std::to_string(kBuild);
        none.manifestUrl = "";
        ASSERT_TRUE(stub.SetOptions(none));
        c.arrange();
        auto handler = Make();
        EXPECT_EQ(InstallCode(*handler), c.code);
        EXPECT_FALSE(Exists(AgentFolder() + "/Agent.app"));
        ExpectNothingLeft();
    }
}

// Parses "bytes=first-last"; false for anything else.
bool ParseRange(const std::string& header, int64_t* first, int64_t* last) {
    // The type that "%lld" requires, whatever int64_t is on the platform.
    long long a = 0;
    long long b = 0;
    // Both numbers have to be read: "bytes=100-" gives only one and is refused. The results are
    // written only on success.
    if (std::sscanf(header.c_str(), "bytes=%lld-%lld", &a, &b) != 2)
        return false;
    *first = a;
    *last = b;
    return true;
}

TEST_F(StreamedAgentTest, ABlockThatNeverMatchesItsDigestFailsAfterBoundedTries) {
    testing::ArchiveEntries entries = AgentEntries(kBuild, "agent-sim", kProgram);
    entries.push_back({"Agent.app\\Contents\\Resources\\big.bin", std::string(200000, 'z')});
    const std::string archive = SignedWithTestKey(BuildSetupArchive(entries));
    Serve(archive);
    // One data byte of the fourth block flipped, its digest left that of the good block.
    const int64_t badByte = 3 * kBlock + 100;
    ASSERT_LT(badByte, static_cast<int64_t>(archive.size()));
    // On the server each block is followed by its 32-byte digest, so three digests lie before this
    // byte: 49,252 + 3 * 32 = 49,348.
    const int64_t stored = badByte + badByte / kBlock * 32;
    // A full part on the server: 131,072 data bytes and eight digests of 32, together 131,328.
    // Dividing 49,348 by it gives part 0, with the remainder 49,348 as the place inside the part.
    const int64_t partBytes = kSplit + kSplit / kBlock * 32;
    auto parts = DownloadServer::LaySplitLayout("/files/SetupOSX.zqv", archive, kBlock, kSplit);
    auto& [partName, part] = parts[static_cast<size_t>(stored / partBytes)];
    const size_t inPart = static_cast<size_t>(stored % partBytes);
    // Makes sure the arithmetic above matches the real layout. Otherwise the flip could hit a
    // digest or another block and the test would prove something else.
    ASSERT_EQ(part[inPart], archive[static_cast<size_t>(badByte)]);
    part[inPart] = static_cast<char>(part[inPart] ^ 0x20);
    // Published under the part's own name, so this damaged copy takes the place of the good one.
    servers.AddFile(partName, part);
    servers.ClearRequests();

    auto handler = Make();
    EXPECT_EQ(InstallCode(*handler), kAgentDownloadBlockFailedCode);
    EXPECT_FALSE(Exists(AgentFolder() + "/Agent.app"));
    ExpectNothingLeft();
    // The bad block was asked for again, but only as often as the request queue's failed steps
    // times the server's tries allow: not for ever.
    int askedForBadBlock = 0;
    for (const DownloadServer::RequestRecord& record : servers.Requests()) {
        int64_t first = 0;
        int64_t last = 0;
        // A request counts when it is for this part and its range covers the bad byte. HTTP ranges
        // include their last byte, hence the two <= comparisons.
        if (record.path == partName && ParseRange(record.range, &first, &last) &&
            first <= stored % partBytes && stored % partBytes <= last) {
            ++askedForBadBlock;
        }
    }
    // More than one request shows that a block with a wrong digest is fetched again and not given
    // up at the first mismatch.
    EXPECT_GT(askedForBadBlock, 1);
    EXPECT_LE(askedForBadBlock, Corvalen::Streaming::kMaxFailedSteps * kServerTries);
    // It lies in the download's first window, which failed as a whole: no block was reported.
    EXPECT_EQ(progress.size(), 0u);
}

TEST_F(StreamedAgentTest, AFullDiskFailsTheDownloadWithItsCodeAndLeavesNothing) {
    using Corvalen::File::FILE_OP_OPEN;
    using Corvalen::File::FILE_OP_WRITE_AT;
    testing::ArchiveEntries entries = AgentEntries(kBuild, "agent-sim", kProgram);
    entries.push_back({"Agent.app\\Contents\\Resources\\big.bin", std::string(100000, 'z')});
    const std::string archive = SignedWithTestKey(BuildSetupArchive(entries));
    const int64_t dataSize = static_cast<int64_t>(archive.size());
    // InstallAgent runs on this thread, so a write to the archive from any other thread comes from
    // the storage thread.
    const std::thread::id testThread = std::this_thread::get_id();
    // Compares the end of the path, with something required in front of it. A null path becomes an
    // empty name first, because a std::string must not be built from a null pointer.
    auto isPartialFile = [](const char* path) {
        const std::string name = path != nullptr ? path : "";
        const std::string suffix = "/SetupOSX.zqv";
        return name.size() > suffix.size() &&
               name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    struct Case {
        const char* name;
        uint64_t op;
        int failCode;
        std::function<bool(const Corvalen::File::FileRequest*)> when;
        int32_t code;
    };
    // A system error number is carried in the library's own error codes as an offset from a base;
    // this is the one for a full disk.
    constexpr int kNoSpace = Corvalen::Error::ERROR_OS_BASE + ENOSPC;
    const Case cases[] = {
        {"the local file cannot be created", FILE_OP_OPEN, Corvalen::Error::ERROR_OPEN_FAILED,
         [&](const Corvalen::File::FileRequest* request) { return isPartialFile(request->path); },
         kAgentArchiveOpenFailedCode},
        // The bitfield and trailer after the data are written as the file is sized.
        {"the local file cannot be sized", FILE_OP_WRITE_AT, kNoSpace,
         [&](const Corvalen::File::FileRequest* request) {
             return request->stream != nullptr && isPartialFile(request->stream->path) &&
                    request->offset >= dataSize;
         },
         kAgentArchiveOpenFailedCode},
        // The storage thread writes the fetched blocks.
        {"the disk fills while blocks are written", FILE_OP_WRITE_AT, kNoSpace,
         [&](const Corvalen::File::FileRequest* request) {
             // Offset and thread together pick out the block data: writes at or after the end of
             // the data belong to the bitfield and trailer, which the row above covers.
             return request->stream != nullptr && isPartialFile(request->stream->path) &&
                    request->offset < dataSize && std::this_thread::get_id() != testThread;
         },
         kAgentDownloadBlockFailedCode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Serve(archive);
        // Counted from whichever thread makes the request, so it has to be atomic.
        std::atomic<int> refused{0};
        int32_t code = 0;
        {
            // Below the streaming layer, which the download pushes over it: the partial file's
            // own requests pass through it.
            Corvalen::File::Testing::ScopedRecordingLayer layer;
            Corvalen::File::Testing::Recorder& recorder = Corvalen::File::Testing::GetRecorder();
            {
                std::lock_guard<std::mutex> hold(recorder.mutex);
                recorder.failOp = c.op;
                recorder.failCode = c.failCode;
                recorder.failErrno = ENOSPC;
                recorder.failMessage = "no room";
                // Captures `c` and `refused` by reference, so it may only be called while this row
                // runs. The handler is declared after the layer and is therefore destroyed before
                // it.
                recorder.failWhen = [&](const Corvalen::File::FileRequest* request) {
                    if (!c.when(request))
                        return false;
                    ++refused;
                    return true;
                };
            }
            auto handler = Make();
            code = InstallCode(*handler);
        }
        // Shows that the row's condition matched a real request. Without it, a condition that no
        // longer fits the file code would be hard to tell from a wrong error code.
        EXPECT_GT(refused.load(), 0) << "the fault was never met";
        EXPECT_EQ(code, c.code);
        EXPECT_FALSE(Exists(AgentFolder() + "/Agent.app"));
        ExpectNothingLeft();
    }
}

// Every row serves blocks whose digests match, so the download itself succeeds and only the check
// of the strong signature stands between the archive and the install.
TEST_F(StreamedAgentTest, AnArchiveWithoutAGoodSignatureNeverInstalls) {
    testing::ArchiveEntries entries = AgentEntries(kBuild, "agent-sim", kProgram);
    entries.push_back({"Agent.app\\Contents\\Resources\\big.bin", std::string(40000, 'z')});
    const std::string plain = BuildSetupArchive(entries);
    const std::string good = SignedWithTestKey(plain);
    // 500 bytes into the first run of 1,000 'z', well inside the big file's contents, so the flip
    // changes file data and leaves the archive's structure readable. The offset is found in the
    // unsigned bytes and used in the signed ones, so signing must not move what comes before the
    // signature.
    const size_t inBigFile = plain.find(std::string(1000, 'z')) + 500;
    ASSERT_LT(inBigFile, plain.size());
    struct Case {
        const char* name;
        std::string served;
        bool trustTestKey;
    };
    std::string flippedContent = good;
    flippedContent[inBigFile] = static_cast<char>(flippedContent[inBigFile] ^ 1);
    // Ten bytes before the end lies in the signature at the tail of the archive, so the contents
    // stay good while the signature does not.
    std::string flippedSignature = good;
    flippedSignature[good.size() - 10] = static_cast<char>(flippedSignature[good.size() - 10] ^ 1);
    const Case cases[] = {
        {"unsigned", plain, true},
        {"one byte of a file flipped", flippedContent, true},
        {"one byte of the signature flipped", flippedSignature, true},
        {"signed with a key the program does not trust", good, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing sets the test key again before TearDown, so the rows that trust it have to come
        // before this one. After it they would fail for the wrong reason.
        if (!c.trustTestKey)
            Corvalen::Kovex::ZFileSetSignatureKey(nullptr, 0, nullptr, 0);  // the built-in key
        Serve(c.served);
        auto handler = Make();
        EXPECT_EQ(InstallCode(*handler), kAgentArchiveInvalidCode);
        EXPECT_FALSE(Exists(AgentFolder() + "/Agent.app"));
        EXPECT_TRUE(handler->IsAgentMissing());
        ExpectNothingLeft();
    }
}

TEST_F(StreamedAgentTest, AQuitDuringTheDownloadIsNoSuccess) {
    Serve(SignedWithTestKey(BuildSetupArchive(AgentEntries(kBuild, "agent-sim", kProgram))));
    quit = false;
    auto handler = Make();
    // The check runs while the quit is still off, so the manifest address is known. With the quit
    // already set, the query would be stopped and the download never reached.
    handler->CheckVersion(std::string(), 0);
    quit = true;
    bool installed = true;
    EXPECT_EQ(InstallCode(*handler, &installed), 0);
    EXPECT_FALSE(installed);
    EXPECT_FALSE(Exists(AgentFolder() + "/Agent.app"));
    ExpectNothingLeft();
}

// The quit while the manifest cannot be had (the server answers 503 to every try, and the tries
// with their pauses would take most of a minute): the download gives it up at once and the
// install ends as a quit, with no error.
TEST_F(StreamedAgentTest, AQuitWhileTheManifestIsTriedAgainEndsTheInstall) {
    Serve(SignedWithTestKey(BuildSetupArchive(AgentEntries(kBuild, "agent-sim", kProgram))));
    DownloadServer::ServerOptions refusing;
    refusing.status = 503;
    // Server 0 is the one with the manifest, so streaming cannot get as far as asking for blocks.
    servers.SetOptions(0, refusing);
    servers.ClearRequests();
    auto handler = Make();
    handler->CheckVersion(std::string(), 0);
    // Starts at -1, a value InstallCode does not give for a return, so an install that never
    // finished cannot pass as a quit.
    int32_t code = -1;
    bool installed = true;
    // InstallAgent blocks while the manifest is tried again, so it needs a thread of its own for
    // the test to raise the quit meanwhile.
    std::thread install([&] { code = InstallCode(*handler, &installed); });
    // The second try has been made: the download is in its pauses between tries.
    const bool retried = servers.WaitForRequests(2, std::chrono::seconds(30));
    // The flag comes first: Interrupt only breaks off the manifest's loading, and it is the flag
    // that turns the end of the download into a quit and not an error.
    quit = true;
    handler->Interrupt();
    // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole process.
    install.join();
    ASSERT_TRUE(retried);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(installed);
    EXPECT_LE(servers.RequestCount(), 3u);  // no try after the quit but one under way
    EXPECT_FALSE(Exists(AgentFolder() + "/Agent.app"));
    ExpectNothingLeft();
}

// The setup program's replacement: its archive is streamed into the product family's folder as
// the mfilurl option's manifest describes it, checked by its strong signature and extracted into
// the product setup folder; the downloaded archive never stays.
class SetupReplacementTest : public StreamedAgentTest {
protected:
    // Relative to the product family's folder, the data folder of this download. Below
    // "shared/Ostravel" it names the same file as SetupFolder() + "/SetupOSX.zqv".
    static constexpr char kListedAs[] = "Setup/quarnvale/SetupOSX.zqv";

    // The handler, told the manifest's address and a newer latest version (so the patch service
    // is not asked).
    std::unique_ptr<UpdateHandler> MakeFor(const std::string& mfil) {
        auto handler = Make();
        handler->CheckVersion(mfil, 3200);
        return handler;
    }
    // The code ReplaceSetup throws; 0 when it returns (its answer in *replaced).
    static int32_t ReplaceCode(UpdateHandler& handler, bool* replaced = nullptr) {
        // Follows the same rule as InstallCode: on a throw *replaced keeps the value the caller
        // gave it.
        try {
            const bool result = handler.ReplaceSetup();
            if (replaced != nullptr)
                *replaced = result;
        } catch (const BootstrapperException& exception) {
            return exception.code;
        }
        return 0;
    }
    // The counterpart of ExpectNothingLeft for the product setup folder, where this download puts
    // its archive.
    void ExpectNoDownloadLeft() {
        EXPECT_FALSE(Corvalen::Streaming::IsInitialized());
        EXPECT_FALSE(Exists(SetupFolder() + "/SetupOSX.zqv"));
        EXPECT_FALSE(Exists(SetupFolder() + "/SetupOSX.zqv.lock"));
    }
};

// A setup application of the given build. The archive uses backslashes between folders, and they
// become ordinary folders on disk.
testing::ArchiveEntries SetupEntries(int32_t build) {
    return {
        {"Ostravel Setup.app\\Contents\\Info.plist", AgentInfoPlist("setup", build)},
        {"Ostravel Setup.app\\Contents\\MacOS\\setup", kProgram},
        // Big enough for many blocks.
        {"Ostravel Setup.app\\Contents\\Resources\\big.bin", std::string(300000, 's')},
    };
}

TEST_F(SetupReplacementTest, ASignedArchiveReplacesTheInstalledSetup) {
    InstallSetupApp(AgentInfoPlist("setup", 2900));
    ASSERT_TRUE(
        WriteFileMakingFolders(SetupFolder() + "/Ostravel Setup.app/Contents/old.txt", "old"));
    // Lies beside the application in the folder that is extracted into. It has to survive, while
    // old.txt inside the application has to go.
    ASSERT_TRUE(WriteFileMakingFolders(SetupFolder() + "/Logs/setup.log", "kept"));
    const std::string mfil =
        Publish(SignedWithTestKey(BuildSetupArchive(SetupEntries(3200))), kListedAs, "/setup.mfil");

    auto handler = MakeFor(mfil);
    // 3200 is above both the installed 2900 and this program's 2955.
    EXPECT_TRUE(handler->IsSetupOutdated());
    bool replaced = false;
    EXPECT_EQ(ReplaceCode(*handler, &replaced), 0);
    EXPECT_TRUE(replaced);
    EXPECT_EQ(ReadFile(SetupFolder() + "/Ostravel Setup.app/Contents/MacOS/setup"), kProgram);
    EXPECT_EQ(ReadFile(SetupFolder() + "/Ostravel Setup.app/Contents/Resources/big.bin").size(),
              300000u);
    EXPECT_FALSE(Exists(SetupFolder() + "/Ostravel Setup.app/Contents/old.txt"));
    EXPECT_EQ(ReadFile(SetupFolder() + "/Logs/setup.log"), "kept");
    // Read by a new handler from the plist on disk, so the answer cannot come from anything the
    // first handler remembered.
    EXPECT_EQ(Make()->GetInstalledSetupBuild(), 3200);
    EXPECT_FALSE(Exists(AgentFolder() + "/Agent.app"));
    ExpectNoDownloadLeft();
    // The latest version was given, and a setup replacement does not need the agent's build, so
    // the patch service is never asked.
    EXPECT_EQ(stub.RequestCount(), 0u);
    // Progress of the download and of the extraction, all in the replacement's zone.
    ASSERT_GE(progress.size(), 3u);
    for (const auto& [zone, fraction] : progress)
        EXPECT_EQ(zone, kReplaceSetupZone);
    EXPECT_EQ(progress.back().second, 1.0f);
}

TEST_F(SetupReplacementTest, EachFaultOfTheReplacementGivesItsOwnCodeAndLeavesNothing) {
    const std::string plain = BuildSetupArchive(SetupEntries(3200));
    const std::string signedArchive = SignedWithTestKey(plain);
    struct Case {
        const char* name;
        std::function<std::string()> arrange;  // answers the mfilurl option's value
        int32_t code;
    };
    // The failures are those of the agent's download, but the replacement reports them with its
    // own numbers: 70 where the agent gives 82, 71 for 78, 72 for 79 and 73 for 80.
    const Case cases[] = {
        {"no manifest", [] { return std::string(); }, 70},
        {"the manifest does not list the archive",
         [&] { return Publish(signedArchive, "Setup/quarnvale/Other.zqv", "/setup.mfil"); }, 71},
        {"the servers do not have the archive",
         [&] {
             DownloadServer::ServerOptions missing;
             missing.status = 404;
             servers.SetOptions(1, missing);
             return Publish(signedArchive, kListedAs, "/setup.mfil");
         },
         72},
        {"the download is no archive",
         [&] { return Publish(std::string(50000, 'x'), kListedAs, "/setup.mfil"); }, 73},
        {"an unsigned archive", [&] { return Publish(plain, kListedAs, "/setup.mfil"); }, 73},
        {"a signed archive with nothing in it",
         [&] {
             // Properly signed, so it passes the signature check and reaches the extraction, which
             // then has nothing to write. Unsigned, it would already end with 73.
             return Publish(SignedWithTestKey(BuildSetupArchive(testing::ArchiveEntries{})),
                            kListedAs, "/setup.mfil");
         },
         76},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        servers.SetOptions(1, DownloadServer::ServerOptions{});
        // Starts each row without a setup application, so the check that none exists afterwards
        // speaks for this row alone.
        std::filesystem::remove_all(SetupFolder());
        const std::string mfil = c.arrange();
        auto handler = MakeFor(mfil);
        EXPECT_EQ(ReplaceCode(*handler), c.code);
        EXPECT_FALSE(Exists(SetupFolder() + "/Ostravel Setup.app"));
        ExpectNoDownloadLeft();
    }
}

}  // namespace
}  // namespace Bootstrapper
