// libFuzzer target: a process's /proc/<pid>/stat record, which any process shapes through the
// command name it gives itself (blanks and parentheses included), read the way the instance
// check and the process watch read it (ParseProcessStat, ParseStatFields).
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/launch/launch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string command;
    std::vector<std::string> fields;
    const bool split = Platform::Launch::ParseStatFields(text, &command, &fields);
    if (split && (command.size() > text.size() || fields.empty()))
        std::abort();
    // The clock values the system may give, the extremes included.
    for (const auto& [boot, ticks] :
         {std::pair<int64_t, long>{1700000000, 100}, std::pair<int64_t, long>{INT64_MAX, 1},
          std::pair<int64_t, long>{0, 0}}) {
        Platform::Launch::ProcessStat stat;
        const bool parsed = Platform::Launch::ParseProcessStat(text, boot, ticks, &stat);
        if (parsed && (!split || fields.size() < 20 || stat.command != command))
            std::abort();
        if (parsed && stat.startTimeUnix < 0)
            std::abort();
    }
    return 0;
}
