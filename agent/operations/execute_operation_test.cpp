/*
 * Runs an ExecuteOperation through policy cycles against scripted agent replies and checks what it
 * sends and what it becomes. A test queues launches, calls Start, scripts a reply and runs a
 * cycle, then compares the requests sent, the state, the queue length, the next interval and the
 * status events. The path under test is a launch by POST, an address taken from response_uri,
 * polling of that address by GET, and completion once no live session is reported. Replies have to
 * be scripted before the cycle that uses them, and recorded events pile up until Clear.
 */
#include "agent/operations/execute_operation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/manager/policy.h"
#include "agent/operations/operations_test_support.h"

namespace Agent {
namespace {

using Testing::CannedAgent;
using Testing::EventRecorder;
using Testing::ScheduledOperation;
using Testing::SentRequest;
using Requests = std::vector<SentRequest>;
using Lines = std::vector<std::string>;

constexpr const char* kUid = "prod";
// Matches the "/s/1" that the launch replies give as response_uri; a test with another address
// builds its own request, as AttachedSessions does.
const SentRequest kPoll{"GET", "/s/1", ""};

// The body is compared as exact text, so tabs, line breaks, key order and the spaces around the
// colon all count.
SentRequest Launch(const std::string& body) {
    return {"POST", "/gamesession", body};
}

struct ExecuteFixture {
    // With true the operation begins as a job to be started; with false it stands for a job the
    // agent already runs, which is polled without a launch. The game data pointer is null, so
    // these tests run without product data.
    explicit ExecuteFixture(bool createdToStart = true)
        : op(MakeScoped<ExecuteOperation>(kUid, nullptr, createdToStart)), scheduled(op) {}

    Scoped<ExecuteOperation> op;
    ScheduledOperation scheduled;
    // Declared before `agent`, which is given its address: members are destroyed in reverse order,
    // so the recorder outlives the agent.
    EventRecorder events;
    CannedAgent agent{&events};
};

TEST(ExecuteOperationTest, StartRequestIsTheFrontLaunch) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string binaryType;
        bool run64bit;
        // Optional keys are expected only when they carry something: no arguments, an empty binary
        // type and run64bit false leave just the uid.
        std::string body;
    };
    const std::vector<Case> cases = {
        {"bare", {}, "", false, "{\n\t\"uid\" : \"prod\"\n}"},
        {"arguments",
         {"-skip", "a \"b\""},
         "",
         false,
         "{\n\t\"uid\" : \"prod\",\n\t\"launch_arguments\" : [\n\t\t\"-skip\",\n"
         "\t\t\"a \\\"b\\\"\"\n\t]\n}"},
        {"binary type and 64 bit",
         {},
         "x64",
         true,
         "{\n\t\"uid\" : \"prod\",\n\t\"binary_type\" : \"x64\",\n\t\"run64bit\" : true\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExecuteFixture f;
        f.op->QueueLaunch(c.arguments, c.binaryType, c.run64bit);
        f.op->Start();
        f.agent.Reply(200, R"({"response_uri":"/s/1"})");
        EXPECT_EQ(RunCycle(f.agent, f.scheduled), Requests{Launch(c.body)});
        EXPECT_EQ(f.op->GetState(), OPSTATE_RUNNING);
        // A 200 takes the launch off the queue; with none left the operation turns to polling its
        // sessions.
        EXPECT_EQ(f.op->GetQueuedLaunchCount(), 0u);
        EXPECT_EQ(f.scheduled.IntervalMs(), kSessionPollIntervalMs);
        // The 3 is the game-session kind. The last number is 1 for a launch and 0 in the tests
        // where the operation completes.
        EXPECT_EQ(f.events.Calls(), (Lines{"OnOperationStatus(prod,3,1)"}));
    }
}

// The second launch goes out right after the first is accepted, then the sessions are polled
// until none is left.
TEST(ExecuteOperationTest, QueuedLaunchesGoOutOneAfterAnother) {
    ExecuteFixture f;
    f.op->QueueLaunch({"-first"}, "", false);
    f.op->QueueLaunch({"-second"}, "", false);
    f.op->Start();

    f.agent.Reply(200, R"({"response_uri":"/s/1"})");
    EXPECT_EQ(RunCycle(f.agent, f.scheduled),
              Requests{Launch("{\n\t\"uid\" : \"prod\",\n\t\"launch_arguments\" : [\n"
                              "\t\t\"-first\"\n\t]\n}")});
    // The first launch was accepted, but one is still waiting, so the operation is not RUNNING
    // yet. The queue goes 2, 1, 0 over the two cycles and the state changes at 0.
    EXPECT_EQ(f.op->GetState(), OPSTATE_NEW);
    EXPECT_EQ(f.op->GetQueuedLaunchCount(), 1u);
    // The policy thread clears a trigger given during the send; the next launch still comes
    // due at the scheduler's shortest interval rather than after a whole poll interval.
    EXPECT_EQ(f.scheduled.IntervalMs(), kMinimumIntervalMs);

    f.agent.Reply(200, R"({"response_uri":"/s/1"})");
    EXPECT_EQ(RunCycle(f.agent, f.scheduled),
              Requests{Launch("{\n\t\"uid\" : \"prod\",\n\t\"launch_arguments\" : [\n"
                              "\t\t\"-second\"\n\t]\n}")});
    EXPECT_EQ(f.op->GetState(), OPSTATE_RUNNING);
    EXPECT_EQ(f.op->GetQueuedLaunchCount(), 0u);
    EXPECT_EQ(f.scheduled.IntervalMs(), kSessionPollIntervalMs);

    // Drops the launch events, so that the empty list checked below shows that a poll which finds
    // live sessions reports nothing.
    f.events.Clear();
    f.agent.Reply(200, R"({"1":{"pid":41,"launch_path":"/g"},"2":{"pid":42}})");
    EXPECT_EQ(RunCycle(f.agent, f.scheduled), Requests{kPoll});
    // Has to stop the test on failure, because the next lines index the list.
    ASSERT_EQ(f.op->GetSessions().size(), 2u);
    EXPECT_EQ(f.op->GetSessions()[0]->pid, 41);
    EXPECT_EQ(f.op->GetSessions()[0]->launchPath, "/g");
    EXPECT_TRUE(f.events.Calls().empty());

    // An empty object lists no session, so both known ones count as ended and the job completes.
    f.agent.Reply(200, "{}");
    EXPECT_EQ(RunCycle(f.agent, f.scheduled), Requests{kPoll});
    EXPECT_EQ(f.op->GetState(), OPSTATE_COMPLETE);
    EXPECT_EQ(f.events.Calls(), (Lines{"OnOperationStatus(prod,3,0)"}));
}

// The short interval of a chained launch lasts one cycle: an agent that fails it is asked again
// at the poll interval, not ten times a second.
TEST(ExecuteOperationTest, FailedChainedLaunchIsRetriedAtThePollInterval) {
    ExecuteFixture f;
    f.op->QueueLaunch({}, "", false);
    f.op->QueueLaunch({}, "", false);
    f.op->Start();
    // Each cycle uses up one reply: the 200 takes the first launch off the queue, the 202 leaves
    // the second on it.
    f.agent.Reply(200, R"({"response_uri":"/s/1"})").Reply(202, "{}");  // taken, not launched
    RunCycle(f.agent, f.scheduled);
    // Stops the test if the short interval was never set, since the return to the poll interval
    // would then prove nothing.
    ASSERT_EQ(f.scheduled.IntervalMs(), kMinimumIntervalMs);
    EXPECT_EQ(RunCycle(f.agent, f.scheduled).size(), 1u);
    EXPECT_EQ(f.op->GetState(), OPSTATE_NEW);
    EXPECT_EQ(f.op->GetQueuedLaunchCount(), 1u);
    EXPECT_EQ(f.scheduled.IntervalMs(), kSessionPollIntervalMs);
}

TEST(ExecuteOperationTest, StartReplyOtherThan200KeepsTheLaunchQueued) {
    ExecuteFixture f;
    f.op->QueueLaunch({}, "", false);
    f.op->Start();
    f.agent.Reply(202, R"({"response_uri":"/s/1"})");
    EXPECT_EQ(RunCycle(f.agent, f.scheduled).size(), 1u);
    EXPECT_EQ(f.op->GetState(), OPSTATE_NEW);
    EXPECT_EQ(f.op->GetQueuedLaunchCount(), 1u);
    // The address is taken from the reply even though the launch does not count as accepted.
    EXPECT_EQ(f.op->GetResponseUri(), "/s/1");
    EXPECT_EQ(f.events.Calls(), (Lines{"OnOperationStatus(prod,3,1)"}));
}

TEST(ExecuteOperationTest, PollWithoutLiveSessionsCompletes) {
    // A session is live when its member is an object whose pid is a number above zero. A pid of 0,
    // -5 or the string "7" fails that, as does a member such as 7 or [1], so each of these replies
    // leaves the session list empty.
    const std::vector<std::pair<const char*, std::string>> replies = {
        {"only pid 0", R"({"1":{"pid":0,"launch_path":"/g"}})"},
        {"negative pid", R"({"1":{"pid":-5}})"},
        {"pid missing or not a number", R"({"1":{"launch_path":"/g"},"2":{"pid":"7"}})"},
        {"members that are not objects", R"({"1":7,"2":"x","3":[1]})"},
        {"empty reply", ""},
    };
    for (const auto& [name, reply] : replies) {
        SCOPED_TRACE(name);
        ExecuteFixture f;
        f.op->QueueLaunch({}, "", false);
        f.op->Start();
        f.agent.Reply(200, R"({"response_uri":"/s/1"})");
        RunCycle(f.agent, f.scheduled);
        f.events.Clear();

        f.agent.Reply(200, reply);
        EXPECT_EQ(RunCycle(f.agent, f.scheduled), Requests{kPoll});
        EXPECT_EQ(f.op->GetState(), OPSTATE_COMPLETE);
        EXPECT_TRUE(f.op->GetSessions().empty());
        EXPECT_EQ(f.events.Calls(), (Lines{"OnOperationStatus(prod,3,0)"}));
    }
}

// Nothing to launch: the cycle sends nothing instead of reading an empty queue, and a later
// launch still goes out.
TEST(ExecuteOperationTest, EmptyQueueSendsNothing) {
    ExecuteFixture f;
    Requests sent;
    EXPECT_NO_THROW(sent = RunCycle(f.agent, f.scheduled));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(f.op->GetState(), OPSTATE_COMPLETE);
    EXPECT_TRUE(f.events.Calls().empty());

    // With an empty queue Start changes nothing: the state stays complete and the policy is not
    // made due.
    f.op->Start();
    EXPECT_EQ(f.op->GetState(), OPSTATE_COMPLETE);
    EXPECT_FALSE(f.scheduled.Triggered());

    // A completed operation can be used again: once a launch is queued, Start puts it back to
    // OPSTATE_NEW and triggers its policy.
    f.op->QueueLaunch({}, "", false);
    f.op->Start();
    EXPECT_EQ(f.op->GetState(), OPSTATE_NEW);
    EXPECT_TRUE(f.scheduled.Triggered());
    f.agent.Reply(200, R"({"response_uri":"/s/1"})");
    EXPECT_EQ(RunCycle(f.agent, f.scheduled), Requests{Launch("{\n\t\"uid\" : \"prod\"\n}")});
}

TEST(ExecuteOperationTest, AttachedSessions) {
    struct Case {
        const char* name;
        int64_t status;
        std::string reply;
        OperationState state;
        Lines events;
    };
    // An attached operation becomes RUNNING on a 200 that lists a live session. Without one it
    // stays attached and silent, unlike a started operation, which completes on the same kind of
    // reply. The 202 case carries a live pid 9 to show that the status is checked before the body
    // counts.
    const std::vector<Case> cases = {
        {"live session",
         200,
         R"({"9":{"pid":9}})",
         OPSTATE_RUNNING,
         {"OnOperationStatus(prod,3,1)"}},
        {"no live session", 200, R"({"9":{"pid":0}})", OPSTATE_ATTACHED, {}},
        {"other status", 202, R"({"9":{"pid":9}})", OPSTATE_ATTACHED, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExecuteFixture f(/*createdToStart=*/false);
        f.op->SetResponseUri("/s/9");
        f.agent.Reply(c.status, c.reply);
        EXPECT_EQ(RunCycle(f.agent, f.scheduled), (Requests{{"GET", "/s/9", ""}}));
        EXPECT_EQ(f.op->GetState(), c.state);
        EXPECT_EQ(f.events.Calls(), c.events);
        if (c.state == OPSTATE_RUNNING) {
            EXPECT_EQ(f.scheduled.IntervalMs(), kSessionPollIntervalMs);
        }
    }
}

TEST(ExecuteOperationTest, NotFoundEndsTheSessions) {
    ExecuteFixture f;
    f.op->QueueLaunch({}, "", false);
    f.op->Start();
    f.agent.Reply(200, R"({"response_uri":"/s/1"})").Reply(200, R"({"1":{"pid":4}})");
    RunCycle(f.agent, f.scheduled);
    RunCycle(f.agent, f.scheduled);
    ASSERT_EQ(f.op->GetSessions().size(), 1u);
    f.events.Clear();

    // Pid 4 was live at the last poll, yet a 404 for the address ends the job at once: the
    // sessions are dropped and the interval becomes kNeverMs, so no further poll comes due by
    // itself.
    f.agent.Reply(404);
    EXPECT_EQ(RunCycle(f.agent, f.scheduled), Requests{kPoll});
    EXPECT_EQ(f.op->GetState(), OPSTATE_COMPLETE);
    EXPECT_TRUE(f.op->GetSessions().empty());
    EXPECT_EQ(f.scheduled.IntervalMs(), kNeverMs);
    EXPECT_EQ(f.events.Calls(), (Lines{"OnOperationStatus(prod,3,0)"}));
}

}  // namespace
}  // namespace Agent
