// Test doubles of the protocol tests: an AgentEvents that records what it is told, a product
// resource over a real GameData, and a small driver that walks a message through the steps of
// the send loop with canned replies (status and body), recording each request it prepares.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent/connection/agent_request.h"
#include "agent/connection/parsed_data.h"
#include "agent/json/reader.h"
#include "agent/manager/agent_events.h"
#include "agent/protocol/agent_protocol.h"
#include "agent/protocol/game_list_message.h"
#include "agent/protocol/message.h"
#include "agent/protocol/product_resource.h"
#include "agent/protocol/reply_readers.h"

namespace Agent::Testing {

class RecordingEvents : public AgentEvents {
public:
    void OnError(const AgentErrorData& error) override {
        errors.push_back(error);
        Add("OnError(" + error.target + "," + std::to_string(error.code) + ")");
    }
    void OnRegisterResult(const std::string& uid, int32_t code) override {
        Add("OnRegisterResult(" + uid + "," + std::to_string(code) + ")");
    }
    void OnErrorResolved(const std::string& uid, int32_t code) override {
        Add("OnErrorResolved(" + uid + "," + std::to_string(code) + ")");
    }
    void OnProgress(const std::string& uid, AgentOpType,
                    const Scoped<InstallProgressInfo>&) override {
        Add("OnProgress(" + uid + ")");
    }
    void OnGameData(const std::string& uid, const Scoped<GameData>& data) override {
        Add("OnGameData(" + uid + "," + (data ? "data" : "null") + ")");
    }
    void OnPlayableChanged(const std::string& uid) override {
        Add("OnPlayableChanged(" + uid + ")");
    }
    void OnVersion(const std::string& uid, const std::string& version) override {
        Add("OnVersion(" + uid + "," + version + ")");
    }
    void OnInstallFormAccepted(const std::string& uid) override {
        Add("OnInstallFormAccepted(" + uid + ")");
    }
    void OnOperationStatus(const std::string& uid, AgentOpType, OperationStatus) override {
        Add("OnOperationStatus(" + uid + ")");
    }
    void OnOperationStarted(const std::string& uid, bool) override {
        Add("OnOperationStarted(" + uid + ")");
    }
    void OnInstallComplete(const std::string& uid, const std::string&, bool) override {
        Add("OnInstallComplete(" + uid + ")");
    }
    void OnInstallFailed(const std::string& uid, bool) override {
        Add("OnInstallFailed(" + uid + ")");
    }
    void OnUpdatePhaseEntered(const std::string& uid) override {
        Add("OnUpdatePhaseEntered(" + uid + ")");
    }
    void OnUpdatePhaseLeft(const std::string& uid) override {
        Add("OnUpdatePhaseLeft(" + uid + ")");
    }
    void OnBackfillStarted(const std::string& uid) override {
        Add("OnBackfillStarted(" + uid + ")");
    }
    void OnBackfillComplete(const std::string& uid) override {
        Add("OnBackfillComplete(" + uid + ")");
    }
    void OnInstallFormRequest(const std::string& uid, const Scoped<InstallForm>&) override {
        Add("OnInstallFormRequest(" + uid + ")");
    }
    void OnInstallParametersNeeded(const std::string& uid) override {
        Add("OnInstallParametersNeeded(" + uid + ")");
    }
    void OnGameRemoved(const std::string& uid) override { Add("OnGameRemoved(" + uid + ")"); }
    void OnGameList(const std::vector<std::string>& uids) override {
        std::string text;
        for (const std::string& uid : uids)
            text += (text.empty() ? "" : ",") + uid;
        Add("OnGameList(" + text + ")");
    }
    void OnGameReported(const std::string& uid) override { Add("OnGameReported(" + uid + ")"); }
    void OnRepairStarted(const std::string& uid) override { Add("OnRepairStarted(" + uid + ")"); }
    void OnRepairComplete(const std::string& uid, bool) override {
        Add("OnRepairComplete(" + uid + ")");
    }
    void OnRepairFailed(const std::string& uid) override { Add("OnRepairFailed(" + uid + ")"); }

    std::vector<std::string> calls;
    std::vector<AgentErrorData> errors;

private:
    void Add(std::string call) { calls.push_back(std::move(call)); }
};

// A product resource as the game-data message sees it, over a real GameData.
class FakeResource : public ProductResource {
public:
    explicit FakeResource(std::string uid)
        : uid_(std::move(uid)), link_(MakeGameDataPath(uid_)), data_(MakeScoped<GameData>(uid_)) {}

    const std::string& GetUid() const override { return uid_; }
    std::string GetLink() const override { return link_; }
    Scoped<GameData> GetGameData() const override { return data_; }
    bool SetInstalled(bool installed) override { return data_->SetInstalled(installed); }
    bool SetPlayable(bool playable) override { return data_->SetPlayable(playable); }
    bool IsFirstReportPending() const override { return firstReportPending_; }
    void ClearFirstReportPending() override { firstReportPending_ = false; }
    bool CreateOperationByName(
        const Scoped<GameData>& reported,
        const std::vector<std::pair<std::string, std::string>>& jobs) override {
        bool changed = data_->SetServerData(reported->GetServerData());
        for (const auto& [name, address] : jobs) {
            std::string& held = jobs_[name];
            if (held != address) {
                held = address;
                changed = true;
            }
        }
        return changed;
    }
    void TriggerVersionCheck() override { ++versionChecks; }

    void SetLink(std::string link) { link_ = std::move(link); }
    const std::map<std::string, std::string>& Jobs() const { return jobs_; }

    int versionChecks = 0;

private:
    const std::string uid_;
    std::string link_;
    Scoped<GameData> data_;
    bool firstReportPending_ = true;
    std::map<std::string, std::string> jobs_;
};

struct CannedReply {
    int64_t status = 200;
    std::string body;
};

struct SentRequest {
    std::string method;
    std::string path;
    std::string body;
};

// The parse step of the send loop: an empty body is an empty object; a body that is not one
// JSON object fails.
inline bool ParseReplyBody(const std::string& body, ParsedData* parsed) {
    parsed->Clear();
    if (body.empty())
        return true;
    try {
        json::Reader::Read(parsed->object, body);
    } catch (const json::Exception&) {
        parsed->Clear();
        return false;
    }
    for (const auto& member : parsed->object.items())
        parsed->names.push_back(member.key());
    return true;
}

// Walks `message` through the loop's steps, answering its requests with `replies` in order
// (a request beyond them ends the walk). Returns the requests sent.
inline std::vector<SentRequest> Drive(Message& message, AgentEvents& events,
                                      std::vector<CannedReply> replies) {
    std::vector<SentRequest> sent;
    AgentRequest request;
    ParsedData parsed;
    size_t next = 0;
    int64_t status = 0;
    std::string body;
    for (int steps = 0; steps < 100; ++steps) {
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
                if (next >= replies.size())
                    return sent;
                sent.push_back({request.method, request.path,
                                request.body != nullptr
                                    ? std::string(request.body, request.bodyLength)
                                    : std::string()});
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
                        error.code = 2300;
                        error.flag = true;
                        events.OnError(error);
                        message.SetState(MESSAGE_DONE);
                    }
                } else if (status == 404) {
                    message.OnNotFound();
                } else {
                    message.SetState(MESSAGE_FAILED);
                }
                break;
            }
            case MESSAGE_PARSE:
                message.SetState(ParseReplyBody(body, &parsed) ? MESSAGE_HANDLE : MESSAGE_FAILED);
                break;
            case MESSAGE_HANDLE:
                if (IsErrorReply(parsed.object, nullptr)) {
                    message.OnErrorReply(events, parsed);
                    message.SetState(MESSAGE_DONE);
                } else {
                    message.OnResponse(status, parsed);
                }
                break;
            case MESSAGE_EVENTS:
                if (message.GetKind() == kMessageKindEvents) {
                    message.RaiseEvents(events);
                } else if (message.GetKind() == kMessageKindGameList) {
                    events.OnGameList(static_cast<GameListMessage&>(message).GetUids());
                }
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
    return sent;
}

}  // namespace Agent::Testing
