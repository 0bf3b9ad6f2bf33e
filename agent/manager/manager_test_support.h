// Test doubles of the manager's tests: a message that says what it is, and a message layer that
// records what it is asked to send, on which thread and when. The listener of these tests is the
// one recorder of the agent tests (agent/testing/event_recorder.h).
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
        if (destroyed != nullptr)
            destroyed->fetch_add(1);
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
        SentRecord record{test->path,
                          test->method,
                          test->body,
                          Corvalen::Thread::GetThreadName(nullptr),
                          std::this_thread::get_id(),
                          std::chrono::steady_clock::now(),
                          {}};
        if (test->onSend)
            test->onSend(manager);
        if (!blockPath.empty() && test->path == blockPath)
            BlockUntilQuitting(manager);
        if (test->callback && !manager->IsQuitting())
            test->callback(simpleResult.load());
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
        for (const SentRecord& record : Sent())
            paths.push_back(record.path);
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
            for (const SentRecord& record : sent_)
                seen += record.path == path ? 1 : 0;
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
        manager->WaitUnlessQuitting(10000);  // ended at once by Stop
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<SentRecord> sent_;
};

}  // namespace Agent::Testing
