/*
 * Drives install operations through whole policy cycles against a canned agent and compares both
 * the requests sent and the listener callbacks, the latter recorded as text lines such as
 * "OnProgress(p1,1)". A cycle clears the recorder, queues the agent's replies, runs the scheduled
 * operation and returns the requests, so what is checked afterwards belongs to that cycle alone.
 * The operation, its product data and its policy persist between cycles, which lets a test walk
 * one job from the start request to completion, with each step relying on the state left by the
 * one before. The last tests call the two form helpers directly, without an operation or an agent.
 */
#include "agent/operations/install_operation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/json/reader.h"
#include "agent/operations/operations_test_support.h"

namespace Agent {
namespace {

using Testing::CannedAgent;
using Testing::EventRecorder;
using Testing::ScheduledOperation;
using Testing::SentRequest;
using Lines = std::vector<std::string>;

// Sent with status 201 in the tests. Its "response_uri" becomes the address for the form answer
// and the later polls, and "default" arrives in the record as gameDir.defaultDir.
const char* const kForm = R"({"form":{"game_dir":{"required_space":100,"default":"/Games/A"},)"
                          R"("language":{"list":["enUS","deDE"]}},"response_uri":"/install/job1"})";
// Carries an error in the install folder group and no "response_uri", so an exchange that goes on
// after it depends on the address kept from the first form.
const char* const kCorrectedForm =
    R"({"form":{"game_dir":{"required_space":100,"default":"/Games/A","error":3},)"
    R"("language":{"list":["enUS"]}}})";

// One product "p1" with its install operation filed in a policy handler, the product's
// game-data key watched, the canned agent answering its requests, and its events recorded.
struct InstallFixture {
    // With the defaults the operation is a job still to be started. Passing false and an address
    // gives one that the agent already lists, whose first request is a GET to that address.
    explicit InstallFixture(bool installed, bool createdToStart = true,
                            const std::string& uri = "") {
        // Has to come before the construction, because the operation decides there, from this
        // flag, whether it is a new install.
        data->SetInstalled(installed);
        operation = MakeScoped<InstallOperation>("p1", data, createdToStart);
        operation->SetResponseUri(uri);
        scheduled = std::make_unique<ScheduledOperation>(operation);
        scheduled->WatchProductData("p1");
    }

    // One cycle answered by `replies` (status 200 unless given); returns the requests.
    std::vector<SentRequest> Cycle(std::vector<std::pair<int64_t, std::string>> replies = {}) {
        // The recorder accumulates, so without this the expected lines of a cycle would have to
        // include those of the cycles before it.
        events.Clear();
        // Replies are queued before the cycle runs and are used up in order; one that no request
        // fetches stays in the agent and shows in RepliesLeft().
        for (auto& [status, text] : replies)
            agent.Reply(status, text);
        return RunCycle(agent, *scheduled);
    }
    // One cycle answered by a single 200. It also serves for the first GET of an attached job,
    // whose reply is read as a poll.
    std::vector<SentRequest> Poll(const std::string& text) { return Cycle({{200, text}}); }

    // Shared with the operation rather than copied: a test that changes the record through this
    // handle changes what the operation sees, and values from the agent's replies can be read back
    // here.
    Scoped<GameData> data = MakeScoped<GameData>("p1");
    Scoped<InstallOperation> operation;
    std::unique_ptr<ScheduledOperation> scheduled;
    EventRecorder events;
    // Keeps a pointer to the recorder, so it is declared after it: members are destroyed in
    // reverse order, and the recorder then outlives the agent.
    CannedAgent agent{&events};
};

// The lines of `events` whose callback is one of `names`.
Lines Only(const EventRecorder& events, const std::vector<std::string>& names) {
    return events.Of(names);
}

TEST(InstallOperationTest, KindNameAndPath) {
    InstallFixture install(false);
    EXPECT_EQ(install.operation->GetType(), OPTYPE_INSTALL);
    EXPECT_EQ(install.operation->GetName(), "Update");
    EXPECT_EQ(install.operation->GetPath(), "/install");
    EXPECT_EQ(install.operation->GetRequestKey().text, "p1 Update");
    EXPECT_FALSE(install.operation->IsExemptFromCancelAll());
    EXPECT_TRUE(install.operation->IsNewInstall());
    // The path is worked out from the shared data at each call, so setting the flag on the
    // existing operation is enough to turn "/install" into "/update".
    install.data->SetInstalled(true);
    EXPECT_EQ(install.operation->GetPath(), "/update");
    // Complete() gives this interval to the policy, so a finished install does not come due again
    // by the passing of time.
    EXPECT_EQ(install.operation->GetRepeatInterval(), kNeverMs);
}

// Crosses the installed flag with the presence of instructions. The flag picks the path and the
// body; missing instructions hold back the request of a new install but not that of an update,
// although both ask for parameters.
TEST(InstallOperationTest, FirstCycleByInstalledAndInstructions) {
    struct Case {
        const char* name;
        bool installed;
        std::string patchUrl;
        std::string path;  // "" : nothing sent
        std::string body;  // compared exactly unless `install`
        bool install;      // the install body, checked member by member
        Lines events;
    };
    const std::vector<Case> cases = {
        {"new install without instructions: nothing sent, parameters asked for",
         false,
         "",
         "",
         "",
         false,
         {"OnInstallParametersNeeded(p1)"}},
        {"new install with instructions posts the install body",
         false,
         "http://patch/x",
         "/install",
         "",
         true,
         {}},
        {"update posts the uid alone, even without instructions",
         true,
         "",
         "/update",
         R"({"uid":"p1"})",
         false,
         {"OnInstallParametersNeeded(p1)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallFixture install(c.installed);
        install.operation->SetInstallType(INSTALL_TYPE_DISK);
        install.operation->SetLocale("deDE");
        // Set like the locale, yet absent from the request: the dataset compared below has exactly
        // four members, "disk", "mac", "p1" and "deDE", and none of them is the region.
        install.operation->SetRegion("EU");
        if (!c.patchUrl.empty())
            install.operation->SetInstructions(INSTRUCTIONS_URL, c.patchUrl, "prod");
        // A reply is queued only where a request is expected, so the case that sends nothing
        // leaves no unused reply behind.
        const auto sent = c.path.empty() ? install.Cycle() : install.Cycle({{200, "{}"}});
        if (c.path.empty()) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].method, "POST");
            EXPECT_EQ(sent[0].path, c.path);
            if (c.install) {
                // Parsed and checked by member, so the order of the members and the white space in
                // the body are free to change. The order inside the dataset array is not, since
                // that array is compared as a whole.
                json::Object body;
                json::Reader::Read(body, sent[0].body);
                EXPECT_EQ(body["uid"], "p1");
                EXPECT_EQ(body["instructions_patch_url"], c.patchUrl);
                EXPECT_EQ(body["instructions_product"], "prod");
                EXPECT_EQ(body["instructions_dataset"],
                          json::Value::parse(R"(["disk","mac","p1","deDE"])"));
            } else {
                EXPECT_EQ(sent[0].body, c.body);
            }
        }
        // A start reply of 200 leaves the operation new until the next Begin, so an update
        // without instructions asks for parameters once more.
        EXPECT_EQ(install.events.Calls(), c.events);
    }
}

TEST(InstallOperationTest, ParametersAreAskedForUntilInstructionsArrive) {
    InstallFixture install(false);
    // Two cycles show that the question is repeated each time the operation runs without
    // instructions, not asked once and then dropped.
    for (int cycle = 0; cycle < 2; ++cycle) {
        EXPECT_TRUE(install.Cycle().empty());
        EXPECT_EQ(install.events.Calls(), Lines{"OnInstallParametersNeeded(p1)"});
    }
    // An inline type must leave no trace: the policy does not become due and the patch URL stays
    // empty, so the next request cannot pick up the ignored text.
    install.operation->SetInstructions(INSTRUCTIONS_INLINE, "http://ignored", "prod");
    EXPECT_FALSE(install.scheduled->Triggered());
    EXPECT_TRUE(install.operation->GetPatchUrl().empty());

    install.operation->SetInstructions(INSTRUCTIONS_URL, "http://patch/x", "prod");
    // Being due is what gets the waiting install going again. The operation was already in its new
    // state and lacked just the texts, so the next cycle posts to "/install".
    EXPECT_TRUE(install.scheduled->Triggered());
    const auto sent = install.Cycle({{201, kForm}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/install");
}

TEST(InstallOperationTest, SettersMakeThePolicyDueExceptTheInstallType) {
    struct Case {
        const char* name;
        // A plain function pointer, which a lambda converts to only when it captures nothing; the
        // operation is therefore handed in as an argument.
        void (*apply)(InstallOperation&);
        bool due;
    };
    const std::vector<Case> cases = {
        {"locale", [](InstallOperation& op) { op.SetLocale("frFR"); }, true},
        {"region", [](InstallOperation& op) { op.SetRegion("EU"); }, true},
        {"install type", [](InstallOperation& op) { op.SetInstallType(INSTALL_TYPE_DISK); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallFixture install(false);
        // Clears whatever is due from filing the operation, so that Triggered() below answers for
        // the setter alone.
        install.scheduled->MarkRun();
        c.apply(*install.operation);
        EXPECT_EQ(install.scheduled->Triggered(), c.due);
    }
}

// Follows one job from NEW through FORM_PENDING and RUNNING to COMPLETE in a single fixture. The
// blocks can't be reordered or run alone: the address, the interval, the reported status and the
// progress record all carry over from one to the next.
TEST(InstallOperationTest, FormExchangeFromFormToCompletion) {
    InstallFixture install(false);
    install.operation->SetInstructions(INSTRUCTIONS_URL, "http://patch/x", "prod");

    // The start request is answered with a form: it goes to the install context.
    install.Cycle({{201, kForm}});
    EXPECT_EQ(install.events.Calls(), Lines{"OnInstallFormRequest(p1)"});
    EXPECT_EQ(install.operation->GetState(), OPSTATE_FORM_PENDING);
    EXPECT_EQ(install.operation->GetResponseUri(), "/install/job1");
    EXPECT_EQ(install.events.LastForm().gameDir.defaultDir, "/Games/A");
    // While a form is open the operation must not come due by itself, as there is nothing to send
    // until Start() follows a new answer.
    EXPECT_EQ(install.scheduled->IntervalMs(), kNeverMs);

    // The stored answer goes out to the response address, with exactly the answer's body.
    LocalRequestInfoValues answer;
    // Just two fields are filled in. The exact body below then also pins how unset fields behave:
    // languages and key are left out, while "tome_torrent" is written as an empty string.
    answer.gameDir = "/Games/A";
    answer.eulaAccepted = true;
    install.data->SetLocalRequest(MakeScoped<LocalRequestInfo>(answer));
    // Start() makes the policy due but takes no answer itself. The request reads the answer stored
    // in the product's data when the cycle runs, so the answer has to be stored first.
    install.operation->Start();
    EXPECT_TRUE(install.scheduled->Triggered());
    // The interval is already kNeverMs from the first form. Setting 500 here makes the later check
    // meaningful: it can pass only if the rejecting reply sets the interval back.
    install.scheduled->Policies()->SetInterval(install.operation->GetRequestKey(), 500);
    // The 202 stands for a status other than 200, which counts as a rejection even though it lies
    // in the 2xx range. The state stays FORM_PENDING and the reply is read as a new form.
    auto sent = install.Cycle({{202, kCorrectedForm}});
    EXPECT_EQ(sent,
              (std::vector<SentRequest>{{"POST", "/install/job1",
                                         "{\n\t\"game_dir\" : \"/Games/A\",\n\t\"eula\" : true,\n"
                                         "\t\"tome_torrent\" : \"\"\n}"}}));
    // Rejected: the corrected form is raised and nothing goes out until a new answer.
    EXPECT_EQ(install.events.Calls(), Lines{"OnInstallFormRequest(p1)"});
    EXPECT_EQ(install.events.LastForm().gameDir.error, 3);
    EXPECT_EQ(install.scheduled->IntervalMs(), kNeverMs);
    EXPECT_FALSE(install.scheduled->Triggered());
    EXPECT_EQ(install.operation->GetState(), OPSTATE_FORM_PENDING);

    // Accepted: the form is raised once more (still pending), then the acceptance.
    answer.gameDir = "/Games/B";
    // A fresh record replaces the rejected answer, and the body is searched for "/Games/B" below
    // to show that the request uses the new one and not a copy kept from the first attempt.
    install.data->SetLocalRequest(MakeScoped<LocalRequestInfo>(answer));
    install.operation->Start();
    sent = install.Cycle({{200, "{}"}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].body.find("/Games/B"), std::string::npos);
    // Acceptance is only noted when the 200 arrives and is applied by the next Begin(). The state
    // is therefore still FORM_PENDING while this cycle's events are raised, which is why the form
    // comes first once more.
    EXPECT_EQ(install.events.Calls(),
              (Lines{"OnInstallFormRequest(p1)", "OnInstallFormAccepted(p1)"}));
    EXPECT_EQ(install.scheduled->IntervalMs(), kPollIntervalMs);

    // Polls: the first active state reports the status and the start, once.
    sent = install.Poll(R"({"state":1001,"progress":0.1})");
    // The poll goes to the address from the first form; neither the corrected form nor the
    // acceptance "{}" named one.
    EXPECT_EQ(sent, (std::vector<SentRequest>{{"GET", "/install/job1", ""}}));
    // After the uid, OnOperationStatus shows the operation type and then the status: 1 while the
    // job is active, 0 once it has ended and 2 after a cancel. The flag of OnOperationStarted
    // tells a new install from an update.
    EXPECT_EQ(install.events.Calls(), (Lines{"OnProgress(p1,1)", "OnOperationStatus(p1,1,1)",
                                             "OnOperationStarted(p1,true)"}));
    install.Poll(R"({"state":1001,"progress":0.2})");
    // The fraction moved from 0.1 to 0.2, so progress is reported, but the job was already active:
    // neither the status nor the start is raised a second time.
    EXPECT_EQ(install.events.Calls(), Lines{"OnProgress(p1,1)"});

    // 1003 while not installed refreshes the product's data.
    install.scheduled->ClearProductDataDue("p1");
    // The due mark of the product's data was cleared just before, so finding it set afterwards can
    // be put down to this reply.
    install.Poll(R"({"state":1003,"progress":0.5})");
    EXPECT_EQ(install.events.Calls(), Lines{"OnProgress(p1,1)"});
    EXPECT_TRUE(install.scheduled->ProductDataDue("p1"));

    // 1200: complete once, with the product's version, and the data refreshed.
    install.scheduled->ClearProductDataDue("p1");
    install.Poll(R"({"state":1200,"progress":1.0,"current_version":12345})");
    // The reply's version is stored before the completion is reported, so the text is already
    // 12345 here. The ended status follows the completion, so a listener learns of the result
    // first.
    EXPECT_EQ(install.events.Calls(),
              (Lines{"OnProgress(p1,1)", "OnGameData(p1)", "OnInstallComplete(p1,12345,true)",
                     "OnOperationStatus(p1,1,0)"}));
    EXPECT_EQ(install.operation->GetState(), OPSTATE_COMPLETE);
    EXPECT_TRUE(install.scheduled->ProductDataDue("p1"));
    EXPECT_EQ(install.scheduled->IntervalMs(), kNeverMs);
    // The record is reset by Complete() although the last reply said 1200, so a reader who comes
    // later doesn't take the finished job for a live one.
    EXPECT_EQ(install.operation->GetProgress()->state, kProgressIdle);

    // Complete: later cycles send nothing and raise nothing.
    EXPECT_TRUE(install.Cycle().empty());
    EXPECT_TRUE(install.events.Calls().empty()) << install.events.Text();
    // No reply is left over, so each one queued in this test was fetched by a request.
    EXPECT_EQ(install.agent.RepliesLeft(), 0u);
}

TEST(InstallOperationTest, OperationStartedIsRaisedOncePerOperation) {
    InstallFixture install(true);
    // Runs the same operation twice. The start is announced in run 0 and not in run 1, since its
    // marker survives completion, whereas the status and the completion are reported in both
    // because the status fell back to ended in between.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        install.Cycle({{200, R"({"response_uri":"/update/j"})"}});
        install.Poll(R"({"state":1001})");
        EXPECT_EQ(install.events.CountOf("OnOperationStarted"), run == 0 ? 1u : 0u);
        EXPECT_EQ(install.events.CountOf("OnOperationStatus"), 1u);
        install.Poll(R"({"state":1200})");
        EXPECT_EQ(install.events.CountOf("OnInstallComplete"), 1u);
        // Brings the completed operation back to NEW, so the next run begins with a start request
        // again. The product counts as installed and the request is an update, which needs no
        // instructions.
        install.operation->Start();
        EXPECT_EQ(install.operation->GetState(), OPSTATE_NEW);
    }
}

TEST(InstallOperationTest, AttachedJobIsPolledAtOnce) {
    struct Case {
        const char* name;
        int64_t status;
        std::string reply;
        OperationState state;
        Lines events;
    };
    const std::vector<Case> cases = {
        {"200: running, the reply read as a poll",
         200,
         R"({"state":1005})",
         OPSTATE_RUNNING,
         {"OnProgress(p1,1)", "OnOperationStatus(p1,1,1)", "OnOperationStarted(p1,false)"}},
        {"201: the form", 201, kForm, OPSTATE_FORM_PENDING, {"OnInstallFormRequest(p1)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Not created to start, and given an address, the operation begins attached. Its first
        // request is thus a GET to the listed address, with no POST to "/update" before it.
        InstallFixture install(true, false, "/update/listed");
        const auto sent = install.Cycle({{c.status, c.reply}});
        EXPECT_EQ(sent, (std::vector<SentRequest>{{"GET", "/update/listed", ""}}));
        EXPECT_EQ(install.operation->GetState(), c.state);
        EXPECT_EQ(install.events.Calls(), c.events);
        // The listed address stays: the attach reply's address is not read.
        EXPECT_EQ(install.operation->GetResponseUri(), "/update/listed");
    }
}

TEST(InstallOperationTest, ErrorsInProgressRepliesAreReportedAndResolved) {
    // Through the send loop: codes that the loop leaves to the poll handler (not 1, 2 or
    // 2100..3003, which make the whole reply an error reply).
    struct Step {
        const char* name;
        std::string reply;
        Lines errors;
        std::string message;  // of the error raised, when one is
    };
    const std::vector<Step> steps = {
        {"no error", R"({"state":1001,"error":0})", {}, ""},
        {"0 -> 3",
         R"({"state":1001,"error":3,"error_message":" full \n"})",
         {"OnError(p1,3)"},
         "full"},
        {"3 again: nothing", R"({"state":1001,"error":3})", {}, ""},
        // The progress record keeps the message of the reply before.
        {"3 -> 3004",
         R"({"state":1001,"error":3004})",
         {"OnErrorResolved(p1,3)", "OnError(p1,3004)"},
         "full"},
        {"3004 -> 0", R"({"state":1001,"error":0})", {"OnErrorResolved(p1,3004)"}, ""},
    };
    // One fixture serves all the steps because each expectation depends on the error left by the
    // reply before: going from 3 to 3004 must first resolve 3, and that works only if 3 was
    // remembered.
    InstallFixture install(true, false, "/update/listed");
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        install.Poll(step.reply);
        EXPECT_EQ(Only(install.events, {"OnError", "OnErrorResolved"}), step.errors);
        // LastError() is of use only in a cycle that raised an error, so steps that expect none
        // skip the message check.
        if (install.events.CountOf("OnError") > 0) {
            EXPECT_EQ(install.events.LastError().message, step.message);
        }
        // Polling goes on.
        EXPECT_EQ(install.operation->GetState(), OPSTATE_RUNNING);
    }
}

TEST(InstallOperationTest, ErrorSequenceOfThePollHandler) {
    // The poll handler's own rule, whatever the codes: handed the replies directly, as the
    // message's OnResponse gets them.
    struct Step {
        int32_t error;
        Lines errors;
    };
    const std::vector<Step> steps = {
        {0, {}},
        {2, {"OnError(p1,2)"}},
        {3, {"OnErrorResolved(p1,2)", "OnError(p1,3)"}},
        {0, {"OnErrorResolved(p1,3)"}},
    };
    InstallFixture install(true, false, "/update/listed");
    // Set by hand because no cycle runs here, and so no Begin() moves the attached operation on to
    // RUNNING. The state decides which handler the reply reaches.
    install.operation->SetState(OPSTATE_RUNNING);
    OperationMessage message(install.operation);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.error);
        ParsedData reply;
        reply.Set("state", static_cast<uint32_t>(kProgressActive1));
        reply.Set("error", static_cast<uint32_t>(step.error));
        install.events.Clear();
        // Handing the reply over directly bypasses the send loop's check of the codes. Code 2 is
        // therefore treated as an error within progress, which can later be resolved; the next
        // test sends the same code through the loop, where it ends the job.
        message.OnResponse(200, reply);
        message.RaiseEvents(install.events);
        EXPECT_EQ(Only(install.events, {"OnError", "OnErrorResolved"}), step.errors);
    }
}

// The first poll makes the status active, so the failure has something to end: the status line
// with 0 appears because the status changed. The false in OnInstallFailed says that this was an
// update; for a product that is not installed it is true.
TEST(InstallOperationTest, AgentErrorCodeInAProgressReplyFailsTheInstall) {
    InstallFixture install(true, false, "/update/listed");
    install.Poll(R"({"state":1001})");
    install.Poll(R"({"state":1001,"error":2})");
    EXPECT_EQ(install.events.Calls(),
              (Lines{"OnInstallFailed(p1,false)", "OnOperationStatus(p1,1,0)", "OnProgress(p1,1)",
                     "OnError(p1,2)"}));
    EXPECT_EQ(install.operation->GetState(), OPSTATE_COMPLETE);
}

TEST(InstallOperationTest, ProgressErrorRecordCarriesDetailsAndTheInstalledFlag) {
    for (bool installed : {true, false}) {
        SCOPED_TRACE(installed);
        InstallFixture install(installed, false, "/install/listed");
        // 3100 lies above the range that turns a whole reply into an error reply, so the poll
        // handler builds the record. The tab and the trailing space around the message are
        // trimmed, leaving "no space".
        install.Poll(R"({"state":1001,"error":3100,"error_message":"\tno space ",)"
                     R"("error_details":{"drive":"/"}})");
        const AgentErrorData& error = install.events.LastError();
        EXPECT_EQ(error.target, "p1");
        EXPECT_EQ(error.code, 3100);
        EXPECT_EQ(error.message, "no space");
        EXPECT_EQ(error.details, (std::map<std::string, std::string>{{"drive", "/"}}));
        EXPECT_EQ(error.flag, installed);
    }
}

TEST(InstallOperationTest, UpdatePhaseFollowsState1002DuringAnUpdateOnly) {
    struct Case {
        const char* name;
        bool installed;
        Lines phases;
    };
    const std::vector<Case> cases = {
        {"update: entered, then left", true, {"OnUpdatePhaseEntered(p1)", "OnUpdatePhaseLeft(p1)"}},
        {"new install: no phase", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallFixture install(c.installed, false, "/x/listed");
        // Collected across the polls, because each poll clears the recorder and the entering and
        // the leaving happen in different cycles.
        Lines phases;
        for (const char* reply :
             {R"({"state":1002})", R"({"state":1002,"progress":0.5})", R"({"state":1001})"}) {
            install.Poll(reply);
            for (const std::string& line :
                 Only(install.events, {"OnUpdatePhaseEntered", "OnUpdatePhaseLeft"}))
                phases.push_back(line);
            // The size is 1 after the first and second reply (1002 twice, entered once) and 2
            // after the 1001, so the flag is checked exactly while the phase lasts. A new install
            // stays at 0 and skips this.
            if (c.installed && phases.size() == 1) {
                EXPECT_TRUE(install.operation->IsInUpdatePhase());
            }
        }
        EXPECT_EQ(phases, c.phases);
        EXPECT_FALSE(install.operation->IsInUpdatePhase());
    }
}

TEST(InstallOperationTest, PollReportsPlayableAndGameDataInOrder) {
    InstallFixture install(true, false, "/update/listed");
    install.Poll(R"({"state":1001,"playable":true})");
    EXPECT_EQ(Only(install.events, {"OnProgress", "OnGameData", "OnPlayableChanged"}),
              (Lines{"OnProgress(p1,1)", "OnGameData(p1)", "OnPlayableChanged(p1)"}));
    // The value reaches the shared product data, not just the event, so a listener can read the
    // record when it is told of the change.
    EXPECT_TRUE(install.data->GetServerData()->playable);
    // The same value again changes nothing.
    install.Poll(R"({"state":1001,"playable":true})");
    // Not even OnProgress is raised: state and fractions equal those of the poll before, and the
    // active status has already been reported.
    EXPECT_TRUE(install.events.Calls().empty()) << install.events.Text();
}

TEST(InstallOperationTest, ErrorReplyFailsTheInstall) {
    InstallFixture install(false, false, "/install/listed");
    install.Poll(R"({"state":1001,"progress":0.3})");
    // 2600 falls in the range that makes the whole reply an error reply, so no "state" is needed
    // for the job to end.
    install.Poll(R"({"error":2600,"error_message":"  broken\n"})");
    EXPECT_EQ(install.events.Calls(),
              (Lines{"OnInstallFailed(p1,true)", "OnOperationStatus(p1,1,0)", "OnProgress(p1,1)",
                     "OnError(p1,2600)"}));
    EXPECT_EQ(install.events.LastError().message, "broken");
    EXPECT_EQ(install.operation->GetState(), OPSTATE_COMPLETE);
    // The completion comes before OnProgress is raised, so the listener is given the reset record:
    // state idle and progress 0, not the 0.3 of the poll before.
    EXPECT_EQ(install.events.LastProgress().state, kProgressIdle);
    EXPECT_EQ(install.events.LastProgress().progress, 0);
    EXPECT_TRUE(install.Cycle().empty());
}

// Reads the operation's progress while the status is reported, as a listener may.
class StatusReader : public EventRecorder {
public:
    void OnOperationStatus(const std::string& uid, AgentOpType type,
                           OperationStatus status) override {
        // Copies the values at the moment of the callback, since the operation goes on changing
        // its record afterwards. Before a test sets the pointer nothing is copied.
        if (operation)
            seen = *operation->GetProgress();
        // Passes the call on to the recorder, so the status still appears in Calls().
        EventRecorder::OnOperationStatus(uid, type, status);
    }
    InstallOperation* operation = nullptr;  // not owned
    InstallProgressInfoValues seen;
};

TEST(InstallOperationTest, StopReplyKeepsTheLastFractionsAndReportsTheStatus) {
    struct Case {
        const char* name;
        bool cancel;
        std::string status;
    };
    for (const Case& c : {Case{"stop", false, "0"}, Case{"cancel", true, "2"}}) {
        SCOPED_TRACE(c.name);
        auto data = MakeScoped<GameData>("p1");
        auto operation = MakeScoped<InstallOperation>("p1", data, false);
        operation->SetResponseUri("/install/j");
        ScheduledOperation scheduled(operation);
        StatusReader events;
        events.operation = operation.Get();
        CannedAgent agent(&events);
        agent.Reply(200, R"({"state":1001,"progress":0.4,"playable_progress":0.7})");
        RunCycle(agent, scheduled);

        // Either call merely marks the operation; the DELETE goes out in the next cycle. They send
        // the same request and differ in the status reported afterwards, 0 for a stop and 2 for a
        // cancel.
        EXPECT_TRUE(c.cancel ? operation->Cancel() : operation->Stop());
        events.Clear();
        agent.Reply(200, "{}");
        EXPECT_EQ(RunCycle(agent, scheduled),
                  (std::vector<SentRequest>{{"DELETE", "/install/j", ""}}));
        EXPECT_EQ(events.Calls(), Lines{"OnOperationStatus(p1,1," + c.status + ")"});
        // A stop keeps the 0.4 and 0.7 of the last poll, unlike an error reply, which leaves the
        // progress at 0. The state still becomes idle, so the fractions show how far the job got
        // and not that it is running.
        EXPECT_EQ(events.seen.progress, 0.4);
        EXPECT_EQ(events.seen.playableProgress, 0.7);
        EXPECT_EQ(events.seen.state, kProgressIdle);
        EXPECT_EQ(operation->GetState(), OPSTATE_COMPLETE);
    }
}

TEST(InstallOperationTest, StartInEachState) {
    struct Case {
        const char* name;
        OperationState state;
        bool installed;
        std::string uri;
        OperationState after;
        bool due;
        bool fresh;  // records replaced, instructions cleared
    };
    const std::vector<Case> cases = {
        {"new: due again (its first cycle may have gone unanswered)", OPSTATE_NEW, false, "",
         OPSTATE_NEW, true, false},
        {"attached: due again", OPSTATE_ATTACHED, false, "/j", OPSTATE_ATTACHED, true, false},
        {"running: nothing", OPSTATE_RUNNING, false, "/j", OPSTATE_RUNNING, false, false},
        {"form pending: due", OPSTATE_FORM_PENDING, false, "/j", OPSTATE_FORM_PENDING, true, false},
        {"stop requested: withdrawn", OPSTATE_STOP_REQUESTED, false, "/j", OPSTATE_RUNNING, true,
         false},
        {"stop requested before the agent knew the job: back to new", OPSTATE_STOP_REQUESTED, false,
         "", OPSTATE_NEW, true, false},
        {"complete, not installed: from scratch", OPSTATE_COMPLETE, false, "/j", OPSTATE_NEW, true,
         true},
        {"complete, installed: new, records kept", OPSTATE_COMPLETE, true, "/j", OPSTATE_NEW, true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallFixture install(c.installed, true, c.uri);
        auto& op = *install.operation;
        op.SetInstructions(INSTRUCTIONS_URL, "http://patch/x", "prod");
        LocalRequestInfoValues answer;
        answer.gameDir = "/Games/A";
        install.data->SetLocalRequest(MakeScoped<LocalRequestInfo>(answer));
        // Both handles are taken before Start(), so that comparing them with the operation's own
        // afterwards tells a replaced record from a kept one.
        const Scoped<InstallForm> form = op.GetInstallForm();
        const Scoped<InstallProgressInfo> progress = op.GetProgress();
        // A marker in the shared record: it reads 7 afterwards if the record was kept and 0 if a
        // new one took its place.
        progress->error = 7;
        // Set for each state, the running one included, where Start() does nothing else, to show
        // that the flag is cleared regardless of the state.
        op.SetCancelled(true);
        op.SetState(c.state);
        // Must follow the setup, because SetInstructions() has just made the policy due; otherwise
        // the running case, which expects nothing due, would fail.
        install.scheduled->MarkRun();

        op.Start();
        EXPECT_EQ(op.GetState(), c.after);
        EXPECT_EQ(install.scheduled->Triggered(), c.due);
        EXPECT_FALSE(op.IsCancelled());
        EXPECT_EQ(op.GetPatchUrl().empty(), c.fresh);
        // Starting from scratch also drops the answer stored in the product's data, so an old
        // install folder can't be sent for the new install.
        EXPECT_EQ(install.data->GetLocalRequest()->gameDir.empty(), c.fresh);
        EXPECT_EQ(op.GetInstallForm() == form, !c.fresh);
        EXPECT_EQ(op.GetProgress() == progress, !c.fresh);
        EXPECT_EQ(op.GetProgress()->error, c.fresh ? 0 : 7);
    }
}

TEST(InstallOperationTest, WithdrawnStopSendsNoDelete) {
    InstallFixture install(true, false, "/update/listed");
    install.Poll(R"({"state":1001})");
    EXPECT_TRUE(install.operation->Stop());
    // Withdraws the stop before a cycle has acted on it. The job returns to RUNNING, so the next
    // request is an ordinary poll.
    install.operation->Start();
    const auto sent = install.Poll(R"({"state":1001})");
    EXPECT_EQ(sent, (std::vector<SentRequest>{{"GET", "/update/listed", ""}}));
}

TEST(InstallOperationTest, CancelBeforeTheStartRequestSendsNothing) {
    InstallFixture install(false);
    // The agent has not been told of this job, so there is nothing to delete: the next cycle
    // completes the operation and reports the cancel without a request.
    EXPECT_TRUE(install.operation->Cancel());
    EXPECT_TRUE(install.Cycle().empty());
    EXPECT_EQ(install.operation->GetState(), OPSTATE_COMPLETE);
    EXPECT_EQ(install.events.Calls(), Lines{"OnOperationStatus(p1,1,2)"});
    EXPECT_TRUE(install.Cycle().empty());
}

TEST(InstallOperationTest, UnreachableAgentRepeatsNoEarlierEvents) {
    struct Case {
        const char* name;
        // Each reply gets a cycle of its own, since the second one answers a request that the
        // first makes possible.
        std::vector<std::pair<int64_t, std::string>> before;
        Lines events;
    };
    const std::vector<Case> cases = {
        // The last reply was the form's acceptance; it must not be reported a second time.
        {"after the form was accepted", {{201, kForm}, {200, "{}"}}, {"OnError(agent,2)"}},
        {"while running: the status becomes ended",
         {{200, R"({"response_uri":"/install/j"})"}, {200, R"({"state":1001})"}},
         {"OnError(agent,2)", "OnOperationStatus(p1,1,0)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallFixture install(false);
        install.operation->SetInstructions(INSTRUCTIONS_URL, "http://patch/x", "prod");
        for (const auto& reply : c.before)
            install.Cycle({reply});
        install.events.Clear();
        RunUnreachable(install.agent, *install.scheduled);
        // The error names "agent" as its target, not the product. The ended status is reported
        // only in the second case: after a mere form exchange no active status has been raised, so
        // there is none to end.
        EXPECT_EQ(install.events.Calls(), c.events);
        EXPECT_EQ(install.operation->GetState(), OPSTATE_COMPLETE);
    }
}

TEST(InstallOperationTest, VersionTextIsTheCurrentVersionInDecimal) {
    struct Case {
        int32_t version;
        std::string text;
    };
    for (const Case& c : {Case{12345, "12345"}, Case{0, "0"}, Case{-7, "-7"}}) {
        SCOPED_TRACE(c.text);
        InstallFixture install(true, false, "/update/listed");
        // Written straight into the shared data, as the reply below carries no version: the text
        // comes from the product's record, not from the reply. State 1004 completes the job just
        // as 1200 does.
        install.data->GetServerData()->currentVersion = c.version;
        install.Poll(R"({"state":1004})");
        EXPECT_EQ(Only(install.events, {"OnInstallComplete"}),
                  Lines{"OnInstallComplete(p1," + c.text + ",false)"});
    }
}

TEST(AgentUpdateOperationTest, IsAttachedToTheAgentFromTheStart) {
    auto operation = MakeScoped<AgentUpdateOperation>();
    EXPECT_EQ(operation->GetUid(), "corvalen_update_agent");
    EXPECT_EQ(operation->GetState(), OPSTATE_ATTACHED);
    EXPECT_EQ(operation->GetResponseUri(), "/agent");
    EXPECT_EQ(operation->GetPath(), "/agent");
    EXPECT_EQ(operation->GetType(), OPTYPE_INSTALL);
    EXPECT_EQ(operation->GetName(), "Update");
    EXPECT_EQ(operation->GetRepeatInterval(), kAgentUpdateRepeatMs);
    // The operation's own empty record counts as not installed, which makes the self-update a new
    // install; hence the true in the start and completion events of the next test.
    EXPECT_FALSE(operation->GetGameData()->GetServerData()->installed);
}

TEST(AgentUpdateOperationTest, PollsTheAgentUntilComplete) {
    auto operation = MakeScoped<AgentUpdateOperation>();
    ScheduledOperation scheduled(operation, kAgentUpdateRepeatMs);
    EventRecorder events;
    CannedAgent agent(&events);
    const std::vector<SentRequest> getAgent = {{"GET", "/agent", ""}};

    agent.Reply(200, R"({"state":1001,"progress":0.5})");
    EXPECT_EQ(RunCycle(agent, scheduled), getAgent);
    EXPECT_EQ(operation->GetState(), OPSTATE_RUNNING);
    // Running shortens the interval to the polling one, and completion restores the operation's
    // own repeat interval, as checked below.
    EXPECT_EQ(scheduled.IntervalMs(), kPollIntervalMs);
    EXPECT_EQ(events.Calls(), (Lines{"OnProgress(corvalen_update_agent,1)",
                                     "OnOperationStatus(corvalen_update_agent,1,1)",
                                     "OnOperationStarted(corvalen_update_agent,true)"}));

    events.Clear();
    agent.Reply(200, R"({"state":1200,"progress":1.0})");
    EXPECT_EQ(RunCycle(agent, scheduled), getAgent);
    EXPECT_EQ(events.Calls(), (Lines{"OnProgress(corvalen_update_agent,1)",
                                     "OnInstallComplete(corvalen_update_agent,0,true)",
                                     "OnOperationStatus(corvalen_update_agent,1,0)"}));
    EXPECT_EQ(operation->GetState(), OPSTATE_COMPLETE);
    EXPECT_EQ(scheduled.IntervalMs(), kAgentUpdateRepeatMs);

    // Complete: its policy keeps coming due, nothing is sent.
    events.Clear();
    // The repeat interval has not passed yet, so the policy is made due by hand to show that a
    // completed operation sends nothing even when its turn comes.
    scheduled.Policies()->TriggerNow(operation->GetRequestKey());
    EXPECT_TRUE(RunCycle(agent, scheduled).empty());
    EXPECT_TRUE(events.Calls().empty()) << events.Text();
}

TEST(AgentUpdateOperationTest, NotFoundCompletesWithOneInstallComplete) {
    struct Case {
        const char* name;
        std::vector<std::string> polls;  // answered before the 404
        Lines events;
    };
    const std::vector<Case> cases = {
        {"404 to the first GET", {}, {"OnInstallComplete(corvalen_update_agent,0,false)"}},
        {"404 while polling: the status ends too",
         {R"({"state":1001})"},
         {"OnInstallComplete(corvalen_update_agent,0,false)",
          "OnOperationStatus(corvalen_update_agent,1,0)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto operation = MakeScoped<AgentUpdateOperation>();
        ScheduledOperation scheduled(operation, kAgentUpdateRepeatMs);
        EventRecorder events;
        CannedAgent agent(&events);
        // With no polls the 404 answers the very first GET; with one, the operation is already
        // running and its status active, so the ended status is raised in addition to the
        // completion.
        for (const std::string& poll : c.polls) {
            agent.Reply(200, poll);
            RunCycle(agent, scheduled);
        }
        events.Clear();
        agent.Reply(404);
        EXPECT_EQ(RunCycle(agent, scheduled), (std::vector<SentRequest>{{"GET", "/agent", ""}}));
        EXPECT_EQ(events.Calls(), c.events);
        EXPECT_EQ(operation->GetState(), OPSTATE_COMPLETE);
        EXPECT_EQ(scheduled.IntervalMs(), kAgentUpdateRepeatMs);

        // Nothing more is sent or raised, however often the update is asked for.
        events.Clear();
        // Two further cycles check that the pending completion was used up when it was raised.
        // Were it kept, OnInstallComplete would come again each time the policy is due.
        for (int cycle = 0; cycle < 2; ++cycle) {
            scheduled.Policies()->TriggerNow(operation->GetRequestKey());
            EXPECT_TRUE(RunCycle(agent, scheduled).empty());
        }
        EXPECT_TRUE(events.Calls().empty()) << events.Text();
    }
}

TEST(InstallFormHelpersTest, FormHasErrorLooksAtEveryGroup) {
    struct Case {
        const char* name;
        // Each case spoils one group of an otherwise clean form, so a group left out of the check
        // would fail its own case. The -1 shows that an error is any value other than zero, not
        // just a positive one.
        void (*spoil)(InstallFormValues&);
        bool error;
    };
    const std::vector<Case> cases = {
        {"clean", [](InstallFormValues&) {}, false},
        {"install folder", [](InstallFormValues& f) { f.gameDir.error = 1; }, true},
        {"authentication key", [](InstallFormValues& f) { f.authenticationKey.error = 2; }, true},
        {"tome", [](InstallFormValues& f) { f.tome.error = -1; }, true},
        {"language", [](InstallFormValues& f) { f.language.error = 4; }, true},
        {"licence", [](InstallFormValues& f) { f.eula.error = 5; }, true},
        {"a warning is no error", [](InstallFormValues& f) { f.gameDir.warning = 1; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallFormValues form;
        c.spoil(form);
        EXPECT_EQ(FormHasError(form), c.error);
    }
}

TEST(InstallFormHelpersTest, FillAnswerFromFormCopiesTheChoices) {
    struct Case {
        const char* name;
        std::vector<std::string> languages;
        std::string primary;
    };
    for (const Case& c :
         {Case{"languages chosen", {"deDE", "enUS"}, "deDE"}, Case{"no language chosen", {}, ""}}) {
        SCOPED_TRACE(c.name);
        InstallFormValues form;
        form.eula.accepted = true;
        form.authenticationKey.key = "KEY";
        // The languages offered and the default folder are filled with values different from the
        // chosen ones, so an answer copied from the offer instead of the choice would be noticed.
        form.language.languages = c.languages;
        form.language.list = {"frFR"};
        form.gameDir.gameDir = "/Games/A";
        form.gameDir.defaultDir = "/Default";
        LocalRequestInfoValues answer;
        // Both fields hold values beforehand: the 3 has to become 0, while the shortcut, which the
        // form does not supply, has to survive.
        answer.expansionLevel = 3;
        answer.shortcut = "all";
        FillAnswerFromForm(form, answer);
        EXPECT_TRUE(answer.eulaAccepted);
        EXPECT_EQ(answer.authenticationKey, "KEY");
        EXPECT_EQ(answer.languages, c.languages);
        EXPECT_EQ(answer.primaryLanguage, c.primary);
        EXPECT_EQ(answer.gameDir, "/Games/A");
        EXPECT_EQ(answer.expansionLevel, 0);
        EXPECT_EQ(answer.shortcut, "all");
    }
}

}  // namespace
}  // namespace Agent
