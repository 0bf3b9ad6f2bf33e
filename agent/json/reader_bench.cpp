// What json::Reader costs beside nlohmann's own parse of the same text into its plain (sorted,
// unordered-insert) document, which is the yardstick: the reader checks duplicate names and
// depth and keeps document order on top of that, and should stay within twice its time.
//
// Shapes, each from 1k to 1M elements: one object of N members; an object holding an array of
// N small objects; and an array of N empty objects (the shape of a reply padded with "{}").
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "agent/json/reader.h"

namespace {

// {"m0": "v0", "m1": 1, ...}: names of growing length, string and number values.
std::string ObjectOfMembers(int64_t count) {
    std::string text = "{";
    for (int64_t i = 0; i < count; ++i) {
        if (i > 0)
            text += ",";
        const std::string n = std::to_string(i);
        text += "\"member" + n + "\":";
        text += (i % 2 == 0) ? "\"value" + n + "\"" : n;
    }
    text += "}";
    return text;
}

// {"items": [{"id": 0, "name": "item0", "flag": true}, ...]}
std::string ArrayOfObjects(int64_t count) {
    std::string text = "{\"items\":[";
    for (int64_t i = 0; i < count; ++i) {
        if (i > 0)
            text += ",";
        const std::string n = std::to_string(i);
        text += "{\"id\":" + n + ",\"name\":\"item" + n + "\",\"flag\":true}";
    }
    text += "]}";
    return text;
}

// {"a": [{}, {}, ...]}
std::string EmptyObjects(int64_t count) {
    std::string text = "{\"a\":[";
    for (int64_t i = 0; i < count; ++i)
        text += i > 0 ? ",{}" : "{}";
    text += "]}";
    return text;
}

using Maker = std::string (*)(int64_t);

void Finish(benchmark::State& state, const std::string& text) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Reader(benchmark::State& state, Maker make) {
    const std::string text = make(state.range(0));
    for (auto _ : state) {
        json::Object object;
        json::Reader::Read(object, text);
        benchmark::DoNotOptimize(object);
    }
    Finish(state, text);
}

void Nlohmann(benchmark::State& state, Maker make) {
    const std::string text = make(state.range(0));
    for (auto _ : state) {
        nlohmann::json object = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(object);
    }
    Finish(state, text);
}

void Sizes(benchmark::internal::Benchmark* b) {
    b->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK_CAPTURE(Reader, ObjectOfMembers, ObjectOfMembers)->Apply(Sizes);
BENCHMARK_CAPTURE(Nlohmann, ObjectOfMembers, ObjectOfMembers)->Apply(Sizes);
BENCHMARK_CAPTURE(Reader, ArrayOfObjects, ArrayOfObjects)->Apply(Sizes);
BENCHMARK_CAPTURE(Nlohmann, ArrayOfObjects, ArrayOfObjects)->Apply(Sizes);
BENCHMARK_CAPTURE(Reader, EmptyObjects, EmptyObjects)->Apply(Sizes);
BENCHMARK_CAPTURE(Nlohmann, EmptyObjects, EmptyObjects)->Apply(Sizes);

BENCHMARK_MAIN();
