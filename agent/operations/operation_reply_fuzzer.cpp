// libFuzzer target: the agent's replies to an operation, fed to the operation's message in the
// order the send loop hands them over (agent/protocol/send_loop.h): the status picks the way
// (2xx parsed and handled, agent error codes to OnErrorReply, 400/405 retried, 401 sent again,
// 404 to OnNotFound, anything else failed), the body is parsed by the agent server's reply
// parse, and events are raised when the message asks for them. Each finished cycle starts the
// next, as the operation's policy would.
//
// The input is text: the first line names the kind ("install", "agent-update", "version",
// "repair", "execute", "uninstall", "register", "backfill", "shortcut", "delete-resource",
// "ignored"), followed by " attached" for a job the agent already lists; every further line is
// one reply, "<status> <body>".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/connection/agent_request.h"
#include "agent/connection/agent_server.h"
#include "agent/connection/agent_transport.h"
#include "agent/connection/parsed_data.h"
#include "agent/manager/agent_error_data.h"
#include "agent/manager/agent_events.h"
#include "agent/manager/scoped.h"
#include "agent/operations/backfill_operation.h"
#include "agent/operations/create_shortcut_operation.h"
#include "agent/operations/delete_install_resource_operation.h"
#include "agent/operations/execute_operation.h"
#include "agent/operations/install_operation.h"
#include "agent/operations/operation.h"
#include "agent/operations/register_operation.h"
#include "agent/operations/repair_operation.h"
#include "agent/operations/uninstall_operation.h"
#include "agent/operations/version_operation.h"
#include "agent/protocol/game_data.h"
#include "agent/protocol/reply_readers.h"

namespace {

using namespace Agent;

// Takes every event and drops it; the records handed over are read once, as a listener would.
class DroppingEvents : public AgentEvents {
public:
    void OnError(const AgentErrorData& error) override { Touch(error.target); }
    void OnRegisterResult(const std::string& uid, int32_t) override { Touch(uid); }
    void OnErrorResolved(const std::string& uid, int32_t) override { Touch(uid); }
    void OnProgress(const std::string& uid, AgentOpType,
                    const Scoped<InstallProgressInfo>&) override {
        Touch(uid);
    }
    void OnGameData(const std::string& uid, const Scoped<GameData>&) override { Touch(uid); }
    void OnPlayableChanged(const std::string& uid) override { Touch(uid); }
    void OnVersion(const std::string& uid, const std::string& version) override {
        Touch(uid + version);
    }
    void OnInstallFormAccepted(const std::string& uid) override { Touch(uid); }
    void OnOperationStatus(const std::string& uid, AgentOpType, OperationStatus) override {
        Touch(uid);
    }
    void OnOperationStarted(const std::string& uid, bool) override { Touch(uid); }
    void OnInstallComplete(const std::string& uid, const std::string& version, bool) override {
        Touch(uid + version);
    }
    void OnInstallFailed(const std::string& uid, bool) override { Touch(uid); }
    void OnUpdatePhaseEntered(const std::string& uid) override { Touch(uid); }
    void OnUpdatePhaseLeft(const std::string& uid) override { Touch(uid); }
    void OnBackfillStarted(const std::string& uid) override { Touch(uid); }
    void OnBackfillComplete(const std::string& uid) override { Touch(uid); }
    void OnInstallFormRequest(const std::string& uid, const Scoped<InstallForm>&) override {
        Touch(uid);
    }
    void OnInstallParametersNeeded(const std::string& uid) override { Touch(uid); }
    void OnGameRemoved(const std::string& uid) override { Touch(uid); }
    void OnGameList(const std::vector<std::string>& uids) override {
        for (const std::string& uid : uids)
            Touch(uid);
    }
    void OnGameReported(const std::string& uid) override { Touch(uid); }
    void OnRepairStarted(const std::string& uid) override { Touch(uid); }
    void OnRepairComplete(const std::string& uid, bool) override { Touch(uid); }
    void OnRepairFailed(const std::string& uid) override { Touch(uid); }

private:
    void Touch(const std::string& text) { bytes_ += text.size(); }
    size_t bytes_ = 0;
};

Scoped<Operation> MakeOperation(std::string_view kind, bool attached) {
    const bool start = !attached;
    const Scoped<GameData> data = MakeScoped<GameData>("osv");
    if (kind == "install")
        return MakeScoped<InstallOperation>("osv", data, start);
    if (kind == "agent-update")
        return MakeScoped<AgentUpdateOperation>();
    if (kind == "version")
        return MakeScoped<VersionOperation>("osv", data, start);
    if (kind == "repair")
        return MakeScoped<RepairOperation>("osv", data, start);
    if (kind == "execute")
        return MakeScoped<ExecuteOperation>("osv", data, start);
    if (kind == "uninstall")
        return MakeScoped<UninstallOperation>("osv", data, start);
    if (kind == "register")
        return MakeScoped<RegisterOperation>("osv", data, start);
    if (kind == "backfill")
        return MakeScoped<BackfillOperation>("osv", data, start);
    if (kind == "shortcut")
        return MakeScoped<CreateShortcutOperation>("osv", data, start);
    if (kind == "delete-resource")
        return MakeScoped<DeleteInstallResourceOperation>("osv", data, start);
    return MakeScoped<IgnoredOperation>("osv");
}

struct Reply {
    int64_t status = 0;
    std::string body;
};

// The agent's server, used only for its reply parse (nothing connects).
AgentServer& Server() {
    static AgentServer* const server =
        new AgentServer("/Applications/Ostravel Setup.app", "enUS", "", 0, "fuzz");
    return *server;
}

// Cycles are bounded so that a message that never finishes cannot hold the target.
constexpr int kMaxSteps = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t end = input.find('\n');
    std::string_view head = input.substr(0, end);
    const bool attached = head.ends_with(" attached");
    if (attached)
        head.remove_suffix(9);
    std::vector<Reply> replies;
    while (end != std::string_view::npos) {
        const size_t start = end + 1;
        end = input.find('\n', start);
        const std::string_view line = input.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        Reply reply;
        size_t digits = 0;
        while (digits < line.size() && digits < 3 && line[digits] >= '0' && line[digits] <= '9') {
            reply.status = reply.status * 10 + (line[digits] - '0');
            ++digits;
        }
        if (digits < line.size() && line[digits] == ' ')
            ++digits;
        reply.body = std::string(line.substr(digits));
        replies.push_back(std::move(reply));
    }

    DroppingEvents events;
    const Scoped<Operation> operation = MakeOperation(head, attached);
    OperationMessage message(operation);
    AgentRequest request;
    ParsedData parsed;
    size_t next = 0;
    int64_t status = 0;
    std::string body;
    for (int step = 0; step < kMaxSteps; ++step) {
        switch (message.GetState()) {
            case MESSAGE_NEW:
                message.Begin();
                break;
            case MESSAGE_PREPARE:
                ResetRequest(&request);
                message.PrepareRequest(&request);
                message.SetState(IsAgentPath(request.path) ? MESSAGE_SEND : MESSAGE_FAILED);
                break;
            case MESSAGE_SEND:
                if (next == replies.size())
                    return 0;  // the exchange is over
                status = replies[next].status;
                body = replies[next].body;
                ++next;
                if (status >= 200 && status <= 299) {
                    message.SetState(MESSAGE_PARSE);
                } else if (status == 400 || status == 405) {
                    if (message.ShouldRetry()) {
                        message.SetState(MESSAGE_PREPARE);
                    } else {
                        AgentErrorData error;
                        error.target = "agent";
                        events.OnError(error);
                        message.SetState(MESSAGE_DONE);
                    }
                } else if (status == 401) {
                    message.SetState(MESSAGE_PREPARE);
                } else if (status == 404) {
                    message.OnNotFound();
                } else {
                    message.SetState(MESSAGE_FAILED);
                }
                break;
            case MESSAGE_PARSE: {
                AgentResponse response;
                response.status = status;
                response.body = body;
                const bool ok = Server().ParseResponseBody(response, &parsed);
                message.SetState(ok ? MESSAGE_HANDLE : MESSAGE_FAILED);
                break;
            }
            case MESSAGE_HANDLE:
                if (status >= 200 && status <= 299 && IsErrorReply(parsed.object, nullptr)) {
                    message.OnErrorReply(events, parsed);
                    message.SetState(MESSAGE_DONE);
                } else {
                    message.OnResponse(status, parsed);
                }
                break;
            case MESSAGE_EVENTS:
                message.RaiseEvents(events);
                message.SetState(MESSAGE_DONE);
                break;
            case MESSAGE_DONE:
                if (message.IsDone())
                    message.OnFinished();
                if (next == replies.size())
                    return 0;
                message.Reset();  // the policy falls due again
                break;
            case MESSAGE_FAILED:
                message.SetState(MESSAGE_DONE);
                break;
            default:
                std::abort();  // a state no message sets
        }
    }
    return 0;
}
