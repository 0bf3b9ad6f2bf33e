#include "agent/manager/policy.h"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/connection/request_key.h"
#include "agent/manager/manager_test_support.h"
#include "agent/manager/policy_handler.h"

namespace Agent {
namespace {

using Testing::TestMessage;

// The scheduler's clock in these tests: microseconds set by the test.
std::atomic<uint64_t> g_now{0};
uint64_t FakeNow() {
    return g_now.load();
}

class PolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 10'000'000;  // 10 s: later than every interval used below but the largest
        SetPolicyClockForTesting(&FakeNow);
    }
    void TearDown() override { SetPolicyClockForTesting(nullptr); }

    static void AdvanceMs(uint64_t ms) { g_now += ms * 1000; }
    static Scoped<BaseMessage> Message(const std::string& path) {
        return MakeScoped<TestMessage>(path, "GET", "");
    }
    // One scan: the paths of the due messages, in the order the scan gives them.
    static std::vector<std::string> Scan(PolicyHandler& handler) {
        std::vector<Scoped<Policy>> due;
        handler.CollectDuePolicies(&due);
        std::vector<std::string> paths;
        for (const Scoped<Policy>& policy : due) {
            paths.push_back(static_cast<TestMessage*>(policy->Message().Get())->path);
        }
        return paths;
    }
    static void MarkAllRun(PolicyHandler& handler, const std::vector<std::string>& keys) {
        for (const std::string& key : keys) {
            Scoped<Policy> policy = handler.FindPolicy(MakeRequestKey(key));
            if (policy)
                handler.MarkRun(policy);
        }
    }
};

TEST_F(PolicyTest, ConstructionStoresTheIntervalInMicrosecondsWithAFloor) {
    struct Case {
        const char* name;
        uint32_t ms;
        uint64_t expected;
    };
    const Case cases[] = {
        {"below the floor", 50, 100'000},
        {"zero", 0, 100'000},
        {"the floor", 100, 100'000},
        {"game list", 300000, 300'000'000},
        {"never", kNeverMs, 4294967295ull * 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Policy policy(Message("/x"), c.ms);
        EXPECT_EQ(policy.Interval(), c.expected);
        EXPECT_TRUE(policy.Triggered());
        EXPECT_FALSE(policy.InFlight());
        EXPECT_EQ(policy.LastRun(), g_now.load());
        Policy set(Message("/x"), 1000);
        set.SetInterval(c.ms);
        EXPECT_EQ(set.Interval(), c.expected);
    }
    Policy defaulted(Message("/x"));
    EXPECT_EQ(defaulted.Interval(), 100'000u);
}

TEST_F(PolicyTest, CheckDueAndTheWaitItGives) {
    Policy policy(Message("/x"), 1000);
    uint32_t wait = 0;
    // Triggered at creation: due at once; then in flight until MarkRun.
    EXPECT_TRUE(policy.CheckDue(g_now, &wait));
    EXPECT_EQ(wait, 1000u);
    EXPECT_FALSE(policy.CheckDue(g_now, &wait));
    EXPECT_EQ(wait, 1000u);
    policy.MarkRun();
    EXPECT_FALSE(policy.Triggered());
    EXPECT_FALSE(policy.InFlight());

    AdvanceMs(400);
    EXPECT_FALSE(policy.CheckDue(g_now, &wait));
    EXPECT_EQ(wait, 600u);
    AdvanceMs(600);  // exactly one interval: not yet due (it must have passed)
    EXPECT_FALSE(policy.CheckDue(g_now, &wait));
    EXPECT_EQ(wait, 0u);
    g_now += 1;
    EXPECT_TRUE(policy.CheckDue(g_now, &wait));
    EXPECT_EQ(wait, 1000u);
}

TEST_F(PolicyTest, MakeDueAndTriggerIfStale) {
    Policy policy(Message("/x"), 1000);
    policy.MarkRun();
    AdvanceMs(50);
    EXPECT_TRUE(policy.TriggerIfStale(100));  // ran 50 ms ago: nothing to do
    EXPECT_FALSE(policy.Triggered());
    AdvanceMs(51);
    EXPECT_FALSE(policy.TriggerIfStale(100));  // stale: made due, caller wakes the thread
    EXPECT_TRUE(policy.Triggered());
    EXPECT_EQ(policy.LastRun(), g_now - 1'000'000);
    uint32_t wait = 0;
    EXPECT_TRUE(policy.CheckDue(g_now, &wait));
    AdvanceMs(500);
    EXPECT_TRUE(policy.TriggerIfStale(100));  // in flight: nothing to do

    // Early in the clock's life the last run cannot move back a whole interval.
    g_now = 300;
    Policy early(Message("/x"), 1000);
    early.MakeDue();
    EXPECT_EQ(early.LastRun(), 0u);
}

TEST_F(PolicyTest, SetIntervalShorteningMakesDueOnlyWhenPassed) {
    struct Case {
        const char* name;
        uint64_t sinceRunMs;
        uint32_t newMs;
        bool due;
    };
    const Case cases[] = {
        {"shorter and passed", 700, 500, true},
        {"shorter, not passed", 300, 500, false},
        {"shorter, exactly passed", 500, 500, false},
        {"longer, long passed", 5000, 8000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Policy policy(Message("/x"), 1000);
        policy.MarkRun();
        AdvanceMs(c.sinceRunMs);
        policy.SetInterval(c.newMs);
        EXPECT_EQ(policy.Triggered(), c.due);
        EXPECT_EQ(policy.Interval(), c.newMs * 1000ull);
    }
    // In flight, a shorter interval never triggers.
    Policy busy(Message("/x"), 1000);
    uint32_t wait = 0;
    ASSERT_TRUE(busy.CheckDue(g_now, &wait));
    AdvanceMs(5000);
    busy.SetInterval(100);
    busy.MarkRun();
    EXPECT_FALSE(busy.Triggered());
}

TEST_F(PolicyTest, MarkRunResetsTheMessage) {
    auto message = MakeScoped<TestMessage>("/x", "GET", "");
    Policy policy(message, 1000);
    policy.MarkRun();
    policy.MarkRun();
    EXPECT_EQ(message->resets.load(), 2);
}

TEST_F(PolicyTest, ScanPicksDuePoliciesAndTheEarliestWait) {
    PolicyHandler handler;
    std::vector<std::string> empty;
    EXPECT_EQ(Scan(handler), empty);
    EXPECT_EQ(handler.GetWait(), kNeverMs);  // nothing filed: sleep until signalled

    handler.AddPolicy(MakeRequestKey("a"), MakeScoped<Policy>(Message("/a"), 1000));
    handler.AddPolicy(MakeRequestKey("b"), MakeScoped<Policy>(Message("/b"), 300));
    const std::vector<std::string> firstPass = Scan(handler);  // both triggered at creation
    EXPECT_EQ(firstPass.size(), 2u);
    EXPECT_EQ(handler.GetWait(), 300u);
    EXPECT_EQ(Scan(handler), empty);  // in flight: not picked twice
    MarkAllRun(handler, {"a", "b"});

    AdvanceMs(200);
    EXPECT_EQ(Scan(handler), empty);
    EXPECT_EQ(handler.GetWait(), 100u);  // b is due in 100 ms
    AdvanceMs(101);
    EXPECT_EQ(Scan(handler), (std::vector<std::string>{"/b"}));
    EXPECT_EQ(handler.GetWait(), 300u);  // b in flight counts with its interval
    MarkAllRun(handler, {"b"});
    EXPECT_EQ(handler.ScanCount(), 5u);

    // Only never-due policies: the wait is the never interval.
    PolicyHandler idle;
    auto never = MakeScoped<Policy>(Message("/n"), kNeverMs);
    idle.AddPolicy(MakeRequestKey("n"), never);
    EXPECT_EQ(Scan(idle).size(), 1u);
    idle.MarkRun(never);
    AdvanceMs(1000);
    EXPECT_EQ(Scan(idle), empty);
    EXPECT_EQ(idle.GetWait(), kNeverMs - 1000);
}

TEST_F(PolicyTest, KeysIgnoreCaseAndReplacingReleasesTheOldPolicy) {
    PolicyHandler handler;
    std::atomic<int> destroyed{0};
    auto first = MakeScoped<TestMessage>("/first", "GET", "");
    first->destroyed = &destroyed;
    handler.AddPolicy(MakeRequestKey("Game Data x"), MakeScoped<Policy>(first, 1000));
    first = nullptr;
    handler.AddPolicy(MakeRequestKey("GAME DATA X"), MakeScoped<Policy>(Message("/second"), 1000));
    EXPECT_EQ(destroyed.load(), 1);  // the old policy and its message are gone
    Scoped<Policy> found = handler.FindPolicy(MakeRequestKey("game data x"));
    ASSERT_TRUE(found);
    EXPECT_EQ(static_cast<TestMessage*>(found->Message().Get())->path, "/second");

    handler.RemovePolicy(MakeRequestKey("game data X"));
    EXPECT_FALSE(handler.FindPolicy(MakeRequestKey("game data x")));
}

TEST_F(PolicyTest, LookingUpUnknownKeysLeavesEmptyEntriesThatScansSkip) {
    PolicyHandler handler;
    handler.TriggerNow(MakeRequestKey("nobody"));
    handler.SetInterval(MakeRequestKey("nobody either"), 100);
    EXPECT_FALSE(handler.FindPolicy(MakeRequestKey("nobody")));
    EXPECT_TRUE(Scan(handler).empty());
    EXPECT_EQ(handler.GetWait(), kNeverMs);
}

TEST_F(PolicyTest, TriggerNowDuringASendIsClearedByItsMarkRun) {
    PolicyHandler handler;
    const RequestKey key = MakeRequestKey("op");
    handler.AddPolicy(key, MakeScoped<Policy>(Message("/op"), 1000));
    ASSERT_EQ(Scan(handler).size(), 1u);  // picked: the send is "in progress"
    handler.TriggerNow(key);
    MarkAllRun(handler, {"op"});
    EXPECT_TRUE(Scan(handler).empty());  // not sent twice
    AdvanceMs(1001);
    EXPECT_EQ(Scan(handler).size(), 1u);
}

TEST_F(PolicyTest, WakeUpsAreRememberedOnceAndShorterIntervalsWake) {
    PolicyHandler handler;
    const RequestKey key = MakeRequestKey("p");
    handler.AddPolicy(key, MakeScoped<Policy>(Message("/p"), 200));  // signals
    handler.Wake();
    handler.Wake();
    std::vector<Scoped<Policy>> due;
    handler.CollectDuePolicies(&due);  // wait 200 ms (the policy is in flight)
    ASSERT_EQ(due.size(), 1u);
    handler.MarkRun(due[0]);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(handler.WaitForWakeUp());   // the remembered signal
    EXPECT_FALSE(handler.WaitForWakeUp());  // three signals counted once: a real wait
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

    // Lengthening the interval signals nothing...
    handler.SetInterval(key, 5000);
    EXPECT_FALSE(handler.WaitForWakeUp());
    due.clear();
    handler.CollectDuePolicies(&due);  // wait: 5000 ms
    ASSERT_TRUE(due.empty());
    EXPECT_EQ(handler.GetWait(), 5000u);
    // ...shortening it below the current wait does.
    start = std::chrono::steady_clock::now();
    handler.SetInterval(key, 300);
    EXPECT_TRUE(handler.WaitForWakeUp());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
}

}  // namespace
}  // namespace Agent
