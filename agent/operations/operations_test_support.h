// Test doubles of the operations' tests:
//
// - RecordingEvents: an AgentEvents that writes every callback as one line, in order, and keeps
//   copies of the records it was handed (errors, progress, forms).
// - ScheduledOperation: a policy handler with one operation filed in it the way its creator
//   files it (SetPolicyHandler + ScheduleOperation), and the policy's interval and triggered
//   flag for the operation's key; it can also watch a product's game-data key, so that "the
//   product's data is made due" is visible.
// - CycleDriver: drives one message through one cycle the way the send loop does, answering
//   each request with the next canned reply (status and JSON text) and recording each request
//   (method, path, body). No network, no thread.
//
// Do not include agent/protocol/protocol_test_support.h in the same test file: it declares its
// own Agent::Testing::RecordingEvents.
//
// Threads: everything here runs on the test's thread; nothing is locked except through the
// policy handler's own mutex.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/connection/agent_request.h"
#include "agent/connection/parsed_data.h"
#include "agent/json/reader.h"
#include "agent/manager/agent_error_data.h"
#include "agent/manager/agent_events.h"
#include "agent/manager/policy.h"
#include "agent/manager/policy_handler.h"
#include "agent/manager/scoped.h"
#include "agent/operations/operation.h"
#include "agent/operations/operation_types.h"
#include "agent/protocol/game_data.h"
#include "agent/protocol/message.h"
#include "agent/protocol/product_records.h"
#include "agent/protocol/reply_readers.h"

namespace Agent::Testing {

inline std::string BoolText(bool flag) {
    return flag ? "true" : "false";
}

// Every callback becomes one line: the callback's name, then its arguments separated by single
// blanks; numbers in decimal, bools as "true"/"false". The lines are:
//   OnError <target> <code> msg=<message>      OnRegisterResult <uid> <code>
//   OnErrorResolved <uid> <code>               OnProgress <uid> <type>
//   OnGameData <uid>                           OnPlayableChanged <uid>
//   OnVersion <uid> <version>                  OnInstallFormAccepted <uid>
//   OnOperationStatus <uid> <type> <status>    OnOperationStarted <uid> <newInstall>
//   OnInstallComplete <uid> <version> <newInstall>
//   OnInstallFailed <uid> <newInstall>         OnUpdatePhaseEntered <uid>
//   OnUpdatePhaseLeft <uid>                    OnBackfillStarted <uid>
//   OnBackfillComplete <uid>                   OnInstallFormRequest <uid>
//   OnInstallParametersNeeded <uid>            OnGameRemoved <uid>
//   OnGameList <uid>,<uid>,...                 OnGameReported <uid>
//   OnRepairStarted <uid>                      OnRepairComplete <uid> <success>
//   OnRepairFailed <uid>
class RecordingEvents : public AgentEvents {
public:
    void OnError(const AgentErrorData& error) override {
        errors.push_back(error);
        Add("OnError " + error.target + " " + std::to_string(error.code) + " msg=" + error.message);
    }
    void OnRegisterResult(const std::string& uid, int32_t code) override {
        Add("OnRegisterResult " + uid + " " + std::to_string(code));
    }
    void OnErrorResolved(const std::string& uid, int32_t code) override {
        Add("OnErrorResolved " + uid + " " + std::to_string(code));
    }
    void OnProgress(const std::string& uid, AgentOpType type,
                    const Scoped<InstallProgressInfo>& record) override {
        lastProgress = record;
        progress.push_back(record ? InstallProgressInfoValues(*record)
                                  : InstallProgressInfoValues());
        Add("OnProgress " + uid + " " + std::to_string(static_cast<int32_t>(type)));
    }
    void OnGameData(const std::string& uid, const Scoped<GameData>& data) override {
        lastGameData = data;
        Add("OnGameData " + uid);
    }
    void OnPlayableChanged(const std::string& uid) override { Add("OnPlayableChanged " + uid); }
    void OnVersion(const std::string& uid, const std::string& version) override {
        Add("OnVersion " + uid + " " + version);
    }
    void OnInstallFormAccepted(const std::string& uid) override {
        Add("OnInstallFormAccepted " + uid);
    }
    void OnOperationStatus(const std::string& uid, AgentOpType type,
                           OperationStatus status) override {
        Add("OnOperationStatus " + uid + " " + std::to_string(static_cast<int32_t>(type)) + " " +
            std::to_string(static_cast<int32_t>(status)));
    }
    void OnOperationStarted(const std::string& uid, bool newInstall) override {
        Add("OnOperationStarted " + uid + " " + BoolText(newInstall));
    }
    void OnInstallComplete(const std::string& uid, const std::string& version,
                           bool newInstall) override {
        Add("OnInstallComplete " + uid + " " + version + " " + BoolText(newInstall));
    }
    void OnInstallFailed(const std::string& uid, bool newInstall) override {
        Add("OnInstallFailed " + uid + " " + BoolText(newInstall));
    }
    void OnUpdatePhaseEntered(const std::string& uid) override {
        Add("OnUpdatePhaseEntered " + uid);
    }
    void OnUpdatePhaseLeft(const std::string& uid) override { Add("OnUpdatePhaseLeft " + uid); }
    void OnBackfillStarted(const std::string& uid) override { Add("OnBackfillStarted " + uid); }
    void OnBackfillComplete(const std::string& uid) override { Add("OnBackfillComplete " + uid); }
    void OnInstallFormRequest(const std::string& uid, const Scoped<InstallForm>& form) override {
        lastForm = form;
        forms.push_back(form ? InstallFormValues(*form) : InstallFormValues());
        Add("OnInstallFormRequest " + uid);
    }
    void OnInstallParametersNeeded(const std::string& uid) override {
        Add("OnInstallParametersNeeded " + uid);
    }
    void OnGameRemoved(const std::string& uid) override { Add("OnGameRemoved " + uid); }
    void OnGameList(const std::vector<std::string>& uids) override {
        std::string text;
        for (const std::string& uid : uids)
            text += (text.empty() ? "" : ",") + uid;
        Add("OnGameList " + text);
    }
    void OnGameReported(const std::string& uid) override { Add("OnGameReported " + uid); }
    void OnRepairStarted(const std::string& uid) override { Add("OnRepairStarted " + uid); }
    void OnRepairComplete(const std::string& uid, bool success) override {
        Add("OnRepairComplete " + uid + " " + BoolText(success));
    }
    void OnRepairFailed(const std::string& uid) override { Add("OnRepairFailed " + uid); }

    // The last OnError; a default record (and a test failure) when there was none.
    const AgentErrorData& LastError() const {
        static const AgentErrorData kNone;
        if (errors.empty()) {
            ADD_FAILURE() << "no OnError was raised";
            return kNone;
        }
        return errors.back();
    }
    // The values of the last OnProgress record as it was when raised (zeroes when none).
    InstallProgressInfoValues LastProgress() const {
        return progress.empty() ? InstallProgressInfoValues() : progress.back();
    }
    // The values of the last OnInstallFormRequest form as it was when raised.
    InstallFormValues LastForm() const {
        return forms.empty() ? InstallFormValues() : forms.back();
    }
    // How many lines begin with the callback name `name` (the first word).
    size_t Count(std::string_view name) const {
        size_t count = 0;
        for (const std::string& line : calls) {
            if (line.compare(0, name.size(), name) == 0 &&
                (line.size() == name.size() || line[name.size()] == ' '))
                ++count;
        }
        return count;
    }
    // The lines joined by newlines, for failure messages.
    std::string Text() const {
        std::string text;
        for (const std::string& line : calls)
            text += line + "\n";
        return text;
    }
    // Forgets everything recorded so far.
    void Clear() {
        calls.clear();
        errors.clear();
        progress.clear();
        forms.clear();
        lastProgress = nullptr;
        lastForm = nullptr;
        lastGameData = nullptr;
    }

    std::vector<std::string> calls;                   // one line per callback, in order
    std::vector<AgentErrorData> errors;               // every OnError record
    std::vector<InstallProgressInfoValues> progress;  // a copy of each OnProgress record
    std::vector<InstallFormValues> forms;             // a copy of each OnInstallFormRequest form
    Scoped<InstallProgressInfo> lastProgress;         // the record object of the last OnProgress
    Scoped<InstallForm> lastForm;                     // the form object of the last form request
    Scoped<GameData> lastGameData;                    // the data object of the last OnGameData

private:
    void Add(std::string line) { calls.push_back(std::move(line)); }
};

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

// One request as the driver saw it prepared.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::string body;  // empty: no body

    friend bool operator==(const RecordedRequest&, const RecordedRequest&) = default;
    friend std::ostream& operator<<(std::ostream& out, const RecordedRequest& request) {
        return out << request.method << " " << request.path << " " << request.body;
    }
};

// The send loop of one cycle, without a network. Each request the message prepares takes the
// next queued reply; the reply decides the step as the loop decides it:
//   2xx: parse (empty text: empty object; not one JSON object: failed), then an agent error
//        code (IsErrorReply) -> OnErrorReply and done, else OnResponse;
//   MESSAGE_EVENTS: RaiseEvents when GetKind is kMessageKindEvents;
//   400/405: ShouldRetry -> send again, else OnError("agent", 2300) and done;
//   401: the same request again (the reconnect is not modelled);
//   404: OnNotFound; any other status: failed, then done.
// A request with no reply left ends the cycle and fails the test.
class CycleDriver {
public:
    explicit CycleDriver(AgentEvents& events) : events_(events) {}

    // Queues a reply for the next request; chainable.
    CycleDriver& Reply(int64_t status, std::string jsonText = "") {
        replies_.push_back({status, std::move(jsonText)});
        return *this;
    }

    // One cycle from MESSAGE_NEW (the message is Reset first) to MESSAGE_DONE; returns the
    // requests of this cycle.
    std::vector<RecordedRequest> Run(Message& message) {
        std::vector<RecordedRequest> sent;
        message.Reset();
        AgentRequest request;
        ParsedData parsed;
        int64_t status = 0;
        std::string text;
        for (int step = 0; step < kMaxSteps; ++step) {
            switch (message.GetState()) {
                case MESSAGE_NEW:
                    message.Begin();
                    break;
                case MESSAGE_PREPARE:
                    ResetRequest(&request);
                    message.PrepareRequest(&request);
                    message.SetState(MESSAGE_SEND);
                    break;
                case MESSAGE_SEND: {
                    sent.push_back({request.method, request.path,
                                    request.body != nullptr
                                        ? std::string(request.body, request.bodyLength)
                                        : std::string()});
                    all_.push_back(sent.back());
                    if (next_ >= replies_.size()) {
                        ADD_FAILURE() << "no reply queued for " << sent.back();
                        return sent;
                    }
                    status = replies_[next_].status;
                    text = replies_[next_].text;
                    ++next_;
                    if (status >= 200 && status <= 299) {
                        message.SetState(MESSAGE_PARSE);
                    } else if (status == 400 || status == 405) {
                        if (message.ShouldRetry()) {
                            message.SetState(MESSAGE_PREPARE);
                        } else {
                            AgentErrorData error;
                            error.target = "agent";
                            error.code = 2300;
                            error.flag = true;
                            events_.OnError(error);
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
                }
                case MESSAGE_PARSE:
                    message.SetState(Parse(text, &parsed) ? MESSAGE_HANDLE : MESSAGE_FAILED);
                    break;
                case MESSAGE_HANDLE:
                    if (IsErrorReply(parsed.object, nullptr)) {
                        message.OnErrorReply(events_, parsed);
                        message.SetState(MESSAGE_DONE);
                    } else {
                        message.OnResponse(status, parsed);
                    }
                    break;
                case MESSAGE_EVENTS:
                    if (message.GetKind() == kMessageKindEvents)
                        message.RaiseEvents(events_);
                    message.SetState(MESSAGE_DONE);
                    break;
                case MESSAGE_DONE:
                    if (message.IsDone())
                        message.OnFinished();
                    return sent;
                case MESSAGE_FAILED:
                    message.SetState(MESSAGE_DONE);
                    break;
            }
        }
        ADD_FAILURE() << "the cycle did not end within " << kMaxSteps << " steps";
        return sent;
    }

    // One cycle of the scheduled operation's policy, followed by the policy thread's MarkRun.
    std::vector<RecordedRequest> Run(ScheduledOperation& scheduled) {
        Message* message = scheduled.GetMessage();
        if (message == nullptr) {
            ADD_FAILURE() << "the operation has no policy";
            return {};
        }
        Scoped<BaseMessage> hold(message);  // the cycle may replace the policy
        std::vector<RecordedRequest> sent = Run(*message);
        scheduled.MarkRun();
        return sent;
    }

    // The agent could not be reached while the cycle connected: the loop's launch error
    // (target "agent", code 2, details "filename"), then Abort, and RaiseEvents when Abort
    // answers true. Nothing is sent.
    void RunUnreachable(Message& message, const std::string& agentPath = "/missing/Agent.app") {
        message.Reset();
        message.Begin();
        AgentErrorData error;
        error.target = "agent";
        error.code = 2;
        error.details["filename"] = agentPath;
        error.flag = true;
        events_.OnError(error);
        if (message.Abort())
            message.RaiseEvents(events_);
    }

    // Every request sent through this driver, over all cycles.
    const std::vector<RecordedRequest>& AllRequests() const { return all_; }
    size_t RepliesLeft() const { return replies_.size() - next_; }

private:
    static constexpr int kMaxSteps = 100;

    struct Canned {
        int64_t status;
        std::string text;
    };

    static bool Parse(const std::string& text, ParsedData* parsed) {
        parsed->Clear();
        if (text.empty())
            return true;
        try {
            json::Reader::Read(parsed->object, text);
        } catch (const json::Exception&) {
            parsed->Clear();
            return false;
        }
        for (const auto& member : parsed->object.items())
            parsed->names.push_back(member.key());
        return true;
    }

    AgentEvents& events_;  // not owned
    std::vector<Canned> replies_;
    size_t next_ = 0;
    std::vector<RecordedRequest> all_;
};

}  // namespace Agent::Testing
