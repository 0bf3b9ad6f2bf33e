// Helpers of the stand-in's tests: the shared temporary folders and file contents, raw HTTP and
// pipe clients that show exactly what came over the wire (including a reply cut short), a
// libcurl request made the way the agent client makes it, the request log reader, and a fixture
// that lays the stand-in out as a bundle and runs it as a process.
#pragma once

#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/string/ascii.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"
#include "tools/agent_sim/pipe_server.h"
#include "tools/agent_sim/sim_bundle.h"
#include "tools/agent_sim/sim_process.h"

namespace sim_test {

using Json = nlohmann::ordered_json;

// Every wait of these tests ends after this long at the latest.
inline constexpr int kBoundMs = 5000;

inline uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Temporary folders (0700 under /tmp, short, so pipe paths stay below 103 characters) and
// whole-file reads and writes are the shared ones of every test.
using ostv::testing::ReadFile;
using ostv::testing::TempFolder;
using ostv::testing::WriteFile;

// ---- raw peers ----------------------------------------------------------------------------

inline int ConnectTcp(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline int ConnectPipe(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Up to `count` bytes; fewer when the peer closes or nothing comes within `ms`. *closed tells
// whether the peer closed its end.
inline std::string ReadUpTo(int fd, size_t count, bool* closed = nullptr, int ms = kBoundMs) {
    std::string got;
    char buffer[65536];
    if (closed) {
        *closed = false;
    }
    while (got.size() < count) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, ms) <= 0) {
            break;
        }
        ssize_t n = recv(fd, buffer, std::min(sizeof buffer, count - got.size()), 0);
        if (n <= 0) {
            if (closed) {
                *closed = true;
            }
            break;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

struct HttpResult {
    bool connected = false;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string head;
    std::string body;  // what arrived after the head
    long contentLength = -1;
    bool complete = false;  // the whole announced body arrived
    bool closed = false;    // the server closed the connection
    uint64_t elapsedMs = 0;

    std::string Header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (Corvalen::String::Ascii::EqualNoCase(key, name)) {
                return value;
            }
        }
        return "";
    }
    Json JsonBody() const { return Json::parse(body, nullptr, false); }
};

// Parses what a server sent on one connection for one request.
inline HttpResult ParseHttpReply(const std::string& raw) {
    HttpResult result;
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
        return result;
    }
    result.head = raw.substr(0, end + 4);
    std::istringstream lines(raw.substr(0, end));
    std::string line;
    std::getline(lines, line);
    if (line.compare(0, 9, "HTTP/1.1 ") == 0) {
        result.status = std::atoi(line.c_str() + 9);
    }
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            result.headers.emplace_back(line.substr(0, colon), value);
        }
    }
    result.body = raw.substr(end + 4);
    std::string length = result.Header("Content-Length");
    if (!length.empty()) {
        result.contentLength = std::atol(length.c_str());
        if (static_cast<long>(result.body.size()) > result.contentLength) {
            result.body.resize(static_cast<size_t>(result.contentLength));
        }
        result.complete = static_cast<long>(result.body.size()) == result.contentLength;
    }
    return result;
}

// One request on a fresh connection ("Connection: close"), read to the server's close.
inline HttpResult Http(uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body = "",
                       const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    uint64_t start = NowMs();
    int fd = ConnectTcp(port);
    HttpResult result;
    if (fd < 0) {
        return result;
    }
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) {
        request += name + ": " + value + "\r\n";
    }
    if (!body.empty()) {
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "Connection: close\r\n\r\n" + body;
    SendAll(fd, request);
    bool closed = false;
    std::string raw = ReadUpTo(fd, 1 << 24, &closed);
    close(fd);
    result = ParseHttpReply(raw);
    result.connected = true;
    result.closed = closed;
    result.elapsedMs = NowMs() - start;
    return result;
}

struct PipeResult {
    bool connected = false;
    uint32_t announced = 0;  // the reply frame's length
    std::string payload;     // what arrived of it
    bool complete = false;
    bool closed = false;

    int32_t Status() const {
        if (payload.size() < 4) {
            return 0;
        }
        const auto* b = reinterpret_cast<const unsigned char*>(payload.data());
        return static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 |
                                    static_cast<uint32_t>(b[3]) << 24);
    }
    // The body as the client reads it: after the status, a final NUL dropped.
    std::string Body() const {
        std::string body = payload.size() > 4 ? payload.substr(4) : "";
        if (!body.empty() && body.back() == '\0') {
            body.pop_back();
        }
        return body;
    }
};

// One raw request message over a pipe connection: a frame out, a frame back.
inline PipeResult PipeRaw(const std::string& path, const std::string& message) {
    PipeResult result;
    int fd = ConnectPipe(path);
    if (fd < 0) {
        return result;
    }
    result.connected = true;
    SendAll(fd, AgentSim::MakeFrame(message));
    bool closed = false;
    std::string header = ReadUpTo(fd, 4, &closed);
    if (header.size() == 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(header.data());
        result.announced = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
        result.payload = ReadUpTo(fd, result.announced, &closed);
        result.complete = result.payload.size() == result.announced;
    }
    result.closed = closed;
    close(fd);
    return result;
}

// The request message of the client's pipe transport.
inline std::string PipeMessage(const std::string& method, const std::string& path,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               const std::string& body) {
    std::string message = method + std::string(1, '\0') + path + std::string(1, '\0');
    for (const auto& [name, value] : headers) {
        message += name + ":" + value + "\n";
    }
    message += std::string(1, '\0') + body + std::string(1, '\0');
    return message;
}

inline PipeResult Pipe(const std::string& path, const std::string& method,
                       const std::string& target, const std::string& body = "",
                       const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return PipeRaw(path, PipeMessage(method, target, headers, body));
}

// ---- libcurl, set up as the agent client sets it up ---------------------------------------

struct CurlResult {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

inline size_t CurlWrite(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

inline CurlResult Curl(uint16_t port, const std::string& method, const std::string& path,
                       const std::string& body, const std::string& token) {
    CurlResult result;
    CURL* curl = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "calyxor-agent/1.0");
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(kBoundMs));
    curl_slist* lines = nullptr;
    lines = curl_slist_append(lines, ("Authorization: " + token).c_str());
    lines = curl_slist_append(lines, ("pid: " + std::to_string(getpid())).c_str());
    if (!body.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        lines = curl_slist_append(lines, "Content-Type: text/plain");
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    result.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_slist_free_all(lines);
    curl_easy_cleanup(curl);
    return result;
}

// ---- the probe's text scan, as the client reads the GET "/agent" reply ----------------------

// The value of "key": the key in quotes anywhere; from two characters behind its closing quote
// the next quote opens the value, which ends at the next quote not behind a backslash.
inline bool ScanString(const std::string& body, const std::string& key, std::string* value) {
    size_t at = body.find("\"" + key + "\"");
    if (at == std::string::npos) {
        return false;
    }
    size_t from = at + key.size() + 2 + 2;
    if (from > body.size()) {
        return false;
    }
    size_t open = body.find('"', from);
    if (open == std::string::npos) {
        return false;
    }
    size_t close = open + 1;
    while (close < body.size() && !(body[close] == '"' && body[close - 1] != '\\')) {
        ++close;
    }
    if (close >= body.size()) {
        return false;
    }
    *value = body.substr(open + 1, close - open - 1);
    return true;
}

inline bool ScanPid(const std::string& body, long* pid) {
    size_t at = body.find("\"pid\"");
    if (at == std::string::npos) {
        return false;
    }
    size_t i = at + 5;
    while (i < body.size() && body[i] != '-' && body[i] != '.' && !std::isdigit(body[i])) {
        ++i;
    }
    bool negative = i < body.size() && body[i] == '-';
    size_t start = i + (negative ? 1 : 0);
    size_t end = start;
    long value = 0;
    while (end < body.size() && std::isdigit(body[end])) {
        value = value * 10 + (body[end] - '0');
        ++end;
    }
    if (end == start && !negative) {
        return false;
    }
    *pid = negative ? -value : value;
    return true;
}

// ---- processes -----------------------------------------------------------------------------

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...), or 0 when there is no such process.
inline char ProcessState(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '\0';
}

// The parent's pid, or -1 when there is no such process.
inline long ParentPid(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(text.substr(close + 2));
    char state = 0;
    long parent = -1;
    fields >> state >> parent;
    return parent;
}

// Bounded wait until `pid` has ended: gone, or a zombie its parent has yet to collect.
inline bool WaitUntilEnded(long pid, int ms = kBoundMs) {
    const uint64_t deadline = NowMs() + static_cast<uint64_t>(ms);
    for (;;) {
        const char state = ProcessState(pid);
        if (state == '\0' || state == 'Z' || state == 'X') {
            return true;
        }
        if (NowMs() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// ---- the request log -----------------------------------------------------------------------

inline std::vector<Json> ReadLog(const std::string& path) {
    std::vector<Json> entries;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        entries.push_back(Json::parse(line, nullptr, false));
    }
    return entries;
}

// The entries of `log` for `method` requests of `target` (path and query as sent), in order.
inline std::vector<Json> FindRequests(const std::vector<Json>& log, const std::string& method,
                                      const std::string& target) {
    std::vector<Json> found;
    for (const Json& entry : log) {
        if (entry.is_object() && entry.value("method", "") == method &&
            entry.value("path", "") == target) {
            found.push_back(entry);
        }
    }
    return found;
}

// Bounded wait until the log at `path` holds at least `count` such requests; returns them (fewer
// when the wait ran out). Every line is in the log before its reply goes out.
inline std::vector<Json> WaitForRequests(const std::string& path, const std::string& method,
                                         const std::string& target, size_t count = 1,
                                         int ms = kBoundMs) {
    const uint64_t deadline = NowMs() + static_cast<uint64_t>(ms);
    for (;;) {
        std::vector<Json> found = FindRequests(ReadLog(path), method, target);
        if (found.size() >= count || NowMs() >= deadline) {
            return found;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// ---- the stand-in as a process --------------------------------------------------------------

// Lays the stand-in out in a temporary folder and runs it from there. Everything is removed and
// the process collected at the end, whatever the test did.
class SimFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        std::string error;
        ASSERT_TRUE(
            AgentSim::LayOutBundle(AGENT_SIM_EXECUTABLE, dir_.path(), config_, &bundle_, &error))
            << error;
        logPath_ = dir_.File("requests.jsonl");
    }
    // A stand-in still running is ended in order, so a sanitizer build checks its exit too.
    void TearDown() override {
        if (process_.running()) {
            int status = -1;
            process_.Terminate(kBoundMs, &status);
            EXPECT_EQ(status, 0) << "the stand-in did not end cleanly";
        }
        process_.Kill();
    }

    // Starts it with the request log and `arguments`; waits for the port file.
    void Launch(std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.begin(), "--log=" + logPath_);
        std::string error;
        ASSERT_TRUE(process_.Start(bundle_, arguments, &error)) << error;
        ASSERT_EQ(process_.portFile(), PortFile());
        ASSERT_TRUE(process_.WaitForPort(kBoundMs, &port_)) << "no port file at " << PortFile();
    }
    std::string PortFile() const { return dir_.File("Agent.dat"); }
    std::string FirstPipe() const { return AgentSim::FirstPipeName(bundle_, port_); }
    std::string SecondPipe() const { return AgentSim::SecondPipeName(bundle_); }
    std::vector<Json> Log() const { return ReadLog(logPath_); }

    // Adds rules before the script's through the control endpoint.
    void AddRules(const Json& rules) {
        HttpResult reply = Http(port_, "POST", "/__sim/rules", rules.dump());
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    // The agent's token, from the probe.
    std::string Token() {
        std::string token;
        ScanString(Http(port_, "GET", "/agent").body, "authorization", &token);
        return token;
    }

    TempFolder dir_{"ostv-sim"};
    Json config_ = Json::object();  // written into the bundle (set before SetUp runs)
    std::string bundle_;
    std::string logPath_;
    uint16_t port_ = 0;
    AgentSim::SimProcess process_;
};

}  // namespace sim_test
