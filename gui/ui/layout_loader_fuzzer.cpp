// libFuzzer target: any text as the layout of each kind of screen, through the whole loader
// (reading, the option panels, the flip), then the screen's text resolution and mouse dispatch.
// The loader must refuse what it cannot use without throwing.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrapper/settings/settings.h"
#include "gui/ui/layout_loader.h"
#include "gui/ui/ui_settings.h"

namespace {

// Three launch options, so the install screen's panel is filled.
class FuzzSettings : public Bootstrapper::SettingsSource {
public:
    bool ReadSettingsResource(std::string& text) override {
        text = R"({"BaseSetupName": "S", "ProductUid": "p", "SetupProductCode": "S",
                   "ClientProductCode": "C",
                   "launch_options": {"a": "Option_A", "b": "Option_B", "c": "Option_C"}})";
        return true;
    }
    bool HasJsonResource(const std::string&) override { return false; }
    std::string GetGameOption() override { return std::string(); }
};

void SetUpOnce() {
    static bool done = false;
    if (done)
        return;
    done = true;
    static FuzzSettings settings;
    Bootstrapper::Settings::SetSourceForTesting(&settings);
    ui::SetTextLocalizer([](const std::string& text) { return text; });
    // One name for every image, so the cache does not grow with the inputs.
    ui::SetAssetResolver([](const std::string&) { return std::string("fuzz.png"); });
    ui::LanguageCatalog catalog;
    catalog.availableLanguages = [] { return std::vector<std::string>{"enUS", "deDE", "koKR"}; };
    catalog.languageNames = [] {
        return std::map<std::string, std::string>{{"enUS", "English"}, {"deDE", "Deutsch"}};
    };
    catalog.languageFont = [](const std::string&) { return std::string(); };
    ui::SetLanguageCatalog(catalog);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SetUpOnce();
    static const char* const kNames[] = {"language", "install", "splash"};
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const char* name : kNames) {
        std::unique_ptr<ui::Screen> screen = ui::LoadScreenFromLayout(name, text);
        if (!screen)
            continue;
        screen->UpdateText();
        screen->MouseEnter(10, 10);
        screen->MouseDown(10, 10);
        screen->Drag(20, 20);
        screen->MouseUp(10, 10);
        screen->MouseExit(10, 10);
    }
    return 0;
}
