/*
 * Keeps one connection to the agent and stamps its data on outgoing requests. Connect lets
 * statusCheck_ find or launch the agent and copies its answer into the fields; PrepareAgentRequest
 * connects when needed and fills the descriptor that SendRequest passes on. connectionMutex_ lets
 * one attempt run at a time, and dataMutex_ guards the copied fields for short moments, so getters
 * need not wait for an attempt. Where both are held, connectionMutex_ is taken first.
 */
#include "agent/connection/agent_server.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "agent/connection/agent_locator.h"
#include "agent/connection/agent_transport.h"
#include "agent/json/reader.h"
#include "bootstrapper/log/log.h"
#include "core/process/application_folder.h"
#include "core/process/process_info.h"

namespace Agent {

std::string DefaultPlaceholderToken() {
    const char* configured = std::getenv(kPlaceholderTokenVariable);
    // A variable that is set but empty counts as not set.
    if (configured != nullptr && configured[0] != '\0') {
        return configured;
    }
    return kBuiltInPlaceholderToken;
}

AgentServer::AgentServer(const std::string& programPath, const std::string& locale,
                         const std::string& branchName, int32_t transportMode,
                         const std::string& session, const std::string& placeholderToken)
    : statusCheck_(kAgentProductName, programPath, locale, session, branchName),
      placeholderToken_(placeholderToken),
      transportMode_(transportMode) {}

AgentServer::~AgentServer() = default;

void AgentServer::ConnectAgent() {
    // Read before waiting for the lock, so that Connect can tell whether another thread finished
    // an attempt in the meantime.
    const uint64_t before = connectAttempts_.load();
    std::lock_guard<std::recursive_mutex> connection(connectionMutex_);
    Connect(before);
}

// The caller must hold connectionMutex_. Returns with the connection in place or throws
// AgentLaunchException with the path tested last.
void AgentServer::Connect(uint64_t attemptsBefore) {
    {
        std::lock_guard<std::mutex> data(dataMutex_);
        if (connected_)
            return;
        // If two threads both read 5 and the first one fails, the count is 6 when the second gets
        // the lock, so it throws the stored failure. A later call reads 6 at its start and makes a
        // real attempt.
        if (connectAttempts_.load() != attemptsBefore && lastAttemptFailed_) {
            // Another thread's attempt failed while this one waited for it: the same answer
            // now, rather than a second wait of over a minute for the same agent.
            throw AgentLaunchException(lastFailure_);
        }
    }

    // Runs without dataMutex_, so getters still answer during the long wait.
    if (!statusCheck_.WaitForAgent(false)) {
        std::string tested;
        statusCheck_.FindAgentApp(&tested);
        // After an interrupt the failure is expected and not worth a warning.
        if (!stop_.IsStopped()) {
            OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_WARNING)
                << "The agent did not answer (status " << statusCheck_.GetErrorCode() << ", "
                << statusCheck_.GetLaunchCount() << " launches in this run)";
        }
        {
            std::lock_guard<std::mutex> data(dataMutex_);
            // Port 0 tells ShutdownAgent that there is no agent to address. The pid, user, session
            // and path of an earlier connection stay as they were.
            port_ = 0;
            token_ = placeholderToken_;
            lastFailure_ = tested;
            lastAttemptFailed_ = true;
            connectAttempts_.fetch_add(1);
        }
        throw AgentLaunchException(tested);
    }

    const AsyncStatusCheck::Status status = statusCheck_.GetStatus();
    std::string bundle;
    statusCheck_.FindAgentApp(&bundle);
    std::lock_guard<std::mutex> data(dataMutex_);
    port_ = static_cast<uint16_t>(status.port);
    token_ = status.authorization;
    pid_ = status.pid;
    userId_ = status.userId;
    session_ = status.session;
    agentPath_ = bundle;
    connected_ = true;
    lastAttemptFailed_ = false;
    connectAttempts_.fetch_add(1);
    // An agent that reports no authorization is addressed with the placeholder token.
    if (token_.empty()) {
        token_ = placeholderToken_;
    }
}

void AgentServer::Reconnect() {
    // Same trick as in ConnectAgent: if the count is unchanged under the lock, connected_ is
    // cleared and Connect has to try again; if it moved, the other thread's result is used, be it
    // a connection or a failure.
    const uint64_t before = connectAttempts_.load();
    std::lock_guard<std::recursive_mutex> connection(connectionMutex_);
    {
        std::lock_guard<std::mutex> data(dataMutex_);
        // A connection made by another thread while this one waited is as fresh as this one's
        // would be.
        if (connectAttempts_.load() == before)
            connected_ = false;
    }
    Connect(before);
}

// Takes neither mutex, so it gets through while another thread waits inside Connect. stop_ is set
// first, so that thread already sees it when its wait fails and skips the warning.
void AgentServer::Interrupt() {
    stop_.Stop();
    statusCheck_.Interrupt();
}

bool AgentServer::IsInterrupted() const {
    return stop_.IsStopped();
}

// Any mode but the plain pipe becomes the plain pipe, so the two modes with a fallback are left
// for good after the first call. Requests already prepared keep their mode.
void AgentServer::ToggleTransport() {
    if (transportMode_.load() == kTransportPipe) {
        transportMode_.store(kTransportHttp);
        OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_WARNING) << "Transport changed to CURL";
    } else {
        transportMode_.store(kTransportPipe);
        OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_WARNING)
            << "Transport changed to NAMEDPIPE";
    }
}

void AgentServer::ShutdownAgent() {
    // Comes before the lock because an attempt under way holds connectionMutex_ until its wait is
    // over.
    statusCheck_.Stop();
    // PrepareAgentRequest locks this mutex again through ConnectAgent, which is why it is
    // recursive.
    std::lock_guard<std::recursive_mutex> connection(connectionMutex_);
    if (GetPort() == 0) {
        return;
    }
    AgentRequest request;
    ResetRequest(&request);
    try {
        // Must run before the lines below, since it overwrites the stop signal and both time-outs.
        PrepareAgentRequest(&request);
    } catch (const AgentLaunchException&) {
        return;
    }
    request.method = "DELETE";
    request.path = "/agent";
    // The goodbye goes out also after a stop (which ended everything else), and the program
    // that ends waits for it: short time-outs, so a silent agent holds the end for seconds only.
    request.stop = nullptr;
    // The minimum keeps a time-out that was set even shorter.
    request.connectTimeoutMs = std::min(request.connectTimeoutMs, kGoodbyeTimeoutMs);
    request.idleTimeoutMs = std::min(request.idleTimeoutMs, kGoodbyeTimeoutMs);
    AgentResponse response;
    SendRequest(&request, &response);
}

int AgentServer::SendRequest(AgentRequest* request, AgentResponse* response) const {
    return transport_ ? transport_(request, response) : SendAgentRequest(request, response);
}

void AgentServer::SetTransportForTesting(RequestTransport transport) {
    transport_ = std::move(transport);
}

void AgentServer::PrepareAgentRequest(AgentRequest* request) {
    // Has to finish before dataMutex_ is taken: Connect locks that mutex itself, and it is not
    // recursive.
    ConnectAgent();
    std::lock_guard<std::mutex> data(dataMutex_);
    request->host = kAgentHost;
    request->port = port_;
    // GetRequestURL keeps a URL it has built, so a reused request would otherwise go to the old
    // port.
    request->url.clear();
    request->headers["Authorization"] = token_;
    request->headers["pid"] = std::to_string(Corvalen::Process::GetProcessId());
    // For "/t/Agent.app" and port 1120 the names are "/t/Agent.app.1120.pipe" and
    // "/t/Agent.app.pipe".
    request->firstPipeName = agentPath_ + "." + std::to_string(port_) + ".pipe";
    request->secondPipeName = agentPath_ + ".pipe";
    request->transportMode = transportMode_.load();
    request->connectTimeoutMs = connectTimeoutMs_.load();
    request->idleTimeoutMs = idleTimeoutMs_.load();
    // The request borrows the signal, so this server must outlive the send.
    request->stop = &stop_;
}

void AgentServer::SetRequestTimeouts(uint32_t connectMs, uint32_t idleMs) {
    connectTimeoutMs_.store(connectMs != 0 ? connectMs : kAgentConnectTimeoutMs);
    idleTimeoutMs_.store(idleMs != 0 ? idleMs : kAgentIdleTimeoutMs);
}

// An empty body is a success without members. After a parse error the result is cleared again, so
// no half-read object reaches the caller.
bool AgentServer::ParseResponseBody(const AgentResponse& response, ParsedData* parsed) const {
    parsed->Clear();
    if (response.body.empty()) {
        return true;
    }
    try {
        json::Reader::Read(parsed->object, std::string_view(response.body));
    } catch (const json::Reader::ParseException&) {
        parsed->Clear();
        return false;
    } catch (const json::Reader::ScanException&) {
        parsed->Clear();
        return false;
    } catch (const json::Exception&) {
        parsed->Clear();
        return false;
    }
    for (const auto& member : parsed->object.items()) {
        parsed->names.push_back(member.key());
    }
    return true;
}

// Like the other getters of strings, returns a copy, since a reference would be read after the
// lock is gone.
std::string AgentServer::GetToken() const {
    std::lock_guard<std::mutex> data(dataMutex_);
    return token_;
}
int32_t AgentServer::GetPid() const {
    std::lock_guard<std::mutex> data(dataMutex_);
    return pid_;
}
std::string AgentServer::GetUserId() const {
    std::lock_guard<std::mutex> data(dataMutex_);
    return userId_;
}
std::string AgentServer::GetSession() const {
    std::lock_guard<std::mutex> data(dataMutex_);
    return session_;
}
std::string AgentServer::GetAgentPath() const {
    std::lock_guard<std::mutex> data(dataMutex_);
    return agentPath_;
}
uint16_t AgentServer::GetPort() const {
    std::lock_guard<std::mutex> data(dataMutex_);
    return port_;
}
bool AgentServer::IsConnected() const {
    std::lock_guard<std::mutex> data(dataMutex_);
    return connected_;
}
std::string AgentServer::GetAgentVersion() const {
    return statusCheck_.GetStatus().version;
}

std::string AgentServer::GetApplicationParentFolder() {
    // Worked out once per process; a failure is kept too, as an empty string.
    static const std::string folder = [] {
        char buffer[1024] = {};
        if (!Corvalen::File::GetApplicationFolder(buffer, sizeof buffer)) {
            return std::string();
        }
        std::string path = buffer;
        // Without this a path such as "/t/Setup.app/" would lose just its final slash below
        // instead of giving "/t".
        if (!path.empty() && (path.back() == '/' || path.back() == '\\')) {
            path.pop_back();
        }
        const size_t separator = path.find_last_of("/\\");
        path.resize(separator == std::string::npos ? 0 : separator);
        for (char& c : path) {
            if (c == '\\')
                c = '/';
        }
        return path;
    }();
    return folder;
}

}  // namespace Agent
