/*
 * Plays uninstalls against canned agent replies and checks the request path, the polling, the
 * events and whether the product's data was cleared. UninstallFixture starts with an installed
 * product and a stored answer, so that clearing leaves a visible difference. The tests cover the
 * normal end by polling, a start reply without an address, a product unknown to the agent and a
 * repeated Start in several states.
 */
#include "agent/operations/uninstall_operation.h"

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
const SentRequest kStart{"DELETE", "/game/prod", ""};
const SentRequest kPoll{"GET", "/u/1", ""};

struct UninstallFixture {
    explicit UninstallFixture(const std::string& uid = kUid)
        : data(MakeScoped<GameData>(uid)),
          op(MakeScoped<UninstallOperation>(uid, data, true)),
          scheduled(op) {
        // These values differ from those of a default record, otherwise ProductDataCleared would
        // be true from the beginning.
        data->GetServerData()->installed = true;
        data->GetServerData()->installDir = "/Games/prod";
        Scoped<LocalRequestInfo> answer = MakeScoped<LocalRequestInfo>();
        answer->gameDir = "/Games";
        data->SetLocalRequest(answer);
    }

    void StartPolling() {
        // No op->Start() is needed: it does nothing for a new operation, and the first cycle sends
        // the DELETE by itself.
        agent.Reply(200, R"({"response_uri":"/u/1"})");
        ASSERT_EQ(RunCycle(agent, scheduled), Requests{kStart});
        ASSERT_EQ(op->GetState(), OPSTATE_RUNNING);
    }
    // Checks both records, since ClearProductData replaces the server data and the stored answer
    // separately.
    bool ProductDataCleared() const {
        return !data->GetServerData()->installed && data->GetServerData()->installDir.empty() &&
               data->GetLocalRequest()->gameDir.empty();
    }

    Scoped<GameData> data;
    Scoped<UninstallOperation> op;
    ScheduledOperation scheduled;
    EventRecorder events;
    CannedAgent agent{&events};
};

TEST(UninstallOperationTest, StartRequestNamesTheProductInThePath) {
    struct Case {
        const char* name;
        std::string uid;
        std::string path;
    };
    // In "a b/../c" the blank becomes %20 and each slash %2F, so the uid stays one path segment,
    // while its dots remain plain. A uid that is just ".." has both dots encoded.
    const std::vector<Case> cases = {
        {"plain", "prod", "/game/prod"},
        {"separators and blanks are encoded", "a b/../c", "/game/a%20b%2F..%2Fc"},
        {"a dot-dot uid cannot climb", "..", "/game/%2E%2E"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UninstallFixture f(c.uid);
        EXPECT_EQ(f.op->GetUninstallPath(), c.path);
        f.agent.Reply(200, R"({"response_uri":"/u/1"})");
        EXPECT_EQ(RunCycle(f.agent, f.scheduled), (Requests{{"DELETE", c.path, ""}}));
        EXPECT_EQ(f.op->GetState(), OPSTATE_RUNNING);
        EXPECT_EQ(f.scheduled.IntervalMs(), kUninstallPollIntervalMs);
        // The start reply does mark EVENT_GAME_DATA as pending, but RaiseEvents here looks only at
        // the state, and a running uninstall reports nothing.
        EXPECT_TRUE(f.events.Calls().empty());
    }
}

TEST(UninstallOperationTest, PollsUntilComplete) {
    UninstallFixture f;
    f.StartPolling();
    struct Step {
        const char* name;
        std::string reply;
        OperationState state;
        uint64_t intervalMs;
        Lines events;
    };
    // The steps run in order on one fixture, so the completing reply has to be last. The first
    // three leave the state, the interval and the data as they were; the number 1 does not count
    // as true.
    const std::vector<Step> steps = {
        {"not yet",
         R"({"uninstall_complete":false})",
         OPSTATE_RUNNING,
         kUninstallPollIntervalMs,
         {}},
        {"no answer", "{}", OPSTATE_RUNNING, kUninstallPollIntervalMs, {}},
        {"answer of another type",
         R"({"uninstall_complete":1})",
         OPSTATE_RUNNING,
         kUninstallPollIntervalMs,
         {}},
        {"done",
         R"({"uninstall_complete":true})",
         OPSTATE_COMPLETE,
         kNeverMs,
         {"OnGameRemoved(prod)"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        f.events.Clear();
        f.agent.Reply(200, step.reply);
        EXPECT_EQ(RunCycle(f.agent, f.scheduled), Requests{kPoll});
        EXPECT_EQ(f.op->GetState(), step.state);
        EXPECT_EQ(f.scheduled.IntervalMs(), step.intervalMs);
        EXPECT_EQ(f.events.Calls(), step.events);
        // The data must survive every unfinished step and be cleared in the same cycle that
        // completes.
        EXPECT_EQ(f.ProductDataCleared(), step.state == OPSTATE_COMPLETE);
    }
    // Begin answers MESSAGE_DONE for a complete uninstall, so nothing is sent and no reply has to
    // be queued.
    EXPECT_TRUE(RunCycle(f.agent, f.scheduled).empty());
}

TEST(UninstallOperationTest, StartReplyWithoutResponseAddress) {
    struct Case {
        const char* name;
        int64_t status;
        OperationState state;
    };
    // Neither reply has an address to poll. The 200 completes at once, while the 202 matches no
    // branch and leaves the operation new.
    const std::vector<Case> cases = {
        {"200 completes", 200, OPSTATE_COMPLETE},
        {"other status waits", 202, OPSTATE_NEW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UninstallFixture f;
        f.agent.Reply(c.status, "{}");
        EXPECT_EQ(RunCycle(f.agent, f.scheduled), Requests{kStart});
        EXPECT_EQ(f.op->GetState(), c.state);
        // The product's data still says installed, so no removal is reported yet.
        EXPECT_TRUE(f.events.Calls().empty());
        EXPECT_FALSE(f.ProductDataCleared());
    }
}

// A product the agent does not know: gone, reported once with 2421, and nothing more is sent,
// whether the 404 answers the start request or a poll.
TEST(UninstallOperationTest, UnknownProductIsGone) {
    for (bool duringPoll : {false, true}) {
        SCOPED_TRACE(duringPoll ? "poll" : "start");
        UninstallFixture f;
        if (duringPoll)
            f.StartPolling();
        f.agent.Reply(404);
        // Only the expected request depends on the moment of the 404; OnNotFound gives the same
        // outcome for both.
        EXPECT_EQ(RunCycle(f.agent, f.scheduled), Requests{duringPoll ? kPoll : kStart});
        EXPECT_EQ(f.op->GetState(), OPSTATE_GONE);
        EXPECT_EQ(f.events.Calls(), (Lines{"OnError(prod,2421)"}));
        const AgentErrorData& error = f.events.LastError();
        EXPECT_TRUE(error.details.empty());
        EXPECT_TRUE(error.flag);
        EXPECT_TRUE(f.ProductDataCleared());

        // RaiseEvents would report the error again on every call in OPSTATE_GONE, so the silence
        // checked below depends on Begin ending the cycle early.
        f.events.Clear();
        f.op->Start();
        EXPECT_TRUE(RunCycle(f.agent, f.scheduled).empty());
        EXPECT_TRUE(RunCycle(f.agent, f.scheduled).empty());
        EXPECT_EQ(f.op->GetState(), OPSTATE_GONE);
        EXPECT_TRUE(f.events.Calls().empty());
    }
}

TEST(UninstallOperationTest, StartByState) {
    struct Case {
        const char* name;
        OperationState before;
        OperationState after;
        bool due;
    };
    // Only a complete uninstall is made due again. Start leaves a new or running one alone, unlike
    // the repair, whose Start makes the policy due in every state.
    const std::vector<Case> cases = {
        {"complete starts over", OPSTATE_COMPLETE, OPSTATE_NEW, true},
        {"new", OPSTATE_NEW, OPSTATE_NEW, false},
        {"running", OPSTATE_RUNNING, OPSTATE_RUNNING, false},
        {"gone stays gone", OPSTATE_GONE, OPSTATE_GONE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UninstallFixture f;
        f.op->SetState(c.before);
        // Without this the run due from creation would still show, and the "new" case could not
        // expect false.
        f.scheduled.MarkRun();
        f.op->Start();
        EXPECT_EQ(f.op->GetState(), c.after);
        EXPECT_EQ(f.scheduled.Triggered(), c.due);
    }
}

}  // namespace
}  // namespace Agent
