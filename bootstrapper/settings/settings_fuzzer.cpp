// libFuzzer target: the "Settings" resource of a bundle on disk, parsed as the program parses it
// at start (Settings::Instance) and then asked every question the window and the engine ask.
// Each input is parsed twice: without a `game` option and with one, so that the game-map
// choice by option is reached too; the second parse also finds an interstitial layout.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "bootstrapper/settings/settings.h"
#include "bootstrapper/settings/settings_reader.h"

namespace {

class FuzzSource : public Bootstrapper::SettingsSource {
public:
    FuzzSource(std::string text, std::string game, bool layouts)
        : text_(std::move(text)), game_(std::move(game)), layouts_(layouts) {}
    bool ReadSettingsResource(std::string& text) override {
        text = text_;
        return true;
    }
    bool HasJsonResource(const std::string&) override { return layouts_; }
    std::string GetGameOption() override { return game_; }

private:
    std::string text_;
    std::string game_;
    bool layouts_;
};

void ParseAndAsk(const std::string& text, const char* game, bool layouts) {
    using Bootstrapper::Settings;
    FuzzSource source(text, game, layouts);
    Settings::SetSourceForTesting(&source);
    Settings::ResetForTesting();
    const Settings& settings = Settings::Instance();
    Bootstrapper::SettingsReader* reader = Bootstrapper::SettingsReader::Instance();
    std::string name =
        reader->GetSetupAppName() + reader->GetProductUid() + reader->GetSetupProductCode();
    reader->HasLocaleSpecificUid();
    reader->IsCalyxorTool();
    reader->IsInterstitialEnabled();
    for (const auto& [key, value] : settings.resource_map) {
        std::string copy = key;
        reader->GetResourceName(copy);
    }
    reader->GetResourceName(name);
    Bootstrapper::SettingsReader::ReleaseInstance();
    Settings::SetSourceForTesting(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ParseAndAsk(text, "", false);
    ParseAndAsk(text, "wow_enUS", true);
    return 0;
}
