/*
 * Runs a version check against scripted agent replies and compares the requests sent, the events
 * raised, the operation's state and the interval to its next run. A test queues a reply and then
 * calls RunCycle, which returns the requests of that cycle, so the reply has to be queued first.
 * The operation goes from OPSTATE_NEW to OPSTATE_RUNNING once the start request is accepted, and
 * to OPSTATE_COMPLETE on an answer or an agent error. The product record set up by VersionFixture
 * is the baseline the answers are compared with.
 */
#include "agent/operations/version_operation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/operations/operations_test_support.h"
#include "agent/protocol/game_data.h"

namespace Agent {
namespace {

using Testing::CannedAgent;
using Testing::EventRecorder;
using Testing::ScheduledOperation;
using Testing::SentRequest;
using Requests = std::vector<SentRequest>;
using Lines = std::vector<std::string>;

constexpr const char* kUid = "prod";
// The uid is spelled out here and in the expected event texts, so a new value for kUid has to be
// carried into them as well.
const SentRequest kStart{"POST", "/version", R"({"uid":"prod"})"};
// The path is the response_uri handed out by StartPolling, and a poll has no body.
const SentRequest kPoll{"GET", "/v/1", ""};

// An installed product with an update method, version 12345, "1.0", playable.
struct VersionFixture {
    VersionFixture()
        : data(MakeScoped<GameData>(kUid)),
          op(MakeScoped<VersionOperation>(kUid, data, true)),
          scheduled(op) {
        // An answer with playable true and local version "1.0" matches this record and so reports
        // nothing; the number 12345 comes back in the OnVersion event.
        Scoped<ServerData> record = data->GetServerData();
        record->installed = true;
        record->updateMethod = kUpdateMethodQrds;
        record->currentVersion = 12345;
        record->localVersion = "1.0";
        record->playable = true;
        scheduled.WatchProductData(kUid);
    }

    // Sends the start request and has it accepted.
    void StartPolling() {
        agent.Reply(200, R"({"response_uri":"/v/1"})");
        ASSERT_EQ(RunCycle(agent, scheduled), Requests{kStart});
        // A failed ASSERT leaves this helper, not the test that called it.
        ASSERT_EQ(op->GetState(), OPSTATE_RUNNING);
    }

    // Members are built in the order declared here: op takes data, and scheduled takes op, so this
    // order must stay.
    Scoped<GameData> data;
    Scoped<VersionOperation> op;
    ScheduledOperation scheduled;
    EventRecorder events;
    // Holds the address of events, which is therefore declared before it.
    CannedAgent agent{&events};
};

TEST(VersionOperationTest, NotCheckedWithoutInstallOrUpdateMethod) {
    struct Case {
        const char* name;
        bool installed;
        int32_t updateMethod;
    };
    const std::vector<Case> cases = {
        {"not installed", false, kUpdateMethodQrds},
        {"no update method", true, kUpdateMethodUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VersionFixture f;
        // The operation already exists when the record changes, so the conditions are read during
        // the cycle and not at construction.
        f.data->GetServerData()->installed = c.installed;
        f.data->GetServerData()->updateMethod = c.updateMethod;
        EXPECT_TRUE(RunCycle(f.agent, f.scheduled).empty());
        EXPECT_EQ(f.op->GetState(), OPSTATE_NEW);
        EXPECT_TRUE(f.events.Calls().empty());
    }
}

TEST(VersionOperationTest, StartReplyOtherThan200IsNotUsed) {
    VersionFixture f;
    // The body is a usable one, so the status code alone decides that the reply is dropped.
    f.agent.Reply(201, R"({"response_uri":"/v/1"})");
    EXPECT_EQ(RunCycle(f.agent, f.scheduled), Requests{kStart});
    EXPECT_EQ(f.op->GetState(), OPSTATE_NEW);
    EXPECT_EQ(f.op->GetResponseUri(), "");
    EXPECT_EQ(f.scheduled.IntervalMs(), kNeverMs);
}

TEST(VersionOperationTest, PollsEvery200MsUntilTheAnswer) {
    VersionFixture f;
    f.StartPolling();
    EXPECT_EQ(f.scheduled.IntervalMs(), kVersionPollIntervalMs);

    // None of these is the final answer: another state number, 1004 as a string instead of a
    // number, and no state at all. The first also says not playable, which must not raise an event
    // before the answer.
    for (const char* reply : {R"({"state":1003,"playable":false})", R"({"state":"1004"})", "{}"}) {
        SCOPED_TRACE(reply);
        f.agent.Reply(200, reply);
        EXPECT_EQ(RunCycle(f.agent, f.scheduled), Requests{kPoll});
        EXPECT_EQ(f.op->GetState(), OPSTATE_RUNNING);
        EXPECT_EQ(f.scheduled.IntervalMs(), kVersionPollIntervalMs);
        EXPECT_FALSE(f.scheduled.ProductDataDue(kUid));
        EXPECT_TRUE(f.events.Calls().empty()) << f.events.Text();
    }
}

TEST(VersionOperationTest, AnswerReportsVersionOnlyWhenNotPlayable) {
    struct Case {
        const char* name;
        std::string reply;
        Lines events;
        // Kept apart from the events because the data can become due without one, as in the bare
        // answer row.
        bool dataDue;
    };
    const std::vector<Case> cases = {
        {"not playable reports the current version",
         R"({"state":1004,"playable":false,"local_version":"1.0"})",
         {"OnGameData(prod)", "OnVersion(prod,12345)"},
         true},
        {"playable and unchanged reports nothing",
         R"({"state":1004,"playable":true,"local_version":"1.0"})",
         {},
         false},
        {"new local version refreshes the data",
         R"({"state":1004,"playable":true,"local_version":"1.1"})",
         {"OnGameData(prod)"},
         true},
        {"needs rebase refreshes the data",
         R"({"state":1004,"playable":true,"local_version":"1.0","needs_rebase":true})",
         {"OnGameData(prod)"},
         true},
        // Missing members count as false and empty, which differ from the product's data.
        {"bare answer", R"({"state":1004})", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VersionFixture f;
        f.StartPolling();
        f.agent.Reply(200, c.reply);
        EXPECT_EQ(RunCycle(f.agent, f.scheduled), Requests{kPoll});
        EXPECT_EQ(f.events.Calls(), c.events);
        EXPECT_EQ(f.scheduled.ProductDataDue(kUid), c.dataDue);
        EXPECT_EQ(f.op->GetState(), OPSTATE_COMPLETE);
        EXPECT_EQ(f.scheduled.IntervalMs(), kVersionRepeatMs);
    }
}

TEST(VersionOperationTest, FinishedCheckRunsAgainWhenDue) {
    VersionFixture f;
    f.StartPolling();
    f.agent.Reply(200, R"({"state":1004,"playable":true,"local_version":"1.0"})");
    RunCycle(f.agent, f.scheduled);
    ASSERT_EQ(f.op->GetState(), OPSTATE_COMPLETE);

    // A different address from the first one shows that the new reply replaces the stored
    // response_uri.
    f.agent.Reply(200, R"({"response_uri":"/v/2"})");
    EXPECT_EQ(RunCycle(f.agent, f.scheduled), Requests{kStart});
    EXPECT_EQ(f.op->GetState(), OPSTATE_RUNNING);
    EXPECT_EQ(f.op->GetResponseUri(), "/v/2");
}

TEST(VersionOperationTest, AgentErrors) {
    struct Case {
        const char* name;
        int32_t code;
        Lines events;
        uint64_t intervalMs;
    };
    const std::vector<Case> cases = {
        {"2426 is not reported and keeps the interval", 2426, {}, kVersionPollIntervalMs},
        {"another code is reported and waits an hour",
         2300,
         {"OnError(prod,2300)"},
         kVersionRepeatMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VersionFixture f;
        f.StartPolling();
        // The error comes in a reply with status 200, so it is the member in the body that ends
        // the check, e.g. {"error":2300}.
        f.agent.Reply(200, "{\"error\":" + std::to_string(c.code) + "}");
        RunCycle(f.agent, f.scheduled);
        EXPECT_EQ(f.events.Calls(), c.events);
        EXPECT_EQ(f.op->GetState(), OPSTATE_COMPLETE);
        EXPECT_EQ(f.scheduled.IntervalMs(), c.intervalMs);
    }
}

TEST(VersionOperationTest, StartByState) {
    struct Case {
        const char* name;
        OperationState before;
        OperationState after;
        bool due;
    };
    const std::vector<Case> cases = {
        {"new after a cycle the agent could not take is sent again", OPSTATE_NEW, OPSTATE_NEW,
         true},
        {"complete starts over", OPSTATE_COMPLETE, OPSTATE_NEW, true},
        {"running is polled now", OPSTATE_RUNNING, OPSTATE_RUNNING, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VersionFixture f;
        f.op->SetState(c.before);
        // Marked as run before Start, so that a trigger seen afterwards is put down to Start.
        f.scheduled.MarkRun();
        f.op->Start();
        EXPECT_EQ(f.op->GetState(), c.after);
        EXPECT_EQ(f.scheduled.Triggered(), c.due);
    }
}

}  // namespace
}  // namespace Agent
