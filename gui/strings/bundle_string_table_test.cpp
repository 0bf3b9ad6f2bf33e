// The program's own string table, as the build compiles it from resources/strings, and its
// registration from the main bundle.
#include "gui/strings/bundle_string_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gui/resources/bundle_resources.h"
#include "gui/strings/string_table_test_support.h"
#include "testing/file_contents.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

// fontconfig keeps, for the life of the process, a little memory of its configuration that the
// leak checker cannot see referenced (it is freed only by FcFini, which a program using the
// toolkit's fonts must not call). The code here frees everything it gets from fontconfig.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace Bootstrapper {
namespace {

// Gives each test its own copy of the compiled string table's bytes. The tests build their tables
// from bytes_ as local variables, so the bytes outlive every table made from them, and a language
// set in one test does not carry over to the next.
class ProgramStringTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string file = ostv::testing::ReadFile(OSTV_STRINGS_RESOURCE);
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with an
        // empty table and fails later for a less obvious reason.
        ASSERT_FALSE(file.empty()) << OSTV_STRINGS_RESOURCE;
        bytes_.assign(file.begin(), file.end());
    }

    std::vector<uint8_t> bytes_;
};

TEST_F(ProgramStringTableTest, HasItsLanguagesAliasesAndFonts) {
    // No language of the table answers to "xx", so the start language checked below is the
    // fallback, not a match.
    LocalizedStringTable table(bytes_.data(), bytes_.size(), testing::FixedSystem("xx"));
    ASSERT_TRUE(table.IsLoaded()) << table.GetLoadError();
    EXPECT_EQ(table.GetCurrentLanguage(), "enUS");
    EXPECT_EQ(table.GetAvailableLanguages(), (std::vector<std::string>{"enUS", "deDE", "koKR"}));
    EXPECT_EQ(table.GetLanguageNames(), (std::map<std::string, std::string>{
                                            {"deDE", "Deutsch"},
                                            {"enUS", "English (US)"},
                                            {"koKR", "한국어"},
                                        }));
    // Codes match whatever their letter case ("KOKR"), aliases lead to another language ("deAT"
    // and "dech" to "deDE"), and a locale without either ("frFR") falls back to "enUS". The region
    // is that of the language found, not of the locale asked for: "deAT" gives "DE", not "AT".
    const struct {
        const char* locale;
        const char* code;
        const char* region;
    } cases[] = {
        {"enUS", "enUS", "US"}, {"KOKR", "koKR", "KR"}, {"deAT", "deDE", "DE"},
        {"dech", "deDE", "DE"}, {"enGB", "enUS", "US"}, {"enAU", "enUS", "US"},
        {"frFR", "enUS", "US"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        EXPECT_EQ(table.GetLanguageCode(c.locale), c.code);
        EXPECT_EQ(table.GetLanguageRegion(c.locale), c.region);
    }
    // The families installed with the build's dependencies.
    LocalizedStringTable system(bytes_.data(), bytes_.size(),
                                LocalizedStringTable::PlatformHooks());
    EXPECT_EQ(system.GetLanguageFont("enUS"), "DejaVu Sans");
    EXPECT_EQ(system.GetLanguageFont("deDE"), "DejaVu Sans");
    EXPECT_EQ(system.GetLanguageFont("koKR"), "Noto Sans CJK KR");
}

TEST_F(ProgramStringTableTest, StartsInTheLanguageTheSystemPrefers) {
    // The system may name its language as a locale with an underscore, as a bare language code or
    // by an English name; each form has to lead to one of the table's codes.
    const struct {
        const char* name;
        const char* code;
    } cases[] = {{"de_DE", "deDE"}, {"ko", "koKR"}, {"en_US", "enUS"}, {"Korean", "koKR"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The start language is settled without any call to SetCurrentLanguage, so each system
        // name needs a new table.
        LocalizedStringTable table(bytes_.data(), bytes_.size(), testing::FixedSystem(c.name));
        EXPECT_EQ(table.GetCurrentLanguage(), c.code);
    }
}

TEST_F(ProgramStringTableTest, FormatsSizesAndTextsInEachLanguage) {
    LocalizedStringTable table(bytes_.data(), bytes_.size(), testing::FixedSystem("en"));
    // Sizes use decimal units and three significant digits: 1500000 / 1000000 gives "1.50 MB"
    // (units of 1024 would give 1.43), and 20000000000 gives "20.0 GB". German differs in its
    // decimal comma and in the blank before the percent sign.
    const struct {
        const char* code;
        const char* megabytes;
        const char* progress;
        const char* space;
        const char* error;
    } cases[] = {
        {"enUS", "1.50 MB", "Installing: 42%", "Space needed: 1.50 MB   Space free: 20.0 GB",
         "Error code"},
        {"deDE", "1,50 MB", "Installation: 42 %", "Benötigt: 1,50 MB   Frei: 20,0 GB",
         "Fehlercode"},
        {"koKR", "1.50 MB", "설치 중: 42%", "필요한 공간: 1.50 MB   사용 가능한 공간: 20.0 GB",
         "오류 코드"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // One table is switched through the languages, so this also checks that nothing of the
        // previous language lingers in the results below.
        table.SetCurrentLanguage(c.code);
        EXPECT_EQ(table.FormatSize(1500000, false), c.megabytes);
        EXPECT_EQ(table.FormatSize(0, true), "--");
        EXPECT_EQ(table.FormatLocalized("Installing_App", 42), c.progress);
        // The sizes are formatted first and go in as texts, so their decimal separators come from
        // the same current language as the sentence around them.
        EXPECT_EQ(
            table.FormatLocalized("Install_Space_Requirements", table.FormatSize(1500000, false),
                                  table.FormatSize(20000000000, false)),
            c.space);
        EXPECT_EQ(table.GetString("Error_Link_Label"), c.error);
        // An id without a text comes back as the id in braces, such as "{Menu_Quit}". Any other
        // result shows that the language has a text for it.
        for (const char* id : {"Menu_Quit", "Close_Waiting", "Updating_Wait", "Initializing",
                               "WindowTitle_Setup", "Uninstall_Description_OSX"}) {
            EXPECT_NE(table.GetString(id), std::string("{") + id + "}") << id;
        }
    }
}

// BundleStringTable builds its table once per process, on the first call. The bundle folder, its
// Strings.bin and OSTV_MAIN_BUNDLE must therefore be in place before LoadBundleStringTable, and no
// earlier test in this program may ask for the bundle's table.
TEST(BundleStringTableTest, TheFrontEndLoadsAndRegistersTheBundlesTable) {
    ostv::testing::TempFolder temp;
    ASSERT_TRUE(temp.ok());
    const std::string bundle = temp / "Setup.app";
    std::filesystem::create_directories(bundle + "/Contents/Resources");
    std::filesystem::copy_file(OSTV_STRINGS_RESOURCE, bundle + "/Contents/Resources/Strings.bin");
    ostv::testing::ScopedEnv env("OSTV_MAIN_BUNDLE", bundle.c_str());

    LocalizedStringTable& table = LoadBundleStringTable();
    ASSERT_TRUE(table.IsLoaded()) << table.GetLoadError();
    // Both calls must give the same object; a second table would have a current language of its
    // own, and the engine and the window could disagree.
    EXPECT_EQ(&table, &BundleStringTable());
    EXPECT_EQ(table.GetPreferredLanguage(), GetPreferredLanguage());

    // The engine's functions now answer from it, and so do the window's.
    SetCurrentLanguage("deAT");
    EXPECT_EQ(GetCurrentLanguage(), "deDE");
    EXPECT_EQ(GetLanguageCode("dech"), "deDE");
    EXPECT_EQ(GetLanguageRegion("koKR"), "KR");
    EXPECT_EQ(GetLocalizedString("Menu_Quit"), "Ostravel Setup beenden");
    EXPECT_EQ(FormatSize(1500000, false), "1,50 MB");
    EXPECT_EQ(FormatLocalized("Installing_App", 3), "Installation: 3 %");
    EXPECT_EQ(GetAvailableLanguages(), (std::vector<std::string>{"enUS", "deDE", "koKR"}));
    EXPECT_EQ(GetLanguageNames().at("koKR"), "한국어");
    EXPECT_EQ(GetLanguageFont("koKR"), "Noto Sans CJK KR");
    std::string text = "{size:bytes}";
    // The value replaces the whole placeholder, the part after the colon included, and a text
    // passed as the value goes in as it is.
    EXPECT_TRUE(FormatPlaceholders(text, {{"size", "2 KB"}}));
    EXPECT_EQ(text, "2 KB");
    // Undoes the registration for whatever runs later in this process; the table itself stays
    // alive.
    SetStringTable(nullptr);
}

}  // namespace
}  // namespace Bootstrapper
