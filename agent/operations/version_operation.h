// Agent::VersionOperation: asks the update agent whether a product is current (kind 2,
// "Version"). POST "/version" with the uid; a 200 start reply gives the address that is then
// polled every 200 ms until its progress state is 1004, which carries the answer. A finished
// check runs again whenever its policy comes due (every hour, or at once after a launch or a
// version command), and never for a product that is not installed or has no update method.
//
// Threads: everything runs on the "Policy Handler Thread" (see Agent::Operation); GetState may
// be read from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "agent/manager/scoped.h"
#include "agent/operations/operation.h"
#include "agent/protocol/game_data.h"

namespace Agent {

// The agent's code for a product whose version it cannot check now; not reported.
inline constexpr int32_t kVersionUnavailableError = 2426;

class VersionOperation : public Operation {
public:
    // `data`: the product's data (a null one is replaced by a fresh GameData of `uid`).
    VersionOperation(const std::string& uid, const Scoped<GameData>& data, bool createdToStart);
    ~VersionOperation() override;

    AgentOpType GetType() const override;  // OPTYPE_VERSION
    std::string GetName() const override;  // "Version"
    std::string GetPath() const override;  // "/version"

    // Completes; 2426 is handled (no OnError, interval unchanged); any other code sets the
    // interval to an hour and is left to the message's OnError.
    bool OnErrorReply(AgentEvents& events, const ParsedData& reply, int32_t code) override;
    // Only HTTP 200 counts: OPSTATE_RUNNING, polls every 200 ms, "response_uri" kept.
    void OnStartResponse(int64_t status, const ParsedData& reply) override;
    // Nothing until "state" is 1004; then the answer is read into the product's data, the data
    // is refreshed when playable, needs-rebase or local version differ from it, and the check
    // completes with the interval of an hour.
    void OnPollResponse(int64_t status, const ParsedData& reply) override;
    // MESSAGE_DONE when the product is not installed or its update method is unknown (5);
    // otherwise a complete check becomes OPSTATE_NEW again and MESSAGE_PREPARE.
    MessageState Begin() override;
    // EVENT_GAME_DATA: OnGameData(uid, data). EVENT_PLAYABLE: OnVersion(uid, the current
    // version number in decimal).
    void RaiseEvents(AgentEvents& events) override;
    uint32_t GetRepeatInterval() const override;  // kVersionRepeatMs

    // From OPSTATE_COMPLETE to OPSTATE_NEW; in every state the policy is made due (also when
    // new: a first cycle the agent could not take leaves nothing due).
    void Start();

    const Scoped<GameData>& GetGameData() const { return data_; }

private:
    Scoped<GameData> data_;
};

}  // namespace Agent
