/*
 * Plays whole repairs against canned agent replies and checks the requests sent, the order of the
 * events and the state left behind. RepairFixture joins one operation to its product data, a
 * schedule, an event recorder and the canned agent. A reply has to be queued before the cycle that
 * will receive it, which StartPolling and Poll take care of. Expected events are written as text
 * lines, so a changed order or an extra call fails the comparison.
 */
#include "agent/operations/repair_operation.h"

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
const SentRequest kStart{"POST", "/repair", R"({"uid":"prod"})"};
const SentRequest kPoll{"GET", "/r/1", ""};

struct RepairFixture {
    explicit RepairFixture(bool playable = true)
        : data(MakeScoped<GameData>(kUid)),
          op(MakeScoped<RepairOperation>(kUid, data, true)),
          scheduled(op) {
        // Without this Begin would answer MESSAGE_DONE and no request would go out. The operation
        // shares this data object, so setting it after construction is early enough.
        data->GetServerData()->installed = true;
        data->GetServerData()->playable = playable;
        scheduled.WatchProductData(kUid);
    }

    // A failed ASSERT leaves only this helper, not the test that called it, so later failures in
    // the same test may just follow from the first one here.
    void StartPolling() {
        op->Start();
        agent.Reply(200, R"({"response_uri":"/r/1"})");
        ASSERT_EQ(RunCycle(agent, scheduled), Requests{kStart});
        ASSERT_EQ(op->GetState(), OPSTATE_RUNNING);
        events.Clear();
    }
    // Clears the recorder first, so that the calls seen afterwards belong to this one cycle.
    Requests Poll(const std::string& reply) {
        events.Clear();
        agent.Reply(200, reply);
        return RunCycle(agent, scheduled);
    }

    // Members are built in this order: op takes data, scheduled takes op, and agent takes the
    // address of events, so each has to stay below what it uses.
    Scoped<GameData> data;
    Scoped<RepairOperation> op;
    ScheduledOperation scheduled;
    EventRecorder events;
    CannedAgent agent{&events};
};

TEST(RepairOperationTest, StartIsReportedOnce) {
    RepairFixture f;
    f.op->Start();
    f.agent.Reply(200, R"({"response_uri":"/r/1"})");
    EXPECT_EQ(RunCycle(f.agent, f.scheduled), Requests{kStart});
    EXPECT_EQ(f.scheduled.IntervalMs(), kPollIntervalMs);
    // The status comes first because RaiseEvents raises OnRepairStarted only after the change to
    // active has been reported. The 4 is the repair kind and the 1 the active status.
    EXPECT_EQ(f.events.Calls(), (Lines{"OnOperationStatus(prod,4,1)", "OnRepairStarted(prod)"}));

    // The status is unchanged in the second cycle, so neither line comes again, and the reply
    // holds no product field that would raise OnGameData.
    EXPECT_EQ(f.Poll(R"({"state":1001,"progress":0.5})"), Requests{kPoll});
    EXPECT_EQ(f.events.Calls(), (Lines{"OnProgress(prod,4)"}));
}

TEST(RepairOperationTest, NotSentForAProductNotInstalled) {
    RepairFixture f;
    // Undoes the fixture's setting, so Begin stops before it touches the state. No reply is queued
    // because no request is expected.
    f.data->GetServerData()->installed = false;
    EXPECT_TRUE(RunCycle(f.agent, f.scheduled).empty());
    EXPECT_EQ(f.op->GetState(), OPSTATE_NEW);
}

TEST(RepairOperationTest, CompletionAndItsFlag) {
    struct Case {
        const char* name;
        bool playableAtStart;
        std::string reply;
        Lines events;
        bool dataDue;
    };
    // In the 1004 case one reply both ends the repair and turns playable from true to false, so
    // OnGameData comes before a completion flagged true. Starting from false gives false, as
    // nothing was lost. 1100 ends the operation but leaves the product's data not due.
    const std::vector<Case> cases = {
        {"1009, still playable",
         true,
         R"({"state":1009,"progress":1.0})",
         {"OnProgress(prod,4)", "OnRepairComplete(prod,false)", "OnOperationStatus(prod,4,0)"},
         true},
        {"1004, no longer playable",
         true,
         R"({"state":1004,"playable":false})",
         {"OnProgress(prod,4)", "OnGameData(prod)", "OnRepairComplete(prod,true)",
          "OnOperationStatus(prod,4,0)"},
         true},
        {"1009, never was playable",
         false,
         R"({"state":1009})",
         {"OnProgress(prod,4)", "OnRepairComplete(prod,false)", "OnOperationStatus(prod,4,0)"},
         true},
        {"1100 is over without a completion",
         true,
         R"({"state":1100})",
         {"OnProgress(prod,4)", "OnOperationStatus(prod,4,0)"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RepairFixture f(c.playableAtStart);
        f.StartPolling();
        EXPECT_EQ(f.Poll(c.reply), Requests{kPoll});
        EXPECT_EQ(f.events.Calls(), c.events);
        EXPECT_EQ(f.op->GetState(), OPSTATE_COMPLETE);
        EXPECT_EQ(f.scheduled.ProductDataDue(kUid), c.dataDue);
        // Complete swaps the polling interval for the repeat interval, which for a repair means no
        // further run.
        EXPECT_EQ(f.scheduled.IntervalMs(), kNeverMs);
        EXPECT_EQ(f.op->GetProgress()->state, kProgressIdle);
        EXPECT_EQ(f.op->GetProgress()->progress, 0.0);
    }
}

TEST(RepairOperationTest, StopClearsTheTransferButKeepsErrors) {
    struct Case {
        const char* name;
        bool cancel;
        const char* status;
    };
    // Both ways out send the same DELETE to the polled address; only the final status differs, 0
    // for a stop and 2 for a cancel.
    for (const Case& c : {Case{"stop", false, "OnOperationStatus(prod,4,0)"},
                          Case{"cancel", true, "OnOperationStatus(prod,4,2)"}}) {
        SCOPED_TRACE(c.name);
        RepairFixture f;
        f.StartPolling();
        // The progress and the rate have to be wiped by Complete, while error 7 and size 9 are
        // there to show that it leaves other fields alone.
        f.Poll(R"({"state":1001,"progress":0.5,"download_rate":100,"error":7,"size":9})");
        f.events.Clear();
        EXPECT_TRUE(c.cancel ? f.op->Cancel() : f.op->Stop());
        f.agent.Reply(200, "{}");
        EXPECT_EQ(RunCycle(f.agent, f.scheduled), (Requests{{"DELETE", "/r/1", ""}}));
        EXPECT_EQ(f.events.Calls(), (Lines{"OnProgress(prod,4)", "OnGameData(prod)", c.status}));
        const InstallProgressInfoValues progress = f.events.LastProgress();
        EXPECT_EQ(progress.state, kProgressIdle);
        EXPECT_EQ(progress.progress, 0.0);
        EXPECT_EQ(progress.downloadRate, 0);
        EXPECT_EQ(progress.error, 7);
        EXPECT_EQ(progress.size, 9);
        EXPECT_EQ(f.op->GetState(), OPSTATE_COMPLETE);
    }
}

TEST(RepairOperationTest, AgentErrorReportsFailureFirst) {
    RepairFixture f;
    f.StartPolling();
    // This reply goes to OnErrorReply. Its false result lets the message raise OnError, which is
    // why that line comes after the ended status.
    f.Poll(R"({"error":2100})");
    EXPECT_EQ(f.events.Calls(), (Lines{"OnRepairFailed(prod)", "OnProgress(prod,4)",
                                       "OnOperationStatus(prod,4,0)", "OnError(prod,2100)"}));
    EXPECT_EQ(f.op->GetState(), OPSTATE_COMPLETE);
}

TEST(RepairOperationTest, ProgressErrorsOnlyWhilePaused) {
    RepairFixture f;
    f.StartPolling();
    f.Poll(R"({"state":1001,"error":3})");
    EXPECT_EQ(f.events.Calls(), (Lines{"OnProgress(prod,4)"}));
    f.Poll(R"({"state":1001,"error":3,"paused":true})");
    EXPECT_EQ(f.events.Calls(), (Lines{"OnProgress(prod,4)", "OnError(prod,3)"}));
    // The resolved event names the earlier code 3, although this reply itself carries 0.
    f.Poll(R"({"state":1001,"error":0,"paused":false})");
    EXPECT_EQ(f.events.Calls(), (Lines{"OnProgress(prod,4)", "OnErrorResolved(prod,3)"}));
    EXPECT_EQ(f.op->GetState(), OPSTATE_RUNNING);
}

TEST(RepairOperationTest, StartByState) {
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
        RepairFixture f(/*playable=*/true);
        f.op->SetState(c.before);
        f.op->SetCancelled(true);
        // Uses up the run that is due from creation, so that Triggered below shows the effect of
        // Start alone.
        f.scheduled.MarkRun();
        f.op->Start();
        EXPECT_EQ(f.op->GetState(), c.after);
        EXPECT_EQ(f.scheduled.Triggered(), c.due);
        EXPECT_FALSE(f.op->IsCancelled());
        EXPECT_TRUE(f.op->GetPlayableAtStart());
    }
}

}  // namespace
}  // namespace Agent
