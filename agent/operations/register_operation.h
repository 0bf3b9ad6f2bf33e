// Agent::RegisterOperation: registers a product with the update agent (kind 10, "Register").
// The start request posts the register body to "/register": {"instructions_url": url} when an
// instructions address is known, else the members of the inline instructions object, with "uid"
// appended when asked for. A start reply with "response_uri" is polled every 500 ms until its
// "status" is 1009 (1008 in between is a register result to report); a start reply without one
// is final. A final reply that names a "result_uri" has the game list and the product's data
// fetched again, since registering may have added or changed products.
//
// Inline instructions that are not one JSON object cannot become a body: such a registration
// completes at the start of its cycle without sending anything and reports the ended status.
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

class RegisterOperation : public Operation {
public:
    // `data`: the product's data (a null one is replaced by a fresh GameData of `uid`).
    RegisterOperation(const std::string& uid, const Scoped<GameData>& data, bool createdToStart);
    ~RegisterOperation() override;

    AgentOpType GetType() const override;  // OPTYPE_REGISTER
    std::string GetName() const override;  // "Register"
    std::string GetPath() const override;  // "/register"

    // An agent error ends the registration without OnError: completes, raises
    // OnOperationStatus(uid, 10, 0) and answers true.
    bool OnErrorReply(AgentEvents& events, const ParsedData& reply, int32_t code) override;
    void OnStartResponse(int64_t status, const ParsedData& reply) override;
    void OnPollResponse(int64_t status, const ParsedData& reply) override;
    void PrepareStartRequest(AgentRequest* request) override;
    // As the base, except that in OPSTATE_NEW instructions that cannot become a body complete
    // the operation and answer MESSAGE_EVENTS (the ended status is raised, nothing is sent).
    MessageState Begin() override;
    // OPSTATE_COMPLETE: OnOperationStatus(uid, 10, 0). Otherwise, after a 1008 result:
    // OnRegisterResult(uid, 1008), then OnOperationStatus(uid, 10, 1).
    void RaiseEvents(AgentEvents& events) override;

    // Whether the body carries "uid"; set by the register commands before SetInstructions.
    void SetIncludeUid(bool includeUid) { includeUid_ = includeUid; }
    // Ignored unless the state is OPSTATE_NEW or OPSTATE_COMPLETE. From OPSTATE_COMPLETE the
    // instructions and the result address are cleared and the state becomes OPSTATE_NEW.
    // INSTRUCTIONS_URL stores `text` as the instructions address, INSTRUCTIONS_INLINE as the
    // inline instructions; then the policy is made due.
    void SetInstructions(InstructionsDataType type, const std::string& text);

    const std::string& GetInstructionsUrl() const { return instructionsUrl_; }
    const std::string& GetInstructionsText() const { return instructionsText_; }
    const std::string& GetResultUri() const { return resultUri_; }
    bool GetIncludeUid() const { return includeUid_; }
    const Scoped<GameData>& GetGameData() const { return data_; }
    // 1008 once the agent reported a register result; never reset.
    int32_t GetResultCode() const { return resultCode_; }

private:
    // The start request as the current fields give it; false when the inline instructions are
    // not one JSON object.
    bool BuildStartRequest(ProtocolRequest* request) const;
    // The registration is over: OPSTATE_COMPLETE, and a "result_uri" of `reply` is kept; when
    // there is one, the product's data is marked not yet reported and both the game list and
    // the product's data are made due.
    void CompleteWithResult(const ParsedData& reply);

    std::string instructionsUrl_;
    std::string instructionsText_;
    std::string resultUri_;
    bool includeUid_ = false;
    Scoped<GameData> data_;
    int32_t resultCode_ = 0;
};

}  // namespace Agent
