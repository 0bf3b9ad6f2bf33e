/*
 * Builds small game folders in a temporary directory, puts archive contents in a fake, and checks
 * which locale the detectors report. The table in DetectCases drives the end-to-end test: each row
 * becomes a folder tree plus settings, goes through DetectGameLocale, and is judged by the result,
 * the output text and the fake's counts of things left open. The fake is not passed to the
 * detectors, so it must be alive while they run. The other tests call the selector, the RunOnce
 * ordering and the size limit directly, where a whole tree would hide the detail being checked.
 */
#include "bootstrapper/locale/game_locale.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bootstrapper/archive_files/archive_files_test_support.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace Bootstrapper {
namespace {

using Entries = testing::FakeArchiveFiles::Entries;

// "enUS" as UTF-16 little-endian, with or without the byte-order mark.
const std::string kUtf16Bom("\xFF\xFE", 2);
// The length is spelt out because the literal holds zero bytes: built from the bare pointer, the
// string would end after "e". Four characters of two bytes each make 8.
const std::string kUtf16EnUs("e\0n\0U\0S\0", 8);

// One game folder as a test lays it out: files (relative path -> bytes, folders made on the
// way), empty folders, and archives (relative path -> entries; the archive file itself is
// written too, as the qx5 detector wants a regular file there).
struct GameTree {
    // A row names just the members it needs; the ones left out stay empty and put nothing on disk.
    // Being a map, this writes files in key order, so the order inside a row has no effect on the
    // result.
    std::map<std::string, std::string> files = {};
    std::vector<std::string> folders = {};
    std::map<std::string, Entries> archives = {};
};

// One row of the table. A null `expected` asks for two things at once: a false answer and an
// output text left as it was.
struct DetectCase {
    const char* name;
    const char* localeType;  // DetermineLocaleType
    const char* productUid;
    GameTree tree;
    const char* expected;  // null: nothing found
};

// Many rows that expect nothing still carry a decoy. The jq7 row and the qx5 row with uid vq9 both
// hold a QorxLocal.zqv that the vq9 detector would answer with deDE, and the "ZUQ" row holds a
// valid runonce.kvf. A wrong choice of detector therefore shows up as a found locale instead of
// passing by accident.
std::vector<DetectCase> DetectCases() {
    // Two results worth tracing. UTF-16 without a mark is read as 8-bit text, so "e", zero, "n"
    // ends as "e", which is no locale, and the frFR assets file answers. For vq9 the section
    // header has to follow a line break: "x\n[Ostravel]" is found, while the same header at the
    // very start of the file is not.
    return {
        {"zuq: a ranked RunOnce name in other letter case comes before runonce.kvf",
         "zuq",
         "",
         {.files = {{"KVF/runonce.kvf", "SET locale \"deDE\"\n"},
                    {"KVF/RunOnce-Launcher.KVF", "SET locale \"frFR\"\n"}}},
         "frFR"},
        {"zuq: an unknown locale fails its file and the next RunOnce file counts",
         "zuq",
         "",
         {.files = {{"KVF/runonce-qel.kvf", "SET locale \"xxYY\"\n"},
                    {"KVF/runonce.kvf", "SET locale \"itIT\"\n"}}},
         "itIT"},
        {"zuq: Config files follow the RunOnce files",
         "zuq",
         "",
         {.files = {{"KVF/runonce.kvf", "SET locale \"xxYY\"\n"},
                    {"KVF/Config.kvf", "SET textspeed 3\nSET locale \"esMX\"\n"}}},
         "esMX"},
        {"zuq: the Data folders come last",
         "zuq",
         "",
         {.files = {{"KVF/Config.kvf", "nothing here\n"}}, .folders = {"Data/ptBR", "Data/ruRU"}},
         "ptBR"},
        {"zuq: only the first locale line of a file counts",
         "zuq",
         "",
         {.files = {{"KVF/Config-a.kvf", "SET locale \"xxYY\"\nSET locale \"deDE\"\n"}}},
         nullptr},
        {"zuq: the line is matched without case and the value spelt as the table spells it",
         "zuq",
         "",
         {.files = {{"KVF/runonce.kvf", "set LOCALE  \"DEde\"\r\n"}}},
         "deDE"},
        {"zuq: a folder named like a RunOnce file is not read",
         "zuq",
         "",
         {.folders = {"KVF/RunOnce.kvf", "Data/koKR"}},
         "koKR"},
        {"zuq: no KVF folder and no Data folder", "zuq", "", {}, nullptr},
        {"qx5: ProductLocale.txt in UTF-16 with its mark",
         "qx5",
         "",
         {.archives = {{"Mods/Core.QX5Mod/Base.QX5Data",
                        {{"ProductLocale.txt", kUtf16Bom + kUtf16EnUs}}}}},
         "enUS"},
        {"qx5: UTF-16 without a mark stops at the first zero byte; the assets decide",
         "qx5",
         "",
         {.files = {{"Mods/Core.QX5Mod/frFR.QX5Assets", ""}},
          .archives = {{"Mods/Core.QX5Mod/Base.QX5Data", {{"ProductLocale.txt", kUtf16EnUs}}}}},
         "frFR"},
        {"qx5: 8-bit text, compared without case",
         "qx5",
         "",
         {.archives = {{"Mods/Core.QX5Mod/Base.QX5Data", {{"ProductLocale.txt", "DEDE\r\n"}}}}},
         "deDE"},
        {"qx5: assets are probed in table order",
         "qx5",
         "",
         {.files = {{"Mods/Core.QX5Mod/ruRU.QX5Assets", ""},
                    {"Mods/Core.QX5Mod/koKR.QX5Assets", ""}}},
         "koKR"},
        {"qx5: an archive without ProductLocale.txt and no assets",
         "qx5",
         "",
         {.archives = {{"Mods/Core.QX5Mod/Base.QX5Data", {{"Other.txt", "enUS"}}}}},
         nullptr},
        {"xz4: byte 6 is jaJP",
         "",
         "xz4",
         {.archives = {{"xz4data.zqv", {{"data/local/use", std::string(1, '\x06')}}}}},
         "jaJP"},
        {"xz3 reads the same file",
         "",
         "xz3",
         {.archives = {{"xz4data.zqv", {{"data\\local\\use", std::string(1, '\0')}}}}},
         "enUS"},
        {"xz4: 13 is outside the table",
         "",
         "xz4",
         {.archives = {{"xz4data.zqv", {{"data/local/use", std::string(1, '\x0D')}}}}},
         nullptr},
        {"xz4: an empty file",
         "",
         "xz4",
         {.archives = {{"xz4data.zqv", {{"data/local/use", ""}}}}},
         nullptr},
        {"vq9: jaJA becomes jaJP",
         "",
         "vq9",
         {.archives = {{"QorxLocal.zqv",
                        {{"config.txt", "# settings\n[Ostravel]\nVOLUME=3\nLANGID='jaJA'\n"}}}}},
         "jaJP"},
        {"vq9: any LANGID after the section counts",
         "",
         "vq9",
         {.archives = {{"QorxLocal.zqv",
                        {{"config.txt", "x\n[Ostravel]\n[Other]\nLANGID='deDE'"}}}}},
         "deDE"},
        {"vq9: a LANGID without its closing quote",
         "",
         "vq9",
         {.archives = {{"QorxLocal.zqv", {{"config.txt", "x\n[Ostravel]\nLANGID='deDE\n"}}}}},
         nullptr},
        {"vq9: the value's quote must lie inside the file",
         "",
         "vq9",
         {.archives = {{"QorxLocal.zqv", {{"config.txt", "x\n[Ostravel]\nLANGID='deDE"}}}}},
         nullptr},
        {"vq9: a section header on the first line is not found",
         "",
         "vq9",
         {.archives = {{"QorxLocal.zqv", {{"config.txt", "[Ostravel]\nLANGID='deDE'\n"}}}}},
         nullptr},
        {"vq9: LANGID before the section does not count",
         "",
         "vq9",
         {.archives = {{"QorxLocal.zqv", {{"config.txt", "\nLANGID='deDE'\n[Ostravel]\n"}}}}},
         nullptr},
        {"the locale type decides before the product uid",
         "qx5",
         "vq9",
         {.archives = {{"QorxLocal.zqv", {{"config.txt", "x\n[Ostravel]\nLANGID='deDE'\n"}}}}},
         nullptr},
        {"jq7 never finds one",
         "",
         "jq7",
         {.archives = {{"QorxLocal.zqv", {{"config.txt", "x\n[Ostravel]\nLANGID='deDE'\n"}}}}},
         nullptr},
        {"texts are compared exactly",
         "ZUQ",
         "",
         {.files = {{"KVF/runonce.kvf", "SET locale \"deDE\"\n"}}},
         nullptr},
    };
}

// Each row gets its own folder and its own fake, so neither files nor open counts carry over from
// the row before.
TEST(GameLocaleTest, DetectorsReadTheirGameTrees) {
    for (const DetectCase& test : DetectCases()) {
        SCOPED_TRACE(test.name);
        ostv::testing::TempFolder game("ostv-game-locale");
        ASSERT_TRUE(game.ok());
        testing::FakeArchiveFiles archives;
        for (const auto& [path, bytes] : test.tree.files)
            ASSERT_TRUE(ostv::testing::WriteFileMakingFolders(game / path, bytes));
        for (const std::string& folder : test.tree.folders)
            ASSERT_TRUE(ostv::testing::MakeFolders(game / folder));
        for (const auto& [path, entries] : test.tree.archives) {
            ASSERT_TRUE(ostv::testing::WriteFileMakingFolders(game / path, "archive"));
            // Registered under the same joined path at which the placeholder file was just
            // written, because the detector builds its archive path from the game folder.
            archives.AddArchive(game / path, entries);
        }

        Settings settings;
        settings.DetermineLocaleType = test.localeType;
        settings.ProductUid = test.productUid;
        // A text that no table contains, so a detector that writes to its output and then fails is
        // caught by the comparison below.
        std::string locale = "unchanged";
        const bool found = DetectGameLocale(settings, game.path(), locale);
        EXPECT_EQ(found, test.expected != nullptr);
        EXPECT_EQ(locale, test.expected != nullptr ? test.expected : "unchanged");
        // Checked for failing rows too, such as the empty "data/local/use" or the archive lacking
        // ProductLocale.txt, where an early return could easily skip a close.
        EXPECT_EQ(archives.OpenArchiveCount(), 0);
        EXPECT_EQ(archives.OpenFileCount(), 0);
        EXPECT_EQ(archives.LoadedBufferCount(), 0);
    }
}

// Compares function pointers, so no game files are needed. The first row sets both texts and
// expects the locale type to win; the last differs from valid names in letter case alone and must
// choose nothing.
TEST(GameLocaleTest, SettingsChooseTheDetector) {
    struct Choice {
        const char* localeType;
        const char* productUid;
        GameLocaleDetector expected;
    };
    const Choice choices[] = {
        {"qx5", "vq9", &DetectQx5Locale}, {"zuq", "", &DetectZuqLocale},
        {"", "jq7", &DetectJq7Locale},    {"", "xz3", &DetectXz4Locale},
        {"", "xz4", &DetectXz4Locale},    {"", "vq8", &DetectVq8Locale},
        {"", "vq9", &DetectVq9Locale},    {"other", "quarnvale", nullptr},
        {"Qx5", "XZ4", nullptr},
    };
    for (const Choice& choice : choices) {
        SCOPED_TRACE(std::string(choice.localeType) + "/" + choice.productUid);
        EXPECT_EQ(SelectGameLocaleDetector(choice.localeType, choice.productUid), choice.expected);
    }
    // Called directly with an empty folder name, as the answer does not depend on game files.
    std::string locale;
    EXPECT_TRUE(DefaultGameLocale("", locale));
    EXPECT_EQ(locale, "enUS");
}

// The known names come out by rank whatever their letter case: qel is first, installer fourth,
// runonce.kvf fifth. The two unknown names compare as equal, so zzz stays ahead of a as in the
// input; sorting them by name would swap them.
TEST(GameLocaleTest, RunOnceOrderPutsKnownNamesFirstByRank) {
    std::vector<std::string> names = {"RunOnce-zzz.kvf", "runonce.kvf", "RUNONCE-QEL.KVF",
                                      "RunOnce-a.kvf", "runonce-installer.kvf"};
    // The sort has to be stable, or the order of the unknown names would be unspecified and the
    // expected list could fail at random.
    std::stable_sort(names.begin(), names.end(), &CompareRunOnceFiles);
    EXPECT_EQ(names, (std::vector<std::string>{"RUNONCE-QEL.KVF", "runonce-installer.kvf",
                                               "runonce.kvf", "RunOnce-zzz.kvf", "RunOnce-a.kvf"}));
    EXPECT_FALSE(CompareRunOnceFiles("other.kvf", "runonce.kvf"));
    // A name must not come before itself: the standard sorts require a strict ordering.
    EXPECT_FALSE(CompareRunOnceFiles("runonce.kvf", "runonce.kvf"));
}

// Tests both sides of the limit with the same text, so size is the one thing that can explain the
// different answers.
TEST(GameLocaleTest, OversizedConfigurationIsNotRead) {
    ostv::testing::TempFolder game("ostv-game-locale");
    ASSERT_TRUE(game.ok());
    std::string text = "SET locale \"deDE\"\n";
    // Padding with blanks keeps the valid locale line at the front. The limit is 4 << 20 = 4194304
    // bytes, so this file has 4194305 and must be refused.
    text.resize(static_cast<size_t>(kMaxGameConfigSize) + 1, ' ');
    ASSERT_TRUE(ostv::testing::WriteFileMakingFolders(game / "KVF/runonce.kvf", text));
    std::string locale;
    EXPECT_FALSE(ReadZuqConfigLocale(GetZuqConfigFolder(game.path()), "runonce.kvf", locale));
    // Cut to exactly the limit, which is still accepted: the bound is inclusive.
    text.resize(static_cast<size_t>(kMaxGameConfigSize));
    ASSERT_TRUE(ostv::testing::WriteFile(game / "KVF/runonce.kvf", text));
    EXPECT_TRUE(ReadZuqConfigLocale(GetZuqConfigFolder(game.path()), "runonce.kvf", locale));
    EXPECT_EQ(locale, "deDE");
}

}  // namespace
}  // namespace Bootstrapper
