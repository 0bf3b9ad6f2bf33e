// The widget tree's process-wide settings: text resolution, the font family of the current
// language, the asset resolver's default and the catalog's defaults.
#include "gui/ui/ui_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace ui {
namespace {

// The settings outlive a test, so the fixture puts neutral ones back after each.
class UiSettingsTest : public ::testing::Test {
protected:
    void TearDown() override {
        SetTextLocalizer([](const std::string& text) { return text; });
        SetAssetResolver(nullptr);
        SetLanguageCatalog(LanguageCatalog{});
        // Comes after the catalog is emptied; before that it could pick up the font of the test's
        // own catalog again.
        RefreshFont();
    }
};

TEST_F(UiSettingsTest, ResolveTextLeavesTheDestinationForAnEmptySource) {
    SetTextLocalizer([](const std::string& text) { return "(" + text + ")"; });
    std::string destination = "kept";
    ResolveText("", destination);
    EXPECT_EQ(destination, "kept");
    ResolveText("x", destination);
    EXPECT_EQ(destination, "(x)");
}

TEST_F(UiSettingsTest, ResolvingWithoutALocalizerThrows) {
    // A null argument makes an empty std::function, which throws when called. The empty source
    // below returns before that call.
    SetTextLocalizer(nullptr);
    std::string destination;
    EXPECT_THROW(ResolveText("x", destination), std::bad_function_call);
    EXPECT_NO_THROW(ResolveText("", destination));
}

TEST_F(UiSettingsTest, RefreshFontTakesTheCurrentLanguagesFontOrTheDefault) {
    EXPECT_EQ(GetDefaultFontFamily(), "Corvalen");
    LanguageCatalog catalog;
    std::string asked;
    // Captures a local by reference, so this catalog must be replaced before the test ends; the
    // second SetLanguageCatalog does that.
    catalog.languageFont = [&asked](const std::string& code) {
        asked = code;
        return std::string("DejaVu Sans");
    };
    SetLanguageCatalog(catalog);
    RefreshFont();
    EXPECT_EQ(asked, "enUS");  // no string table: the default language is current
    EXPECT_EQ(GetCurrentFontFamily(), "DejaVu Sans");
    catalog.languageFont = [](const std::string&) { return std::string(); };
    // The settings hold their own copy of the catalog, so the changed function takes effect only
    // once it is installed again.
    SetLanguageCatalog(catalog);
    RefreshFont();
    EXPECT_EQ(GetCurrentFontFamily(), "Corvalen");
}

TEST_F(UiSettingsTest, DefaultsWithoutResolverOrCatalog) {
    EXPECT_EQ(ResolveAsset("logo.png"), "logo.png");
    SetAssetResolver([](const std::string& name) { return "x-" + name; });
    EXPECT_EQ(ResolveAsset("logo.png"), "x-logo.png");
    // With no functions in the catalog, the three language queries answer empty instead of
    // throwing.
    EXPECT_TRUE(AvailableLanguages().empty());
    EXPECT_TRUE(LanguageNames().empty());
    EXPECT_TRUE(LanguageFont("enUS").empty());
    OpenUrl("https://example.invalid/");  // no opener: nothing happens
}

}  // namespace
}  // namespace ui
