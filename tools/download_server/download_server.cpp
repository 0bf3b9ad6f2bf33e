/*
 * Serves files from memory or a folder on several loopback HTTP servers, each of which can be told
 * to delay, throttle, cut, redirect or fail its answers. Start creates one core per server, and
 * each core passes its requests to Handle with the server's index. Handle records the request,
 * picks the answer, and for file bytes leaves a content provider behind that runs after it has
 * returned. Arrived and Finished bracket a request so that Watch counts idle time only while none
 * is in flight. Files, options and records are shared under mutex_, changed_ wakes those who wait
 * on them, and stopMutex_ keeps Start and Stop apart.
 */
#include "tools/download_server/download_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "core/hash/md5.h"

namespace DownloadServer {
namespace {

// Bounds a single write and sizes the read buffer, so a large disk file is sent without being
// loaded whole.
constexpr size_t kChunkBytes = 256 * 1024;

struct ByteSpan {
    int64_t first = 0;
    int64_t length = 0;
};

// In Handle kNone leads to 200 with the whole file, kSatisfiable to 206 with the span, and
// kUnsatisfiable to 416 without file bytes.
enum class RangeAnswer { kNone, kSatisfiable, kUnsatisfiable };

// One range of "bytes=first-last", "bytes=first-" or "bytes=-suffix" against a file of `size`
// bytes. A header of another form (several ranges, another unit) counts as none: the whole file.
RangeAnswer ParseRange(const std::string& header, int64_t size, ByteSpan* span) {
    constexpr char kUnit[] = "bytes=";
    if (header.compare(0, sizeof kUnit - 1, kUnit) != 0)
        return RangeAnswer::kNone;
    const std::string spec = header.substr(sizeof kUnit - 1);
    const size_t dash = spec.find('-');
    if (dash == std::string::npos || spec.find(',') != std::string::npos)
        return RangeAnswer::kNone;
    auto number = [](const std::string& text, int64_t* out) {
        // Eighteen digits stay below the int64_t limit of about 9.2e18, so the sum below can't
        // overflow. Longer text fails, and the header then counts as none.
        if (text.empty() || text.size() > 18)
            return false;
        int64_t value = 0;
        for (const char c : text) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        *out = value;
        return true;
    };
    const std::string firstText = spec.substr(0, dash);
    const std::string lastText = spec.substr(dash + 1);
    int64_t first = 0;
    // This end holds when the header names none: of 10 bytes, "bytes=4-" gives 4 to 9 and
    // "bytes=-3" gives 7 to 9.
    int64_t last = size - 1;
    if (firstText.empty()) {
        int64_t suffix = 0;
        if (!number(lastText, &suffix))
            return RangeAnswer::kNone;
        if (suffix == 0 || size == 0)
            return RangeAnswer::kUnsatisfiable;
        // A suffix longer than the file is held at 0 and so covers the whole file, still as a
        // satisfiable range.
        first = std::max<int64_t>(0, size - suffix);
    } else {
        if (!number(firstText, &first))
            return RangeAnswer::kNone;
        if (!lastText.empty() && !number(lastText, &last))
            return RangeAnswer::kNone;
        if (last < first)
            return RangeAnswer::kNone;
        if (first >= size)
            return RangeAnswer::kUnsatisfiable;
        // An end past the file is pulled in: "bytes=2-100" of 10 bytes becomes 2 to 9, a length of
        // 8.
        last = std::min(last, size - 1);
    }
    span->first = first;
    span->length = last - first + 1;
    return RangeAnswer::kSatisfiable;
}

// Writes two lower-case digits per byte, high half first. The 16 bytes of an MD5 digest give 32
// characters, the figure LaySplitLayout reckons with.
std::string HexDigest(const char* data, size_t length) {
    uint8_t digest[Corvalen::Hash::kMD5DigestSize];
    Corvalen::Hash::MD5Buffer(digest, data, static_cast<int32_t>(length));
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t byte : digest) {
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text;
}

}  // namespace

// A file's bytes: in memory, or a file on disk read as it is sent.
struct Server::Content {
    std::string memory;
    std::string diskPath;  // non-empty: read from here
    // Set for both kinds of content, so ranges and headers are worked out without asking where the
    // bytes are.
    int64_t size = 0;
};

// Puts the hex digest of each block of md5Size bytes right behind the block, then cuts the result
// into numbered parts. With 10 bytes, md5Size 4 and splitSize 8, the blocks of 4, 4 and 2 bytes
// plus three digests make 106 bytes, cut into "name.0" with 72 and "name.1" with 34. Empty data
// gives no parts.
std::vector<std::pair<std::string, std::string>> LaySplitLayout(const std::string& name,
                                                                const std::string& data,
                                                                int32_t md5Size,
                                                                int32_t splitSize) {
    std::vector<std::pair<std::string, std::string>> parts;
    // A zero md5Size would divide by zero below and keep the block loop from advancing.
    if (md5Size <= 0 || splitSize <= 0)
        return parts;
    std::string stored;
    stored.reserve(data.size() + (data.size() / md5Size + 1) * 32);
    for (size_t at = 0; at < data.size(); at += static_cast<size_t>(md5Size)) {
        const size_t length = std::min(static_cast<size_t>(md5Size), data.size() - at);
        stored.append(data, at, length);
        stored += HexDigest(data.data() + at, length);
    }
    // splitSize counts data bytes only, so room for the digests of the blocks in a part is added:
    // 8 + (8 / 4) * 32 = 72.
    const size_t partBytes =
        static_cast<size_t>(splitSize) + static_cast<size_t>(splitSize / md5Size) * 32;
    for (size_t at = 0, k = 0; at < stored.size(); at += partBytes, ++k) {
        parts.emplace_back(name + "." + std::to_string(k), stored.substr(at, partBytes));
    }
    return parts;
}

Server::Server() = default;

Server::~Server() {
    Stop();
}

// Works once per object: started_ stays set even when a core fails to start, so a second call is
// refused. Holding stopMutex_ throughout keeps Stop from walking cores_ while it is being filled.
bool Server::Start(int count, std::string* error, const std::vector<uint16_t>& ports) {
    std::lock_guard<std::mutex> stopLock(stopMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_ || count < 1) {
            if (error != nullptr)
                *error = started_ ? "the servers were started before" : "no server to start";
            return false;
        }
        started_ = true;
        // The per-server entries must exist before the first core starts, since Handle indexes
        // them without a check.
        options_.assign(static_cast<size_t>(count), ServerOptions{});
        cutsMade_.assign(static_cast<size_t>(count), 0);
        lastActivity_ = std::chrono::steady_clock::now();
    }
    for (int i = 0; i < count; ++i) {
        auto core = std::make_unique<StubServer::Core>();
        // Servers beyond the end of `ports` ask for port 0, which means a free one.
        const uint16_t port =
            static_cast<size_t>(i) < ports.size() ? ports[static_cast<size_t>(i)] : 0;
        const bool ok = core->Start(
            port, StubServer::Methods::kGetPostPutDelete,
            [this, i](const httplib::Request& request, httplib::Response& response) {
                Handle(i, request, response);
            },
            0, [] {}, error);
        if (!ok) {
            // All or nothing: the servers already running are stopped again, and stopped_ lets
            // WaitUntilStopped return.
            for (auto& started : cores_)
                started->Stop();
            cores_.clear();
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
            return false;
        }
        cores_.push_back(std::move(core));
    }
    // Started last because Watch walks cores_, which must not change from here on.
    watcher_ = std::thread([this] { Watch(); });
    return true;
}

uint16_t Server::port(int server) const {
    if (server < 0 || server >= count())
        return 0;
    return cores_[static_cast<size_t>(server)]->port();
}

std::string Server::Url(int server, const std::string& path) const {
    return std::string("http://") + StubServer::kLoopback + ":" + std::to_string(port(server)) +
           path;
}

// Usable only after Start, which creates the entries; before that every index is refused. Requests
// already past their copy of the options keep the old ones.
bool Server::SetOptions(int server, const ServerOptions& options) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (server < 0 || static_cast<size_t>(server) >= options_.size())
        return false;
    options_[static_cast<size_t>(server)] = options;
    // New options get their full closeCount again.
    cutsMade_[static_cast<size_t>(server)] = 0;
    return true;
}

// Gives the current state, so script entries already used up by requests are gone from it.
ServerOptions Server::Options(int server) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (server < 0 || static_cast<size_t>(server) >= options_.size())
        return ServerOptions{};
    return options_[static_cast<size_t>(server)];
}

void Server::SetIdleExit(uint32_t milliseconds) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        idleExitMs_ = milliseconds;
        // The idle time counts from this call, not from the last request, so a short limit can't
        // expire at once.
        lastActivity_ = std::chrono::steady_clock::now();
    }
    // Watch may be waiting without a deadline and has to work out a new one.
    changed_.notify_all();
}

void Server::AddFile(const std::string& path, std::string bytes) {
    auto content = std::make_shared<Content>();
    content->size = static_cast<int64_t>(bytes.size());
    content->memory = std::move(bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces an earlier file of the same path; an answer still being sent holds its own shared
    // pointer to the old bytes.
    files_[path] = std::move(content);
}

void Server::ServeFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    folder_ = folder;
}

void Server::AddSplitFile(const std::string& path, const std::string& data, int32_t md5Size,
                          int32_t splitSize) {
    for (auto& [name, bytes] : LaySplitLayout(path, data, md5Size, splitSize))
        AddFile(name, std::move(bytes));
}

void Server::SetLogger(std::function<void(const std::string& line)> logger) {
    std::lock_guard<std::mutex> lock(mutex_);
    logger_ = std::move(logger);
}

// May be called repeatedly and from several threads: stopMutex_ makes a later caller wait until
// the first is through. It must not run on the watcher thread, which it joins.
void Server::Stop() {
    std::lock_guard<std::mutex> stopLock(stopMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the cores are stopped, so that handlers in a delay or a paced body wake up
        // and give up waiting.
        stopping_ = true;
    }
    changed_.notify_all();
    for (auto& core : cores_)
        core->Stop();
    if (watcher_.joinable())
        watcher_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

bool Server::WaitUntilStopped(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Also true at once when the servers were never started, so a caller can't hang on them.
    return changed_.wait_for(lock, timeout, [this] { return stopped_ || !started_; });
}

std::vector<RequestRecord> Server::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t Server::RequestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requestCount_;
}

bool Server::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts arrivals, not finished answers: a record may still lack its status when this returns.
    // ClearRequests leaves the count alone, so `count` is a total since the start.
    return changed_.wait_for(lock, timeout, [&] { return requestCount_ >= count; });
}

void Server::ClearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

// Files added in memory win over the folder. The disk is looked at without mutex_, so slow file
// access doesn't hold up other requests.
std::shared_ptr<const Server::Content> Server::Find(const std::string& path) const {
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = files_.find(path);
        if (found != files_.end())
            return found->second;
        folder = folder_;
    }
    if (folder.empty() || path.empty() || path[0] != '/')
        return nullptr;
    // Only names inside the folder: no "..", no empty or "." components.
    std::filesystem::path relative = std::filesystem::path(path.substr(1)).lexically_normal();
    // Normalizing leaves ".." only at the front: "/a/../b" becomes "b" and passes, while "/../b"
    // is refused. An absolute rest, as from "//b", would replace the folder when joined to it
    // below.
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..")
        return nullptr;
    std::error_code error;
    const std::filesystem::path full = std::filesystem::path(folder) / relative;
    if (!std::filesystem::is_regular_file(full, error))
        return nullptr;
    const auto size = std::filesystem::file_size(full, error);
    if (error)
        return nullptr;
    auto content = std::make_shared<Content>();
    // Only the path and the size are kept; Handle opens the file when it has a body to send.
    content->diskPath = full.string();
    content->size = static_cast<int64_t>(size);
    return content;
}

// The caller must hold mutex_, unlike with Finished, which takes it itself.
void Server::Arrived() {
    ++requestCount_;
    ++inFlight_;
    lastActivity_ = std::chrono::steady_clock::now();
}

// Must run exactly once per request, on every way out of Handle or at the end of the body. A
// missed call would leave inFlight_ above zero and Watch would never see the servers idle.
void Server::Finished() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --inFlight_;
        lastActivity_ = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
}

void Server::Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // With no limit set or a request in flight there is no deadline to wait for; SetIdleExit,
        // Finished and Stop all notify.
        if (idleExitMs_ == 0 || inFlight_ > 0) {
            changed_.wait(lock);
            continue;
        }
        const auto deadline = lastActivity_ + std::chrono::milliseconds(idleExitMs_);
        if (std::chrono::steady_clock::now() >= deadline) {
            stopping_ = true;
            // Handlers need mutex_ to finish, so it can't be held while the cores stop. Stop
            // itself can't be called here, as it would join this very thread.
            lock.unlock();
            changed_.notify_all();
            for (auto& core : cores_)
                core->Stop();
            {
                std::lock_guard<std::mutex> hold(mutex_);
                stopped_ = true;
            }
            changed_.notify_all();
            return;
        }
        // A wake-up decides nothing by itself: the loop works out the deadline again, which
        // requests may have moved.
        changed_.wait_until(lock, deadline);
    }
}

void Server::Handle(int server, const httplib::Request& request, httplib::Response& response) {
    // The library would cut the body to the requested range itself; the answer is ours.
    const_cast<httplib::Request&>(request).ranges.clear();

    ServerOptions options;
    RequestRecord record;
    record.server = server;
    record.method = request.method;
    record.path = request.path;
    record.range = request.get_header_value("Range");
    int scripted = 0;
    bool cut = false;
    std::function<void(const std::string&)> logger;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Arrived();
        ServerOptions& current = options_[static_cast<size_t>(server)];
        // A script entry answers one request and goes before the fixed status. A result of 0 means
        // that the file is served.
        if (!current.script.empty()) {
            scripted = current.script.front();
            current.script.pop_front();
        } else {
            scripted = current.status;
        }
        // The rest of the request works on this copy, taken under the same lock as the script
        // entry.
        options = current;
        if (options.closeAfterBytes >= 0) {
            int32_t& made = cutsMade_[static_cast<size_t>(server)];
            // A negative closeCount cuts without limit. The count is taken on arrival, so requests
            // running side by side can't share the last cut.
            if (options.closeCount < 0 || made < options.closeCount) {
                cut = true;
                ++made;
            }
        }
        logger = logger_;
        // Arrived has just raised the count, so the ids start at 1 and stay unique even after
        // ClearRequests.
        record.id = requestCount_;
        requests_.push_back(record);
    }
    changed_.notify_all();

    // Waits up to `ms`; false once the servers are stopping.
    auto stall = [this](uint32_t ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked again after each notification, so other requests coming and
        // going don't shorten the wait.
        return !changed_.wait_for(lock, std::chrono::milliseconds(ms),
                                  [this] { return stopping_; });
    };
    if (options.delayMs > 0)
        stall(options.delayMs);

    // Completes the record made on arrival, then logs it. bodyBytes is the length the answer
    // announces, since this runs before the body is sent.
    auto finish = [&](int status, int64_t bodyBytes) {
        record.status = status;
        record.bodyBytes = bodyBytes;
        // A body that ends at or before the limit is sent whole and isn't marked as cut.
        record.cut = cut && options.closeAfterBytes < bodyBytes;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Searches by id from the newest end, as other requests may have been added since.
            // After ClearRequests nothing matches and the record stays gone.
            for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
                if (it->id == record.id) {
                    *it = record;
                    break;
                }
            }
        }
        if (logger) {
            logger(std::to_string(server) + ": " + StubServer::Printable(record.method) + " " +
                   StubServer::Printable(record.path) +
                   (record.range.empty() ? "" : " [" + StubServer::Printable(record.range) + "]") +
                   " -> " + std::to_string(status) + " " + std::to_string(bodyBytes) +
                   (record.cut ? " cut" : ""));
        }
    };

    // Comes before the file lookup and the status, so a redirecting server never answers with
    // either.
    if (!options.redirectTo.empty()) {
        response.status = 302;
        response.set_header("Location", options.redirectTo + request.path);
        finish(302, 0);
        Finished();
        return;
    }
    const std::shared_ptr<const Content> content = Find(request.path);
    if (scripted != 0 || content == nullptr) {
        const int status = scripted != 0 ? scripted : 404;
        response.status = status;
        response.set_content("status " + std::to_string(status) + "\n", "text/plain");
        finish(status, 0);
        Finished();
        return;
    }

    ByteSpan span{0, content->size};
    const std::string rangeHeader = options.honourRange ? record.range : std::string();
    switch (ParseRange(rangeHeader, content->size, &span)) {
        case RangeAnswer::kNone:
            response.status = 200;
            // Needed when range support is off or the header was ignored: the span is the whole
            // file.
            span = ByteSpan{0, content->size};
            break;
        case RangeAnswer::kSatisfiable:
            response.status = 206;
            response.set_header("Content-Range", "bytes " + std::to_string(span.first) + "-" +
                                                     std::to_string(span.first + span.length - 1) +
                                                     "/" + std::to_string(content->size));
            break;
        case RangeAnswer::kUnsatisfiable:
            response.status = 416;
            response.set_header("Content-Range", "bytes */" + std::to_string(content->size));
            finish(416, 0);
            Finished();
            return;
    }
    response.set_header("Accept-Ranges", "bytes");
    finish(response.status, span.length);
    if (request.method == "HEAD") {
        // Announces the length a GET would have; no provider is set, so Finished is called here.
        response.set_header("Content-Length", std::to_string(span.length));
        Finished();
        return;
    }

    // Shared by the copies of the provider, so the descriptor lives as long as the sending and is
    // closed once.
    struct Sending {
        std::shared_ptr<const Content> content;
        int fd = -1;
        std::vector<char> buffer;
        ~Sending() {
            if (fd >= 0)
                ::close(fd);
        }
    };
    auto sending = std::make_shared<Sending>();
    sending->content = content;
    if (!content->diskPath.empty()) {
        sending->fd = ::open(content->diskPath.c_str(), O_RDONLY | O_CLOEXEC);
        sending->buffer.resize(kChunkBytes);
    }
    // Counted from the start of this answer's body, not of the file, so a range request is cut
    // after the same number of bytes.
    const int64_t limit = cut ? options.closeAfterBytes : std::numeric_limits<int64_t>::max();
    const uint64_t rate = options.bytesPerSecond;
    const int64_t base = span.first;
    // The full length is announced even for a cut answer, so the client can tell that bytes are
    // missing. The lambda captures by value because Handle's locals are gone when it runs.
    response.set_content_provider(
        static_cast<size_t>(span.length), "application/octet-stream",
        [sending, limit, rate, base, stall](size_t offset, size_t length, httplib::DataSink& sink) {
            if (static_cast<int64_t>(offset) >= limit)
                return false;  // cuts the connection inside the body
            size_t chunk = std::min(length, kChunkBytes);
            if (rate > 0) {
                // Paced in slices of about a tenth of a second.
                chunk = std::min<size_t>(chunk, std::max<uint64_t>(rate / 10, 1));
                if (!stall(static_cast<uint32_t>(chunk * 1000 / rate)))
                    return false;
            }
            // Sends exactly up to the limit; the next call then starts at it and breaks off. With
            // a limit of 100 the first write has at most 100 bytes.
            if (static_cast<int64_t>(offset + chunk) > limit)
                chunk = static_cast<size_t>(limit - static_cast<int64_t>(offset));
            const int64_t at = base + static_cast<int64_t>(offset);
            if (sending->content->diskPath.empty()) {
                return sink.write(sending->content->memory.data() + at, chunk);
            }
            if (sending->fd < 0)
                return false;
            // Reads at an explicit position, so no file offset has to be kept between calls. Fewer
            // bytes than asked are fine, as the next call continues from the new offset.
            const ssize_t got = ::pread(sending->fd, sending->buffer.data(), chunk, at);
            if (got <= 0)
                return false;
            return sink.write(sending->buffer.data(), static_cast<size_t>(got));
        },
        [this](bool /*success*/) { Finished(); });
}

}  // namespace DownloadServer
