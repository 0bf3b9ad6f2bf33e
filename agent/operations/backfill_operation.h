// Agent::BackfillOperation: has the update agent download the rest of an installed product in
// the background (kind 7, "backfill"). POST "/backfill" with the uid and the background flag;
// while the last progress still carries an agent error (a paused download) the start request
// instead posts {"paused": false} to the known response address, which resumes it. Polls every
// 500 ms until the progress state is 1100 or 1009, or a poll follows one that reported 1200.
//
// Threads: everything runs on the "Policy Handler Thread" (see Agent::Operation); GetState may
// be read from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "agent/manager/agent_events.h"
#include "agent/manager/scoped.h"
#include "agent/operations/operation.h"
#include "agent/protocol/game_data.h"
#include "agent/protocol/product_records.h"

namespace Agent {

// The error rule of the operations that report the agent's errors only while it says the job is
// paused (background download, repair): error 0 after a previous error above 0 raises
// OnErrorResolved(uid, previous error); an error of 1 or more with "paused" set raises OnError
// with target the uid, the code, no details, an empty message and flag true.
void ReportPausedProgressErrors(AgentEvents& events, const std::string& uid,
                                const InstallProgressInfoValues& progress);

class BackfillOperation : public Operation {
public:
    // `data`: the product's data (a null one is replaced by a fresh GameData of `uid`).
    BackfillOperation(const std::string& uid, const Scoped<GameData>& data, bool createdToStart);
    ~BackfillOperation() override;

    AgentOpType GetType() const override;  // OPTYPE_BACKFILL
    std::string GetName() const override;  // "backfill"
    std::string GetPath() const override;  // "/backfill"

    // Completes, reports the ended status and the progress, and answers false (the message
    // then raises OnError).
    bool OnErrorReply(AgentEvents& events, const ParsedData& reply, int32_t code) override;
    // HTTP 200: OPSTATE_RUNNING and polls every 500 ms; any status: "response_uri" kept and
    // EVENT_REPLY.
    void OnStartResponse(int64_t status, const ParsedData& reply) override;
    void OnPollResponse(int64_t status, const ParsedData& reply) override;
    void PrepareStartRequest(AgentRequest* request) override;
    // MESSAGE_DONE when the product is not installed; otherwise a complete operation becomes
    // OPSTATE_NEW again and MESSAGE_PREPARE.
    MessageState Begin() override;
    // The status (OnOperationStatus, then OnBackfillStarted or OnBackfillComplete when it
    // changed); from OPSTATE_RUNNING on OnProgress and OnGameData by the pending events; then
    // the paused-error rule.
    void RaiseEvents(AgentEvents& events) override;
    // The previous error becomes 0, OPSTATE_COMPLETE, the policy gets GetRepeatInterval.
    void Complete() override;

    // Clears the cancelled flag and keeps `background`; then from OPSTATE_COMPLETE to
    // OPSTATE_NEW, and in every state the policy is made due (also when new: a first cycle the
    // agent could not take leaves nothing due).
    void Start(bool background);

    const Scoped<GameData>& GetGameData() const { return data_; }
    const Scoped<InstallProgressInfo>& GetProgress() const { return progress_; }
    bool GetBackground() const { return background_; }

private:
    Scoped<GameData> data_;
    Scoped<InstallProgressInfo> progress_;
    bool background_ = true;
    OperationStatus lastStatus_ = OPSTATUS_ENDED;
};

}  // namespace Agent
