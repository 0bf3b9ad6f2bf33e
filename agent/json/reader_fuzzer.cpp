// libFuzzer target: agent replies, settings and screen layouts through the reader, the typed
// getters and the writer (which must take whatever the reader accepts).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/json/getters.h"
#include "agent/json/reader.h"
#include "agent/json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    json::Object object;
    try {
        json::Reader::Read(object, std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const json::Exception&) {
        return 0;
    }
    std::string text;
    int number = 0;
    std::vector<std::string> strings;
    std::vector<int64_t> integers;
    json::StringMap map;
    std::vector<json::StringPair> pairs;
    for (auto it = object.begin(); it != object.end(); ++it) {
        json::GetJsonString(object, it.key(), text);
        json::GetJsonInt(object, it.key(), number);
        json::GetJsonStringArray(object, it.key(), strings);
        json::GetJsonInt64Array(object, it.key(), integers);
        json::GetJsonStringMap(object, it.key(), map);
        json::GetJsonOperations(object, it.key(), pairs);
    }
    text.clear();
    json::Writer::Write(object, text);
    json::Object again;
    json::Reader::Read(again, text);  // the writer's output is always valid JSON
    return 0;
}
