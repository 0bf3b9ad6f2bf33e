// libFuzzer target: the agent's replies to an operation, through the real send loop
// (SendMessageWithRetry and its StepMessage, agent/protocol/send_loop.h): the operation's message
// is sent by a manager whose agent server's transport answers each request with the next reply
// of the input (Agent::Testing::CannedAgent), so the loop's own routing decides what becomes of
// each status and body (parse, error replies, the 400/405 resends, the 401 reconnect and its
// limit, 404, the transport toggle after a reply that never came) and the events reach one
// recorder. Each finished cycle starts the next while replies are left, as the operation's
// policy would. Once the replies are used up the agent goes away: the next request finds no
// agent, which cannot be launched either, and the send ends with the launch error.
//
// The input is text: the first line names the kind ("install", "agent-update", "version",
// "repair", "execute", "uninstall", "register", "backfill", "shortcut", "delete-resource",
// "ignored"), followed by " attached" for a job the agent already lists; every further line is
// one reply, "<status> <body>" (up to three digits, then the body), or "-" for a request that no
// transport delivers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
#include "agent/testing/canned_agent.h"
#include "agent/testing/event_recorder.h"

namespace {

using namespace Agent;
using Agent::Testing::CannedReply;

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

std::vector<CannedReply> ParseReplies(std::string_view input, size_t end) {
    std::vector<CannedReply> replies;
    while (end != std::string_view::npos) {
        const size_t start = end + 1;
        end = input.find('\n', start);
        const std::string_view line = input.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line == "-") {
            replies.push_back(CannedReply::NoReply());
            continue;
        }
        int64_t status = 0;
        size_t digits = 0;
        while (digits < line.size() && digits < 3 && line[digits] >= '0' && line[digits] <= '9') {
            status = status * 10 + (line[digits] - '0');
            ++digits;
        }
        if (digits < line.size() && line[digits] == ' ')
            ++digits;
        replies.emplace_back(status, std::string(line.substr(digits)));
    }
    return replies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t end = input.find('\n');
    std::string_view head = input.substr(0, end);
    const bool attached = head.ends_with(" attached");
    if (attached)
        head.remove_suffix(9);

    // One canned agent for the run, started over for each input: as new, without its folders
    // being made again (they go when the run ends).
    static Testing::EventRecorder events;
    static Testing::CannedAgent agent(&events);
    events.Clear();
    agent.Reset();
    agent.SetReplies(ParseReplies(input, end));
    bool gone = false;
    agent.SetResponder([&](const Testing::SentRequest&) {
        gone = true;
        agent.SetReachable(false);
        return CannedReply::NoReply();
    });

    const Scoped<Operation> operation = MakeOperation(head, attached);
    const Scoped<Message> message = MakeScoped<OperationMessage>(operation);
    agent.Send(message);
    // A cycle that sends nothing would be followed by another that sends nothing.
    while (!gone && agent.RepliesLeft() > 0) {
        const size_t before = agent.RepliesLeft();
        agent.Cycle(message);
        if (agent.RepliesLeft() == before)
            break;
    }
    return 0;
}
