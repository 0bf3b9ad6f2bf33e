// The download servers' stand-in: one process serving several "servers" on 127.0.0.1, each on a
// port of its own, all with the same files. GET and HEAD of a file's path answer its bytes;
// a Range header ("bytes=first-last", "bytes=first-", "bytes=-suffix") gets 206 with a
// Content-Range, an unsatisfiable one 416, any other path 404.
//
// Each server has its own faults (ServerOptions): it can ignore Range (200 and the whole file),
// wait before answering, throttle its bodies, cut the connection after some body bytes (for
// every answer or only the first few), answer scripted statuses, or redirect every request to
// another address. Every request is logged (RequestRecord).
//
//     DownloadServer::Server servers;
//     std::string error;
//     ASSERT_TRUE(servers.Start(3, &error)) << error;
//     servers.AddFile("/data/file.bin", bytes);
//     DownloadServer::ServerOptions broken;
//     broken.honourRange = false;
//     servers.SetOptions(1, broken);
//     ... fetch servers.Url(0, "/data/file.bin") ...
//
// Files come from memory (AddFile) or from a folder on disk (ServeFolder: every regular file
// below it, by its path relative to the folder, read as it is requested). AddSplitFile lays a
// file out as the streaming transport reads it (LaySplitLayout) and adds its parts.
//
// The servers stop together: on Stop, or once none has had a request for the idle limit.
//
// Threads: requests are served on the servers' own threads, several at once. Every member may be
// called from any thread; options and files apply to requests that arrive afterwards. The
// destructor stops the servers and joins their threads. The serving threads block SIGPIPE.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/stub_server/stub_server.h"

namespace DownloadServer {

struct ServerOptions {
    bool honourRange = true;       // false: every answer is 200 with the whole file
    uint32_t delayMs = 0;          // wait before answering (ends early on Stop)
    uint64_t bytesPerSecond = 0;   // body throttle; 0: as fast as possible
    int64_t closeAfterBytes = -1;  // cut the connection after this many body bytes; -1: never
    int32_t closeCount = -1;       // how many answers are cut (-1: every one)
    std::deque<int> script;        // statuses for the next requests, one each; 0 serves the file
    int status = 0;                // once the script is used up: 0 serves the file, else this
    std::string redirectTo;        // non-empty: 302 to this prefix followed by the request's path
};

// One request, logged as it arrives; the answer's fields are filled in once it is decided.
struct RequestRecord {
    size_t id = 0;   // 1 for the first request the servers got, and so on
    int server = 0;  // index of the server that got it
    std::string method;
    std::string path;
    std::string range;      // the Range header as sent, "" without one
    int status = 0;         // the status answered (0 while it is not decided)
    int64_t bodyBytes = 0;  // body bytes the answer was to carry
    bool cut = false;       // the connection was to be cut inside the body
};

// The parts of `data` in the split layout with digests: the data cut into blocks of `md5Size`
// bytes (the last may be shorter), each followed by the 32 lower-case hexadecimal digits of its
// MD5; that stream cut into parts of splitSize + (splitSize / md5Size) × 32 bytes. Part k is
// named "<name>.<k>". Empty for a size that is not positive.
std::vector<std::pair<std::string, std::string>> LaySplitLayout(const std::string& name,
                                                                const std::string& data,
                                                                int32_t md5Size, int32_t splitSize);

class Server {
public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts `count` servers on free ports (or on `ports`, when given, one per server) with
    // default options. False with *error when one cannot listen (none is left running) or the
    // servers were started before.
    bool Start(int count, std::string* error, const std::vector<uint16_t>& ports = {});
    int count() const { return static_cast<int>(cores_.size()); }
    uint16_t port(int server) const;
    // "http://127.0.0.1:<port of the server>" followed by `path`.
    std::string Url(int server, const std::string& path = "") const;

    // Applies to the server's requests from now on; false for an unknown index.
    bool SetOptions(int server, const ServerOptions& options);
    ServerOptions Options(int server) const;
    // Stop once no server has had a request for this long (0: never, the start value).
    void SetIdleExit(uint32_t milliseconds);

    // Serves `bytes` under `path` (a path starting with "/").
    void AddFile(const std::string& path, std::string bytes);
    // Serves every regular file below `folder` under "/" and its relative path.
    void ServeFolder(const std::string& folder);
    // Adds the parts of LaySplitLayout("<path>", data, ...) under their names.
    void AddSplitFile(const std::string& path, const std::string& data, int32_t md5Size,
                      int32_t splitSize);

    // One line per request on a serving thread. Set it before Start.
    void SetLogger(std::function<void(const std::string& line)> logger);

    // Ends stalls and throttles at once, stops every server and joins. Idempotent.
    void Stop();
    // Waits until the servers have stopped (by Stop or the idle limit); false on time-out.
    bool WaitUntilStopped(std::chrono::milliseconds timeout);

    std::vector<RequestRecord> Requests() const;
    size_t RequestCount() const;
    // Waits until at least `count` requests have arrived; false on time-out.
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
    void ClearRequests();

private:
    struct Content;

    void Handle(int server, const httplib::Request& request, httplib::Response& response);
    std::shared_ptr<const Content> Find(const std::string& path) const;
    void Arrived();
    void Finished();
    void Watch();

    std::vector<std::unique_ptr<StubServer::Core>> cores_;
    std::function<void(const std::string&)> logger_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ServerOptions> options_;                           // under mutex_
    std::vector<int32_t> cutsMade_;                                // under mutex_
    std::map<std::string, std::shared_ptr<const Content>> files_;  // under mutex_
    std::string folder_;                                           // under mutex_
    std::vector<RequestRecord> requests_;                          // under mutex_
    size_t requestCount_ = 0;                                      // under mutex_
    int inFlight_ = 0;                                             // under mutex_
    std::chrono::steady_clock::time_point lastActivity_;           // under mutex_
    uint32_t idleExitMs_ = 0;                                      // under mutex_
    bool started_ = false;                                         // under mutex_
    bool stopping_ = false;                                        // under mutex_
    bool stopped_ = false;                                         // under mutex_
    std::thread watcher_;
    std::mutex stopMutex_;
};

}  // namespace DownloadServer
