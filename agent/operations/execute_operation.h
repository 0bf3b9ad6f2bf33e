// Agent::ExecuteOperation: has the update agent launch a product and follows its game sessions
// (kind 3, "Execute"). Launch requests wait in a first-in first-out queue; the start request
// posts the front one to "/gamesession", and a 200 reply removes it and sends the next one right
// after. While the agent reports live sessions (pid above 0) they are polled every 5000 ms; when
// none are left the operation completes.
//
// Threads: everything runs on the "Policy Handler Thread" (see Agent::Operation); GetState may
// be read from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "agent/manager/scoped.h"
#include "agent/operations/operation.h"
#include "agent/protocol/game_data.h"
#include "agent/protocol/product_records.h"

namespace Agent {

class ExecuteOperation : public Operation {
public:
    // Keeps no product data: `data` is ignored.
    ExecuteOperation(const std::string& uid, const Scoped<GameData>& data, bool createdToStart);
    ~ExecuteOperation() override;

    AgentOpType GetType() const override;  // OPTYPE_GAME_SESSION
    std::string GetName() const override;  // "Execute"
    std::string GetPath() const override;  // "/gamesession"

    // The agent lists no session: the sessions are dropped, the operation completes with
    // GetRepeatInterval, and the ended status is raised (MESSAGE_EVENTS).
    MessageState OnNotFound() override;
    // HTTP 200: the front launch is removed, OPSTATE_RUNNING, polls every 5000 ms; a launch
    // still queued puts the operation back to OPSTATE_NEW and has it sent next. Any status:
    // "response_uri" kept and EVENT_REPLY.
    void OnStartResponse(int64_t status, const ParsedData& reply) override;
    // HTTP 200 with at least one live session: OPSTATE_RUNNING, polls every 5000 ms,
    // EVENT_GAME_DATA.
    void OnAttachResponse(int64_t status, const ParsedData& reply) override;
    // The live sessions replace the old ones; none left: OPSTATE_COMPLETE and EVENT_REPLY.
    void OnPollResponse(int64_t status, const ParsedData& reply) override;
    // POST "/gamesession" with the front launch of the queue, which stays queued until a 200
    // reply. Nothing is prepared when the queue is empty (Begin does not send then).
    void PrepareStartRequest(AgentRequest* request) override;
    // As the base, except that OPSTATE_NEW with no launch queued has nothing to send: the
    // operation completes and the cycle ends (MESSAGE_DONE).
    MessageState Begin() override;
    // OnOperationStatus(uid, 3, 1 while not OPSTATE_COMPLETE, else 0).
    void RaiseEvents(AgentEvents& events) override;

    // Appends a launch request; the launch command then calls Start.
    void QueueLaunch(const std::vector<std::string>& arguments, const std::string& binaryType,
                     bool run64bit);
    // With a launch queued: OPSTATE_NEW and the policy made due; otherwise nothing.
    void Start();

    // The live sessions of the last reply.
    const std::vector<Scoped<GameSession>>& GetSessions() const { return sessions_; }
    size_t GetQueuedLaunchCount() const { return launchQueue_.size(); }

private:
    void ReadSessions(const ParsedData& reply);

    std::vector<Scoped<GameSession>> sessions_;
    std::deque<Scoped<GameSession>> launchQueue_;
    // A queued launch was made due from inside the previous reply; see OnStartResponse.
    bool chainedLaunch_ = false;
};

}  // namespace Agent
