/*
 * Runs a backfill operation through its scheduled cycles against canned replies and compares the
 * requests sent, the events raised, the state and the policy interval with what is expected. The
 * fixture and the operation share one GameData, so a test changes the product, or reads what a
 * poll stored, through its own handle. A cycle that is to send something needs its reply queued
 * first. StartPolling brings the operation to the running state at the address "/b/1"; Poll then
 * runs one cycle and leaves just that cycle's events in the recorder.
 */
#include "agent/operations/backfill_operation.h"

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
// The address is the "response_uri" that StartPolling's reply hands out; a change there must be
// made here too.
const SentRequest kPoll{"GET", "/b/1", ""};

// Members are built in the order they are declared: the operation takes the data, the schedule
// takes the operation, and the agent takes a pointer to the recorder. Keep that order when adding
// one.
struct BackfillFixture {
    BackfillFixture()
        : data(MakeScoped<GameData>(kUid)),
          op(MakeScoped<BackfillOperation>(kUid, data, true)),
          scheduled(op) {
        // Begin answers MESSAGE_DONE for a product that is not installed, so without this no cycle
        // would send anything.
        data->GetServerData()->installed = true;
        scheduled.WatchProductData(kUid);
    }

    // Start request accepted; the events of that cycle are forgotten.
    void StartPolling() {
        agent.Reply(200, R"({"response_uri":"/b/1"})");
        RunCycle(agent, scheduled);
        ASSERT_EQ(op->GetState(), OPSTATE_RUNNING);
        // Drops OnOperationStatus and OnBackfillStarted, which the start cycle raised, so later
        // comparisons see the polls' events alone.
        events.Clear();
    }
    // The recorder is cleared before the cycle, not after it, so the caller can still read this
    // poll's events.
    Requests Poll(const std::string& reply) {
        events.Clear();
        agent.Reply(200, reply);
        return RunCycle(agent, scheduled);
    }

    Scoped<GameData> data;
    Scoped<BackfillOperation> op;
    ScheduledOperation scheduled;
    EventRecorder events;
    CannedAgent agent{&events};
};

TEST(BackfillOperationTest, StartRequestCarriesTheBackgroundFlag) {
    struct Case {
        const char* name;
        bool callStart;
        bool background;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"background by default", false, true, R"({"uid":"prod","background_download": true})"},
        {"foreground", true, false, R"({"uid":"prod","background_download": false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BackfillFixture f;
        // Without a call the operation still goes out, as the fixture creates it to start;
        // background_ then keeps its default, true.
        if (c.callStart)
            f.op->Start(c.background);
        f.agent.Reply(200, R"({"response_uri":"/b/1"})");
        EXPECT_EQ(RunCycle(f.agent, f.scheduled), (Requests{{"POST", "/backfill", c.body}}));
        EXPECT_EQ(f.op->GetState(), OPSTATE_RUNNING);
        EXPECT_EQ(f.scheduled.IntervalMs(), kPollIntervalMs);
        // The last status starts as ended, so the running state counts as a change. The first
        // number is the operation type, the second the status. OnProgress is missing because a
        // start reply adds EVENT_REPLY alone.
        EXPECT_EQ(f.events.Calls(),
                  (Lines{"OnOperationStatus(prod,7,1)", "OnBackfillStarted(prod)"}));
    }
}

TEST(BackfillOperationTest, NotSentForAProductNotInstalled) {
    BackfillFixture f;
    f.data->GetServerData()->installed = false;
    // No reply is queued, since the cycle must end in Begin before a request is made.
    EXPECT_TRUE(RunCycle(f.agent, f.scheduled).empty());
    EXPECT_TRUE(f.events.Calls().empty());
}

// After a poll that carried an error the download is paused; starting it again resumes it at
// its address instead of posting a new one.
TEST(BackfillOperationTest, PausedDownloadIsResumed) {
    BackfillFixture f;
    f.StartPolling();
    // Codes from 2100 on make the whole reply an error reply; a progress error is below them.
    f.Poll(R"({"state":1001,"error":5,"paused":true})");
    f.op->Stop();
    f.agent.Reply(200, "{}");
    EXPECT_EQ(RunCycle(f.agent, f.scheduled), (Requests{{"DELETE", "/b/1", ""}}));
    // Complete clears previousError but leaves error at 5. That 5 is what makes
    // PrepareStartRequest choose the resume request below, although Start sets the state back to
    // new.
    ASSERT_EQ(f.op->GetState(), OPSTATE_COMPLETE);

    f.op->Start(true);
    EXPECT_TRUE(f.scheduled.Triggered());
    f.agent.Reply(200, R"({"response_uri":"/b/1"})");
    EXPECT_EQ(RunCycle(f.agent, f.scheduled), (Requests{{"POST", "/b/1", R"({"paused": false})"}}));
    EXPECT_EQ(f.op->GetState(), OPSTATE_RUNNING);
}

// The steps share one operation and build on each other: an event comes from the difference to the
// reply before, so reordering them changes what each must raise.
TEST(BackfillOperationTest, PollEventsInOrder) {
    BackfillFixture f;
    f.StartPolling();
    struct Step {
        const char* name;
        std::string reply;
        Lines events;
    };
    const std::vector<Step> steps = {
        {"progress", R"({"state":1001,"progress":0.25})", {"OnProgress(prod,7)"}},
        {"same reply raises nothing", R"({"state":1001,"progress":0.25})", {}},
        {"game data", R"({"state":1001,"progress":0.25,"playable":true})", {"OnGameData(prod)"}},
        {"error while not paused is not reported",
         R"({"state":1001,"error":5})",
         {"OnProgress(prod,7)"}},
        {"error while paused is reported",
         R"({"state":1001,"error":5,"paused":true})",
         {"OnProgress(prod,7)", "OnError(prod,5)"}},
        {"error gone",
         R"({"state":1001,"error":0})",
         {"OnProgress(prod,7)", "OnErrorResolved(prod,5)"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(f.Poll(step.reply), Requests{kPoll});
        EXPECT_EQ(f.events.Calls(), step.events);
        EXPECT_EQ(f.op->GetState(), OPSTATE_RUNNING);
        // The error comes from ReportPausedProgressErrors, which fills in the target, the code and
        // the flag and leaves the details empty.
        if (!f.events.Errors().empty()) {
            const AgentErrorData& error = f.events.LastError();
            EXPECT_EQ(error.target, kUid);
            EXPECT_TRUE(error.details.empty());
            EXPECT_TRUE(error.flag);
        }
    }
    // Set by the "game data" step; the later replies leave "playable" out, and that does not reset
    // it.
    EXPECT_TRUE(f.data->GetServerData()->playable);
}

TEST(BackfillOperationTest, WaysToFinish) {
    struct Case {
        const char* name;
        std::vector<std::string> replies;
        Lines lastEvents;
        bool dataDue;
    };
    const std::vector<Case> cases = {
        {"1100",
         {R"({"state":1100})"},
         {"OnOperationStatus(prod,7,0)", "OnBackfillComplete(prod)", "OnProgress(prod,7)"},
         false},
        {"1009 refreshes the data",
         {R"({"state":1009})"},
         {"OnOperationStatus(prod,7,0)", "OnBackfillComplete(prod)", "OnProgress(prod,7)"},
         true},
        // 1200 is only acted on at the next poll, which usually repeats it and changes nothing:
        // the end must be reported all the same.
        {"poll after 1200",
         {R"({"state":1200})", R"({"state":1200})"},
         {"OnOperationStatus(prod,7,0)", "OnBackfillComplete(prod)"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BackfillFixture f;
        f.StartPolling();
        for (const std::string& reply : c.replies) {
            // Before the second 1200 this shows that the first one alone did not end the download.
            ASSERT_EQ(f.op->GetState(), OPSTATE_RUNNING);
            f.Poll(reply);
        }
        EXPECT_EQ(f.events.Calls(), c.lastEvents);
        EXPECT_EQ(f.op->GetState(), OPSTATE_COMPLETE);
        // Of the three ways, 1009 alone calls MakeProductDataDue.
        EXPECT_EQ(f.scheduled.ProductDataDue(kUid), c.dataDue);
        // A finished download waits for a start: were the poll interval kept, the next due
        // cycle would post "/backfill" again.
        EXPECT_EQ(f.scheduled.IntervalMs(), kNeverMs);
    }
}

TEST(BackfillOperationTest, AgentErrorReportsStatusProgressThenError) {
    BackfillFixture f;
    f.StartPolling();
    // 2300 lies in the range that makes the whole reply an error reply, so OnErrorReply handles it
    // instead of OnPollResponse. It reports the status and the progress itself and returns false,
    // after which the message raises OnError. As it also sets lastStatus_ to ended, no
    // OnBackfillComplete follows.
    f.Poll(R"({"error":2300})");
    EXPECT_EQ(f.events.Calls(),
              (Lines{"OnOperationStatus(prod,7,0)", "OnProgress(prod,7)", "OnError(prod,2300)"}));
    EXPECT_EQ(f.op->GetState(), OPSTATE_COMPLETE);
    EXPECT_EQ(f.scheduled.IntervalMs(), kNeverMs);
}

TEST(BackfillOperationTest, StopAndCancelReportTheirStatus) {
    struct Case {
        const char* name;
        bool cancel;
        const char* status;
    };
    for (const Case& c : {Case{"stop", false, "OnOperationStatus(prod,7,0)"},
                          Case{"cancel", true, "OnOperationStatus(prod,7,2)"}}) {
        SCOPED_TRACE(c.name);
        BackfillFixture f;
        f.StartPolling();
        // Both ways send the same DELETE and end in the complete state, so both raise
        // OnBackfillComplete; the status, 0 or 2, is what tells them apart.
        EXPECT_TRUE(c.cancel ? f.op->Cancel() : f.op->Stop());
        f.agent.Reply(200, "{}");
        EXPECT_EQ(RunCycle(f.agent, f.scheduled), (Requests{{"DELETE", "/b/1", ""}}));
        EXPECT_EQ(f.events.Calls(), (Lines{c.status, "OnBackfillComplete(prod)"}));

        // A start clears the cancelled flag again.
        f.op->Start(true);
        EXPECT_FALSE(f.op->IsCancelled());
    }
}

TEST(BackfillOperationTest, StartByState) {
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
        BackfillFixture f;
        f.op->SetState(c.before);
        // Leaves nothing due, so that Triggered below can come only from the MakeDue in Start.
        f.scheduled.MarkRun();
        f.op->Start(false);
        EXPECT_EQ(f.op->GetState(), c.after);
        EXPECT_EQ(f.scheduled.Triggered(), c.due);
        // The default is true, so false shows that Start kept its argument in each state.
        EXPECT_FALSE(f.op->GetBackground());
    }
}

}  // namespace
}  // namespace Agent
