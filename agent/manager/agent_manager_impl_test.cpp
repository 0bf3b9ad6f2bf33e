#include "agent/manager/agent_manager_impl.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/connection/request_key.h"
#include "agent/manager/manager_test_support.h"
#include "agent/manager/policy.h"
#include "agent/testing/event_recorder.h"
#include "agent/testing/wait_until.h"
#include "core/thread/thread.h"

namespace Agent {
namespace {

using Testing::EventRecorder;
using Testing::FakeLayer;
using Testing::SentRecord;
using Testing::TestMessage;
using Clock = std::chrono::steady_clock;

constexpr const char* kOptInBody = "{\n\t\"opt_in_feedback\" : true\n}";

// Runs `body` on a core thread (one with a thread record, like the engine's) and joins it.
void RunOnCoreThread(const char* name, std::function<void()> body) {
    struct Entry {
        static intptr_t Run(void* argument) {
            (*static_cast<std::function<void()>*>(argument))();
            return 0;
        }
    };
    Corvalen::Thread::ThreadRecord* record = nullptr;
    ASSERT_TRUE(Corvalen::Thread::Create(&Entry::Run, &body, &record, name, 0, 0));
    Corvalen::Thread::Wait(record);
    Corvalen::Thread::Release(record);
}

int CountThreadsNamed(const std::string& name) {
    std::vector<Corvalen::Thread::ThreadRecord*> records;
    Corvalen::Thread::SnapshotThreads(&records);
    int count = 0;
    for (Corvalen::Thread::ThreadRecord* record : records) {
        if (Corvalen::Thread::IsAlive(record) && name == Corvalen::Thread::GetThreadName(record)) {
            ++count;
        }
    }
    return count;
}

// The scheduler's clock while a test holds it: moved on by the test alone.
std::atomic<uint64_t> gPolicyNow{1000000000};
uint64_t FakePolicyNow() {
    return gPolicyNow.load();
}

class AgentManagerImplTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's own thread is the program's main thread, which has a core record: its
        // commands are queued like those of the engine's thread.
        ASSERT_NE(Corvalen::Thread::GetCurrentThreadRecord(), nullptr);
    }
    void TearDown() override { SetPolicyClockForTesting(nullptr); }

    // Replaces the scheduler's clock; call before the manager is made.
    static void UsePolicyClock() { SetPolicyClockForTesting(&FakePolicyNow); }
    static void AdvancePolicyClock(std::chrono::microseconds span) {
        gPolicyNow += static_cast<uint64_t>(span.count());
    }

    // Queues a marker request and waits until it was sent: every command queued before it has
    // run by then.
    static void Drain(AgentManagerImpl& manager, FakeLayer& layer, const std::string& marker) {
        manager.SendLocalRequest(marker, "", nullptr);
        ASSERT_TRUE(layer.WaitForPath(marker));
    }

    FakeLayer layer_;
};

TEST_F(AgentManagerImplTest, CommandsFromSeveralThreadsRunOnThePolicyThreadInOrder) {
    constexpr int kThreads = 4;
    constexpr int kCommands = 25;
    auto queueFrom = [](AgentManagerImpl& manager, const std::string& phase) {
        std::vector<std::thread> starters;
        for (int t = 0; t < kThreads; ++t) {
            // Each queues from a core thread of its own, all at once.
            starters.emplace_back([&manager, &phase, t] {
                RunOnCoreThread("Bootstrapper", [&manager, &phase, t] {
                    for (int c = 0; c < kCommands; ++c) {
                        manager.SendLocalRequest(
                            "/" + phase + "/" + std::to_string(t) + "/" + std::to_string(c), "",
                            nullptr);
                    }
                });
            });
        }
        for (std::thread& starter : starters)
            starter.join();
    };
    auto checkOrder = [](const std::vector<SentRecord>& sent, const std::string& phase) {
        std::vector<int> next(kThreads, 0);
        int seen = 0;
        for (const SentRecord& record : sent) {
            const std::string prefix = "/" + phase + "/";
            if (record.path.rfind(prefix, 0) != 0)
                continue;
            const std::string rest = record.path.substr(prefix.size());
            const int t = std::stoi(rest.substr(0, rest.find('/')));
            const int c = std::stoi(rest.substr(rest.find('/') + 1));
            EXPECT_EQ(c, next[t]) << record.path;
            next[t] = c + 1;
            EXPECT_EQ(record.thread, kPolicyThreadName) << record.path;
            EXPECT_EQ(record.method, "GET") << record.path;
            ++seen;
        }
        EXPECT_EQ(seen, kThreads * kCommands);
    };

    AgentManagerImpl manager(Scoped<AgentServer>(), &layer_);
    queueFrom(manager, "before");
    EXPECT_TRUE(layer_.Sent().empty());  // nothing runs before Start
    manager.Start();
    ASSERT_TRUE(layer_.WaitForSends(1 + kThreads * kCommands + 1));
    const std::vector<SentRecord> first = layer_.Sent();
    // The first pass: the opt-in queued by the constructor, the queued commands, then the
    // game list, which is triggered at its creation.
    EXPECT_EQ(first.front().path, "/agent");
    EXPECT_EQ(first.front().method, "POST");
    EXPECT_EQ(first.front().body, kOptInBody);
    EXPECT_EQ(first.front().thread, kPolicyThreadName);
    EXPECT_EQ(first.back().path, "/game");
    checkOrder(first, "before");

    queueFrom(manager, "after");  // while the thread runs
    ASSERT_TRUE(layer_.WaitForSends(first.size() + kThreads * kCommands));
    checkOrder(layer_.Sent(), "after");
}

TEST_F(AgentManagerImplTest, ACommandOnThePolicyThreadRunsBeforeItReturns) {
    std::atomic<bool> once{false};
    layer_.gameListAction = [&once](AgentManagerImpl* manager) {
        if (once.exchange(true))
            return;
        manager->SendLocalRequest("/nested", "", nullptr);
    };
    AgentManagerImpl manager(Scoped<AgentServer>(), &layer_);
    manager.Start();
    ASSERT_TRUE(layer_.WaitForSends(3));
    // Recorded when its send returns, "/game" comes after the request it made while sending.
    EXPECT_EQ(layer_.SentPaths(), (std::vector<std::string>{"/agent", "/nested", "/game"}));
    EXPECT_EQ(layer_.Sent()[1].thread, kPolicyThreadName);
}

TEST_F(AgentManagerImplTest, AThreadWithoutCoreRecordRunsCommandsAtOnceBeforeStart) {
    std::unique_ptr<AgentManagerImpl> manager;
    std::thread::id plain;
    std::thread([&] {
        plain = std::this_thread::get_id();
        ASSERT_EQ(Corvalen::Thread::GetCurrentThreadRecord(), nullptr);
        // The constructor's opt-in and this request are both sent on this very thread.
        manager = std::make_unique<AgentManagerImpl>(Scoped<AgentServer>(), &layer_);
        manager->SendLocalRequest("/direct", "body", nullptr);
    }).join();
    const std::vector<SentRecord> sent = layer_.Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, "/agent");
    EXPECT_EQ(sent[1].path, "/direct");
    EXPECT_EQ(sent[1].method, "POST");  // a body makes it a POST
    for (const SentRecord& record : sent)
        EXPECT_EQ(record.threadId, plain);
}

TEST_F(AgentManagerImplTest, APolicyIsSentEachTimeItFallsDue) {
    AgentManagerImpl manager(Scoped<AgentServer>(), &layer_);
    manager.Start();
    ASSERT_TRUE(layer_.WaitForSends(2));  // opt-in and game list
    manager.GetPolicyHandler()->AddPolicy(
        MakeRequestKey("tick"),
        MakeScoped<Policy>(MakeScoped<TestMessage>("/tick", "GET", ""), 200));
    ASSERT_TRUE(layer_.WaitForSends(2 + 3));
    std::vector<SentRecord> ticks;
    for (const SentRecord& record : layer_.Sent()) {
        if (record.path == "/tick")
            ticks.push_back(record);
    }
    ASSERT_EQ(ticks.size(), 3u);
    for (size_t i = 1; i < ticks.size(); ++i) {
        SCOPED_TRACE(i);
        // Due one interval after the end of the previous send, and sent then, not much later.
        const auto gap = ticks[i].start - ticks[i - 1].end;
        EXPECT_GE(gap, std::chrono::milliseconds(199));
        EXPECT_LT(gap, std::chrono::milliseconds(1500));
    }
}

TEST_F(AgentManagerImplTest, DuePoliciesAreSentEarliestDueFirst) {
    // Filed so that the key order is the reverse of the due order.
    std::string early = "early", late = "late";
    if (MakeRequestKey(early) < MakeRequestKey(late))
        std::swap(early, late);
    ASSERT_LT(MakeRequestKey(late).hash, MakeRequestKey(early).hash);

    AgentManagerImpl manager(Scoped<AgentServer>(), &layer_);
    const Scoped<PolicyHandler>& policies = manager.GetPolicyHandler();
    policies->AddPolicy(MakeRequestKey(late),
                        MakeScoped<Policy>(MakeScoped<TestMessage>("/late", "GET", ""), 5000));
    policies->AddPolicy(MakeRequestKey(early),
                        MakeScoped<Policy>(MakeScoped<TestMessage>("/early", "GET", ""), 1000));
    manager.Start();
    ASSERT_TRUE(layer_.WaitForSends(4));
    EXPECT_EQ(layer_.SentPaths(), (std::vector<std::string>{"/agent", "/early", "/late", "/game"}));
}

TEST_F(AgentManagerImplTest, TheIdleThreadSleepsUntilWoken) {
    AgentManagerImpl manager(Scoped<AgentServer>(), &layer_);
    manager.Start();
    ASSERT_TRUE(layer_.WaitForSends(2));  // the opt-in and the game list
    // Nothing is due before the list's next turn in 300000 ms, and that whole wait is the one
    // the thread sleeps: no shorter, periodic wake-up.
    const Scoped<PolicyHandler>& policies = manager.GetPolicyHandler();
    ASSERT_TRUE(Testing::WaitUntil([&] { return policies->GetWait() > 299000; }))
        << policies->GetWait();
    // Over an idle spell it passes at most once more (the pass after the list's send may still
    // be to come).
    const uint64_t scans = policies->ScanCount();
    EXPECT_FALSE(Testing::WaitUntil([&] { return policies->ScanCount() > scans + 1; }, 300));

    // A new policy wakes it at once.
    const auto filed = Clock::now();
    policies->AddPolicy(MakeRequestKey("new"),
                        MakeScoped<Policy>(MakeScoped<TestMessage>("/new", "GET", ""), 300000));
    ASSERT_TRUE(layer_.WaitForSends(3, 5000));
    EXPECT_EQ(layer_.Sent().back().path, "/new");
    EXPECT_LT(layer_.Sent().back().start - filed, std::chrono::milliseconds(2000));
}

TEST_F(AgentManagerImplTest, DestructionStopsPromptlyAndDropsPendingCommands) {
    struct Case {
        const char* name;
        bool blockInASend;  // else the thread sleeps on a 300000 ms wait
    };
    for (const Case& c : {Case{"sending", true}, Case{"sleeping", false}}) {
        SCOPED_TRACE(c.name);
        FakeLayer layer;
        if (c.blockInASend)
            layer.blockPath = "/slow";
        auto manager = std::make_unique<AgentManagerImpl>(Scoped<AgentServer>(), &layer);
        manager->Start();
        ASSERT_TRUE(layer.WaitForSends(2));
        if (c.blockInASend) {
            manager->SendLocalRequest("/slow", "", nullptr);
            ASSERT_TRUE(layer.WaitForBlocking());
            manager->SendLocalRequest("/pending1", "", nullptr);
            manager->SendLocalRequest("/pending2", "", nullptr);
        }
        const auto start = Clock::now();
        manager.reset();
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
        std::vector<std::string> expected{"/agent", "/game"};
        if (c.blockInASend)
            expected.push_back("/slow");
        EXPECT_EQ(layer.SentPaths(), expected);
    }
}

TEST_F(AgentManagerImplTest, StopWithoutStartAndAfterwards) {
    auto manager = std::make_unique<AgentManagerImpl>(Scoped<AgentServer>(), &layer_);
    manager->SendLocalRequest("/queued", "", nullptr);
    manager->Stop();
    manager->Stop();
    EXPECT_TRUE(manager->IsQuitting());
    // A Start after Stop makes a thread whose loop ends at once: the queued commands stay unrun.
    manager->Start();
    manager->Stop();
    manager.reset();
    EXPECT_TRUE(layer_.Sent().empty());
}

TEST_F(AgentManagerImplTest, StartFilesOneGameListPolicyAndOneThread) {
    const int before = CountThreadsNamed(kPolicyThreadName);
    AgentManagerImpl manager(Scoped<AgentServer>(), &layer_);
    manager.Start();
    Scoped<Policy> first =
        manager.GetPolicyHandler()->FindPolicy(MakeRequestKey(kGameListPolicyKey));
    manager.Start();
    Scoped<Policy> second =
        manager.GetPolicyHandler()->FindPolicy(MakeRequestKey("GAMES LIST POLICY"));
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_FALSE(first == second);  // replaced
    EXPECT_EQ(second->Interval(), 300000ull * 1000);
    EXPECT_EQ(layer_.gameListMessages.load(), 2);
    EXPECT_EQ(CountThreadsNamed(kPolicyThreadName), before + 1);
}

TEST_F(AgentManagerImplTest, APassiveManagerPollsNoGameList) {
    AgentManagerImpl manager(Scoped<AgentServer>(), &layer_);
    manager.SetOption(1);
    EXPECT_TRUE(manager.IsPassive());
    manager.Start();
    Drain(manager, layer_, "/marker");
    EXPECT_EQ(layer_.SentPaths(), (std::vector<std::string>{"/agent", "/marker"}));
    EXPECT_EQ(layer_.gameListMessages.load(), 0);
    manager.SetOption(0);
    EXPECT_FALSE(manager.IsPassive());
}

TEST_F(AgentManagerImplTest, BetaOptInIsSentUntilTheAgentAcceptsIt) {
    layer_.simpleResult = 2400;  // refused
    AgentManagerImpl manager(Scoped<AgentServer>(), &layer_);
    manager.SetOption(1);
    manager.Start();
    Drain(manager, layer_, "/m1");
    EXPECT_FALSE(manager.IsOptedIn());

    layer_.simpleResult = 0;  // accepted
    manager.SetBetaOptIn(false);
    Drain(manager, layer_, "/m2");
    EXPECT_TRUE(manager.IsOptedIn());
    manager.SetBetaOptIn(true);  // accepted once: nothing more is sent
    Drain(manager, layer_, "/m3");

    const std::vector<SentRecord> sent = layer_.Sent();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(layer_.SentPaths(),
              (std::vector<std::string>{"/agent", "/m1", "/agent", "/m2", "/m3"}));
    EXPECT_EQ(sent[2].method, "POST");
    EXPECT_EQ(sent[2].body, "{\n\t\"opt_in_feedback\" : false\n}");
}

TEST_F(AgentManagerImplTest, RefreshGameListSendsOnlyAStalePolicy) {
    UsePolicyClock();
    std::atomic<int> sends{0};
    layer_.gameListAction = [&sends](AgentManagerImpl* manager) {
        // While the list is being sent its policy is in flight: a refresh changes nothing.
        if (sends.fetch_add(1) == 0)
            manager->RefreshGameList();
    };
    AgentManagerImpl manager(Scoped<AgentServer>(), &layer_);
    manager.Start();
    ASSERT_TRUE(layer_.WaitForPath("/game"));
    Drain(manager, layer_, "/m1");
    EXPECT_EQ(sends.load(), 1);

    AdvancePolicyClock(std::chrono::milliseconds(150));  // older than 100 ms now
    manager.RefreshGameList();
    ASSERT_TRUE(layer_.WaitForPath("/game", 2));
    Drain(manager, layer_, "/m2");
    EXPECT_EQ(layer_.SentPaths(),
              (std::vector<std::string>{"/agent", "/game", "/m1", "/game", "/m2"}));
}

TEST_F(AgentManagerImplTest, EventsRaisedWhileSendingReachListenersOnThePolicyThread) {
    layer_.gameListAction = [](AgentManagerImpl* manager) { manager->OnGameList({"client"}); };
    EventRecorder listener;
    AgentManagerImpl manager(Scoped<AgentServer>(), &layer_);
    manager.AddListener(&listener);
    manager.Start();
    ASSERT_TRUE(layer_.WaitForSends(2));
    EXPECT_EQ(listener.Calls(),
              (std::vector<std::string>{"OnGameList(client)", "OnGamesLoaded()"}));
    for (const std::string& thread : listener.Threads())
        EXPECT_EQ(thread, kPolicyThreadName);
}

TEST_F(AgentManagerImplTest, WithoutALayerNothingIsScheduled) {
    auto manager = std::make_unique<AgentManagerImpl>(Scoped<AgentServer>(), nullptr);
    manager->Start();
    EXPECT_FALSE(manager->GetPolicyHandler()->FindPolicy(MakeRequestKey(kGameListPolicyKey)));
    EXPECT_FALSE(manager->GetGameResource("x"));
    EXPECT_EQ(manager->GetAgentSession(), "");
    manager.reset();
}

}  // namespace
}  // namespace Agent
