/*
 * Prints entries to standard error through one reused line buffer.
 */
#include "bootstrapper/log/sink.h"

#include <cstdio>

#include "bootstrapper/log/log_format.h"

namespace ostv::log {

void DebugSink::WriteEntry(const Entry& entry) {
    FormatLogLine(line_, entry);
    std::fprintf(stderr, "%s\n", line_.str().c_str());
    std::fflush(stderr);
    line_.str(std::string());
    // str() keeps error flags, which would block later lines.
    line_.clear();
}

}  // namespace ostv::log
