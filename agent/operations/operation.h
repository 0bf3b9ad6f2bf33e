// Agent::Operation: the client's record of one job that the update agent runs for one product
// (an install, a version check, a launch, ...). The agent does the work; the operation starts
// the job with one request, learns from the reply where to ask about it ("response_uri"), polls
// that address, turns each reply into events for the manager and stops or cancels the job on
// request. Each operation is driven by exactly one Agent::OperationMessage, held by a policy
// filed under the operation's request key; every time the policy falls due the message runs one
// cycle of the operation through the send loop:
//
//   Begin -> Prepare*Request (by state) -> send -> On*Response (by state) | OnErrorReply
//         | OnNotFound | ShouldRetry -> RaiseEvents when a pending-event bit is set
//
// Between cycles an operation changes its own schedule through its policy handler (poll every
// 500 ms, stop polling, check again in an hour).
//
// Threads: everything runs on the "Policy Handler Thread", except that an operation may be
// constructed on the engine's thread (inside GameResource::GetOrCreateOperation, under the
// resource's lock) and that the engine reads GetState from its own thread to learn whether the
// operation is complete. The state is therefore atomic; only the policy thread writes it after
// construction.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "agent/connection/agent_request.h"
#include "agent/connection/parsed_data.h"
#include "agent/connection/request_key.h"
#include "agent/manager/agent_events.h"
#include "agent/manager/policy_handler.h"
#include "agent/manager/scoped.h"
#include "agent/operations/operation_types.h"
#include "agent/protocol/agent_protocol.h"
#include "agent/protocol/message.h"
#include "core/lock/ref_counted.h"

namespace Agent {

class Operation : public Corvalen::Lock::RefCounted {
public:
    // `createdToStart`: true gives OPSTATE_NEW, false (a job the agent already lists)
    // OPSTATE_ATTACHED. `exemptFromCancelAll`: false for the install, update, agent-update and
    // register kinds.
    Operation(std::string productUid, bool createdToStart, bool exemptFromCancelAll);
    ~Operation() override;

    virtual AgentOpType GetType() const;      // base: OPTYPE_NONE
    virtual std::string GetName() const = 0;  // the second half of the request key
    virtual std::string GetPath() const = 0;  // the path of the start request
    // HTTP 404; returns the next message state. Base: OPSTATE_NEW and MESSAGE_NEW, so the same
    // cycle begins again and sends the start request (the message bounds this, see
    // OperationMessage::OnNotFound).
    virtual MessageState OnNotFound();
    // The reply carried an agent error `code`; true when the kind handled it completely (no
    // OnError from the message then). Base: false.
    virtual bool OnErrorReply(AgentEvents& events, const ParsedData& reply, int32_t code);
    // Replies by the state the request was prepared in. Base: nothing, except OnStopResponse:
    // interval GetRepeatInterval, Complete, pending events = EVENT_REPLY.
    virtual void OnStartResponse(int64_t status, const ParsedData& reply);
    virtual void OnAttachResponse(int64_t status, const ParsedData& reply);
    virtual void OnFormResponse(int64_t status, const ParsedData& reply);
    virtual void OnPollResponse(int64_t status, const ParsedData& reply);
    virtual void OnStopResponse(int64_t status, const ParsedData& reply);
    // The agent could not be reached. Base: interval GetRepeatInterval, Complete, true (the
    // message then raises the events once more).
    virtual bool Finish();
    // Requests by state. The descriptor was reset by the caller; a body goes into the request
    // body field below (ApplyRequest), which the descriptor borrows until the next prepare.
    // Base start: POST GetPath() with {"uid":"<uid>"}. Attach: as the poll. Form: nothing.
    // Poll: GET the response address (GetPath() while OPSTATE_NEW). Stop: DELETE the same.
    virtual void PrepareStartRequest(AgentRequest* request);
    virtual void PrepareAttachRequest(AgentRequest* request);
    virtual void PrepareFormRequest(AgentRequest* request);
    virtual void PreparePollRequest(AgentRequest* request);
    virtual void PrepareStopRequest(AgentRequest* request);
    // Start of every cycle: MESSAGE_PREPARE (send), MESSAGE_EVENTS (raise events without
    // sending) or MESSAGE_DONE. Base: MESSAGE_DONE in OPSTATE_COMPLETE, else MESSAGE_PREPARE.
    virtual MessageState Begin();
    // Reports what the last reply changed.
    virtual void RaiseEvents(AgentEvents& events) = 0;
    // Sets the cancelled flag, then Stop.
    virtual bool Cancel();
    // False (nothing changes) in OPSTATE_COMPLETE; otherwise OPSTATE_STOP_REQUESTED and true.
    virtual bool Stop();
    // HTTP 400 or 405: true (send again) for the first two rejections in the operation's life;
    // the third gives the policy GetRepeatInterval, completes and answers false.
    virtual bool ShouldRetry();
    // Base: OPSTATE_COMPLETE.
    virtual void Complete();
    // The policy's interval once the operation is finished. Base: kNeverMs.
    virtual uint32_t GetRepeatInterval() const;

    // "<uid> <GetName()>", made on first use and kept.
    const RequestKey& GetRequestKey();

    OperationState GetState() const { return state_.load(std::memory_order_acquire); }
    void SetState(OperationState state) { state_.store(state, std::memory_order_release); }
    const std::string& GetUid() const { return uid_; }
    const std::string& GetResponseUri() const { return responseUri_; }
    void SetResponseUri(const std::string& uri) { responseUri_ = uri; }
    uint32_t GetPendingEvents() const { return pendingEvents_; }
    void SetPendingEvents(uint32_t events) { pendingEvents_ = events; }
    void AddPendingEvents(uint32_t events) { pendingEvents_ |= events; }
    bool IsExemptFromCancelAll() const { return exemptFromCancelAll_; }
    bool IsCancelled() const { return cancelled_; }
    void SetCancelled(bool cancelled) { cancelled_ = cancelled; }
    int32_t GetRetryCount() const { return retryCount_; }

    // The scheduler of this operation; set by whoever creates it, before its first cycle.
    void SetPolicyHandler(const Scoped<PolicyHandler>& handler) { policies_ = handler; }
    const Scoped<PolicyHandler>& GetPolicyHandler() const { return policies_; }
    // PolicyHandler::SetInterval / TriggerNow with the request key; nothing without a handler.
    void SetPolicyInterval(uint32_t ms);
    void MakeDue();
    // Makes the game-data policy of the product `uid` due (refreshes the product's data).
    void MakeProductDataDue(const std::string& uid);

protected:
    // Puts `request` into the descriptor; the body is kept in this operation until the next
    // prepare.
    void Apply(ProtocolRequest request, AgentRequest* descriptor);
    // The status reported by the kinds that track progress: OPSTATE_COMPLETE or
    // OPSTATE_STOP_REQUESTED give 2 when cancelled and 0 otherwise; any other state 1.
    OperationStatus ComputeStatus() const;
    // The shared status rule: when ComputeStatus differs from *lastReported, stores it, raises
    // OnOperationStatus(uid, GetType(), status) and answers true.
    bool ReportStatusIfChanged(AgentEvents& events, OperationStatus* lastReported);

private:
    std::string responseUri_;
    std::atomic<OperationState> state_;
    const std::string uid_;
    std::string requestBody_;
    uint32_t pendingEvents_ = 0;
    const bool exemptFromCancelAll_;
    bool cancelled_ = false;
    int32_t retryCount_ = 0;  // never reset
    const int32_t retryLimit_ = 1;
    Scoped<PolicyHandler> policies_;
    RequestKey requestKey_{};
    bool requestKeyMade_ = false;
};

// The message that drives one operation through the send loop (see the table in the .cpp).
class OperationMessage : public Message {
public:
    explicit OperationMessage(const Scoped<Operation>& operation);
    std::string GetPath() const override;
    void PrepareRequest(AgentRequest* request) override;
    void OnResponse(int64_t status, const ParsedData& reply) override;
    // The operation's OnErrorReply; unless it handled the code: OnError with target the uid, the
    // code, "error_details" (and for 2600 the trimmed "error_message"), flag 1; then Complete.
    void OnErrorReply(AgentEvents& events, const ParsedData& reply) override;
    int32_t GetKind() const override;  // kMessageKindEvents
    // The operation's Begin. A stop of a job the agent was never told of (OPSTATE_STOP_REQUESTED
    // without a response address) sends nothing: OnStopResponse(0, empty reply) runs at once.
    void Begin() override;
    void RaiseEvents(AgentEvents& events) override;
    // The operation's OnNotFound decides. Where it answers MESSAGE_NEW (start again at once):
    // a 404 to the start request itself ends the cycle instead, and a 404 to the stop request
    // (the job is gone) is taken as the stop's answer, OnStopResponse(404, empty reply).
    void OnNotFound() override;
    bool ShouldRetry() override;
    bool Abort() override;
    // The operation's uid (the product, or the agent's own update).
    std::string GetErrorTarget() const override;
    const Scoped<Operation>& GetOperation() const { return operation_; }

private:
    Scoped<Operation> operation_;
    OperationState preparedIn_ = OPSTATE_NEW;  // the state the last request was prepared in
};

// Files the policy that drives `operation`: an OperationMessage in a policy of `intervalMs`,
// under the operation's request key, replacing a policy of that key; due at once.
void ScheduleOperation(const Scoped<PolicyHandler>& policies, const Scoped<Operation>& operation,
                       uint32_t intervalMs = kNeverMs);

// An operation the agent lists under a name the client has no class for ("move", "modify" or
// any unknown name): tracked, never sent to, never reported. `reportedKind` (OPTYPE_NONE,
// OPTYPE_MOVE or OPTYPE_MODIFY) is the kind the name mapped to, kept so that the next report of
// the same job finds this operation again; GetType still answers OPTYPE_NONE.
class IgnoredOperation : public Operation {
public:
    IgnoredOperation(const std::string& uid, AgentOpType reportedKind = OPTYPE_NONE);
    std::string GetName() const override;  // "Ignored"
    std::string GetPath() const override;  // ""
    void RaiseEvents(AgentEvents& events) override;
    AgentOpType GetReportedKind() const { return reportedKind_; }

private:
    const AgentOpType reportedKind_;
};

}  // namespace Agent
