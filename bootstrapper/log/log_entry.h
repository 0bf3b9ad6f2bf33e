// One finished log record and the levels a record can have.
#pragma once

#include <cstdint>
#include <string>

namespace ostv::log {

// Levels of a record; each prints as one letter of kLevelLetters.
enum Level : int32_t {
    LEVEL_NONE = 0,  // no statement uses it; sources with threshold 1 never write it
    LEVEL_DEBUG = 1,
    LEVEL_INFO = 2,
    LEVEL_WARNING = 3,
    LEVEL_ERROR = 4,
    LEVEL_FATAL = 5,
};

inline constexpr const char* kLevelLetters = "NDIWEF";
inline constexpr int32_t kMaxLevel = LEVEL_FATAL;

// One record as every sink sees it. A plain value: sinks that write later keep copies.
struct Entry {
    std::string source;  // the source's name
    std::string time;    // UTC, "YYYY-MM-DD hh:mm:ss.uuuuuu"
    int32_t level = 0;
    std::string file;     // empty unless the record was opened with a file and line
    int32_t line = 0;     // 0 unless given
    std::string message;  // the text streamed into the record
    int32_t tag = 0;      // carried for sinks; no sink prints it
    std::string thread;   // the calling thread's handle, "0x..." (CurrentThreadTag)
};

}  // namespace ostv::log
