// libFuzzer target for the HTTP-date parser: outside text from HTTP headers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/time/http_date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const Corvalen::Time::Timestamp time = Corvalen::Time::ParseHttpDate(text.data());
    char formatted[64];
    Corvalen::Time::FormatHttpDate(time, formatted, sizeof formatted);
    return 0;
}
