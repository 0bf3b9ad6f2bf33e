// What parsing the "Settings" resource costs as its maps grow: Settings::Instance on a resource
// whose "resource_map" holds N names (300k names are some 6 MB), beside nlohmann's own parse of
// the same text into its plain document. Start-up pays this once; it should grow linearly.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "bootstrapper/settings/settings.h"

namespace {

// Hands the parser a text held in memory, so no bundle is opened while timing. Each read copies
// the whole text, and that copy is part of the measured time.
class TextSource : public Bootstrapper::SettingsSource {
public:
    explicit TextSource(std::string text) : text_(std::move(text)) {}
    bool ReadSettingsResource(std::string& text) override {
        text = text_;
        return true;
    }
    bool HasJsonResource(const std::string&) override { return false; }
    std::string GetGameOption() override { return std::string(); }

private:
    std::string text_;
};

// Puts the required keys first so that the parse succeeds. Resource(2) ends in "name0": "text0",
// "name1": "text1"}}; the names all differ, so the parsed map must hold exactly `names` entries.
std::string Resource(int64_t names) {
    std::string text =
        "{\"BaseSetupName\": \"Bench Setup\", \"ProductUid\": \"bench\", "
        "\"SetupProductCode\": \"bench_S\", \"ClientProductCode\": \"bench_C\", "
        "\"resource_map\": {";
    for (int64_t i = 0; i < names; ++i) {
        if (i > 0)
            text += ", ";
        const std::string n = std::to_string(i);
        text += "\"name" + n + "\": \"text" + n + "\"";
    }
    text += "}}";
    return text;
}

void Finish(benchmark::State& state, const std::string& text) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
    // One item is one name: 10 iterations over 1000 names count as 10000 items, so rates can be
    // compared across sizes.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_SettingsInstance(benchmark::State& state) {
    TextSource source(Resource(state.range(0)));
    Bootstrapper::Settings::SetSourceForTesting(&source);
    std::string text;
    source.ReadSettingsResource(text);
    size_t names = 0;
    for (auto _ : state) {
        // Without this reset only the first iteration would parse; the later ones would answer
        // from the finished record.
        Bootstrapper::Settings::ResetForTesting();
        names = Bootstrapper::Settings::Instance().resource_map.size();
    }
    // The source is a local of this function, so it is unregistered before it goes away.
    Bootstrapper::Settings::SetSourceForTesting(nullptr);
    Bootstrapper::Settings::ResetForTesting();
    if (names != static_cast<size_t>(state.range(0)))
        state.SkipWithError("names missing");
    Finish(state, text);
}
BENCHMARK(BM_SettingsInstance)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(300000)
    ->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
    const std::string text = Resource(state.range(0));
    for (auto _ : state) {
        // The document is destroyed at the end of each iteration, so its teardown is timed as
        // well.
        nlohmann::json document = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(document);
    }
    Finish(state, text);
}
BENCHMARK(BM_NlohmannParse)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(300000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
