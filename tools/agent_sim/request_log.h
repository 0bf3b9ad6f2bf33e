// The request log: one JSON object a line for every request the stand-in answered (control
// requests excepted), appended and written with one write(2) each, so a reader sees every line
// whole as soon as the reply is on its way (each line is written before its reply is sent).
//
// A line: {"seq", "time_ms" (wall clock, ms since 1970), "transport", "pipe" (pipe requests),
// "method", "path" (the target as sent), "headers" (object; repeated names joined with ", "),
// "body" (text; bytes that are not UTF-8 replaced), "body_hex" (only when the body is not UTF-8),
// "body_size", "rule", "status", "faults" (list of the faults applied, e.g. "delay", "drop")}.
//
// The file is created with mode 0600: it holds the Authorization header values as sent.
//
// Threads: Append may be called from any thread; a mutex keeps lines and numbers in order.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tools/agent_sim/sim_request.h"

namespace AgentSim {

class RequestLog {
public:
    RequestLog() = default;
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // Opens (creating) `path` for appending. False with *error when it cannot.
    bool Open(const std::string& path, std::string* error);
    bool IsOpen() const { return fd_ >= 0; }

    // Writes one line; does nothing when no file is open. Failures are reported on stderr once.
    void Append(const Request& request, const Reply& reply, const std::vector<std::string>& faults);

    // The line Append would write for `seq`, without its line feed (exposed for tests).
    static std::string FormatLine(uint64_t seq, int64_t timeMs, const Request& request,
                                  const Reply& reply, const std::vector<std::string>& faults);

private:
    std::mutex mutex_;
    int fd_ = -1;          // owned
    uint64_t seq_ = 0;     // guarded by mutex_
    bool warned_ = false;  // guarded by mutex_
};

}  // namespace AgentSim
