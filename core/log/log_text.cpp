// The texts of the log: time stamps, the start banner, the day header and the machine name.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log/log_internal.h"
#include "platform/machine_name/machine_name.h"

namespace Corvalen::Log::internal {
namespace {

constexpr const char kRule[] = "#-----------------------------------------------------------";
static_assert(sizeof kRule - 1 == 60, "a rule is '#' and 59 '-'");

constexpr const char kUnknownMachine[] = "<unknown>";

// The length of the longest prefix of `text` (of `length` bytes) within `limit` bytes that does
// not end inside a UTF-8 sequence.
size_t Utf8Prefix(const char* text, size_t length, size_t limit) {
    if (length <= limit)
        return length;
    size_t cut = limit;
    // Step back over continuation bytes to the lead byte of the character that was split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

char* NewText(const char* format, ...) __attribute__((format(printf, 1, 2)));
char* NewText(const char* format, ...) {
    char* text = static_cast<char*>(std::malloc(kBannerTextSize));
    if (text == nullptr)
        return nullptr;
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, kBannerTextSize, format, args);
    va_end(args);
    return text;
}

}  // namespace

int32_t FormatTimestamp(Time::Timestamp time, char* out, size_t capacity) {
    Time::CalendarTime c;
    Time::ToCalendar(time, c);
    const int n = std::snprintf(out, capacity, "%02d:%02d:%02d.%04d ", c.hour, c.minute, c.second,
                                c.nanoseconds / 100000);
    if (n < 0)
        return 0;
    return static_cast<size_t>(n) < capacity ? n : static_cast<int32_t>(capacity) - 1;
}

void GetMachineNameText(char* out) {
    std::string name;
    if (!Platform::MachineName::GetMachineName(&name) || name.empty()) {
        std::memcpy(out, kUnknownMachine, sizeof kUnknownMachine);
        return;
    }
    const size_t length = Utf8Prefix(name.data(), name.size(), kMaxMachineNameLength);
    std::memcpy(out, name.data(), length);
    out[length] = '\0';
}

char* FormatStartBanner(Time::Timestamp start) {
    Time::CalendarTime c;
    Time::ToCalendar(start, c);
    char machine[kMaxMachineNameLength + 1];
    GetMachineNameText(machine);
    return NewText(
        "\n%s\n# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d\n# system: %s\n%s\n", kRule,
        c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanoseconds / 100000, machine, kRule);
}

char* FormatDayHeader(Time::Timestamp now) {
    Time::CalendarTime c;
    Time::ToCalendar(now, c);
    char machine[kMaxMachineNameLength + 1];
    GetMachineNameText(machine);
    return NewText("\n%s\n# %04d-%02d-%02d\n# system: %s\n%s\n", kRule, c.year, c.month, c.day,
                   machine, kRule);
}

}  // namespace Corvalen::Log::internal
