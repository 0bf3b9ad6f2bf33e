/*
 * Answers the version query over HTTP with a reply made from the options, and records the requests
 * it receives. StubServer::Core does the serving, the locking and the idle limit; Server adds the
 * options, the request list and Handle, which the core calls for a request. Tests may change the
 * options while requests are being served, so options_ and requests_ are touched only inside
 * callbacks handed to the core.
 */
#include "tools/patch_stub/patch_stub.h"

#include <httplib.h>

#include "core/string/xml_text.h"

namespace PatchStub {
namespace {

// Shared by Start and SetOptions, so a bad status is refused before anything changes: 7 and 1000
// fail, 100 and 999 pass.
bool ValidStatus(int status) {
    return status >= 100 && status <= 999;
}

}  // namespace

std::string MakeReply(const Options& options) {
    // The four semicolons leave values 0 to 3 empty, which puts the build at index 4 and the
    // manifest address at index 5.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<version program=\"RWMB\">\n"
           "<record program=\"Pvok\" component=\"cdn\" version=\"1\">" +
           Corvalen::String::EscapeXml(options.cdn) +
           "</record>\n"
           "<record program=\"Pvok\" component=\"Mac\" version=\"1\">;;;;" +
           Corvalen::String::EscapeXml(options.agentBuild) + ";" +
           Corvalen::String::EscapeXml(options.manifestUrl) +
           "</record>\n"
           "</version>\n";
}

Server::Server() = default;

Server::~Server() {
    // Has to come before the members go: the handler uses `this`, and options_ and requests_ are
    // destroyed before core_.
    Stop();
}

bool Server::Start(const Options& options, uint16_t port, std::string* error) {
    if (!ValidStatus(options.status)) {
        if (error != nullptr)
            *error = "the status is not a three-digit number";
        return false;
    }
    return core_.Start(
        port, StubServer::Methods::kGetPostPutDelete,
        [this](const httplib::Request& request, httplib::Response& response) {
            Handle(request, response);
        },
        options.idleExitMs, [&] { options_ = options; }, error);
}

std::string Server::Url(const std::string& path) const {
    return core_.Url(path);
}

bool Server::SetOptions(const Options& options) {
    if (!ValidStatus(options.status))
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

std::vector<Request> Server::Requests() const {
    std::vector<Request> requests;
    core_.WithLock([&] { requests = requests_; });
    return requests;
}

void Server::Handle(const httplib::Request& request, httplib::Response& response) {
    Request received{request.method, request.path, request.get_header_value("Content-Type"),
                     request.body};
    Options options;
    // One callback both records the request and copies the options, so a SetOptions call during
    // the stall doesn't alter this answer.
    const StubServer::Logger logger = core_.Arrive([&] {
        requests_.push_back(received);
        options = options_;
    });
    // Comes before the path is looked at, so requests that end in 404 stall too.
    core_.Stall(options.stallMs);

    std::string outcome;
    if (request.method == "POST" && request.path == kPatchPath) {
        response.status = options.status;
        // The test is whether a body was set, not whether it has text: an empty one is still sent
        // in place of the reply.
        std::string body = options.body ? *options.body : MakeReply(options);
        // Cuts a caller's own body as well; 101 bytes become 50.
        if (options.malformed)
            body.resize(body.size() / 2);
        response.set_content(body, "text/xml");
        outcome = std::to_string(options.status) + (options.malformed ? " malformed" : "");
    } else {
        response.status = 404;
        outcome = "404";
    }

    if (logger) {
        // Gives a line such as "POST /patch -> 200 malformed (80 body bytes)". Method and path
        // come from the client, so they pass through Printable first.
        logger(StubServer::Printable(received.method) + " " + StubServer::Printable(received.path) +
               " -> " + outcome + " (" + std::to_string(received.body.size()) + " body bytes)");
    }
    // Closes what Arrive opened. Both branches above reach it; an early return added to this
    // function would skip it.
    core_.Done();
}

}  // namespace PatchStub
