// libFuzzer target: property lists from outside (Info.plist of a bundle on disk, a hand-off file
// planted in the shared temporary folder) through the reader and the typed getters.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/plist/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Platform::Plist::Document document;
    if (!document.Parse(reinterpret_cast<const char*>(data), size)) {
        return 0;
    }
    std::string text;
    int64_t number = 0;
    bool flag = false;
    for (const std::string& key : document.Keys()) {
        document.GetString(key.c_str(), &text);
        document.GetInteger(key.c_str(), &number);
        document.GetBoolean(key.c_str(), &flag);
    }
    document.ToXml(&text);
    return 0;
}
