// libFuzzer target: the text rule of the "AnalyticsEnabled" preference, whose file the user (or
// any program of the user's) writes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "analytics/analytics_enabled.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // A text decided true stays true whatever follows it: nothing after the deciding character
    // is read.
    if (qva::analytics::TextBoolValue(text) && !qva::analytics::TextBoolValue(text + "\x01 no"))
        __builtin_trap();
    return 0;
}
