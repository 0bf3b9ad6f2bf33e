/*
 * Checks the options, records each request and answers it as those options say. Start and
 * SetOptions both pass through CheckOptions before the options are replaced. The core then calls
 * Handle for a request, which stores a copy of it, takes its own copy of the options, stalls if
 * told to, and only then fills in the answer.
 */
#include "tools/analytics_recorder/analytics_recorder.h"

#include <httplib.h>

#include <utility>

namespace AnalyticsRecorder {
namespace {

bool CheckOptions(const Options& options, std::string* error) {
    if (options.status < 100 || options.status > 999) {
        if (error != nullptr)
            *error = "the status is not a three-digit number";
        return false;
    }
    // The explicit length of 3 keeps the zero byte in the set; a plain literal would end before
    // it. Any of the three bytes would spoil the "Location" header line.
    if (options.location.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        if (error != nullptr)
            *error = "the location holds a line break or a zero byte";
        return false;
    }
    return true;
}

}  // namespace

Server::~Server() {
    Stop();  // before the records go: the serving threads write them
}

bool Server::Start(const Options& options, uint16_t port, std::string* error) {
    if (!CheckOptions(options, error))
        return false;
    return Core::Start(
        port, StubServer::Methods::kAll,
        [this](const httplib::Request& request, httplib::Response& response) {
            Handle(request, response);
        },
        options.idleExitMs, [&] { options_ = options; }, error);
}

std::string Server::HostAndPort() const {
    return std::string(StubServer::kLoopback) + ":" + std::to_string(port());
}

bool Server::SetOptions(const Options& options) {
    if (!CheckOptions(options, nullptr))
        return false;
    Configure(options.idleExitMs, [&] { options_ = options; });
    return true;
}

std::vector<Request> Server::Requests() const {
    std::vector<Request> requests;
    WithLock([&] { requests = requests_; });
    return requests;
}

void Server::Handle(const httplib::Request& request, httplib::Response& response) {
    Request received;
    received.method = request.method;
    received.path = request.target;  // with the query, as sent
    for (const auto& header : request.headers)
        received.headers.push_back(header);
    received.body = request.body;
    received.remoteAddress = request.remote_addr;

    Options options;
    // The record is stored and the options are copied in one callback, so a later SetOptions can't
    // change an answer under way.
    const StubServer::Logger logger = Arrive([&] {
        requests_.push_back(received);
        options = options_;
    });
    // Comes after the recording, so a stalled request already shows up in Requests and
    // WaitForRequests.
    Stall(options.stallMs);

    response.status = options.status;
    if (!options.location.empty())
        response.headers.emplace("Location", options.location);
    if (logger)
        logger(GeoIpStub::FormatLogLine(received, std::to_string(options.status)));
    Done();
}

}  // namespace AnalyticsRecorder
