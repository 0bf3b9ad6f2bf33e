/*
 * Turns a request and its reply into one line of JSON and appends it to a file. Append numbers and
 * writes the line under mutex_, and leaves its content to FormatLine, which uses no state of the
 * object. Open may be called again to switch files.
 */
#include "tools/agent_sim/request_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

namespace AgentSim {

namespace {

using Json = nlohmann::ordered_json;

// With its default error handler dump throws on bytes that are not valid UTF-8, so the library's
// own check serves as the test.
bool IsUtf8(const std::string& text) {
    try {
        (void)Json(text).dump();
        return true;
    } catch (const Json::exception&) {
        return false;
    }
}

// The loop variable is unsigned so that bytes from 0x80 up cannot give a negative index; 0x0a
// becomes "0a".
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

RequestLog::~RequestLog() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool RequestLog::Open(const std::string& path, std::string* error) {
    // The mode counts only when the file is created; an existing file keeps its own. O_CLOEXEC
    // closes the descriptor in programs started by exec.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error) {
            *error = "cannot open the request log " + path + ": " + std::strerror(errno);
        }
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The old file is closed only once the new one is open, so a failed Open leaves logging as it
    // was. seq_ is not reset and counts on in the new file.
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = fd;
    return true;
}

std::string RequestLog::FormatLine(uint64_t seq, int64_t timeMs, const Request& request,
                                   const Reply& reply, const std::vector<std::string>& faults) {
    Json line = Json::object();
    line["seq"] = seq;
    line["time_ms"] = timeMs;
    line["transport"] = TransportName(request.transport);
    if (request.transport == Transport::kPipe) {
        line["pipe"] = request.pipeName;
    }
    line["method"] = request.method;
    line["path"] = request.target;
    Json headers = Json::object();
    for (const auto& [name, value] : request.headers) {
        // Names are compared exactly, so "Accept" twice with 1 and 2 gives "1, 2", while "accept"
        // gets its own member.
        if (headers.contains(name)) {
            headers[name] = headers[name].get<std::string>() + ", " + value;
        } else {
            headers[name] = value;
        }
    }
    line["headers"] = headers;
    line["body"] = request.body;
    if (!IsUtf8(request.body)) {
        line["body_hex"] = Hex(request.body);
    }
    line["body_size"] = request.body.size();
    line["rule"] = reply.rule;
    line["status"] = reply.status;
    line["faults"] = faults;
    // The indent of -1 keeps the object on one line, and line feeds inside strings are escaped.
    // With `replace`, invalid UTF-8 in a string becomes U+FFFD instead of making dump throw.
    return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void RequestLog::Append(const Request& request, const Reply& reply,
                        const std::vector<std::string>& faults) {
    // Held from numbering to writing, so the order in the file is the order of seq.
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) {
        return;
    }
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    std::string text = FormatLine(++seq_, now, request, reply, faults) + "\n";
    // O_APPEND and one write per line: readers never see half a line from a short write on a
    // local file; a failed write is reported, not retried (the log is a witness, not a store).
    ssize_t written = write(fd_, text.data(), text.size());
    if (written != static_cast<ssize_t>(text.size()) && !warned_) {
        warned_ = true;
        std::fprintf(stderr, "agent-sim: request log write failed: %s\n", std::strerror(errno));
    }
}

}  // namespace AgentSim
