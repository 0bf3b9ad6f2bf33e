/*
 * Drives a registration through whole cycles against the canned agent and checks the requests
 * sent, the events raised and the state and interval left behind. Each case gets a new
 * RegisterFixture, in which SetInstructions comes first, then a queued reply, then RunCycle. The
 * polling test is different: its steps share one fixture and build on each other. Refreshes show
 * as triggered flags on two extra policies that have no message of their own.
 */
#include "agent/operations/register_operation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/manager/agent_manager_impl.h"
#include "agent/manager/policy.h"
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

// A register operation filed in its own policy handler, beside the manager's game-list policy
// and the product's game-data policy, so that the refreshes a registration asks for show.
class RegisterFixture {
public:
    // Brings everything to a quiet start: both watched policies are marked run and the server data
    // counts as filled. A later triggered flag or a cleared "filled" can then only come from the
    // registration under test.
    RegisterFixture()
        : data(MakeScoped<GameData>(kUid)),
          op(MakeScoped<RegisterOperation>(kUid, data, true)),
          scheduled(op),
          gameListKey(MakeRequestKey(kGameListPolicyKey)) {
        Scoped<Policy> gameList = MakeScoped<Policy>(nullptr, kNeverMs);
        scheduled.Policies()->AddPolicy(gameListKey, gameList);
        scheduled.Policies()->MarkRun(gameList);
        scheduled.WatchProductData(kUid);
        data->GetServerData()->filled = true;
    }
    // Takes out only the policy this fixture added itself. The operation's policy and the watched
    // product policy are removed by the destructor of ScheduledOperation, which runs after this
    // body.
    ~RegisterFixture() { scheduled.Policies()->RemovePolicy(gameListKey); }

    bool GameListDue() const {
        Scoped<Policy> policy = scheduled.Policies()->FindPolicy(gameListKey);
        return policy && policy->Triggered();
    }

    // The order of these members matters, as they are built from top to bottom: op needs data,
    // scheduled needs op, and agent is given the address of events. Destruction runs the other
    // way, so the recorder outlives the agent that points to it.
    Scoped<GameData> data;
    Scoped<RegisterOperation> op;
    ScheduledOperation scheduled;
    RequestKey gameListKey;
    EventRecorder events;
    CannedAgent agent{&events};
};

// Covers both kinds of instructions with and without the uid. Each start is answered with a
// "response_uri", so every case must also end up running, at the polling interval, with no event
// raised.
TEST(RegisterOperationTest, StartRequestCarriesTheInstructions) {
    struct Case {
        const char* name;
        InstructionsDataType type;
        std::string text;
        bool includeUid;
        std::string body;
    };
    // Inline instructions are not sent in their original layout: their members are written out one
    // per line with a tab, in the order given, and "uid" comes last when asked for.
    const std::vector<Case> cases = {
        {"address", INSTRUCTIONS_URL, "http://i/x", false,
         "{\n\t\"instructions_url\" : \"http://i/x\"\n}"},
        {"address with uid", INSTRUCTIONS_URL, "http://i/x", true,
         "{\n\t\"instructions_url\" : \"http://i/x\",\n\t\"uid\" : \"prod\"\n}"},
        // The engine's keys are misspelled; the agent expects them exactly so.
        {"inline, keys passed on as written", INSTRUCTIONS_INLINE,
         R"({ "instuctions_patch_url" : "http://p", "instruction_product" : "QRDS" })", false,
         "{\n\t\"instuctions_patch_url\" : \"http://p\",\n\t\"instruction_product\" : \"QRDS\"\n}"},
        {"inline with uid", INSTRUCTIONS_INLINE, R"({ "instructions_patch_url" : "u" })", true,
         "{\n\t\"instructions_patch_url\" : \"u\",\n\t\"uid\" : \"prod\"\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegisterFixture f;
        f.op->SetIncludeUid(c.includeUid);
        f.op->SetInstructions(c.type, c.text);
        f.agent.Reply(200, R"({"response_uri":"/reg/1"})");
        EXPECT_EQ(RunCycle(f.agent, f.scheduled), (Requests{{"POST", "/register", c.body}}));
        EXPECT_EQ(f.op->GetState(), OPSTATE_RUNNING);
        EXPECT_EQ(f.scheduled.IntervalMs(), kPollIntervalMs);
        EXPECT_TRUE(f.events.Calls().empty()) << f.events.Text();
    }
}

// A start reply that gives no address to poll ends the registration within a single cycle. The
// refresh hangs on a "result_uri" that is a string: with 7 in its place the operation still
// completes, but the list, the data and the stored address stay as they were.
TEST(RegisterOperationTest, StartReplyWithoutResponseAddressIsFinal) {
    struct Case {
        const char* name;
        int64_t status;
        std::string reply;
        bool refreshed;
    };
    const std::vector<Case> cases = {
        {"result address refreshes list and data", 200, R"({"result_uri":"/result/1"})", true},
        {"any 2xx status counts", 202, R"({"result_uri":"/result/1"})", true},
        {"no result address refreshes nothing", 200, "{}", false},
        {"result address of another type is absent", 200, R"({"result_uri":7})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegisterFixture f;
        f.op->SetInstructions(INSTRUCTIONS_URL, "http://i/x");
        f.agent.Reply(c.status, c.reply);
        EXPECT_EQ(RunCycle(f.agent, f.scheduled).size(), 1u);

        EXPECT_EQ(f.op->GetState(), OPSTATE_COMPLETE);
        EXPECT_EQ(f.events.Calls(), (Lines{"OnOperationStatus(prod,10,0)"}));
        EXPECT_EQ(f.GameListDue(), c.refreshed);
        EXPECT_EQ(f.scheduled.ProductDataDue(kUid), c.refreshed);
        // Marked not yet reported, so the refreshed data is taken over and reported again.
        EXPECT_EQ(f.data->GetServerData()->filled, !c.refreshed);
        EXPECT_EQ(f.op->GetResultUri(), c.refreshed ? "/result/1" : "");

        // Nothing more is sent until new instructions arrive.
        EXPECT_TRUE(RunCycle(f.agent, f.scheduled).empty());
    }
}

// Walks one registration from its start through four polls. The steps depend on their order: the
// 1009 step has to be last, because it completes the operation and later cycles would send no GET.
TEST(RegisterOperationTest, PollsReportResultsUntilFinished) {
    RegisterFixture f;
    f.op->SetIncludeUid(true);
    f.op->SetInstructions(INSTRUCTIONS_INLINE, R"({"a":"1"})");
    f.agent.Reply(200, R"({"response_uri":"/reg/1"})");
    // This cycle uses up the start request and its reply, so that the steps below begin in the
    // running state and poll "/reg/1".
    RunCycle(f.agent, f.scheduled);

    struct Step {
        const char* name;
        std::string reply;
        Lines events;
        OperationState state;
        uint64_t intervalMs;
    };
    // After the first step the operation remembers the code 1008, yet the next two steps expect no
    // events: a status it doesn't act on marks nothing as pending, so the old result isn't
    // reported again.
    const std::vector<Step> steps = {
        {"1008 is a result to report",
         R"({"status":1008})",
         {"OnRegisterResult(prod,1008)", "OnOperationStatus(prod,10,1)"},
         OPSTATE_RUNNING,
         kPollIntervalMs},
        {"another status changes nothing",
         R"({"status":1005})",
         {},
         OPSTATE_RUNNING,
         kPollIntervalMs},
        {"status of another type changes nothing",
         R"({"status":"1009"})",
         {},
         OPSTATE_RUNNING,
         kPollIntervalMs},
        {"1009 ends the registration",
         R"({"status":1009,"result_uri":"/result/2"})",
         {"OnOperationStatus(prod,10,0)"},
         OPSTATE_COMPLETE,
         kNeverMs},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // The recorder keeps adding up, so without this the second step would still see the two
        // lines of the first.
        f.events.Clear();
        f.agent.Reply(200, step.reply);
        EXPECT_EQ(RunCycle(f.agent, f.scheduled), (Requests{{"GET", "/reg/1", ""}}));
        EXPECT_EQ(f.events.Calls(), step.events);
        EXPECT_EQ(f.op->GetState(), step.state);
        EXPECT_EQ(f.scheduled.IntervalMs(), step.intervalMs);
    }
    // Can be checked after the loop because RunCycle marks only the operation's own policy as run;
    // the flags of the two watched policies stay set.
    EXPECT_TRUE(f.GameListDue());
    EXPECT_TRUE(f.scheduled.ProductDataDue(kUid));
    // The earlier result code outlives completion, while the last step still reported only the
    // ended status.
    EXPECT_EQ(f.op->GetResultCode(), kProgressRegisterResult);
}

// Inline instructions that are not one JSON object cannot become a body: the cycle sends
// nothing, ends the registration with its ended status and does not throw on the policy thread.
TEST(RegisterOperationTest, InstructionsThatAreNotAnObjectEndWithoutSending) {
    // Each text fails in its own way to be exactly one JSON object. In the fourth the value
    // already ends after /a, which leaves b outside any string; in the last, a valid object is
    // followed by a second one.
    const std::vector<std::pair<const char*, std::string>> texts = {
        {"empty", ""},
        {"array", "[1, 2]"},
        {"unterminated", R"({"instructions_patch_url" : "u)"},
        {"an unescaped quote inside a value", R"({ "install_dir" : "/a"b" })"},
        {"two objects", R"({"a":"1"} {"b":"2"})"},
    };
    for (const auto& [name, text] : texts) {
        SCOPED_TRACE(name);
        RegisterFixture f;
        f.op->SetInstructions(INSTRUCTIONS_INLINE, text);
        // Declared outside the macro so that the requests can still be examined after the
        // statement it wraps.
        Requests sent;
        EXPECT_NO_THROW(sent = RunCycle(f.agent, f.scheduled));
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(f.op->GetState(), OPSTATE_COMPLETE);
        EXPECT_EQ(f.events.Calls(), (Lines{"OnOperationStatus(prod,10,0)"}));

        // Usable instructions start it again.
        f.events.Clear();
        // The cycle above marked the policy as run, so the triggered flag checked below comes from
        // this call. It also drops the unusable text, and the request that follows carries the
        // address alone.
        f.op->SetInstructions(INSTRUCTIONS_URL, "http://i/x");
        EXPECT_EQ(f.op->GetState(), OPSTATE_NEW);
        EXPECT_TRUE(f.scheduled.Triggered());
        f.agent.Reply(200, R"({"response_uri":"/reg/1"})");
        EXPECT_EQ(
            RunCycle(f.agent, f.scheduled),
            (Requests{{"POST", "/register", "{\n\t\"instructions_url\" : \"http://i/x\"\n}"}}));
    }
}

// An agent error ends a registration the same way whether it answers the start or a poll: the
// ended status is raised, and the code 2300 never shows up as an error event.
TEST(RegisterOperationTest, AgentErrorEndsWithStatusOnly) {
    struct Case {
        const char* name;
        bool duringPoll;
    };
    for (const Case& c : {Case{"start reply", false}, Case{"poll reply", true}}) {
        SCOPED_TRACE(c.name);
        RegisterFixture f;
        f.op->SetInstructions(INSTRUCTIONS_URL, "http://i/x");
        // One successful cycle first, so that the error below answers the GET of a poll instead of
        // the start request.
        if (c.duringPoll) {
            f.agent.Reply(200, R"({"response_uri":"/reg/1"})");
            RunCycle(f.agent, f.scheduled);
        }
        f.agent.Reply(200, R"({"error":2300,"error_details":{"a":"b"}})");
        RunCycle(f.agent, f.scheduled);
        EXPECT_EQ(f.op->GetState(), OPSTATE_COMPLETE);
        EXPECT_EQ(f.events.Calls(), (Lines{"OnOperationStatus(prod,10,0)"}));
        EXPECT_TRUE(f.events.Errors().empty());
    }
}

// Instructions are taken over only in the new and complete states. In the other two the call must
// change nothing: the inline text stays empty, the old address remains and the policy isn't made
// due.
TEST(RegisterOperationTest, SetInstructionsByState) {
    struct Case {
        const char* name;
        OperationState state;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"new", OPSTATE_NEW, true},
        {"complete", OPSTATE_COMPLETE, true},
        {"running", OPSTATE_RUNNING, false},
        {"stop requested", OPSTATE_STOP_REQUESTED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegisterFixture f;
        f.op->SetInstructions(INSTRUCTIONS_URL, "http://old");
        // Puts the operation straight into the state under test instead of playing the cycles that
        // would lead there.
        f.op->SetState(c.state);
        // The first SetInstructions already made the policy due. Clearing that flag is what lets
        // the check below tell an accepted call from an ignored one.
        f.scheduled.MarkRun();

        f.op->SetInstructions(INSTRUCTIONS_INLINE, R"({"a":"1"})");
        EXPECT_EQ(f.scheduled.Triggered(), c.accepted);
        EXPECT_EQ(f.op->GetInstructionsText(), c.accepted ? R"({"a":"1"})" : "");
        if (c.state == OPSTATE_COMPLETE) {
            // A finished registration starts over from scratch: the old address is gone.
            EXPECT_EQ(f.op->GetState(), OPSTATE_NEW);
            EXPECT_EQ(f.op->GetInstructionsUrl(), "");
        } else {
            // In the new state the inline text is stored beside the old address, as only a restart
            // from the complete state clears the fields.
            EXPECT_EQ(f.op->GetState(), c.state);
            EXPECT_EQ(f.op->GetInstructionsUrl(), "http://old");
        }
    }
}

// Losing the agent in the middle of polling must also end the registration. The connection error
// is reported first and the ended status after it, so a listener waiting for the end still gets
// one.
TEST(RegisterOperationTest, UnreachableAgentReportsTheEnd) {
    RegisterFixture f;
    f.op->SetInstructions(INSTRUCTIONS_URL, "http://i/x");
    f.agent.Reply(200, R"({"response_uri":"/reg/1"})");
    RunCycle(f.agent, f.scheduled);
    RunUnreachable(f.agent, f.scheduled);
    EXPECT_EQ(f.events.Calls(), (Lines{"OnError(agent,2)", "OnOperationStatus(prod,10,0)"}));
    EXPECT_EQ(f.op->GetState(), OPSTATE_COMPLETE);
}

}  // namespace
}  // namespace Agent
