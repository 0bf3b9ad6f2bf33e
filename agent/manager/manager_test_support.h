// Test doubles of the manager's tests: a message layer that records what it is asked to send, on
// which thread and when, and a listener that records its callbacks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/manager/agent_listener.h"
#include "agent/manager/agent_manager_impl.h"
#include "agent/manager/base_message.h"
#include "agent/manager/message_layer.h"
#include "agent/manager/scoped.h"
#include "core/thread/thread.h"

namespace Agent::Testing {

// A message that says what it is; `onSend` (may be empty) runs on the sending thread.
class TestMessage : public BaseMessage {
public:
    TestMessage(std::string path, std::string method, std::string body,
                std::function<void(int)> callback = nullptr)
        : path(std::move(path)),
          method(std::move(method)),
          body(std::move(body)),
          callback(std::move(callback)) {}
    ~TestMessage() override {
        if (destroyed != nullptr) destroyed->fetch_add(1);
    }
    void Reset() override { resets.fetch_add(1); }

    const std::string path;
    const std::string method;
    const std::string body;
    const std::function<void(int)> callback;  // the one-off result, called after the send
    std::function<void(AgentManagerImpl*)> onSend;
    std::atomic<int> resets{0};
    std::atomic<int>* destroyed = nullptr;  // counted up by the destructor when set
};

struct SentRecord {
    std::string path;
    std::string method;
    std::string body;
    std::string thread;  // core thread name of the sender ("" for none)
    std::thread::id threadId;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point end;
};

class FakeLayer : public MessageLayer {
public:
    Scoped<BaseMessage> NewGameListMessage(AgentManagerImpl* /*manager*/) override {
        auto message = MakeScoped<TestMessage>("/game", "GET", "");
        message->onSend = gameListAction;
        gameListMessages.fetch_add(1);
        return message;
    }
    Scoped<BaseMessage> NewSimpleMessage(const std::string& path, const std::string& method,
                                         const std::string& body,
                                         std::function<void(int)> callback) override {
        return MakeScoped<TestMessage>(path, method, body, std::move(callback));
    }
    void SendMessageWithRetry(AgentManagerImpl* manager,
                              const Scoped<BaseMessage>& message) override {
        auto* test = static_cast<TestMessage*>(message.Get());
        SentRecord record{test->path, test->method, test->body,
                          Corvalen::Thread::GetThreadName(nullptr), std::this_thread::get_id(),
                          std::chrono::steady_clock::now(), {}};
        if (test->onSend) test->onSend(manager);
        if (!blockPath.empty() && test->path == blockPath) BlockUntilQuitting(manager);
        if (test->callback && !manager->IsQuitting()) test->callback(simpleResult.load());
        record.end = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> hold(mutex_);
            sent_.push_back(std::move(record));
        }
        changed_.notify_all();
    }
    Scoped<GameResource> NewGameResource(const std::string& /*uid*/,
                                         const Scoped<PolicyHandler>& /*policies*/,
                                         bool /*passive*/) override {
        resourcesAsked.fetch_add(1);
        return Scoped<GameResource>();
    }
    bool IsInstalled(const GameResource& /*resource*/) override { return false; }

    std::vector<SentRecord> Sent() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return sent_;
    }
    std::vector<std::string> SentPaths() const {
        std::vector<std::string> paths;
        for (const SentRecord& record : Sent()) paths.push_back(record.path);
        return paths;
    }
    // Waits (bounded) until at least `count` sends are recorded.
    bool WaitForSends(size_t count, uint32_t timeoutMs = 10000) const {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                 [&] { return sent_.size() >= count; });
    }

    // Waits (bounded) until `count` sends of `path` are recorded.
    bool WaitForPath(const std::string& path, size_t count = 1, uint32_t timeoutMs = 10000) const {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
            size_t seen = 0;
            for (const SentRecord& record : sent_) seen += record.path == path ? 1 : 0;
            return seen >= count;
        });
    }
    // Waits (bounded) until a send of blockPath has begun.
    bool WaitForBlocking(uint32_t timeoutMs = 10000) const {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                 [&] { return blocking.load(); });
    }

    std::atomic<int> simpleResult{0};
    std::atomic<int> gameListMessages{0};
    std::atomic<int> resourcesAsked{0};
    std::function<void(AgentManagerImpl*)> gameListAction;  // set before Start
    // A send of this path (set before Start) blocks until the manager quits; `blocking` is set
    // when it has begun.
    std::string blockPath;
    std::atomic<bool> blocking{false};

private:
    void BlockUntilQuitting(AgentManagerImpl* manager) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            blocking = true;
        }
        changed_.notify_all();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!manager->IsQuitting() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<SentRecord> sent_;
};

// Records the callbacks it receives as "Name(args)" texts, with the thread they ran on.
class RecordingListener : public AgentListener {
public:
    explicit RecordingListener(std::string name = "") : name_(std::move(name)) {}

    void OnGamesLoaded() override { Add("OnGamesLoaded()"); }
    void OnRegisterResult(const std::string& uid, int32_t code) override {
        Add("OnRegisterResult(" + uid + "," + std::to_string(code) + ")");
    }
    void OnError(const AgentErrorData& error) override {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            errors_.push_back(error);
        }
        Add("OnError(" + error.target + "," + std::to_string(error.code) + ")");
    }
    void OnErrorResolved(const std::string& uid, int32_t code) override {
        Add("OnErrorResolved(" + uid + "," + std::to_string(code) + ")");
    }
    void OnInstallFormAccepted(const std::string& uid) override {
        Add("OnInstallFormAccepted(" + uid + ")");
    }
    void OnProgress(const std::string& uid, AgentOpType type,
                    const Scoped<InstallProgressInfo>& progress) override {
        Add("OnProgress(" + uid + "," + std::to_string(static_cast<int32_t>(type)) + "," +
            (progress ? "info" : "null") + ")");
    }
    void OnOperationStatus(const std::string& uid, AgentOpType type,
                           OperationStatus status) override {
        Add("OnOperationStatus(" + uid + "," + std::to_string(static_cast<int32_t>(type)) + "," +
            std::to_string(static_cast<int32_t>(status)) + ")");
    }
    void OnGameList(const std::vector<std::string>& uids) override {
        std::string text;
        for (const std::string& uid : uids) text += (text.empty() ? "" : ",") + uid;
        Add("OnGameList(" + text + ")");
    }
    void OnGameData(const std::string& uid, const Scoped<GameData>& data) override {
        Add("OnGameData(" + uid + "," + (data ? "data" : "null") + ")");
    }
    void OnGameRemoved(const std::string& uid) override { Add("OnGameRemoved(" + uid + ")"); }
    void OnVersion(const std::string& uid, const std::string& version) override {
        Add("OnVersion(" + uid + "," + version + ")");
    }
    void OnOperationStarted(const std::string& uid, bool newInstall) override {
        Add("OnOperationStarted(" + uid + "," + Bool(newInstall) + ")");
    }
    void OnInstallComplete(const std::string& uid, bool newInstall) override {
        Add("OnInstallComplete(" + uid + "," + Bool(newInstall) + ")");
    }
    void OnInstallFailed(const std::string& uid, bool newInstall) override {
        Add("OnInstallFailed(" + uid + "," + Bool(newInstall) + ")");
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
    void OnPlayableChanged(const std::string& uid) override {
        Add("OnPlayableChanged(" + uid + ")");
    }
    void OnInstallCompleteVersion(const std::string& uid, const std::string& version) override {
        Add("OnInstallCompleteVersion(" + uid + "," + version + ")");
    }
    void OnRepairStarted(const std::string& uid) override { Add("OnRepairStarted(" + uid + ")"); }
    void OnRepairComplete(const std::string& uid, bool success) override {
        Add("OnRepairComplete(" + uid + "," + Bool(success) + ")");
    }
    void OnRepairFailed(const std::string& uid) override { Add("OnRepairFailed(" + uid + ")"); }

    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return calls_;
    }
    std::vector<std::string> Threads() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return threads_;
    }
    std::vector<AgentErrorData> Errors() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return errors_;
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(mutex_);
        calls_.clear();
        threads_.clear();
        errors_.clear();
    }
    // Shared journal of several listeners: each call is appended as "<name>:<call>".
    std::vector<std::string>* journal = nullptr;
    std::mutex* journalMutex = nullptr;

private:
    static std::string Bool(bool value) { return value ? "true" : "false"; }
    void Add(const std::string& call) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            calls_.push_back(call);
            threads_.push_back(Corvalen::Thread::GetThreadName(nullptr));
        }
        if (journal != nullptr) {
            std::lock_guard<std::mutex> hold(*journalMutex);
            journal->push_back(name_ + ":" + call);
        }
    }

    const std::string name_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::string> threads_;
    std::vector<AgentErrorData> errors_;
};

}  // namespace Agent::Testing
