// Test helpers of the operations' tests:
//
// - ScheduledOperation: a policy handler with one operation filed in it the way its creator
//   files it (SetPolicyHandler + ScheduleOperation), and the policy's interval and triggered
//   flag for the operation's key; it can also watch a product's game-data key, so that "the
//   product's data is made due" is visible.
// - RunCycle / RunUnreachable: one cycle of that policy's message through the real send loop,
//   answered by the canned agent (agent/testing/canned_agent.h), whose events go to the one
//   recorder of the agent tests (agent/testing/event_recorder.h).
//
// Threads: everything here runs on the test's thread; nothing is locked except through the
// policy handler's own mutex.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/manager/policy.h"
#include "agent/manager/policy_handler.h"
#include "agent/manager/scoped.h"
#include "agent/operations/operation.h"
#include "agent/operations/operation_types.h"
#include "agent/protocol/game_data.h"
#include "agent/protocol/message.h"
#include "agent/testing/canned_agent.h"
#include "agent/testing/event_recorder.h"

namespace Agent::Testing {

// A policy handler with one operation filed in it: the operation gets the handler
// (SetPolicyHandler) and ScheduleOperation files its message in a policy of `intervalMs` under
// the operation's request key, due at once.
class ScheduledOperation {
public:
    explicit ScheduledOperation(const Scoped<Operation>& operation, uint32_t intervalMs = kNeverMs)
        : policies_(MakeScoped<PolicyHandler>()), operation_(operation) {
        operation_->SetPolicyHandler(policies_);
        ScheduleOperation(policies_, operation_, intervalMs);
    }
    ScheduledOperation(const ScheduledOperation&) = delete;
    ScheduledOperation& operator=(const ScheduledOperation&) = delete;
    ~ScheduledOperation() {
        // The operation holds the handler and the handler (through policy and message) the
        // operation; break the cycle so both are freed.
        policies_->RemovePolicy(operation_->GetRequestKey());
        for (const auto& [uid, key] : watched_)
            policies_->RemovePolicy(key);
        operation_->SetPolicyHandler(nullptr);
    }

    const Scoped<PolicyHandler>& Policies() const { return policies_; }
    const Scoped<Operation>& GetOperation() const { return operation_; }
    // The policy filed under the operation's key (null when none is).
    Scoped<Policy> GetPolicy() const { return policies_->FindPolicy(operation_->GetRequestKey()); }
    // The message of that policy (null when there is no policy).
    Message* GetMessage() const {
        Scoped<Policy> policy = GetPolicy();
        return policy ? static_cast<Message*>(policy->Message().Get()) : nullptr;
    }
    // The policy's interval in milliseconds (0 without a policy).
    uint64_t IntervalMs() const { return IntervalOf(operation_->GetRequestKey()); }
    // Whether the policy was made due since it was filed or last marked run.
    bool Triggered() const { return TriggeredOf(operation_->GetRequestKey()); }
    // What the policy thread does after each send: last run now, flags cleared, message reset.
    void MarkRun() {
        Scoped<Policy> policy = GetPolicy();
        if (policy)
            policies_->MarkRun(policy);
    }

    // Files a message-less policy under the game-data key of `uid` (not triggered), so that
    // TriggerNow of that key by the operation becomes visible.
    void WatchProductData(const std::string& uid) {
        const RequestKey key = MakeGameDataKey(uid);
        watched_[uid] = key;
        Scoped<Policy> policy = MakeScoped<Policy>(nullptr, kNeverMs);
        policies_->AddPolicy(key, policy);
        policies_->MarkRun(policy);
    }
    // Whether the watched game-data policy of `uid` was made due since watched or cleared.
    bool ProductDataDue(const std::string& uid) const { return TriggeredOf(MakeGameDataKey(uid)); }
    void ClearProductDataDue(const std::string& uid) {
        Scoped<Policy> policy = policies_->FindPolicy(MakeGameDataKey(uid));
        if (policy)
            policies_->MarkRun(policy);
    }

private:
    uint64_t IntervalOf(const RequestKey& key) const {
        std::lock_guard<Corvalen::Lock::Mutex> hold(policies_->GetMutex());
        Scoped<Policy> policy = policies_->FindPolicy(key);
        return policy ? policy->Interval() / 1000u : 0;
    }
    bool TriggeredOf(const RequestKey& key) const {
        std::lock_guard<Corvalen::Lock::Mutex> hold(policies_->GetMutex());
        Scoped<Policy> policy = policies_->FindPolicy(key);
        return policy && policy->Triggered();
    }

    Scoped<PolicyHandler> policies_;
    Scoped<Operation> operation_;
    std::map<std::string, RequestKey> watched_;
};

// One cycle of the scheduled operation's policy as the policy thread makes it: its message is
// Reset and sent through the real loop to `agent`, then the policy is marked run. The requests of
// this cycle.
inline std::vector<SentRequest> RunCycle(CannedAgent& agent, ScheduledOperation& scheduled) {
    Message* message = scheduled.GetMessage();
    if (message == nullptr) {
        ADD_FAILURE() << "the operation has no policy";
        return {};
    }
    const Scoped<Message> hold(message);  // the cycle may replace the policy
    std::vector<SentRequest> sent = agent.Cycle(hold);
    scheduled.MarkRun();
    return sent;
}

// The same cycle while the agent cannot be reached or launched: the loop's launch error, then
// the message's Abort. The policy is not marked run, so the message's end state can be read.
inline void RunUnreachable(CannedAgent& agent, ScheduledOperation& scheduled) {
    Message* message = scheduled.GetMessage();
    if (message == nullptr) {
        ADD_FAILURE() << "the operation has no policy";
        return;
    }
    const Scoped<Message> hold(message);
    agent.SetReachable(false);
    agent.Cycle(hold);
    agent.SetReachable(true);
}

}  // namespace Agent::Testing
