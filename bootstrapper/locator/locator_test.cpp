#include "bootstrapper/locator/locator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bootstrapper/archive_files/archive_files_test_support.h"
#include "bootstrapper/geoip/geoip.h"
#include "bootstrapper/log/log_test_support.h"
#include "bootstrapper/platform/preferences.h"
#include "platform/plist/plist.h"
#include "testing/file_contents.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"
#include "tools/geoip_stub/geoip_stub.h"

namespace Bootstrapper {
namespace {

using Entries = testing::FakeArchiveFiles::Entries;
using ostv::testing::MakeFolders;
using ostv::testing::WriteFileMakingFolders;

// The string table the tests hand in: a few languages, one with a region.
std::string TestLanguageCode(const std::string& locale) {
    // An unknown locale comes back as "enUS", so the Locator can tell it from a known one only by
    // comparing the answer with what it asked. The rows for "xxYY" and "enUS" check both sides of
    // that.
    static const std::set<std::string> known = {"enUS", "deDE", "frFR", "koKR", "esMX"};
    return known.count(locale) > 0 ? locale : "enUS";
}
std::string TestLanguageRegion(const std::string& locale) {
    return locale == "deDE" ? "EU" : locale == "koKR" ? "KR" : "";
}

// The uid has a capital letter so that the lower-casing in folder names and uids shows. The host
// suffix starts with its dot: region "EU" gives "eu" + ".patch.test".
Settings BaseSettings() {
    Settings settings;
    settings.BaseSetupName = "Ostravel Setup";
    settings.ProductUid = "Quarnvale";
    settings.SetupProductCode = "OSVS";
    settings.ClientProductCode = "OSV";
    settings.PatchHostSuffix = ".patch.test";
    return settings;
}

// Every test lays its world out below one temporary folder: the main bundle, the shared data
// folder and the preferences are pointed there, and archives are the stand-in's.
class LocatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.ok());
        env_.Set("OSTV_SHARED_DATA_DIR", root_ / "shared");
        env_.Set("OSTV_PREFERENCES_DIR", root_ / "prefs");
        // A value inherited from the shell would otherwise replace the log folder the tests
        // expect.
        env_.Set(kLogFolderVariable, std::nullopt);
        UseBundle("App/Ostravel Setup.app");
        // The geo-IP answer is cached outside the Locator, so one left by an earlier test would
        // decide the region here; TearDown clears it again for whatever runs next.
        qva::ResetGeoIpCacheForTesting();
    }
    void TearDown() override { qva::ResetGeoIpCacheForTesting(); }

    // Returns void because ASSERT_TRUE needs it. "/" binds tighter than "+", so the suffix is
    // appended to the finished bundle path. Calling it again points later Locators at another
    // bundle; one already built keeps its own.
    void UseBundle(const std::string& relative) {
        ASSERT_TRUE(MakeFolders(root_ / relative + "/Contents/Resources"));
        env_.Set("OSTV_MAIN_BUNDLE", root_ / relative);
    }
    void AddArchive(const std::string& relative, Entries entries) {
        ASSERT_TRUE(WriteFileMakingFolders(root_ / relative, "archive"));
        archives_.AddArchive(root_ / relative, std::move(entries));
    }
    // The Locator keeps a pointer to settings_, so a later change of settings_ reaches it too,
    // except where it has already kept an answer.
    std::unique_ptr<Locator> Make(const InstallerOptions& options) {
        LocatorInputs inputs;
        inputs.options = &options;
        inputs.settings = &settings_;
        inputs.languageCode = &TestLanguageCode;
        inputs.languageRegion = &TestLanguageRegion;
        return std::make_unique<Locator>(std::move(inputs));
    }

    ostv::testing::TempFolder root_{"ostv-locator"};
    ostv::testing::ScopedEnvironment env_;
    testing::FakeArchiveFiles archives_;
    Settings settings_ = BaseSettings();
};

// A layout: what stands below the root, the options, and what the Locator must answer. Texts
// starting with "$" are below the root; an expectation left unset is not checked.
struct LayoutCase {
    // The other members have default initialisers, so a row can be started with its name alone and
    // then set just what matters to it.
    const char* name;
    std::string bundle = "App/Ostravel Setup.app";
    std::map<std::string, std::string> files = {};
    std::vector<std::string> folders = {};
    std::map<std::string, Entries> archives = {};
    // (tome, entries of the SetupOSX.zqv inside it)
    std::map<std::string, Entries> tomes = {};
    InstallerOptions options = {};
    std::string defaultLocale = {};
    std::string defaultRegion = {};

    // Unset and "" differ: an expected "" is compared and demands an empty answer, while an unset
    // one skips the check.
    std::optional<std::string> ostravelFolder = {};
    std::optional<bool> ostravelFolderGiven = {};
    std::optional<std::string> agentFolder = {};
    std::optional<std::string> setupFolder = {};
    std::optional<std::string> locale = {};
    std::optional<std::string> region = {};
    std::optional<std::string> patchUrl = {};
    std::optional<std::string> setupArchivePath = {};
    std::optional<bool> setupArchiveOpens = {};
    std::optional<int32_t> installSource = {};
    std::optional<int32_t> tomeKind = {};
    std::optional<bool> discMedia = {};
    std::optional<std::string> installerTomePath = {};
};

std::vector<LayoutCase> LayoutCases() {
    std::vector<LayoutCase> cases;
    {
        // The tome kind is kNoTome here because the search of the launch folder ran and found
        // nothing.
        LayoutCase c{.name = "a bundle with nothing around it"};
        c.ostravelFolder = "$/shared/Ostravel";
        c.ostravelFolderGiven = false;
        c.agentFolder = "$/shared/Ostravel/Agent";
        c.setupFolder = "$/shared/Ostravel/Setup";
        c.locale = "";
        c.region = "";
        c.patchUrl = "http://us.patch.test:1119/patch";  // no geo-IP service: its fallback
        c.setupArchivePath = "";
        c.setupArchiveOpens = false;
        c.installSource = kInstallFromNetwork;
        c.tomeKind = kNoTome;
        c.discMedia = false;
        cases.push_back(c);
    }
    {
        // The marker stands in "Disc", the parent of "Apps/Ostravel". The answer ends at
        // "Ostravel" although the bundle lies one folder deeper.
        LayoutCase c{.name = "below Apps/Ostravel on media whose root holds .agent.db"};
        c.bundle = "Disc/Apps/Ostravel/Setup/Ostravel Setup.app";
        c.files = {{"Disc/.agent.db", ""}};
        c.ostravelFolder = "$/Disc/Apps/Ostravel";
        c.ostravelFolderGiven = true;
        c.agentFolder = "$/Disc/Apps/Ostravel/Agent";
        cases.push_back(c);
    }
    {
        // Only the parent of the second match holds the marker, so taking the first one would
        // fail. The result keeps the upper and lower case of the path as it stands.
        LayoutCase c{.name = "Apps/Ostravel is matched without case, its last occurrence"};
        c.bundle = "Disc/apps/OSTRAVEL/x/APPS/ostravel/Ostravel Setup.app";
        c.files = {{"Disc/apps/OSTRAVEL/x/.agent.db", ""}};
        c.ostravelFolder = "$/Disc/apps/OSTRAVEL/x/APPS/ostravel";
        c.ostravelFolderGiven = true;
        cases.push_back(c);
    }
    {
        // No marker is needed here: the existing folder next to the bundle is enough.
        LayoutCase c{.name = "an Apps/Ostravel folder beside the program"};
        c.bundle = "Media/Ostravel Setup.app";
        c.folders = {"Media/Apps/Ostravel"};
        c.ostravelFolder = "$/Media/Apps/Ostravel";
        c.ostravelFolderGiven = true;
        cases.push_back(c);
    }
    {
        // The same kind of path as in the marker rows, without the file: the text of the path
        // alone does not make it install media.
        LayoutCase c{.name = "below Apps/Ostravel without .agent.db: the shared folder"};
        c.bundle = "Disc/Apps/Ostravel/Ostravel Setup.app";
        c.ostravelFolder = "$/shared/Ostravel";
        c.ostravelFolderGiven = false;
        cases.push_back(c);
    }
    {
        // None of these folders is created, so the options must be taken as given, without a check
        // that they exist.
        LayoutCase c{.name = "options name the folders"};
        c.options.ostravelDir = "/opt/o";
        c.options.agentDir = "/opt/a";
        c.options.setupDir = "/opt/s";
        c.ostravelFolder = "/opt/o";
        c.ostravelFolderGiven = true;
        c.agentFolder = "/opt/a";
        c.setupFolder = "/opt/s";
        cases.push_back(c);
    }
    {
        // "koKR" can only come from inside the archive, so the Locator has to open it while it is
        // being constructed.
        LayoutCase c{.name = "a setup archive beside the bundle carries the locale"};
        c.archives = {{"App/SetupOSX.zqv", {{"Launcher.db", "koKR"}}}};
        c.setupArchivePath = "$/App/SetupOSX.zqv";
        c.setupArchiveOpens = true;
        c.locale = "koKR";
        cases.push_back(c);
    }
    {
        LayoutCase c{.name =
                         "a setup archive in the bundle's resources; Launcher.db of any length"};
        // The length is passed because the text contains a NUL: 13 characters, the NUL and 4 more
        // make 18. Without it the string would end at "more" and the part after the NUL would not
        // be tested.
        c.archives = {{"App/Ostravel Setup.app/Contents/Resources/SetupOSX.zqv",
                       {{"Launcher.db", std::string("frFR and more\0deDE", 18)}}}};
        // The row does not ask for OpenSetupArchive, so this path is filled only if the
        // constructor's search for a locale opened the archive.
        c.setupArchivePath = "$/App/Ostravel Setup.app/Contents/Resources/SetupOSX.zqv";
        c.locale = "";  // "frFR and more" is no language the table knows
        cases.push_back(c);
    }
    {
        // Both archives are empty, so only the path tells which was opened. TryOpenSetupArchiveAt
        // succeeds for the starting program, and the bundle is not reached.
        LayoutCase c{.name = "processpath: the archive beside the starting program comes first"};
        c.options.processPath = "$/Launcher/Ostravel.app";
        c.folders = {"Launcher/Ostravel.app"};
        c.archives = {{"Launcher/SetupOSX.zqv", {}}, {"App/SetupOSX.zqv", {}}};
        c.setupArchivePath = "$/Launcher/SetupOSX.zqv";
        cases.push_back(c);
    }
    {
        // The two archives carry different locales, so "frFR" proves that the tome was used before
        // the bundle's own archive. The media folder falls back to the launch folder, "Launcher",
        // where the same tome makes this an install from media.
        LayoutCase c{.name = "processpath: the setup archive inside an installer tome"};
        c.options.processPath = "$/Launcher/Ostravel.app";
        c.tomes = {{"Launcher/Installer Tome 1.ZQV", {{"Launcher.db", "frFR"}}}};
        c.archives = {{"App/SetupOSX.zqv", {{"Launcher.db", "deDE"}}}};
        c.setupArchivePath = "";
        c.setupArchiveOpens = true;
        c.locale = "frFR";
        c.installSource = kInstallFromMedia;
        c.tomeKind = kPlainTome;
        c.installerTomePath = "$/Launcher/Installer Tome 1.ZQV";
        cases.push_back(c);
    }
    {
        // Nothing is created in "Launcher", so both places there and the tome fail before the
        // bundle is tried.
        LayoutCase c{.name = "processpath without an archive there: the bundle's"};
        c.options.processPath = "$/Launcher/Ostravel.app";
        c.archives = {{"App/SetupOSX.zqv", {}}};
        c.setupArchivePath = "$/App/SetupOSX.zqv";
        c.installSource = kInstallFromNetwork;
        cases.push_back(c);
    }
    {
        // The encrypted tome is there to show that it is ignored: with "disc.id" present
        // CheckInstallMedia does not search, and the kind stays plain.
        LayoutCase c{.name = "disc.id in the media folder"};
        c.options.mediaDir = "$/Disc";
        c.files = {{"Disc/disc.id", "1"}, {"Disc/Installer Tome 1.ZQVE", ""}};
        c.installSource = kInstallFromMedia;
        c.tomeKind = kPlainTome;
        c.discMedia = true;
        cases.push_back(c);
    }
    {
        // FindInstallerTome tries the encrypted name first, so the plain tome beside it is not
        // reported.
        LayoutCase c{.name = "both tomes beside the program: the encrypted one"};
        c.files = {{"App/Installer Tome 1.ZQV", ""}, {"App/Installer Tome 1.ZQVE", ""}};
        c.installSource = kInstallFromMedia;
        c.tomeKind = kEncryptedTome;
        c.discMedia = false;
        c.installerTomePath = "$/App/Installer Tome 1.ZQVE";
        cases.push_back(c);
    }
    {
        LayoutCase c{.name = "a tomepath option, its name compared without case"};
        c.options.tomePath = "$/T/installer tome 1.zqve";
        c.files = {{"T/installer tome 1.zqve", ""}};
        c.installSource = kInstallFromMedia;
        c.tomeKind = kEncryptedTome;
        c.installerTomePath = "$/T/installer tome 1.zqve";
        cases.push_back(c);
    }
    {
        // The kind is plain, not kNoTome as in the first row: with a path given, the search that
        // would reset the kind does not run.
        LayoutCase c{.name = "a tomepath option naming nothing"};
        c.options.tomePath = "$/T/missing.ZQV";
        c.installSource = kInstallFromNetwork;
        c.tomeKind = kPlainTome;
        cases.push_back(c);
    }
    {
        // The line break makes five bytes, and only exactly four count, so the search goes on to
        // the setting.
        LayoutCase c{.name = "Launcher.db with a line break is ignored; DefaultLocale follows"};
        c.files = {{"App/Launcher.db", "deDE\n"}};
        c.defaultLocale = "frFR";
        c.locale = "frFR";
        cases.push_back(c);
    }
    {
        // The setting names another language, which shows that a valid file wins over it.
        LayoutCase c{.name = "Launcher.db of four bytes beside the program"};
        c.files = {{"App/Launcher.db", "deDE"}};
        c.defaultLocale = "frFR";
        c.locale = "deDE";
        cases.push_back(c);
    }
    {
        // Both files are valid, so the row checks the order: the starting program's folder is used
        // in place of the bundle's.
        LayoutCase c{.name = "Launcher.db beside the starting program"};
        c.options.processPath = "$/Launcher/Ostravel.app";
        c.files = {{"App/Launcher.db", "deDE"}, {"Launcher/Launcher.db", "esMX"}};
        c.locale = "esMX";
        cases.push_back(c);
    }
    {
        LayoutCase c{.name = "the lang option overrides every other source"};
        c.options.language = "koKR";
        c.files = {{"App/Launcher.db", "deDE"}};
        c.locale = "koKR";
        c.region = "";  // no processpath: the language gives no region
        cases.push_back(c);
    }
    {
        // The table answers "enUS" for "xxYY"; since that is not what was asked, the locale is
        // left empty instead of becoming English.
        LayoutCase c{.name = "a locale the table does not know is not taken"};
        c.options.language = "xxYY";
        c.locale = "";
        cases.push_back(c);
    }
    {
        // Here the same answer equals the request, so it must not be mistaken for the table's
        // fallback.
        LayoutCase c{.name = "enUS is taken"};
        c.options.language = "enUS";
        c.locale = "enUS";
        cases.push_back(c);
    }
    {
        // The field keeps "EU" as given and only the host is lower-cased. The different default
        // shows that the option wins over the setting.
        LayoutCase c{.name = "the region option, lower-cased into the host"};
        c.options.region = "EU";
        c.defaultRegion = "KR";
        c.region = "EU";
        c.patchUrl = "http://eu.patch.test:1119/patch";
        cases.push_back(c);
    }
    {
        LayoutCase c{.name = "the DefaultRegion setting"};
        c.defaultRegion = "KR";
        c.region = "KR";
        c.patchUrl = "http://kr.patch.test:1119/patch";
        cases.push_back(c);
    }
    {
        // commandVersion is left at its default. Without processpath the same language would give
        // no region, as the row for the lang option shows.
        LayoutCase c{.name = "the language's region, with processpath and cmdver 0"};
        c.options.language = "deDE";
        c.options.processPath = "$/Launcher/Ostravel.app";
        c.region = "EU";
        c.locale = "deDE";
        cases.push_back(c);
    }
    {
        // Differs from the row before only in the command version, which is enough to drop the
        // language's region.
        LayoutCase c{.name = "no language region with cmdver 1"};
        c.options.language = "deDE";
        c.options.processPath = "$/Launcher/Ostravel.app";
        c.options.commandVersion = 1;
        c.region = "";
        cases.push_back(c);
    }
    {
        // A region is given as well, to show that it plays no part once the option supplies the
        // address; only "/" and the path are added.
        LayoutCase c{.name = "the patchurl option"};
        c.options.patchUrl = "http://127.0.0.1:9/svc";
        c.options.region = "EU";
        c.patchUrl = "http://127.0.0.1:9/svc/patch";
        cases.push_back(c);
    }
    {
        // ".", "/" and "?" are not allowed in a label, so the result is empty and not an address
        // built from the text.
        LayoutCase c{.name = "a region that is no host label gives no patch address"};
        c.options.region = "eu.evil.example/x?";
        c.patchUrl = "";
        cases.push_back(c);
    }
    return cases;
}

TEST_F(LocatorTest, AnswersForBundleAndMediaLayouts) {
    for (const LayoutCase& test : LayoutCases()) {
        SCOPED_TRACE(test.name);
        ostv::testing::TempFolder world("ostv-locator-case");
        ASSERT_TRUE(world.ok());
        ostv::testing::ScopedEnvironment env;
        env.Set("OSTV_SHARED_DATA_DIR", world / "shared");
        env.Set("OSTV_PREFERENCES_DIR", world / "prefs");
        ASSERT_TRUE(MakeFolders(world / test.bundle + "/Contents/Resources"));
        env.Set("OSTV_MAIN_BUNDLE", world / test.bundle);
        // Only the "$" is dropped and the slash after it stays: "$/Disc" becomes the world's path
        // + "/Disc". Texts such as "/opt/a" or "" pass through unchanged.
        auto expand = [&world](const std::string& text) {
            return !text.empty() && text[0] == '$' ? world.path() + text.substr(1) : text;
        };
        // Declared outside the inner block, so that it outlives the Locator and can be asked what
        // was left open.
        testing::FakeArchiveFiles archives;
        for (const auto& [path, bytes] : test.files)
            ASSERT_TRUE(WriteFileMakingFolders(world / path, bytes));
        for (const std::string& folder : test.folders)
            ASSERT_TRUE(MakeFolders(world / folder));
        for (const auto& [path, entries] : test.archives) {
            ASSERT_TRUE(WriteFileMakingFolders(world / path, "archive"));
            archives.AddArchive(world / path, entries);
        }
        for (const auto& [path, entries] : test.tomes) {
            ASSERT_TRUE(WriteFileMakingFolders(world / path, "tome"));
            archives.AddNestedArchive(world / path, kSetupArchiveName, entries);
        }
        InstallerOptions options = test.options;
        // Only these three options are expanded. A "$" in another option would reach the Locator
        // as it is.
        for (std::string* text : {&options.processPath, &options.mediaDir, &options.tomePath})
            *text = expand(*text);
        Settings settings = BaseSettings();
        settings.DefaultLocale = test.defaultLocale;
        settings.DefaultRegion = test.defaultRegion;

        {
            // The inner block ends the Locator's life before the counts below are read; its
            // destructor has to run first.
            LocatorInputs inputs;
            inputs.options = &options;
            inputs.settings = &settings;
            inputs.languageCode = &TestLanguageCode;
            inputs.languageRegion = &TestLanguageRegion;
            Locator locator(std::move(inputs));

            EXPECT_EQ(locator.bundlePath, world / test.bundle);
            if (test.ostravelFolder) {
                EXPECT_EQ(locator.ostravelFolder, expand(*test.ostravelFolder));
            }
            if (test.ostravelFolderGiven) {
                EXPECT_EQ(locator.ostravelFolderGiven, *test.ostravelFolderGiven);
            }
            if (test.agentFolder) {
                EXPECT_EQ(locator.agentFolder, expand(*test.agentFolder));
            }
            if (test.setupFolder) {
                EXPECT_EQ(locator.setupFolder, expand(*test.setupFolder));
            }
            if (test.locale) {
                EXPECT_EQ(locator.locale, *test.locale);
            }
            if (test.region) {
                EXPECT_EQ(locator.region, *test.region);
            }
            if (test.patchUrl) {
                EXPECT_EQ(locator.GetPatchUrl("patch"), *test.patchUrl);
            }
            // Asked before the path, since opening the archive is what fills the path in. Rows
            // that leave this unset compare the path as construction left it.
            if (test.setupArchiveOpens) {
                EXPECT_EQ(locator.OpenSetupArchive() != 0, *test.setupArchiveOpens);
            }
            if (test.setupArchivePath) {
                EXPECT_EQ(locator.GetSetupArchivePath(), expand(*test.setupArchivePath));
            }
            // Comes before the disc question on purpose: IsDiscMedia only reports what an earlier
            // check found. The tome path asked for last can likewise come from this check.
            if (test.installSource) {
                EXPECT_EQ(locator.GetInstallSource(), *test.installSource);
            }
            if (test.tomeKind) {
                EXPECT_EQ(locator.GetTomeKind(), *test.tomeKind);
            }
            if (test.discMedia) {
                EXPECT_EQ(locator.IsDiscMedia(), *test.discMedia);
            }
            if (test.installerTomePath) {
                EXPECT_EQ(locator.GetInstallerTomePath(), expand(*test.installerTomePath));
            }
        }
        // These hold for every row, including those where no archive opened or where the nested
        // one came from a tome.
        EXPECT_EQ(archives.OpenArchiveCount(), 0) << "the Locator closes what it opened";
        EXPECT_EQ(archives.OpenFileCount(), 0);
        EXPECT_EQ(archives.LoadedBufferCount(), 0);
    }
}

TEST_F(LocatorTest, FoldersAndNamesOfTheProduct) {
    InstallerOptions options;
    auto locator = Make(options);
    const std::string ostravel = root_ / "shared/Ostravel";
    EXPECT_EQ(locator->bundleName, "Ostravel Setup.app");
    EXPECT_EQ(locator->bundleFolder, root_ / "App/");
    EXPECT_EQ(locator->agentAppPath, ostravel + "/Agent/Agent.app");
    EXPECT_EQ(locator->GetProductSetupFolder(), ostravel + "/Setup/quarnvale");
    EXPECT_EQ(locator->GetSetupAppPath(), ostravel + "/Setup/quarnvale/Ostravel Setup.app");
    EXPECT_EQ(locator->GetProductSetupArchivePath(), ostravel + "/Setup/quarnvale/SetupOSX.zqv");
    EXPECT_EQ(locator->GetAgentSetupArchivePath(), ostravel + "/Agent/SetupOSX.zqv");
    EXPECT_EQ(locator->GetLogFolder(), ostravel + "/Setup/quarnvale/Logs");
    EXPECT_EQ(locator->GetBuildNumber(), 2955);
    EXPECT_EQ(locator->GetVersionText(), "1.0.0.2955");
    EXPECT_EQ(locator->GetClientProductCode(), "OSV");
    // The depths belong to the answer: -1 for the family's folder and 2 for the other tree, in
    // this order.
    const std::vector<std::pair<std::string, int32_t>> folders = {{ostravel, -1},
                                                                  {root_ / "shared/Corvalen", 2}};
    EXPECT_EQ(locator->GetPermissionCheckFolders(), folders);

    // The first Locator has already kept its setup folder, so the changed setting is checked on a
    // new one.
    settings_.usesGameMap = true;
    auto mapped = Make(options);
    EXPECT_EQ(mapped->GetProductSetupFolder(), ostravel + "/Setup/super.strapper");
}

// One Locator serves both blocks, which shows that the variable is read on each call and not kept
// from the first. In the second block it is set but empty, and that counts as not set.
TEST_F(LocatorTest, LogFolderVariableOverridesTheLocatorsFolder) {
    InstallerOptions options;
    auto locator = Make(options);
    {
        ostv::testing::ScopedEnv set(kLogFolderVariable, "/var/tmp/run-logs");
        EXPECT_EQ(locator->GetLogFolder(), "/var/tmp/run-logs");
    }
    {
        ostv::testing::ScopedEnv empty(kLogFolderVariable, "");
        EXPECT_EQ(locator->GetLogFolder(), root_ / "shared/Ostravel/Setup/quarnvale/Logs");
    }
}

TEST_F(LocatorTest, ThePathsInsideTheProductsOwnFolders) {
    InstallerOptions options;
    options.agentDir = "/opt/agent";
    options.setupDir = "/opt/setup";
    auto locator = Make(options);
    const std::string ostravel = root_ / "shared/Ostravel";
    // The comparison must respect whole folder names: "Ostravel2" begins with the family folder's
    // text but lies beside it. "Setup/../../elsewhere" resolves to a sibling of "Ostravel", so it
    // is outside although its text starts inside. The folder itself does not count as lying in
    // itself.
    const struct {
        const char* name;
        std::string path;
        bool inside;
    } cases[] = {
        {"the product's log folder", ostravel + "/Setup/quarnvale/Logs", true},
        {"in the agent folder", "/opt/agent/x", true},
        {"in the setup folder", "/opt/setup/quarnvale/Logs", true},
        {"the family folder itself", ostravel, false},
        {"beside it", ostravel + "2/Logs", false},
        {"climbing out", ostravel + "/Setup/../../elsewhere", false},
        {"elsewhere", "/var/tmp/run-logs", false},
        {"relative", "Setup/quarnvale/Logs", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(locator->IsInProductFolders(c.path), c.inside);
    }
}

TEST_F(LocatorTest, ALocaleFileThatIsNoFileIsNone) {
    // A named pipe without a writer or a device in the user's folders is never waited on or read.
    const std::string pipe = root_ / "Launcher.db";
    // Opening a pipe for reading waits until someone opens it for writing, so an implementation
    // that opened it plainly would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string zero = root_ / "zero.db";
    // The link leads to a device that never reaches an end, so the type must be judged on the
    // target, not on the link's name.
    std::filesystem::create_symlink("/dev/zero", zero);
    const std::string good = root_ / "good.db";
    ASSERT_TRUE(ostv::testing::WriteFile(good, "deDE"));
    EXPECT_EQ(Locator::ReadLocaleFile(pipe), "");
    EXPECT_EQ(Locator::ReadLocaleFile(zero), "");
    EXPECT_EQ(Locator::ReadLocaleFile(good), "deDE");
}

TEST_F(LocatorTest, UnknownSharedFolderLeavesTheFoldersEmpty) {
    // Overrides the fixture's absolute folder for this test. A relative value is refused, which
    // leaves the shared folder unknown.
    ostv::testing::ScopedEnv relative("OSTV_SHARED_DATA_DIR", "not/absolute");
    InstallerOptions options;
    auto locator = Make(options);
    EXPECT_EQ(locator->ostravelFolder, "");
    EXPECT_FALSE(locator->ostravelFolderGiven);
    EXPECT_EQ(locator->agentFolder, "");
    EXPECT_EQ(locator->agentAppPath, "");
    EXPECT_EQ(locator->GetProductSetupFolder(), "");
    EXPECT_EQ(locator->GetLogFolder(), "") << "no log folder rather than one below the working one";
    // The mask -1 admits every kind, so this -1 means that no agent application was found, not
    // that the mask excluded one.
    EXPECT_EQ(locator->GetInstalledAgentBuild(-1), -1);
}

TEST_F(LocatorTest, LanguageChangeRecomputesUidAndPatchUrl) {
    settings_.HasLocaleSpecificUid = true;
    InstallerOptions options;
    options.region = "EU";
    auto locator = Make(options);
    // With no language yet the "_" is still added, so the uid ends in it; SetLanguage below must
    // replace this kept value.
    EXPECT_EQ(locator->GetProductUid(), "quarnvale_");
    const std::string url = locator->GetPatchUrl("patch");
    EXPECT_EQ(url, "http://eu.patch.test:1119/patch");

    locator->SetLanguage("deDE");
    EXPECT_EQ(locator->GetCurrentLanguage(), "deDE");
    EXPECT_EQ(locator->GetProductUid(), "quarnvale_dede");
    // The address is built from the region, so computing it again for another language gives the
    // same text.
    EXPECT_EQ(locator->GetPatchUrl("patch"), url);
    locator->SetLanguage("deDE");
    EXPECT_EQ(locator->GetProductUid(), "quarnvale_dede");

    // The uid is now independent of the language; a new Locator is used so that no uid kept from
    // before can answer.
    settings_.HasLocaleSpecificUid = false;
    auto plain = Make(options);
    plain->SetLanguage("frFR");
    EXPECT_EQ(plain->GetProductUid(), "quarnvale");
}

TEST_F(LocatorTest, PatchUrlOptionOutlivesAChangeOfLanguage) {
    InstallerOptions options;
    options.patchUrl = "http://127.0.0.1:4711";
    options.region = "EU";
    auto locator = Make(options);
    EXPECT_EQ(locator->GetPatchUrl("patch"), "http://127.0.0.1:4711/patch");
    // The bootstrap sets the language before the first query: the option must still count.
    locator->SetLanguage("deDE");
    EXPECT_EQ(locator->GetPatchUrl("patch"), "http://127.0.0.1:4711/patch");
    locator->SetLanguage("frFR");
    EXPECT_EQ(locator->GetPatchUrl("quarnvale"), "http://127.0.0.1:4711/quarnvale");
}

TEST_F(LocatorTest, NoPatchHostSuffixGivesNoPatchAddress) {
    settings_.PatchHostSuffix.clear();
    InstallerOptions options;
    options.region = "EU";
    EXPECT_EQ(Make(options)->GetPatchUrl("patch"), "");
}

TEST_F(LocatorTest, SavedLocaleIsReadBackWithALocaleSpecificUid) {
    settings_.HasLocaleSpecificUid = true;
    InstallerOptions options;
    {
        // A first run: the language is chosen, and saved as the run's end saves it.
        auto first = Make(options);
        EXPECT_EQ(first->locale, "");
        first->SetLanguage("deDE");
        // Shows that the language is part of the uid at the moment of saving. The group must not
        // contain it, or the next Locator, which starts without a language, would look in a
        // different group.
        EXPECT_EQ(first->GetProductUid(), "quarnvale_dede");
        ASSERT_TRUE(SetPreference(first->GetPreferenceGroup(), "Locale", "deDE"));
    }
    auto next = Make(options);
    EXPECT_EQ(next->locale, "deDE");
    EXPECT_EQ(next->GetPreferenceGroup(), "Devevad Adizodid\\quarnvale");

    // A saved value of another length does not count.
    ASSERT_TRUE(SetPreference(next->GetPreferenceGroup(), "Locale", "deDE "));
    // The trailing space makes five characters. The value is dropped whole, not trimmed to "deDE".
    EXPECT_EQ(Make(options)->locale, "");
}

// Both files are valid and name different locales, so the answer tells which one was read. Turning
// the flag off sends the next Locator back to the program's folder although gamePath is still
// given.
TEST_F(LocatorTest, GameMapReadsLauncherDbOfTheGamePath) {
    settings_.usesGameMap = true;
    ASSERT_TRUE(WriteFileMakingFolders(root_ / "Game/Launcher.db", "frFR"));
    ASSERT_TRUE(WriteFileMakingFolders(root_ / "App/Launcher.db", "deDE"));
    InstallerOptions options;
    options.gamePath = root_ / "Game";
    EXPECT_EQ(Make(options)->locale, "frFR");
    settings_.usesGameMap = false;
    EXPECT_EQ(Make(options)->locale, "deDE");
}

TEST_F(LocatorTest, GameLocaleComesAfterTheDefaultLocale) {
    settings_.DetermineLocaleType = "zuq";
    // The folder's name is the only source of "deDE" here: no file in it is read, and nothing else
    // names a locale until DefaultLocale is set.
    ASSERT_TRUE(MakeFolders(root_ / "Game/Data/deDE"));
    InstallerOptions options;
    options.gamePath = root_ / "Game";
    EXPECT_EQ(Make(options)->locale, "deDE");
    settings_.DefaultLocale = "frFR";
    EXPECT_EQ(Make(options)->locale, "frFR");
}

// Covers the holder for archives from a tome: repeated calls return the same handle, the path
// stays empty, and destruction closes the archive.
TEST_F(LocatorTest, TomeArchiveIsKeptAndClosed) {
    ostv::log::testing::ResetLogging();
    auto* sink = new ostv::log::testing::CaptureSink;
    ostv::log::AddSink(sink);
    ASSERT_TRUE(WriteFileMakingFolders(root_ / "Launcher/Installer Tome 1.ZQV", "tome"));
    archives_.AddNestedArchive(root_ / "Launcher/Installer Tome 1.ZQV", kSetupArchiveName,
                               {{"Ostravel/Ostravel.app/Contents/Info.plist", "x"}});
    InstallerOptions options;
    options.processPath = root_ / "Launcher/Ostravel.app";
    {
        auto locator = Make(options);
        const HZARCHIVE archive = locator->OpenSetupArchive();
        ASSERT_NE(archive, 0u);
        EXPECT_EQ(locator->OpenSetupArchive(), archive);
        EXPECT_TRUE(locator->SetupArchiveHasClient());
        EXPECT_EQ(locator->GetSetupArchivePath(), "");
        // The tome and the file inside it are closed again; the nested archive stays open.
        EXPECT_EQ(archives_.OpenArchiveCount(), 1);
        EXPECT_EQ(archives_.OpenFileCount(), 0);
        EXPECT_EQ(archives_.OpenEnumeratorCount(), 0);
    }
    EXPECT_EQ(archives_.OpenArchiveCount(), 0);

    // The line must appear once, although the archive was asked for three times: twice directly
    // and once through SetupArchiveHasClient.
    int opened = 0;
    for (const auto& entry : sink->Entries()) {
        if (entry.message == "Setup archive (SetupOSX.zqv) opened from within " +
                                 root_ / "Launcher/Installer Tome 1.ZQV")
            ++opened;
    }
    EXPECT_EQ(opened, 1);
    ostv::log::testing::ResetLogging();
}

TEST_F(LocatorTest, SetupArchiveBesideTheBundleIsOpenedOnceAndClosed) {
    ostv::log::testing::ResetLogging();
    auto* sink = new ostv::log::testing::CaptureSink;
    ostv::log::AddSink(sink);
    AddArchive("App/SetupOSX.zqv", {{"Readme.txt", "x"}});
    {
        InstallerOptions options;
        auto locator = Make(options);
        const HZARCHIVE archive = locator->OpenSetupArchive();
        ASSERT_NE(archive, 0u);
        EXPECT_EQ(locator->OpenSetupArchive(), archive);
        EXPECT_FALSE(locator->SetupArchiveHasClient());
        // Counts what was opened over the Locator's life, so a second opening would show here even
        // if it returned an equal handle.
        EXPECT_EQ(archives_.OpenedArchives().size(), 1u);
    }
    EXPECT_EQ(archives_.OpenArchiveCount(), 0);
    std::vector<std::string> lines;
    for (const auto& entry : sink->Entries()) {
        // rfind with position 0 can match only at the start, so this tests for a prefix without
        // scanning the message.
        if (entry.message.rfind("Setup archive (", 0) == 0)
            lines.push_back(entry.message);
    }
    EXPECT_EQ(lines, std::vector<std::string>{"Setup archive (SetupOSX.zqv) opened at " +
                                              root_ / "App/SetupOSX.zqv"});
    ostv::log::testing::ResetLogging();
}

// A name counts when "Ostravel" is a whole folder of its path, with either separator.
// "OstravelTools/x" shares only the first letters and must not match.
TEST_F(LocatorTest, SetupArchiveHasClientWhenNamesLieUnderOstravel) {
    struct Case {
        const char* name;
        Entries entries;
        bool expected;
    };
    const Case cases[] = {
        {"the application's files", {{"Ostravel/Ostravel.app/Contents/MacOS/Ostravel", "x"}}, true},
        {"one file right below", {{"Ostravel\\Readme.txt", "x"}}, true},
        {"other folders only", {{"Agent.app/Contents/Info.plist", "x"}}, false},
        {"a name that only starts like the folder", {{"OstravelTools/x", "x"}}, false},
    };
    InstallerOptions options;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        AddArchive("App/SetupOSX.zqv", test.entries);
        // The archive is registered anew under the same path for each row, so each needs a new
        // Locator. The temporary one is destroyed at the end of this statement.
        EXPECT_EQ(Make(options)->SetupArchiveHasClient(), test.expected);
        EXPECT_EQ(archives_.OpenEnumeratorCount(), 0);
    }
    // Nothing stands beside or inside the new bundle, so OpenSetupArchive gives 0 and no
    // enumeration starts.
    UseBundle("Elsewhere/Ostravel Setup.app");
    EXPECT_FALSE(Make(options)->SetupArchiveHasClient()) << "no setup archive";
}

TEST_F(LocatorTest, InstalledBuilds) {
    InstallerOptions options;
    auto locator = Make(options);
    const std::string agent = locator->agentFolder;
    ASSERT_TRUE(MakeFolders(agent + "/Agent.12/Agent.app"));
    // "Agent.12" is already there, so -1 shows that the missing "Agent.app" decides before any
    // versioned folder is looked at.
    EXPECT_EQ(locator->GetInstalledAgentBuild(-1), -1) << "no Agent.app";
    ASSERT_TRUE(MakeFolders(agent + "/Agent.app"));
    EXPECT_EQ(locator->GetInstalledAgentBuild(-1), 12);
    ASSERT_TRUE(MakeFolders(agent + "/Agent.beta.40/Agent.app"));
    // The mask selects by kind: 1 admits "Agent.12" and 2 admits "Agent.beta.40", so the higher
    // build 40 does not show up in the first answer. The same Locator sees each new folder because
    // this build is not kept.
    EXPECT_EQ(locator->GetInstalledAgentBuild(1), 12);
    EXPECT_EQ(locator->GetInstalledAgentBuild(2), 40);

    // A temporary Locator asks here because the setup build is kept after the first answer;
    // `locator` itself is used only for the path. After the property list is written another new
    // one reads 3001, the fourth part of "1.0.0.3001".
    EXPECT_EQ(Make(options)->GetInstalledSetupBuild(), 0) << "no setup application";
    const std::string app = locator->GetSetupAppPath();
    ASSERT_TRUE(MakeFolders(app + "/Contents"));
    Platform::Plist::Document info = Platform::Plist::Document::NewDictionary();
    info.SetString("CFBundleVersion", "1.0.0.3001");
    ASSERT_TRUE(Platform::Plist::WriteFile((app + "/Contents/Info.plist").c_str(), info));
    EXPECT_EQ(Make(options)->GetInstalledSetupBuild(), 3001);
}

// The key matches in any case and with blanks around "=", and the value runs to the line feed, so
// a carriage return stays in it. "version=3" contains neither key.
TEST_F(LocatorTest, MediaInstallVersionIsTheRestOfItsLine) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"[setup]\nExpansion = 3\r\nother=1\n", "3\r"},
        {"MAJORINSTALLVER=12\n", "12"},
        {"version=3\n", ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.text);
        ASSERT_TRUE(WriteFileMakingFolders(root_ / "Disc/Setup.db", test.text));
        InstallerOptions options;
        // Naming the media folder by option makes it known from construction, so the version can
        // be asked without GetInstallSource first.
        options.mediaDir = root_ / "Disc";
        auto locator = Make(options);
        EXPECT_EQ(locator->GetMediaInstallVersion(), test.expected);
    }
}

TEST_F(LocatorTest, PatchRegionAsksTheGeoIpServiceOnce) {
    GeoIpStub::Server stub;
    std::string error;
    GeoIpStub::Options answer;
    answer.region = "EU";
    ASSERT_TRUE(stub.Start(answer, 0, &error)) << error;
    // The stub's port is known only once it has started, so the setting is filled in afterwards
    // and before the Locator is built.
    settings_.GeoIpHost = "127.0.0.1:" + std::to_string(stub.port());
    InstallerOptions options;
    auto locator = Make(options);
    EXPECT_EQ(locator->region, "");
    EXPECT_EQ(locator->GetPatchRegion(), "EU");
    EXPECT_EQ(locator->GetPatchUrl("patch"), "http://eu.patch.test:1119/patch");
    EXPECT_EQ(locator->GetPatchRegion(), "EU");
    // Three questions needed the region, two direct and one through GetPatchUrl, and a single
    // request served them all.
    EXPECT_EQ(stub.RequestCount(), 1u);
}

}  // namespace
}  // namespace Bootstrapper
