/*
 * Answers GET /geoip with a chosen status and headers, or drops the connection, and records what
 * it received. CheckOptions guards both ways of setting options, so Handle can write the header
 * values without testing them again. Handle records the request and copies the options in one
 * step, stalls, answers or disconnects, logs, and finally reports to core_ that it is done. The
 * shared options_ and requests_ are touched only inside callbacks handed to core_; new code should
 * reach them the same way.
 */
#include "tools/geoip_stub/geoip_stub.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/string/ascii.h"

namespace GeoIpStub {
namespace {

bool HoldsLineBreak(const std::string& text) {
    // The length is given explicitly because a string built from the bare literal would end at the
    // zero byte and not search for it.
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Header texts that could end the answer's header line early are refused.
bool CheckOptions(const Options& options, std::string* error) {
    // Returns false so that a check can report and leave in one statement. The null test is needed
    // because SetOptions passes no error string.
    auto bad = [error](const std::string& what) {
        if (error != nullptr)
            *error = what + " holds a line break or a zero byte";
        return false;
    };
    if (options.region && HoldsLineBreak(*options.region))
        return bad("the region");
    if (options.country && HoldsLineBreak(*options.country))
        return bad("the country");
    for (const auto& [name, value] : options.extraHeaders) {
        // A colon ends the name in a header line, so a name holding one would arrive as a shorter
        // name with a different value.
        if (name.empty() || HoldsLineBreak(name) || name.find(':') != std::string::npos) {
            return bad("a header name");
        }
        if (HoldsLineBreak(value))
            return bad("the value of " + name);
    }
    if (options.status < 100 || options.status > 999) {
        if (error != nullptr)
            *error = "the status is not a three-digit number";
        return false;
    }
    return true;
}

// Keeps log text on one line of printable ASCII. A line feed becomes \x0A and a two-byte character
// such as C3 A9 becomes \xC3\xA9. Backslash and quote are escaped too, so an escape cannot be
// confused with literal input and a quoted field cannot end early.
void AppendEscaped(std::string& out, const std::string& text) {
    for (const char c : text) {
        // Plain char may be signed; without the cast a byte such as C3 could reach the format as a
        // negative number and print as FFFFFFC3.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f || c == '\\' || c == '"') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
}

// The inode of the IPv4 connection 127.0.0.1:local <- 127.0.0.1:remote, from the kernel's
// table ("sl local rem st ... inode", addresses as hexadecimal "0100007F:PORT"); empty if none.
std::string AcceptedSocketInode(uint16_t localPort, int remotePort) {
    char local[32], remote[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", localPort);
    std::snprintf(remote, sizeof remote, "0100007F:%04X", static_cast<unsigned>(remotePort));
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        // The two queue sizes are joined by a colon, as are the timer's two numbers, so each pair
        // is read as one field and the inode is the tenth.
        std::string slot, localAddress, remoteAddress, state, queues, timer, retransmits, uid,
            timeout, inode;
        if (!(fields >> slot >> localAddress >> remoteAddress >> state >> queues >> timer >>
              retransmits >> uid >> timeout >> inode)) {
            continue;
        }
        // A client in this process has its own row with the two addresses swapped; matching the
        // server's port as the local end picks the accepted socket. Inode 0 belongs to rows no
        // descriptor refers to any more, such as connections in TIME_WAIT.
        if (localAddress == local && remoteAddress == remote && inode != "0")
            return inode;
    }
    return {};
}

}  // namespace

// Returns the first match. An absent header and one with an empty value both give an empty string;
// HeaderCount tells them apart.
std::string Request::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (Corvalen::String::Ascii::EqualNoCase(key, name))
            return value;
    }
    return {};
}

size_t Request::HeaderCount(const std::string& name) const {
    size_t count = 0;
    for (const auto& entry : headers) {
        if (Corvalen::String::Ascii::EqualNoCase(entry.first, name))
            ++count;
    }
    return count;
}

// Every part that comes from the client is escaped, so one request makes one line, such as: GET
// /geoip -> 200 (user agent "test", 0 body bytes).
std::string FormatLogLine(const Request& request, const std::string& outcome) {
    std::string line;
    AppendEscaped(line, request.method);
    line += ' ';
    AppendEscaped(line, request.path);
    line += " -> ";
    AppendEscaped(line, outcome);
    line += " (user agent \"";
    AppendEscaped(line, request.Header("User-Agent"));
    line += "\", ";
    line += std::to_string(request.body.size());
    line += " body bytes)";
    return line;
}

Server::Server() = default;

// The handler given to core_ captures this, so serving has to stop before the members it uses are
// destroyed.
Server::~Server() {
    Stop();
}

// Refused options return before core_ is involved and leave options_ unchanged. Accepted ones are
// stored through the callback, not directly, because handlers read them.
bool Server::Start(const Options& options, uint16_t port, std::string* error) {
    if (!CheckOptions(options, error))
        return false;
    return core_.Start(
        port, StubServer::Methods::kAll,
        [this](const httplib::Request& request, httplib::Response& response) {
            Handle(request, response);
        },
        options.idleExitMs, [&] { options_ = options; }, error);
}

std::string Server::Url(const std::string& path) const {
    return core_.Url(path);
}

// Refused options leave the earlier ones in force, and the caller learns only that they were
// refused. A request that has already taken its copy in Handle keeps the old options.
bool Server::SetOptions(const Options& options) {
    if (!CheckOptions(options, nullptr))
        return false;
    core_.Configure(options.idleExitMs, [&] { options_ = options; });
    return true;
}

void Server::SetLogger(std::function<void(const std::string& line)> logger) {
    core_.SetLogger(std::move(logger));
}

void Server::Stop() {
    core_.Stop();
}

bool Server::WaitUntilStopped(std::chrono::milliseconds timeout) {
    return core_.WaitUntilStopped(timeout);
}

size_t Server::RequestCount() const {
    return core_.RequestCount();
}

bool Server::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    return core_.WaitForRequests(count, timeout);
}

// The copy is made inside the callback, so the caller gets a snapshot that later requests do not
// change.
std::vector<Request> Server::Requests() const {
    std::vector<Request> requests;
    core_.WithLock([&] { requests = requests_; });
    return requests;
}

void Server::DropConnection(const httplib::Request& request) const {
    // The library does not hand its sockets out. Find the accepted one by its two ends in the
    // kernel's connection table, then the descriptor by the socket's inode, reading only
    // /proc: descriptors of other threads (a client in the same process) are never touched.
    const std::string inode = AcceptedSocketInode(core_.port(), request.remote_port);
    if (inode.empty())
        return;
    const std::string target = "socket:[" + inode + "]";
    std::error_code ignored;
    // With the error code, a directory that cannot be opened gives an empty loop instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
        std::error_code failed;
        const std::filesystem::path link = std::filesystem::read_symlink(entry.path(), failed);
        // Another thread may close a descriptor between the listing and the read of its link, so a
        // failed read just moves on to the next one.
        if (failed || link.string() != target)
            continue;
        // Shuts the connection down without closing the descriptor, which the library still owns.
        // Closing it here would free the number for reuse, and the library's own close could then
        // hit an unrelated file.
        shutdown(std::atoi(entry.path().filename().c_str()), SHUT_RDWR);
        return;
    }
}

void Server::Handle(const httplib::Request& request, httplib::Response& response) {
    Request received;
    received.method = request.method;
    received.path = request.path;
    for (const auto& header : request.headers)
        received.headers.push_back(header);
    received.body = request.body;
    received.remoteAddress = request.remote_addr;

    Options options;
    // Recording and copying share one callback, so a request seen in requests_ is answered with
    // the options in force at that moment, even if SetOptions runs during the stall.
    const StubServer::Logger logger = core_.Arrive([&] {
        requests_.push_back(received);
        options = options_;
    });
    core_.Stall(options.stallMs);

    std::string outcome;
    // Tested before the method and path, so with this option every request is dropped, not just
    // those for /geoip.
    if (options.closeConnection) {
        DropConnection(request);
        outcome = "closed without an answer";
    } else if (request.method == "GET" && request.path == "/geoip") {
        response.status = options.status;
        // Straight into the header map: the values were checked when the options were set, and
        // the library's own setter would drop the empty ones tests need.
        if (options.region)
            response.headers.emplace("X-Geoip-Region", *options.region);
        if (options.country)
            response.headers.emplace("X-Geoip-Country", *options.country);
        // The header map allows repeated names: an extra X-Geoip-Region is sent beside the one
        // above and does not replace it.
        for (const auto& header : options.extraHeaders)
            response.headers.insert(header);
        outcome = std::to_string(options.status);
    } else {
        // Another method on /geoip ends here as well as an unknown path.
        response.status = 404;
        outcome = "404";
    }

    if (logger)
        logger(FormatLogLine(received, outcome));
    // Pairs with Arrive. The branches above all run on to this call, and an early return added to
    // one of them would skip it.
    core_.Done();
}

}  // namespace GeoIpStub
