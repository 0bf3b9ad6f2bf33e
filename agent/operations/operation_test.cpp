/*
 * Runs an operation through the agent's send loop against canned replies and checks the requests
 * sent, the handlers entered, the state left behind and the events raised. Most tests build a
 * TestOperation in a given state, file it in a ScheduledOperation, queue replies on a CannedAgent
 * and call RunCycle, which returns the requests of that one cycle. The operation's log shows which
 * handlers ran and the EventRecorder shows what reached the outside, so a test can tell a silent
 * step from a reported one. Replies are consumed in the order queued, and the operation keeps its
 * state, address and retry count from one cycle to the next.
 */
#include "agent/operations/operation.h"
#include "agent/protocol/send_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/operations/operations_test_support.h"
#include "agent/protocol/reply_readers.h"

namespace Agent {
namespace {

using Testing::CannedAgent;
using Testing::EventRecorder;
using Testing::ScheduledOperation;
using Testing::SentRequest;

// Differs from every poll interval in operation_types.h, so finding it on the policy proves that
// the interval came from GetRepeatInterval and not from a leftover poll setting.
constexpr uint32_t kTestRepeatMs = 123456;

// A kind that keeps the base behaviour and notes which handler ran. The start reply moves it to
// OPSTATE_RUNNING with the reply's address; polls raise events; it reports its status by the
// shared rule.
class TestOperation : public Operation {
public:
    TestOperation(const std::string& uid, bool createdToStart)
        : Operation(uid, createdToStart, true) {}

    // The value 7 is the middle argument of the recorded status calls: "OnOperationStatus(p1,7,0)"
    // is uid p1, this type, OPSTATUS_ENDED.
    AgentOpType GetType() const override { return OPTYPE_BACKFILL; }
    // Also the second half of the request key, so "p1" gives the key text "p1 Test".
    std::string GetName() const override { return "Test"; }
    std::string GetPath() const override { return "/test"; }
    uint32_t GetRepeatInterval() const override { return kTestRepeatMs; }

    // Logs before deciding, so a handled code leaves a trace too. A match with handledCode returns
    // true without entering the base handler, which is what would report the error and complete
    // the operation.
    bool OnErrorReply(AgentEvents& events, const ParsedData& reply, int32_t code) override {
        log.push_back("error " + std::to_string(code));
        return code == handledCode || Operation::OnErrorReply(events, reply, code);
    }
    void OnStartResponse(int64_t status, const ParsedData& reply) override {
        log.push_back("start " + std::to_string(status));
        std::string uri;
        // The address is replaced only if the reader finds one in the reply; otherwise the earlier
        // address stays in place.
        if (ReadResponseUri(reply.object, &uri))
            SetResponseUri(uri);
        SetState(OPSTATE_RUNNING);
        // Without a pending bit the cycle would end before RaiseEvents. EVENT_REPLY is 16, hence
        // the "raise 16" that follows "start 200" in the expected logs.
        AddPendingEvents(EVENT_REPLY);
    }
    // Changes the state but adds no pending bit, unlike the start and poll handlers;
    // OnlyPendingEventsLeadToRaiseEvents depends on that difference.
    void OnAttachResponse(int64_t status, const ParsedData&) override {
        log.push_back("attach " + std::to_string(status));
        SetState(OPSTATE_RUNNING);
    }
    void OnPollResponse(int64_t status, const ParsedData&) override {
        log.push_back("poll " + std::to_string(status));
        // EVENT_PROGRESS is 2, so an ordinary poll logs "poll 200" and then "raise 2". The state
        // is left alone, so polling goes on.
        AddPendingEvents(EVENT_PROGRESS);
    }
    void OnStopResponse(int64_t status, const ParsedData& reply) override {
        log.push_back("stop " + std::to_string(status));
        // The base handler does the real work: the stop tests expect it to complete the operation
        // and leave EVENT_REPLY pending. The override only adds the log line.
        Operation::OnStopResponse(status, reply);
    }
    void RaiseEvents(AgentEvents& events) override {
        // Records the bits as they stand on entry, before the status report, so the log shows
        // exactly what the reply's handler left pending.
        log.push_back("raise " + std::to_string(GetPendingEvents()));
        ReportStatusIfChanged(events, &lastStatus);
    }

    // Handler calls in order, each as a name and a number: the HTTP status, the error code, or the
    // pending bits for "raise".
    std::vector<std::string> log;
    // The error code this operation claims for itself. With -1, none of the codes used in these
    // tests match and the base handler gets them.
    int32_t handledCode = -1;
    // The status last reported, which RaiseEvents hands over by address for the comparison. It
    // decides whether a cycle ends with an OnOperationStatus event.
    OperationStatus lastStatus = OPSTATUS_ENDED;
};

// An operation in `state` whose response address is `uri` (empty: none).
Scoped<TestOperation> MakeOperation(OperationState state, const std::string& uri = "/jobs/1") {
    // The constructor flag yields only OPSTATE_NEW or OPSTATE_ATTACHED, so the wanted state is set
    // explicitly right after construction.
    auto operation = MakeScoped<TestOperation>("p1", state == OPSTATE_NEW);
    operation->SetState(state);
    operation->SetResponseUri(uri);
    // Starts the reported status in step with the state. A running operation that is polled
    // therefore raises no status event, while one that completes raises exactly the change from
    // active to ended or cancelled.
    operation->lastStatus = state == OPSTATE_COMPLETE ? OPSTATUS_ENDED : OPSTATUS_ACTIVE;
    return operation;
}

// The key text keeps the case of uid and name, but its hash ignores case: "p1 Test" and "P1 TEST"
// hash alike.
TEST(OperationTest, ConstructionGivesTheStateAndTheKey) {
    auto fresh = MakeScoped<TestOperation>("p1", true);
    auto attached = MakeScoped<TestOperation>("p1", false);
    EXPECT_EQ(fresh->GetState(), OPSTATE_NEW);
    EXPECT_EQ(attached->GetState(), OPSTATE_ATTACHED);
    EXPECT_EQ(fresh->GetRequestKey().text, "p1 Test");
    EXPECT_EQ(fresh->GetRequestKey().hash, MakeRequestKey("P1 TEST").hash);
    EXPECT_FALSE(fresh->IsCancelled());
    EXPECT_EQ(fresh->GetRetryCount(), 0);
}

TEST(OperationTest, EachStatePreparesItsRequest) {
    struct Case {
        const char* name;
        OperationState state;
        std::string uri;
        SentRequest expected;
    };
    // A row with three empty strings means that PrepareRequest produced no request for that state.
    // The start row has no address and goes to the kind's own path; the attached, running and stop
    // rows use the response address.
    const std::vector<Case> cases = {
        {"new: start request with the uid", OPSTATE_NEW, "", {"POST", "/test", R"({"uid":"p1"})"}},
        {"attached: GET the listed address", OPSTATE_ATTACHED, "/jobs/1", {"GET", "/jobs/1", ""}},
        {"running: poll the response address", OPSTATE_RUNNING, "/jobs/1", {"GET", "/jobs/1", ""}},
        {"stop: DELETE the response address",
         OPSTATE_STOP_REQUESTED,
         "/jobs/1",
         {"DELETE", "/jobs/1", ""}},
        {"form pending: the base prepares nothing", OPSTATE_FORM_PENDING, "/jobs/1", {"", "", ""}},
        {"complete: nothing", OPSTATE_COMPLETE, "/jobs/1", {"", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto operation = MakeOperation(c.state, c.uri);
        OperationMessage message(operation);
        AgentRequest request;
        // Puts the request into a known empty state first, so the rows that prepare nothing
        // compare against empty fields and not against indeterminate ones.
        ResetRequest(&request);
        message.PrepareRequest(&request);
        // GET and DELETE carry no body, so the pointer may be null, and a std::string must not be
        // built from a null pointer. The length is passed along, so no terminator is relied on.
        const std::string body =
            request.body != nullptr ? std::string(request.body, request.bodyLength) : "";
        // The outer parentheses are needed: the preprocessor would otherwise split the braced
        // initializer at its commas into extra macro arguments.
        EXPECT_EQ((SentRequest{request.method, request.path, body}), c.expected);
    }
}

// The uid is the five characters a"b\c. Quote and backslash must each gain a backslash in the
// body, or the uid would end its string early and change the JSON around it.
TEST(OperationTest, StartBodyKeepsAHostileUidOneJsonString) {
    auto operation = MakeScoped<TestOperation>("a\"b\\c", true);
    OperationMessage message(operation);
    AgentRequest request;
    ResetRequest(&request);
    message.PrepareRequest(&request);
    EXPECT_EQ(std::string(request.body, request.bodyLength), R"({"uid":"a\"b\\c"})");
}

// The path is worked out at each call: the same message answers "/test" while the operation is
// new, even though an address is already set, and "/jobs/1" once it runs.
TEST(OperationTest, MessagePathFollowsTheState) {
    auto operation = MakeOperation(OPSTATE_NEW, "/jobs/1");
    OperationMessage message(operation);
    EXPECT_EQ(message.GetPath(), "/test");
    operation->SetState(OPSTATE_RUNNING);
    EXPECT_EQ(message.GetPath(), "/jobs/1");
    EXPECT_EQ(message.GetKind(), kMessageKindEvents);
}

// A 404 to a poll or attach request turns the operation back to new and sends the start request
// within the same cycle. A 404 to the start itself must end the cycle, or an agent that keeps
// answering 404 would be asked forever.
TEST(OperationTest, NotFoundRestartsOnlyWhenThe404DidNotAnswerTheStart) {
    struct Case {
        const char* name;
        OperationState state;
        std::vector<int64_t> statuses;
        std::vector<SentRequest> requests;
        std::vector<std::string> log;
        OperationState after;
    };
    const SentRequest start{"POST", "/test", R"({"uid":"p1"})"};
    const std::vector<Case> cases = {
        {"404 to a poll: the start request follows in the same cycle",
         OPSTATE_RUNNING,
         {404, 200},
         {{"GET", "/jobs/1", ""}, start},
         {"start 200", "raise 16"},
         OPSTATE_RUNNING},
        {"404 to the attach request: the same",
         OPSTATE_ATTACHED,
         {404, 200},
         {{"GET", "/jobs/1", ""}, start},
         {"start 200", "raise 16"},
         OPSTATE_RUNNING},
        {"404 to the stop request: the job is gone, the stop is answered",
         OPSTATE_STOP_REQUESTED,
         {404},
         {{"DELETE", "/jobs/1", ""}},
         {"stop 404", "raise 16"},
         OPSTATE_COMPLETE},
        {"404 to the start request ends the cycle", OPSTATE_NEW, {404}, {start}, {}, OPSTATE_NEW},
        {"404 to a poll, then to the restart: one restart only",
         OPSTATE_RUNNING,
         {404, 404},
         {{"GET", "/jobs/1", ""}, start},
         {},
         OPSTATE_NEW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto operation = MakeOperation(c.state);
        ScheduledOperation scheduled(operation);
        EventRecorder events;
        CannedAgent agent(&events);
        for (int64_t status : c.statuses)
            agent.Reply(status, "{}");
        // The whole request list is compared, so an extra resend fails the row as surely as a
        // missing one.
        EXPECT_EQ(RunCycle(agent, scheduled), c.requests);
        EXPECT_EQ(operation->log, c.log);
        EXPECT_EQ(operation->GetState(), c.after);
        // Shows that the cycle asked for every queued reply, which ties the number of replies in
        // the row to the number of requests.
        EXPECT_EQ(agent.RepliesLeft(), 0u);
    }
}

// With a reply still queued, the first cycle sends just one request; the second reply is used by
// the second cycle. No event is raised for either 404.
TEST(OperationTest, StartAnswered404IsSentAgainAtTheNextCycleOnly) {
    auto operation = MakeOperation(OPSTATE_NEW, "");
    ScheduledOperation scheduled(operation);
    EventRecorder events;
    CannedAgent agent(&events);
    agent.Reply(404).Reply(404);
    EXPECT_EQ(RunCycle(agent, scheduled).size(), 1u);
    EXPECT_EQ(RunCycle(agent, scheduled).size(), 1u);
    EXPECT_TRUE(events.Calls().empty()) << events.Text();
}

// Three requests are the first one plus two resends. The third rejection completes the operation
// with error 2300 against "agent", and the empty log shows that neither a reply handler nor
// RaiseEvents ran.
TEST(OperationTest, RejectionsAreResentTwiceInTheOperationsLife) {
    struct Case {
        const char* name;
        int64_t status;
    };
    for (const Case& c : {Case{"HTTP 400", 400}, Case{"HTTP 405", 405}}) {
        SCOPED_TRACE(c.name);
        auto operation = MakeOperation(OPSTATE_RUNNING);
        ScheduledOperation scheduled(operation);
        EventRecorder events;
        CannedAgent agent(&events);
        agent.Reply(c.status).Reply(c.status).Reply(c.status);
        EXPECT_EQ(RunCycle(agent, scheduled).size(), 3u);
        EXPECT_EQ(events.Calls(), (std::vector<std::string>{"OnError(agent,2300)"}));
        EXPECT_EQ(operation->GetState(), OPSTATE_COMPLETE);
        EXPECT_EQ(scheduled.IntervalMs(), kTestRepeatMs);
        EXPECT_TRUE(operation->log.empty());
    }
}

// The first cycle spends both resends (400, 400) and then succeeds with 200. Success gives none
// back, so a single 400 in the next cycle completes the operation after one request.
TEST(OperationTest, RetryCountIsNeverReset) {
    auto operation = MakeOperation(OPSTATE_RUNNING);
    ScheduledOperation scheduled(operation);
    EventRecorder events;
    CannedAgent agent(&events);
    agent.Reply(400).Reply(400).Reply(200, "{}");
    EXPECT_EQ(RunCycle(agent, scheduled).size(), 3u);
    EXPECT_EQ(operation->log, (std::vector<std::string>{"poll 200", "raise 2"}));
    EXPECT_TRUE(events.Calls().empty()) << events.Text();

    // A later rejection is already the third of the operation's life.
    agent.Reply(400);
    EXPECT_EQ(RunCycle(agent, scheduled).size(), 1u);
    EXPECT_EQ(operation->GetState(), OPSTATE_COMPLETE);
    EXPECT_EQ(events.CountOf("OnError"), 1u);
}

TEST(OperationTest, ErrorRepliesReportTheProductAndComplete) {
    struct Case {
        const char* name;
        std::string reply;
        // With -1 the code goes on to the base handler; the last row sets it to the reply's own
        // code, 2426, so the operation claims it.
        int32_t handledCode;
        // When false, the code, message and details of the row are not looked at.
        bool reported;
        int32_t code;
        std::string message;
        std::map<std::string, std::string> details;
    };
    const std::vector<Case> cases = {
        {"2600: the message trimmed, also under the details",
         R"({"error":2600,"error_message":"  \t disk full\n","error_details":{"path":"/x"}})",
         -1,
         true,
         2600,
         "disk full",
         {{"error_message", "disk full"}, {"path", "/x"}}},
        {"2600 replaces a details entry of that name",
         R"({"error":2600,"error_message":"m","error_details":{"error_message":"old"}})",
         -1,
         true,
         2600,
         "m",
         {{"error_message", "m"}}},
        {"another code: no message read",
         R"({"error":2100,"error_message":"ignored","error_details":{"a":"b"}})",
         -1,
         true,
         2100,
         "",
         {{"a", "b"}}},
        {"a fractional code is truncated", R"({"error":2.9})", -1, true, 2, "", {}},
        {"a code the kind handles raises nothing", R"({"error":2426})", 2426, false, 0, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto operation = MakeOperation(OPSTATE_RUNNING);
        operation->handledCode = c.handledCode;
        ScheduledOperation scheduled(operation);
        // Sets an interval other than the repeat interval beforehand, so the later check can tell
        // an untouched policy from one that completion rescheduled.
        scheduled.Policies()->SetInterval(operation->GetRequestKey(), 500);
        EventRecorder events;
        CannedAgent agent(&events);
        agent.Reply(200, c.reply);
        RunCycle(agent, scheduled);
        // No RaiseEvents follows an error reply, and the interval stays.
        EXPECT_EQ(operation->log.size(), 1u);
        EXPECT_EQ(scheduled.IntervalMs(), 500u);
        // A claimed code leaves the operation running with no event, and there is no recorded
        // error to examine further.
        if (!c.reported) {
            EXPECT_TRUE(events.Calls().empty()) << events.Text();
            EXPECT_EQ(operation->GetState(), OPSTATE_RUNNING);
            continue;
        }
        // An ASSERT, since LastError below needs a recorded error to refer to.
        ASSERT_EQ(events.Errors().size(), 1u) << events.Text();
        const AgentErrorData& error = events.LastError();
        EXPECT_EQ(error.target, "p1");
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.details, c.details);
        EXPECT_TRUE(error.flag);
        EXPECT_EQ(operation->GetState(), OPSTATE_COMPLETE);
    }
}

// 2099 and 3004 are numbers not treated as error codes, and "2600" is a string and not a number.
// All three go to the poll handler as if the field were absent.
TEST(OperationTest, CodesOutsideTheErrorRangeAreOrdinaryReplies) {
    for (const char* reply : {R"({"error":2099})", R"({"error":3004})", R"({"error":"2600"})"}) {
        SCOPED_TRACE(reply);
        auto operation = MakeOperation(OPSTATE_RUNNING);
        ScheduledOperation scheduled(operation);
        EventRecorder events;
        CannedAgent agent(&events);
        agent.Reply(200, reply);
        RunCycle(agent, scheduled);
        EXPECT_EQ(operation->log, (std::vector<std::string>{"poll 200", "raise 2"}));
        EXPECT_TRUE(events.Calls().empty()) << events.Text();
    }
}

TEST(OperationTest, OnlyPendingEventsLeadToRaiseEvents) {
    // The attach handler sets no pending bit: the cycle ends without RaiseEvents. A leftover
    // bit of an earlier reply is cleared before the handler runs.
    auto operation = MakeOperation(OPSTATE_ATTACHED);
    // EVENT_GAME_DATA is 1; if it survived into this cycle, the log would gain a "raise 1".
    operation->SetPendingEvents(EVENT_GAME_DATA);
    ScheduledOperation scheduled(operation);
    EventRecorder events;
    CannedAgent agent(&events);
    agent.Reply(200, "{}");
    RunCycle(agent, scheduled);
    EXPECT_EQ(operation->log, (std::vector<std::string>{"attach 200"}));
    EXPECT_EQ(operation->GetPendingEvents(), 0u);
}

// These statuses reach no handler: after one of them the same cycle asks again, and the log holds
// only the 200 that follows. If every attempt fails, the operation completes.
TEST(OperationTest, OtherStatusesAreAskedAgainThenTheAgentCountsAsUnreachable) {
    for (int64_t status : {500, 503, 302}) {
        SCOPED_TRACE(status);
        {
            SCOPED_TRACE("once");
            auto operation = MakeOperation(OPSTATE_RUNNING);
            ScheduledOperation scheduled(operation);
            EventRecorder events;
            CannedAgent agent(&events);
            agent.Reply(status, "{}").Reply(200, "{}");
            EXPECT_EQ(RunCycle(agent, scheduled).size(), 2u);
            EXPECT_EQ(operation->log, (std::vector<std::string>{"poll 200", "raise 2"}));
            EXPECT_EQ(operation->GetState(), OPSTATE_RUNNING);
            EXPECT_TRUE(events.Calls().empty());
        }
        {
            SCOPED_TRACE("every time");
            auto operation = MakeOperation(OPSTATE_RUNNING);
            ScheduledOperation scheduled(operation);
            EventRecorder events;
            CannedAgent agent(&events);
            // Queues exactly as many failures as the loop allows, so the request count below shows
            // that it stops at the limit.
            for (uint32_t i = 0; i < kMaxFailedSendAttempts; ++i)
                agent.Reply(status, "{}");
            EXPECT_EQ(RunCycle(agent, scheduled).size(), kMaxFailedSendAttempts);
            // As when the agent cannot be reached at all, but about the operation's product.
            EXPECT_EQ(operation->GetState(), OPSTATE_COMPLETE);
            // The error names the product "p1"; UnreachableAgentFinishesAndRaisesTheEvents gets
            // the same code 2 with "agent" as the target.
            EXPECT_EQ(events.Calls(),
                      (std::vector<std::string>{"OnError(p1,2)", "OnOperationStatus(p1,7,0)"}));
        }
    }
}

// Both send the same DELETE and end in OPSTATE_COMPLETE. Only the cancelled flag differs, and it
// turns the reported status from 0 (ended) into 2 (cancelled).
TEST(OperationTest, StopAndCancelDifferOnlyInTheStatusReported) {
    struct Case {
        const char* name;
        bool cancel;
        std::string status;
    };
    for (const Case& c :
         {Case{"stop reports ended", false, "0"}, Case{"cancel reports cancelled", true, "2"}}) {
        SCOPED_TRACE(c.name);
        auto operation = MakeOperation(OPSTATE_RUNNING);
        operation->lastStatus = OPSTATUS_ACTIVE;
        ScheduledOperation scheduled(operation);
        scheduled.MarkRun();
        EXPECT_TRUE(c.cancel ? operation->Cancel() : operation->Stop());
        EXPECT_EQ(operation->GetState(), OPSTATE_STOP_REQUESTED);
        EXPECT_EQ(operation->IsCancelled(), c.cancel);

        EventRecorder events;
        CannedAgent agent(&events);
        agent.Reply(200, "{}");
        EXPECT_EQ(RunCycle(agent, scheduled),
                  (std::vector<SentRequest>{{"DELETE", "/jobs/1", ""}}));
        EXPECT_EQ(operation->GetState(), OPSTATE_COMPLETE);
        EXPECT_EQ(scheduled.IntervalMs(), kTestRepeatMs);
        EXPECT_EQ(events.Calls(),
                  (std::vector<std::string>{"OnOperationStatus(p1,7," + c.status + ")"}));
    }
}

// Both calls return false and leave the state alone, but Cancel still sets the cancelled flag. A
// caller must not read the flag as proof that a stop was requested.
TEST(OperationTest, StopOrCancelOfACompleteOperationChangesNothingElse) {
    auto operation = MakeOperation(OPSTATE_COMPLETE);
    EXPECT_FALSE(operation->Stop());
    EXPECT_EQ(operation->GetState(), OPSTATE_COMPLETE);
    EXPECT_FALSE(operation->IsCancelled());
    EXPECT_FALSE(operation->Cancel());
    EXPECT_EQ(operation->GetState(), OPSTATE_COMPLETE);
    EXPECT_TRUE(operation->IsCancelled());
}

TEST(OperationTest, StopBeforeTheAgentKnowsTheJobSendsNothingAndCompletes) {
    // Stopped while new: no response address exists, so there is nothing to delete; the stop
    // is taken as answered and the status is reported.
    auto operation = MakeOperation(OPSTATE_NEW, "");
    operation->lastStatus = OPSTATUS_ACTIVE;
    ScheduledOperation scheduled(operation);
    EXPECT_TRUE(operation->Cancel());
    EventRecorder events;
    CannedAgent agent(&events);
    EXPECT_TRUE(RunCycle(agent, scheduled).empty());
    // The status 0 stands for no HTTP reply at all: the stop handler runs without a request having
    // been sent.
    EXPECT_EQ(operation->log, (std::vector<std::string>{"stop 0", "raise 16"}));
    EXPECT_EQ(operation->GetState(), OPSTATE_COMPLETE);
    EXPECT_EQ(events.Calls(), (std::vector<std::string>{"OnOperationStatus(p1,7,2)"}));
}

TEST(OperationTest, UnreachableAgentFinishesAndRaisesTheEvents) {
    auto operation = MakeOperation(OPSTATE_RUNNING);
    operation->lastStatus = OPSTATUS_ACTIVE;
    ScheduledOperation scheduled(operation);
    EventRecorder events;
    CannedAgent agent(&events);
    RunUnreachable(agent, scheduled);
    EXPECT_EQ(operation->GetState(), OPSTATE_COMPLETE);
    // The message must be finished as well as the operation, even though no reply arrived to
    // finish it.
    EXPECT_EQ(scheduled.GetMessage()->GetState(), MESSAGE_DONE);
    EXPECT_EQ(scheduled.IntervalMs(), kTestRepeatMs);
    EXPECT_EQ(events.Calls(),
              (std::vector<std::string>{"OnError(agent,2)", "OnOperationStatus(p1,7,0)"}));
}

TEST(OperationTest, ScheduleFilesADuePolicyAndReplacesOneOfTheSameKey) {
    auto policies = MakeScoped<PolicyHandler>();
    auto first = MakeScoped<TestOperation>("p1", true);
    auto second = MakeScoped<TestOperation>("p1", true);
    ScheduleOperation(policies, first, 2500);
    Scoped<Policy> policy = policies->FindPolicy(first->GetRequestKey());
    ASSERT_TRUE(policy);
    EXPECT_TRUE(policy->Triggered());
    // The policy counts in microseconds while ScheduleOperation takes milliseconds: 2500 becomes
    // 2,500,000.
    EXPECT_EQ(policy->Interval(), 2500u * 1000u);

    // Both operations have uid "p1" and the same name, hence the same key, so the second takes the
    // first one's place. The interval is left to its default here.
    ScheduleOperation(policies, second);
    policy = policies->FindPolicy(first->GetRequestKey());
    ASSERT_TRUE(policy);
    // The policy hands out its message as the base type. The cast is valid because
    // ScheduleOperation files an OperationMessage.
    auto* message = static_cast<OperationMessage*>(policy->Message().Get());
    EXPECT_TRUE(message->GetOperation() == Scoped<Operation>(second));
    // Without an interval argument the policy gets kNeverMs. The value is widened first so that
    // the multiplication is done in 64 bits.
    EXPECT_EQ(policy->Interval(), uint64_t{kNeverMs} * 1000u);
    policies->RemovePolicy(first->GetRequestKey());
}

TEST(OperationTest, IntervalAndDueGoThroughThePolicyOfTheKey) {
    auto operation = MakeOperation(OPSTATE_RUNNING);
    operation->SetPolicyInterval(500);  // no handler yet: nothing, no crash
    operation->MakeDue();
    ScheduledOperation scheduled(operation);
    scheduled.WatchProductData("p1");
    // Clears what is due, so that each later change can be traced to the one call made just before
    // it.
    scheduled.MarkRun();
    EXPECT_FALSE(scheduled.Triggered());
    operation->SetPolicyInterval(500);
    EXPECT_EQ(scheduled.IntervalMs(), 500u);
    operation->MakeDue();
    EXPECT_TRUE(scheduled.Triggered());
    // MakeDue touches the operation's own policy only; the product data has to be made due by its
    // own call.
    EXPECT_FALSE(scheduled.ProductDataDue("p1"));
    operation->MakeProductDataDue("p1");
    EXPECT_TRUE(scheduled.ProductDataDue("p1"));
}

// The operation is complete from construction, so it has nothing to send or stop. GetType stays
// OPTYPE_NONE for each row, and the kind passed in is available only through GetReportedKind.
TEST(OperationTest, IgnoredOperationNeverSends) {
    struct Case {
        const char* name;
        AgentOpType reported;
    };
    for (const Case& c : {Case{"unknown name", OPTYPE_NONE}, Case{"move", OPTYPE_MOVE},
                          Case{"modify", OPTYPE_MODIFY}}) {
        SCOPED_TRACE(c.name);
        auto operation = MakeScoped<IgnoredOperation>("p1", c.reported);
        EXPECT_EQ(operation->GetType(), OPTYPE_NONE);
        EXPECT_EQ(operation->GetReportedKind(), c.reported);
        EXPECT_EQ(operation->GetName(), "Ignored");
        EXPECT_EQ(operation->GetPath(), "");
        EXPECT_EQ(operation->GetState(), OPSTATE_COMPLETE);
        EXPECT_TRUE(operation->IsExemptFromCancelAll());
        EXPECT_FALSE(operation->Stop());

        ScheduledOperation scheduled(operation);
        EventRecorder events;
        CannedAgent agent(&events);
        // Several cycles, to show that running one does not move the operation out of its complete
        // state and into sending.
        for (int cycle = 0; cycle < 3; ++cycle)
            EXPECT_TRUE(RunCycle(agent, scheduled).empty());
        EXPECT_TRUE(events.Calls().empty()) << events.Text();
        EXPECT_EQ(operation->GetState(), OPSTATE_COMPLETE);
    }
}

}  // namespace
}  // namespace Agent
