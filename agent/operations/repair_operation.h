// Agent::RepairOperation: has the update agent check and mend an installed product (kind 4,
// "repair"). POST "/repair" with the uid; a 200 start reply gives the address that is polled
// every 500 ms until the progress state is 1100, 1009 or 1004. The last two report
// OnRepairComplete and have the product's data fetched again.
//
// Threads: everything runs on the "Policy Handler Thread" (see Agent::Operation); GetState may
// be read from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "agent/manager/scoped.h"
#include "agent/operations/operation.h"
#include "agent/protocol/game_data.h"
#include "agent/protocol/product_records.h"

namespace Agent {

class RepairOperation : public Operation {
public:
    // `data`: the product's data (a null one is replaced by a fresh GameData of `uid`).
    RepairOperation(const std::string& uid, const Scoped<GameData>& data, bool createdToStart);
    ~RepairOperation() override;

    AgentOpType GetType() const override;  // OPTYPE_REPAIR
    std::string GetName() const override;  // "repair"
    std::string GetPath() const override;  // "/repair"

    // OnRepairFailed, completes, then the progress and the ended status; answers false (the
    // message then raises OnError).
    bool OnErrorReply(AgentEvents& events, const ParsedData& reply, int32_t code) override;
    // HTTP 200: OPSTATE_RUNNING and polls every 500 ms; any status: "response_uri" kept and
    // EVENT_REPLY.
    void OnStartResponse(int64_t status, const ParsedData& reply) override;
    void OnPollResponse(int64_t status, const ParsedData& reply) override;
    // Completes and reports the cleared progress and the product's data.
    void OnStopResponse(int64_t status, const ParsedData& reply) override;
    // As the background download's: MESSAGE_DONE when the product is not installed; otherwise a
    // complete operation becomes OPSTATE_NEW again and MESSAGE_PREPARE.
    MessageState Begin() override;
    // From OPSTATE_RUNNING on: OnProgress, OnGameData by the pending events, and at progress
    // state 1009 or 1004 the completion (OnRepairComplete, product data due). Then the status
    // (OnRepairStarted when it became active), the paused-error rule, and Complete when the
    // operation is complete or stopping.
    void RaiseEvents(AgentEvents& events) override;
    // Progress state 1000 with the transfer values cleared, OPSTATE_COMPLETE, the policy gets
    // GetRepeatInterval.
    void Complete() override;
    // The same request as the start request; nothing in this system calls it.
    virtual void PrepareRepairRequest(AgentRequest* request);

    // Clears the cancelled flag and notes whether the product is playable now; then from
    // OPSTATE_COMPLETE to OPSTATE_NEW, and in every state the policy is made due (also when
    // new: a first cycle the agent could not take leaves nothing due).
    void Start();

    const Scoped<GameData>& GetGameData() const { return data_; }
    const Scoped<InstallProgressInfo>& GetProgress() const { return progress_; }
    bool GetPlayableAtStart() const { return playableAtStart_; }

private:
    Scoped<GameData> data_;
    Scoped<InstallProgressInfo> progress_;
    bool playableAtStart_ = false;
    OperationStatus lastStatus_ = OPSTATUS_ENDED;
};

}  // namespace Agent
