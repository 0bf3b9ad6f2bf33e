/*
 * Plays both ends of an agent connection inside one test: it builds a real server and manager,
 * then replaces the server's clock, probe, launch and transport with lambdas that call back into
 * the CannedAgent. A send runs through the real loop, comes back in Answer, is recorded in all_
 * and is matched with the reply at next_ or with the responder. Connect and Disconnect bracket the
 * life of each server and manager pair, and Reset runs one after the other. The lambdas hold a
 * bare this, so the pair has to be torn down while the members they use still exist.
 */
#include "agent/testing/canned_agent.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "agent/connection/agent_server.h"
#include "agent/connection/agent_transport.h"
#include "agent/protocol/send_loop.h"
#include "agent/testing/probe_reply.h"
#include "testing/file_contents.h"

namespace Agent::Testing {

// The real manager with its back-off waits recorded (and skipped), and its events handed to the
// canned agent's recorder when there is one.
class CannedAgent::RecordingManager : public AgentManagerImpl {
public:
    RecordingManager(const Scoped<AgentServer>& server, AgentEvents* events)
        : AgentManagerImpl(server), events_(events) {}

    // Notes the wait asked for, then asks the base with 0 ms, so the answer about quitting is
    // still the real one though no time passes.
    bool WaitUnlessQuitting(uint32_t ms) override {
        waits_.push_back(ms);
        return AgentManagerImpl::WaitUnlessQuitting(0);
    }
    const std::vector<uint32_t>& Waits() const { return waits_; }

    // Either the recorder or the base gets the event, not both. The overrides below follow the
    // same pattern; an event without one here would go to the base even when a recorder is set.
    void OnError(const AgentErrorData& error) override {
        events_ ? events_->OnError(error) : AgentManagerImpl::OnError(error);
    }
    void OnRegisterResult(const std::string& uid, int32_t code) override {
        events_ ? events_->OnRegisterResult(uid, code)
                : AgentManagerImpl::OnRegisterResult(uid, code);
    }
    void OnErrorResolved(const std::string& uid, int32_t code) override {
        events_ ? events_->OnErrorResolved(uid, code)
                : AgentManagerImpl::OnErrorResolved(uid, code);
    }
    void OnProgress(const std::string& uid, AgentOpType type,
                    const Scoped<InstallProgressInfo>& progress) override {
        events_ ? events_->OnProgress(uid, type, progress)
                : AgentManagerImpl::OnProgress(uid, type, progress);
    }
    void OnGameData(const std::string& uid, const Scoped<GameData>& data) override {
        events_ ? events_->OnGameData(uid, data) : AgentManagerImpl::OnGameData(uid, data);
    }
    void OnPlayableChanged(const std::string& uid) override {
        events_ ? events_->OnPlayableChanged(uid) : AgentManagerImpl::OnPlayableChanged(uid);
    }
    void OnVersion(const std::string& uid, const std::string& version) override {
        events_ ? events_->OnVersion(uid, version) : AgentManagerImpl::OnVersion(uid, version);
    }
    void OnInstallFormAccepted(const std::string& uid) override {
        events_ ? events_->OnInstallFormAccepted(uid)
                : AgentManagerImpl::OnInstallFormAccepted(uid);
    }
    void OnOperationStatus(const std::string& uid, AgentOpType type,
                           OperationStatus status) override {
        events_ ? events_->OnOperationStatus(uid, type, status)
                : AgentManagerImpl::OnOperationStatus(uid, type, status);
    }
    void OnOperationStarted(const std::string& uid, bool newInstall) override {
        events_ ? events_->OnOperationStarted(uid, newInstall)
                : AgentManagerImpl::OnOperationStarted(uid, newInstall);
    }
    void OnInstallComplete(const std::string& uid, const std::string& version,
                           bool newInstall) override {
        events_ ? events_->OnInstallComplete(uid, version, newInstall)
                : AgentManagerImpl::OnInstallComplete(uid, version, newInstall);
    }
    void OnInstallFailed(const std::string& uid, bool newInstall) override {
        events_ ? events_->OnInstallFailed(uid, newInstall)
                : AgentManagerImpl::OnInstallFailed(uid, newInstall);
    }
    void OnUpdatePhaseEntered(const std::string& uid) override {
        events_ ? events_->OnUpdatePhaseEntered(uid) : AgentManagerImpl::OnUpdatePhaseEntered(uid);
    }
    void OnUpdatePhaseLeft(const std::string& uid) override {
        events_ ? events_->OnUpdatePhaseLeft(uid) : AgentManagerImpl::OnUpdatePhaseLeft(uid);
    }
    void OnBackfillStarted(const std::string& uid) override {
        events_ ? events_->OnBackfillStarted(uid) : AgentManagerImpl::OnBackfillStarted(uid);
    }
    void OnBackfillComplete(const std::string& uid) override {
        events_ ? events_->OnBackfillComplete(uid) : AgentManagerImpl::OnBackfillComplete(uid);
    }
    void OnInstallFormRequest(const std::string& uid, const Scoped<InstallForm>& form) override {
        events_ ? events_->OnInstallFormRequest(uid, form)
                : AgentManagerImpl::OnInstallFormRequest(uid, form);
    }
    void OnInstallParametersNeeded(const std::string& uid) override {
        events_ ? events_->OnInstallParametersNeeded(uid)
                : AgentManagerImpl::OnInstallParametersNeeded(uid);
    }
    void OnGameRemoved(const std::string& uid) override {
        events_ ? events_->OnGameRemoved(uid) : AgentManagerImpl::OnGameRemoved(uid);
    }
    void OnGameList(const std::vector<std::string>& uids) override {
        events_ ? events_->OnGameList(uids) : AgentManagerImpl::OnGameList(uids);
    }
    void OnGameReported(const std::string& uid) override {
        events_ ? events_->OnGameReported(uid) : AgentManagerImpl::OnGameReported(uid);
    }
    void OnRepairStarted(const std::string& uid) override {
        events_ ? events_->OnRepairStarted(uid) : AgentManagerImpl::OnRepairStarted(uid);
    }
    void OnRepairComplete(const std::string& uid, bool success) override {
        events_ ? events_->OnRepairComplete(uid, success)
                : AgentManagerImpl::OnRepairComplete(uid, success);
    }
    void OnRepairFailed(const std::string& uid) override {
        events_ ? events_->OnRepairFailed(uid) : AgentManagerImpl::OnRepairFailed(uid);
    }

private:
    AgentEvents* events_;  // not owned; may be null
    // Kept in the manager, so the one that Connect makes on a Reset starts with an empty list.
    std::vector<uint32_t> waits_;
};

CannedAgent::CannedAgent(AgentEvents* events) : events_(events) {
    EXPECT_TRUE(root_.ok());
    ostv::testing::WriteFileMakingFolders(root_.File("bin/setup"), "x");
    // The bundle is a folder beside Agent.dat, so making it also makes the parent folder that the
    // next write needs.
    ostv::testing::MakeFolders(BundlePath());
    ostv::testing::WriteFile(root_.File("bin/Apps/Ostravel/Agent/Agent.dat"), "1120\n");
    Connect();
}

// Runs before the members are destroyed. Left to member destruction, all_ and replies_ would go
// before manager_, and a goodbye sent then would enter an Answer whose state is half gone.
CannedAgent::~CannedAgent() {
    Disconnect();
}

// The old pair is ended first, so a probe or sleep during the teardown is wiped with the other
// counts. root_ and events_ stay as they are.
void CannedAgent::Reset() {
    Disconnect();
    replies_.clear();
    next_ = 0;
    responder_ = nullptr;
    all_.clear();
    clock_ = kStartClockMs;
    probes_ = 0;
    reachable_ = true;
    Connect();
}

void CannedAgent::Connect() {
    server_ = MakeScoped<AgentServer>(root_.File("bin/setup"), "enUS", "default",
                                      kTransportHttpFirst, "session");
    AgentCheckHooks hooks;
    // Time moves only when sleep is called: from 5000, a sleep of 250 makes the next reading 5250,
    // so waits measured on this clock end at once.
    hooks.milliseconds = [this] { return clock_; };
    hooks.sleep = [this](uint32_t ms) { clock_ += ms; };
    hooks.download = [this](const char*, Corvalen::URL::DownloadCallback* callback) {
        // Counted before the token is built, so the first token is t1. A probe made while
        // unreachable uses up a number too: after two of those, the next one that succeeds gives
        // t3.
        ++probes_;
        return PlayDownload(callback, reachable_ ? 200 : 0,
                            ProbeBody("1.0", 4711, "t" + std::to_string(probes_), "agent-session"));
    };
    hooks.launch = [](const std::string&, const std::vector<std::string>&) { return false; };
    server_->GetStatusCheck().SetHooksForTesting(std::move(hooks));
    // Hooks and transport are in place before the manager receives the server, so whatever it
    // sends, from its constructor on, meets Answer.
    server_->SetTransportForTesting([this](AgentRequest* request, AgentResponse* response) {
        return Answer(request, response);
    });
    manager_ = std::make_unique<RecordingManager>(server_, events_);
}

// closing_ must be set before the manager goes, because its end may send a goodbye through Answer,
// and cleared afterwards so that a following Connect records requests again. Until then manager_
// is null, and Manager, Waits and Send must not be called.
void CannedAgent::Disconnect() {
    closing_ = true;
    manager_.reset();
    server_ = nullptr;
    closing_ = false;
}

AgentManagerImpl& CannedAgent::Manager() {
    return *manager_;
}

CannedAgent& CannedAgent::Reply(int64_t status, std::string body) {
    // Used replies stay in the vector and next_ moves past them: with three queued and two used,
    // adding one gives size 4, next_ 2 and two left.
    replies_.emplace_back(status, std::move(body));
    return *this;
}

CannedAgent& CannedAgent::NoReply() {
    replies_.push_back(CannedReply::NoReply());
    return *this;
}

void CannedAgent::SetReplies(std::vector<CannedReply> replies) {
    replies_ = std::move(replies);
    // The new list is read from its start. With next_ left at 3 and two new replies, both would be
    // skipped and RepliesLeft would wrap around.
    next_ = 0;
}

void CannedAgent::SetResponder(Responder responder) {
    responder_ = std::move(responder);
}

void CannedAgent::SetReachable(bool reachable) {
    reachable_ = reachable;
}

std::vector<SentRequest> CannedAgent::Send(const Scoped<Message>& message) {
    // An index, not an iterator, since recording may reallocate all_. With two requests already
    // recorded and three attempts in this send, the result is elements 2 to 4.
    const size_t before = all_.size();
    SendMessageWithRetry(manager_.get(), message);
    return std::vector<SentRequest>(all_.begin() + static_cast<std::ptrdiff_t>(before), all_.end());
}

std::vector<SentRequest> CannedAgent::Cycle(const Scoped<Message>& message) {
    // A null message skips the Reset but is still handed to Send. A message whose Reset sets
    // MESSAGE_DONE, as SimpleMessage does, is already done when the loop gets it.
    if (message)
        message->Reset();
    return Send(message);
}

std::vector<uint32_t> CannedAgent::Waits() const {
    return manager_->Waits();
}

std::string CannedAgent::BundlePath() const {
    return root_.File("bin/Apps/Ostravel/Agent/Agent.app");
}

int CannedAgent::Answer(AgentRequest* request, AgentResponse* response) {
    // Comes before everything else, so the goodbye uses up no queued reply and cannot reach the
    // throw below while the manager is being destroyed.
    if (closing_) {
        response->status = 200;
        return kSendDelivered;
    }
    if (!reachable_)
        return kSendFailed;
    SentRequest sent;
    sent.method = request->method;
    sent.path = request->path;
    // Copied by length, because the record outlives the request and the bytes may include zeros. A
    // null body leaves the string empty.
    if (request->body != nullptr)
        sent.body.assign(request->body, request->bodyLength);
    const auto token = request->headers.find("Authorization");
    if (token != request->headers.end())
        sent.token = token->second;
    sent.transportMode = request->transportMode;
    // Recorded before a reply is chosen, so a request that is then lost, or that nothing answers,
    // still shows in AllRequests.
    all_.push_back(sent);

    CannedReply reply;
    if (next_ < replies_.size()) {
        reply = replies_[next_++];
    } else if (responder_) {
        reply = responder_(sent);
    } else {
        ADD_FAILURE() << "no reply queued for " << sent;
        // ADD_FAILURE marks the test as failed but lets the code run on; the throw is what leaves
        // this function without a made-up reply.
        throw std::runtime_error("the canned agent has no reply for " + sent.path);
    }
    // A lost request leaves the response untouched; the return value alone tells the caller that
    // nothing was delivered.
    if (!reply.delivered)
        return kSendFailed;
    response->status = reply.status;
    response->body = reply.body;
    return kSendDelivered;
}

}  // namespace Agent::Testing
