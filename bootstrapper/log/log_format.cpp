#include "bootstrapper/log/log_format.h"

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

namespace ostv::log {
namespace {

// Plain arrays: nothing to construct or destroy, so logging from any point of a thread's life
// (thread-exit destructors included) finds them usable.
thread_local char t_timestamp[kTimestampBufferSize];
thread_local char t_threadText[kThreadTextBufferSize];

uintptr_t HandleValue(pthread_t handle) {
    if constexpr (std::is_integral_v<pthread_t> || std::is_pointer_v<pthread_t>) {
        return (uintptr_t)handle;
    } else {
        uintptr_t value = 0;
        std::memcpy(&value, &handle,
                    sizeof(value) < sizeof(handle) ? sizeof(value) : sizeof(handle));
        return value;
    }
}

}  // namespace

char LevelLetter(int32_t level) {
    if (level < 0 || level > kMaxLevel)
        return '?';
    return kLevelLetters[level];
}

std::ostream& FormatLogLine(std::ostream& out, const Entry& entry) {
    out << LevelLetter(entry.level) << ' ' << entry.time << " [" << entry.source << "] {"
        << entry.thread << "} " << entry.message;
    if (!entry.file.empty()) {
        out << " (" << entry.file << ':' << std::to_string(entry.line) << ')';
    }
    return out;
}

void FormatLogTimestamp(Corvalen::Time::Timestamp time, char* buffer) {
    Corvalen::Time::CalendarTime calendar{};
    Corvalen::Time::ToCalendar(time, calendar);
    // Formatted with room to spare, then cut to the buffer (only a year beyond 9999 could need
    // it, which a Timestamp cannot hold).
    char text[96];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%06d",
                  static_cast<int>(calendar.year), static_cast<int>(calendar.month),
                  static_cast<int>(calendar.day), static_cast<int>(calendar.hour),
                  static_cast<int>(calendar.minute), static_cast<int>(calendar.second),
                  static_cast<int>(calendar.nanoseconds / 1000));
    std::snprintf(buffer, kTimestampBufferSize, "%.26s", text);
}

const char* MakeLogTimestamp() {
    FormatLogTimestamp(Corvalen::Time::GetTime(), t_timestamp);
    return t_timestamp;
}

const char* CurrentThreadTag() {
    const uintptr_t value = HandleValue(pthread_self());
    if (value == 0) {
        std::snprintf(t_threadText, kThreadTextBufferSize, "%s", "{Not-any-thread}");
    } else {
        std::snprintf(t_threadText, kThreadTextBufferSize, "0x%jx", static_cast<uintmax_t>(value));
    }
    return t_threadText;
}

}  // namespace ostv::log
