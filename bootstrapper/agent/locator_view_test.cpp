/*
 * Builds a real Locator from test settings, options and a temporary folder, wraps it in a view and
 * compares the two getter by getter. Some expectations are fixed strings, which also check that
 * the inputs reached the Locator. The language changes only after the view exists, so an adapter
 * that copied values at creation would fail the last checks.
 */
#include "bootstrapper/agent/locator_view.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bootstrapper/locator/locator.h"
#include "bootstrapper/settings/settings.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace Bootstrapper {
namespace {

// The glue sees the run's Locator as it is when asked: its settled fields, and the language and
// product uid after a change of language.
TEST(LocatorViewTest, TheViewAnswersWithTheLocatorsOwnValues) {
    ostv::testing::TempFolder root("ostv-locator-view");
    ASSERT_TRUE(root.ok());
    // Declared after the folder, so it is destroyed before the folder its values point into.
    ostv::testing::ScopedEnvironment env;
    env.Set("OSTV_SHARED_DATA_DIR", root / "shared");
    env.Set("OSTV_PREFERENCES_DIR", root / "prefs");
    env.Set("OSTV_MAIN_BUNDLE", root / "App/Ostravel Setup.app");

    Settings settings;
    settings.ProductUid = "Quarnvale";
    settings.HasLocaleSpecificUid = true;
    settings.PatchHostSuffix = ".patch.test";
    InstallerOptions options;
    options.processPath = root / "Launcher/Ostravel.app";
    options.region = "EU";
    LocatorInputs inputs;
    // The inputs keep plain pointers to these locals, which are declared before the Locator and so
    // outlive it.
    inputs.options = &options;
    inputs.settings = &settings;
    inputs.languageCode = [](const std::string& locale) { return locale; };
    auto locator = std::make_shared<Locator>(std::move(inputs));
    locator->externalMetadata = "eyJ9";

    const std::shared_ptr<LocatorView> view = MakeLocatorView(locator);
    EXPECT_EQ(view->GetBundlePath(), locator->bundlePath);
    EXPECT_EQ(view->GetBundleFolder(), locator->bundleFolder);
    EXPECT_EQ(view->GetProcessPath(), root / "Launcher/Ostravel.app");
    EXPECT_EQ(view->GetProcessFolder(), locator->processFolder);
    EXPECT_EQ(view->GetOstravelFolder(), locator->ostravelFolder);
    // The comparison above would also pass with both sides empty; this rules that out.
    EXPECT_FALSE(view->GetOstravelFolder().empty());
    EXPECT_EQ(view->GetRegion(), "EU");
    EXPECT_EQ(view->GetExternalMetadata(), "eyJ9");
    EXPECT_EQ(view->GetPatchUrl("patch"), locator->GetPatchUrl("patch"));
    EXPECT_EQ(view->GetInstallSource(), locator->GetInstallSource());
    EXPECT_EQ(view->GetTomeKind(), locator->GetTomeKind());
    EXPECT_EQ(view->IsDiscMedia(), locator->IsDiscMedia());
    EXPECT_EQ(view->GetMediaFolder(), locator->GetMediaFolder());
    EXPECT_EQ(view->GetInstallerTomePath(), locator->GetInstallerTomePath());
    EXPECT_EQ(view->GetMediaInstallVersion(), locator->GetMediaInstallVersion());

    locator->SetLanguage("deDE");
    EXPECT_EQ(view->GetCurrentLanguage(), "deDE");
    // "Quarnvale" with a locale-specific uid and "deDE" gives the lower-case name, an underscore
    // and the lower-case locale.
    EXPECT_EQ(view->GetProductUid(), "quarnvale_dede");
}

}  // namespace
}  // namespace Bootstrapper
