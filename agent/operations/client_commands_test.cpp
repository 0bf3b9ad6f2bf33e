// The manager's commands carried out by the whole agent client against the agent stand-in: an
// install through its install context with the install-form exchange, the errors an install's
// progress reports, and every other command with the requests it sends and the events it
// raises.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/operations/client_sim_test_support.h"

namespace Agent::ClientSim {
namespace {

constexpr const char* kGame = "sim_game";  // installed from the start
constexpr const char* kNew = "sim_new";    // installed by the tests
// Handed to the install context and expected back as "instructions_patch_url" in kInstallBody; the
// two must change together.
constexpr const char* kPatchUrl = "http://127.0.0.1:1/patch/sim_new";

// The install body for kNew with the parameters of NewContext.
constexpr const char* kInstallBody =
    "{\n\t\"uid\" : \"sim_new\",\n"
    "\t\"instructions_patch_url\" : \"http://127.0.0.1:1/patch/sim_new\",\n"
    "\t\"instructions_product\" : \"osv\",\n"
    "\t\"instructions_dataset\" : [\n\t\t\"disk\",\n\t\t\"mac\",\n\t\t\"sim_new\",\n"
    "\t\t\"deDE\"\n\t]\n}";

// The user's answer, and the body that carries it: the primary language first and only once,
// the empty members left out.
LocalRequestInfoValues Answer() {
    LocalRequestInfoValues answer;
    answer.gameDir = "/games/Sim New";
    answer.eulaAccepted = true;
    // The primary language is also the first of the languages below. kAnswerBody lists "deDE"
    // once, so a client that simply joined the two would send "deDE", "deDE", "enUS" and fail the
    // comparison.
    answer.primaryLanguage = "deDE";
    answer.languages = {"deDE", "enUS"};
    answer.locale = "deDE";
    answer.shortcut = "all";
    answer.finalized = true;
    return answer;
}
// Compared as text, so the order of the members, the tabs and the blanks around the colons are
// part of what is expected.
constexpr const char* kAnswerBody =
    "{\n\t\"game_dir\" : \"/games/Sim New\",\n\t\"eula\" : true,\n"
    "\t\"language\" : [\n\t\t\"deDE\",\n\t\t\"enUS\"\n\t],\n"
    "\t\"selected_locale\" : \"deDE\",\n\t\"shortcut\" : \"all\",\n\t\"finalized\" : true,\n"
    "\t\"tome_torrent\" : \"\"\n}";

// Puts each entry on a new line of its own, so the result can be appended straight to a failure
// message; an empty list gives an empty string.
std::string Dump(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += "\n  " + line;
    return text;
}

// An entry without a status counts as 0 and keeps its place, so it shows up as a mismatch in the
// compared list.
std::vector<int> Statuses(const std::vector<Json>& entries) {
    std::vector<int> statuses;
    for (const Json& entry : entries)
        statuses.push_back(entry.value("status", 0));
    return statuses;
}

// Drives the client from outside. A test starts a client, gives a command, waits for the event or
// request that shows its outcome, passes a Barrier so that the policy thread has handled what came
// in, and then compares the request log and the recorded calls. Tests with several cases start and
// stop a client for each, so neither the log nor the calls of one case reach the next.
class ClientCommandsTest : public ClientSimTest {
protected:
    // Registers an install context for kNew and answers each install form it is handed with
    // Answer(), `answers` times; returns the context (owned by the fixture).
    FakeInstallContext* InstallNew(size_t answers) {
        FakeInstallContext* context =
            AddContext(kNew, kPatchUrl, "osv", "deDE", "EU", INSTALL_TYPE_DISK);
        EXPECT_TRUE(manager_->AddInstallContext(context));
        // Counts from 1 because WaitFor takes the total number of calls seen. With two answers,
        // the first round waits for one form call and expects 0 posts, the second waits for two
        // and expects 1 post, the refused answer.
        for (size_t i = 1; i <= answers; ++i) {
            EXPECT_TRUE(events_.WaitFor("ctx.OnInstallFormRequest(sim_new)", i))
                << "form " << i << "; calls:" << Dump(events_.Calls());
            // Nothing is posted while the form waits for its answer.
            EXPECT_EQ(Requests(Log(), "POST", "/operations/install/").size(), i - 1);
            // The same values go out for each form, also after a refusal: it is the scenario that
            // accepts the second try, not a better answer.
            manager_->SubmitLocalRequest(kNew, MakeScoped<LocalRequestInfo>(Answer()));
        }
        return context;
    }

    // The installed game's version check, started by its first report, has ended and been
    // handled, so the requests that follow are the command's.
    void Settle() {
        EXPECT_EQ(WaitForRequests("GET", std::string("/operations/version/") + kGame, 2).size(),
                  2u);
        // A request in the log shows that the agent got it, not that the client has dealt with the
        // reply; the Barrier closes that gap. A fatal failure here leaves Settle alone, which is
        // why the callers wrap it in ASSERT_NO_FATAL_FAILURE as well.
        ASSERT_NO_FATAL_FAILURE(Barrier());
    }
};

// ---- an install through its install context ----------------------------------------------------

TEST_F(ClientCommandsTest, AnInstallContextGetsTheFormAndTheInstallCompletesOnce) {
    // Plays the same install twice, once with the first answer accepted and once with it refused.
    // The expectations are shared and depend on the case only through the number of answers and
    // their statuses: 200 for an accepted answer, 201 for one that brings the form back.
    struct Case {
        const char* name;
        const char* scenario;
        size_t answers;            // forms answered
        std::vector<int> replies;  // statuses of the answers
    };
    const std::vector<Case> cases = {
        {"the answer is accepted", "default", 1, {200}},
        {"a refused answer brings a corrected form, answered again",
         "install_form_retry",
         2,
         {201, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimSetup setup;
        setup.scenario = c.scenario;
        ASSERT_NO_FATAL_FAILURE(StartClient(setup));
        // Returns once the last answer has been submitted, not once it has been accepted; the wait
        // for OnInstallComplete below covers the rest.
        FakeInstallContext* context = InstallNew(c.answers);
        ASSERT_TRUE(events_.WaitFor("OnInstallComplete(sim_new,true)"))
            << "calls:" << Dump(events_.Calls());
        // The completed install has the product's data read again: installed from then on.
        EXPECT_TRUE(WaitForLog([](const std::vector<Json>& log) {
            // Looks for a read answered with 200: one with any other status would not show that
            // the agent now has the product.
            return std::any_of(log.begin(), log.end(), [](const Json& entry) {
                return Method(entry) == "GET" && Path(entry) == "/game/sim_new" &&
                       entry.value("status", 0) == 200;
            });
        })) << "the installed product's data was not read again";
        // The client must also have handled that read, because the last check of this case relies
        // on its knowing the product as installed.
        ASSERT_NO_FATAL_FAILURE(Barrier());

        // One copy of the log serves the comparisons that follow, so they all describe the same
        // moment.
        const std::vector<Json> log = Log();
        const std::vector<Json> install = sim_test::FindRequests(log, "POST", "/install");
        // Fatal, because the next line reads the first entry. One entry also shows that a refused
        // answer does not start the install over.
        ASSERT_EQ(install.size(), 1u);
        EXPECT_EQ(Body(install[0]), kInstallBody);
        const std::vector<Json> answers =
            sim_test::FindRequests(log, "POST", "/operations/install/sim_new");
        EXPECT_EQ(Statuses(answers), c.replies);
        for (const Json& answer : answers)
            EXPECT_EQ(Body(answer), kAnswerBody);
        // A lower bound: the test does not depend on the exact number of polls.
        EXPECT_GE(sim_test::FindRequests(log, "GET", "/operations/install/sim_new").size(), 4u);

        // The forms as the agent sent them.
        const std::vector<InstallFormValues> forms = context->Forms();
        // At least one form for each answer; the entries read below must exist.
        ASSERT_GE(forms.size(), c.answers);
        // 2147483648 is 2 to the power of 31, one more than a signed 32-bit integer can hold, so a
        // size cut to 32 bits on its way would not match.
        EXPECT_EQ(forms[0].gameDir.requiredSpace, 2147483648);
        EXPECT_EQ(forms[0].gameDir.error, 0);
        EXPECT_EQ(forms[0].language.list, (std::vector<std::string>{"enUS", "deDE", "frFR"}));
        // A second form with an error exists in the refused case alone; it carries the directory
        // of the answer that was turned down.
        if (c.answers > 1) {
            EXPECT_EQ(forms[1].gameDir.error, 1);
            EXPECT_EQ(forms[1].gameDir.gameDir, "/games/Sim New");  // the answer echoed
        }

        const std::vector<std::string> calls = events_.Calls();
        SCOPED_TRACE("calls:" + Dump(calls));
        // The context hears of the accepted answer before the listeners do.
        EXPECT_TRUE(
            InOrder(calls, {"ctx.OnAdded(sim_new)", "ctx.OnInstallFormRequest(sim_new)",
                            "ctx.OnInstallStarted(sim_new)", "OnInstallFormAccepted(sim_new)",
                            "OnOperationStarted(sim_new,true)", "OnInstallComplete(sim_new,true)",
                            "OnOperationStatus(sim_new,1,0)"}));
        // The cycle that sees the answer accepted still finds the form pending and hands it on
        // once more, before the acceptance.
        EXPECT_EQ(events_.Count("ctx.OnInstallFormRequest(sim_new)"), c.answers + 1);
        // Exactly one each, however many forms were answered: a refused answer must raise neither
        // the start nor the acceptance.
        EXPECT_EQ(events_.Count("ctx.OnInstallStarted(sim_new)"), 1u);
        EXPECT_EQ(events_.Count("OnInstallFormAccepted(sim_new)"), 1u);
        EXPECT_EQ(events_.Count("OnInstallComplete(sim_new,true)"), 1u);
        EXPECT_EQ(events_.Count("ctx.OnInstallParametersNeeded(sim_new)"), 0u);
        EXPECT_TRUE(events_.Errors().empty());

        // A second context for the product, or one for an installed product, is refused.
        FakeInstallContext* again =
            AddContext(kNew, kPatchUrl, "osv", "deDE", "EU", INSTALL_TYPE_DISK);
        EXPECT_FALSE(manager_->AddInstallContext(again));
        // With the first context gone, the refusal on the next line can no longer come from a
        // context already registered; the installed product is the reason left.
        manager_->RemoveInstallContext(context);
        EXPECT_FALSE(manager_->AddInstallContext(again)) << "the product is installed";
        StopClient();
    }
}

// Install polls: states 1001, 1001, 1003, 1005 with the errors 0, `first`, `second`, 0, then
// the end (1200) with the product's data.
Json InstallProgressWithErrors(int first, int second) {
    // The replies answer the polls one after another. "{uid}" is filled in with the product, so
    // the expected details hold "sim_new". The first message has blanks in front and a newline
    // behind on purpose: the client is expected to report it trimmed, as "Not enough disk space.".
    return Json::array({{
        {"name", "install progress"},
        {"method", "GET"},
        {"path", "/operations/install/{uid}"},
        {"replies", Json::array({{{"json", {{"state", 1001}, {"error", 0}, {"progress", 0.1}}}},
                                 {{"json",
                                   {{"state", 1001},
                                    {"error", first},
                                    {"progress", 0.2},
                                    {"error_details", {{"reason", "disk"}, {"uid", "{uid}"}}},
                                    {"error_message", "  Not enough disk space.\n"}}}},
                                 {{"json",
                                   {{"state", 1003},
                                    {"error", second},
                                    {"progress", 0.4},
                                    {"error_details", {{"reason", "network"}}},
                                    {"error_message", "Download stalled."}}}},
                                 {{"json", {{"state", 1005}, {"error", 0}, {"progress", 0.8}}}},
                                 {{"include", {"game_data"}},
                                  {"json", {{"state", 1200}, {"error", 0}, {"progress", 1.0}}},
                                  {"set", {{"installed_{uid}", true}}}}})},
    }});
}

// The same five replies are played with one code changed. It decides between an error that is part
// of the progress, where the install goes on, and an error reply, which ends it.
TEST_F(ClientCommandsTest, ErrorsInAnInstallsProgressAreReportedAndResolvedInTurn) {
    struct Case {
        const char* name;
        SimSetup setup;
        const char* end;                  // the event that ends the install
        std::vector<std::string> events;  // in this order
        std::vector<AgentErrorData> errors;
        size_t polls;  // install polls sent in all
    };
    // Codes 3 and 5 are no error replies (those are 1, 2 and 2100 to 3003): the install goes on.
    SimSetup own;
    // The polls report 0, 3, 5, 0 and then the end. Going from 3 to 5 has to resolve 3 before it
    // reports 5, and going from 5 to 0 resolves 5, which makes two errors and two resolutions over
    // five polls.
    own.rules = InstallProgressWithErrors(3, 5);
    SimSetup code2;
    // The second poll carries the 2 and ends the install, so the reply with code 5 is never asked
    // for and the log holds two polls.
    code2.rules = InstallProgressWithErrors(2, 5);
    // Builds an expected error. The two kinds differ in more than the code: one from the progress
    // has its message and flag false, one from an error reply has flag true and an empty message,
    // although the same reply text was sent. Both keep the details.
    auto error = [](const std::string& target, int32_t code,
                    std::map<std::string, std::string> details, const std::string& message,
                    bool flag) {
        AgentErrorData data;
        data.target = target;
        data.code = code;
        data.details = std::move(details);
        data.message = message;
        data.flag = flag;
        return data;
    };
    const std::vector<Case> cases = {
        {"codes outside the error replies: each reported while it lasts",
         own,
         "OnInstallComplete(sim_new,true)",
         {"OnError(sim_new,3)", "OnErrorResolved(sim_new,3)", "OnError(sim_new,5)",
          "OnErrorResolved(sim_new,5)", "OnInstallComplete(sim_new,true)"},
         {error(kNew, 3, {{"reason", "disk"}, {"uid", kNew}}, "Not enough disk space.", false),
          error(kNew, 5, {{"reason", "network"}}, "Download stalled.", false)},
         5},
        {"code 2 is an error reply: the install fails there",
         code2,
         "OnError(sim_new,2)",
         {"OnOperationStarted(sim_new,true)", "OnInstallFailed(sim_new,true)",
          "OnOperationStatus(sim_new,1,0)", "OnProgress(sim_new,1)", "OnError(sim_new,2)"},
         {error(kNew, 2, {{"reason", "disk"}, {"uid", kNew}}, "", true)},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(StartClient(c.setup));
        InstallNew(1);
        // Each case names the last event of its expected list, so the earlier ones have been
        // recorded by the time the wait ends.
        ASSERT_TRUE(events_.WaitFor(c.end)) << "calls:" << Dump(events_.Calls());
        ASSERT_NO_FATAL_FAILURE(Barrier());

        const std::vector<std::string> calls = events_.Calls();
        SCOPED_TRACE("calls:" + Dump(calls));
        // Other calls may stand between the expected ones; just their relative order is compared.
        EXPECT_TRUE(InOrder(calls, c.events));
        const std::vector<AgentErrorData> errors = events_.Errors();
        // Fatal, since the loop indexes both lists by the same number. It also catches an error
        // reported twice.
        ASSERT_EQ(errors.size(), c.errors.size());
        for (size_t i = 0; i < errors.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(errors[i].target, c.errors[i].target);
            EXPECT_EQ(errors[i].code, c.errors[i].code);
            EXPECT_EQ(errors[i].details, c.errors[i].details);
            EXPECT_EQ(errors[i].message, c.errors[i].message);
            EXPECT_EQ(errors[i].flag, c.errors[i].flag);
        }
        // Shows that polling stopped where the install ended: after the fifth reply, or after the
        // second when that was an error reply.
        EXPECT_EQ(sim_test::FindRequests(Log(), "GET", "/operations/install/sim_new").size(),
                  c.polls);
        StopClient();
    }
}

// The stand-in's scenarios for progress errors must report codes that reach the client as
// progress errors, not as error replies (1, 2 and 2100 to 3003 end the job): "install_errors"
// an install that reports its errors, resolves them and completes; "backfill_pause" a paused
// download that StartBackfill resumes with {"paused": false}. Whatever codes they use.
TEST_F(ClientCommandsTest, TheErrorAndPauseScenariosReportProgressErrorsTheClientCanResolve) {
    {
        SCOPED_TRACE("install_errors");
        SimSetup setup;
        setup.scenario = "install_errors";
        ASSERT_NO_FATAL_FAILURE(StartClient(setup));
        InstallNew(1);
        // Waits for either outcome, so a scenario whose codes end the install is noticed when it
        // fails instead of after a full wait for a completion that cannot come.
        const std::string end = events_.WaitForAny(
            {"OnInstallComplete(sim_new,true)", "OnInstallFailed(sim_new,true)"});
        ASSERT_NO_FATAL_FAILURE(Barrier());
        const std::vector<std::string> calls = events_.Calls();
        SCOPED_TRACE("calls:" + Dump(calls));
        EXPECT_EQ(end, "OnInstallComplete(sim_new,true)")
            << "the scenario's errors ended the install";
        // Each error reported is resolved later, and there are at least two.
        const std::vector<std::string> errors = events_.Matching("OnError(sim_new,");
        EXPECT_GE(errors.size(), 2u);
        for (const std::string& error : errors) {
            // Cuts off the prefix and keeps the closing bracket: "OnError(sim_new,3)" leaves "3)",
            // which completes "OnErrorResolved(sim_new,3)" below.
            const std::string code = error.substr(std::string("OnError(sim_new,").size());
            EXPECT_TRUE(InOrder(calls, {error, "OnErrorResolved(sim_new," + code}));
        }
        StopClient();
    }
    {
        SCOPED_TRACE("backfill_pause");
        SimSetup setup;
        setup.scenario = "backfill_pause";
        ASSERT_NO_FATAL_FAILURE(StartClient(setup));
        ASSERT_NO_FATAL_FAILURE(Settle());
        manager_->StartBackfill(kGame, true);
        // The scenario's code is not fixed here, so any OnError call for the game counts; rfind
        // with position 0 tests whether the call starts with that text.
        ASSERT_TRUE(events_.WaitUntil([](const std::vector<std::string>& calls) {
            return std::any_of(calls.begin(), calls.end(), [](const std::string& call) {
                return call.rfind("OnError(sim_game,", 0) == 0;
            });
        })) << "the download never reported its pause";
        // Had the code been an error reply, the ended status would have been recorded by now,
        // which gives the count of 0 below its meaning.
        ASSERT_NO_FATAL_FAILURE(Barrier());
        EXPECT_EQ(events_.Count("OnOperationStatus(sim_game,7,0)"), 0u)
            << "the pause ended the download";
        // The stop has to be carried out before the next start. Starting a download that is still
        // running would merely make its next poll due, and no resume request would go out.
        manager_->StopBackfill(kGame);
        ASSERT_NO_FATAL_FAILURE(Barrier());
        manager_->StartBackfill(kGame, true);  // the resume goes out in the pass of the command
        ASSERT_NO_FATAL_FAILURE(Barrier());
        // A resume goes to the job's own address. A new download would be posted to "/backfill"
        // instead and leave this list empty.
        const std::vector<Json> resumes =
            sim_test::FindRequests(Log(), "POST", "/operations/backfill/sim_game");
        ASSERT_EQ(resumes.size(), 1u) << "the paused download was not resumed";
        EXPECT_EQ(Body(resumes[0]), "{\"paused\": false}");
        // The second call is the one to wait for: stopping the download already raised the first,
        // because a stopped backfill ends in the complete state as well.
        EXPECT_TRUE(events_.WaitFor("OnBackfillComplete(sim_game)", 2));
        StopClient();
    }
}

// ---- the other commands
// --------------------------------------------------------------------------

struct Sent {
    // One request in the form the table below uses, both for what a case expects and for what the
    // log shows, so the two can be compared and printed alike.
    std::string method;
    std::string path;
    std::optional<std::string> body;  // nullopt: not compared
};

std::string Describe(const std::vector<Sent>& sent) {
    std::string text;
    for (const Sent& s : sent)
        text += "\n  " + s.method + " " + s.path + (s.body ? " " + *s.body : "");
    return text;
}

// Holds a repair at state 1001 until it is stopped.
Json RepairHeld() {
    // The rule has a single "reply" rather than a list of "replies": each poll gets the same
    // unfinished progress, and the repair cannot end by itself before the command under test
    // arrives.
    return Json::array(
        {{{"name", "repair progress"},
          {"method", "GET"},
          {"path", "/operations/repair/{uid}"},
          {"reply", {{"json", {{"state", 1001}, {"error", 0}, {"progress", 0.5}}}}}}});
}

// The background download pauses with `code` until it is resumed; the rest is the
// "backfill_pause" scenario's.
Json BackfillPausedWithCode(int code) {
    // The rule holds while "backfill_resumed_{uid}" is null; after the resume the scenario's own
    // replies take over and the download can finish. The first reply is an ordinary one, so the
    // download has been reported as started when the second brings the code.
    return Json::array(
        {{{"name", "backfill progress"},
          {"method", "GET"},
          {"path", "/operations/backfill/{uid}"},
          {"if", {{"backfill_resumed_{uid}", nullptr}}},
          {"replies",
           Json::array(
               {{{"json", {{"state", 1001}, {"error", 0}, {"progress", 0.25}, {"paused", false}}}},
                {{"json",
                  {{"state", 1001},
                   {"error", code},
                   {"progress", 0.25},
                   {"paused", true},
                   {"error_details", {{"reason", "disk"}}},
                   {"error_message", "Download paused: not enough disk space."}}}}})}}});
}

// Runs each command in a client of its own and checks it from four sides: the watched requests in
// their exact order, the events in relative order, the calls that must not appear, and whatever
// else the case's verify asks. To add a command, add a case whose act waits for its own outcome;
// the loop at the end does the rest.
TEST_F(ClientCommandsTest, EachCommandSendsItsRequestsAndRaisesItsEvents) {
    struct Case {
        const char* name;
        SimSetup setup;
        // (method, path) of the requests compared; a path ending in "/" is a prefix.
        std::vector<std::pair<std::string, std::string>> watch;
        bool fromStart;              // compare the whole log, not only what the command caused
        std::function<void()> act;   // the command(s), ending in a bounded wait for the outcome
        std::vector<Sent> requests;  // the watched requests, repeated polls written once
        std::vector<std::string> events;  // expected in this order
        std::vector<std::string> absent;  // calls that must not come
        std::function<void()> verify;     // more checks; may be empty
    };
    const std::string gameData = std::string("/game/") + kGame;
    SimSetup plain;
    SimSetup repairHeld;
    repairHeld.rules = RepairHeld();
    SimSetup backfillPause;
    backfillPause.scenario = "backfill_pause";
    // Code 5 is no error reply (those are 1, 2 and 2100 to 3003): the download is only paused.
    SimSetup backfillPause5 = backfillPause;
    // Replaces how the download pauses and keeps the rest of the scenario, which includes its
    // answer to the resume.
    backfillPause5.rules = BackfillPausedWithCode(5);
    SimSetup backfillPause2 = backfillPause;
    // The same pause with a code that counts as an error reply, so the download ends at the second
    // poll and there is nothing to resume.
    backfillPause2.rules = BackfillPausedWithCode(2);
    SimSetup optInRefused;
    // Applies once, and to the opt-in body alone: the first opt-in is refused with 2600, the next
    // is answered in the ordinary way, and other posts to "/agent" are not touched.
    optInRefused.rules = Json::array(
        {{{"name", "opt-in refused"},
          {"method", "POST"},
          {"path", "/agent"},
          {"match_body", {{"opt_in_feedback", true}}},
          {"times", 1},
          {"reply", {{"json", {{"error", 2600}, {"error_message", "Opt-in refused"}}}}}}});
    const std::string optInBody = "{\n\t\"opt_in_feedback\" : true\n}";
    // Written by a case's act and read by its verify. They live outside the table because both
    // lambdas refer to them; -1 is none of the expected results, so a value that was not set
    // shows.
    int handled = -1;
    int unanswered = -1;
    int refused = -1;

    const std::vector<Case> cases = {
        {"Register: the agent's result (1008), then the end (1009)",
         plain,
         {{"POST", "/register"}, {"GET", "/operations/register/"}},
         false,
         [&] {
             // The given JSON is passed on with its key spelled exactly as here, and the client
             // adds the uid to it.
             manager_->Register(kGame, R"({"instuctions_patch_url": "http://127.0.0.1:1/i"})");
             EXPECT_TRUE(events_.WaitFor("OnOperationStatus(sim_game,10,0)"));
         },
         {{"POST", "/register",
           "{\n\t\"instuctions_patch_url\" : \"http://127.0.0.1:1/i\",\n\t\"uid\" : "
           "\"sim_game\"\n}"},
          {"GET", "/operations/register/sim_game", ""}},
         {"OnRegisterResult(sim_game,1008)", "OnOperationStatus(sim_game,10,1)",
          "OnOperationStatus(sim_game,10,0)"},
         {},
         [&] {
             // The result has the game list and the product's data read again.
             EXPECT_EQ(WaitForRequests("GET", "/game", 2).size(), 2u);
             // Two in all: the read at the client's start and the one caused by the result.
             EXPECT_EQ(WaitForRequests("GET", gameData, 2).size(), 2u);
         }},
        {"RegisterWithInstructions: no uid, so the agent ends it at once",
         plain,
         {{"POST", "/register"}, {"GET", "/operations/register/"}},
         false,
         [&] {
             // The directory goes out as "C:/Games/Ostravel", with its backslashes turned and the
             // last one dropped. The product in the last argument does not appear in the body; it
             // names the target of the events.
             manager_->RegisterWithInstructions("osv", "http://127.0.0.1:1/i", "enUS", "EU",
                                                "C:\\Games\\Ostravel\\", kGame);
             EXPECT_TRUE(events_.WaitFor("OnOperationStatus(sim_game,10,0)"));
         },
         {{"POST", "/register",
           "{\n\t\"instructions_patch_url\" : \"http://127.0.0.1:1/i\",\n"
           "\t\"instructions_product\" : \"osv\",\n\t\"primary_locale_hint\" : \"enUS\",\n"
           "\t\"patch_region_hint\" : \"EU\",\n\t\"install_dir\" : \"C:/Games/Ostravel\"\n}"}},
         {"OnOperationStatus(sim_game,10,0)"},
         {"OnRegisterResult(sim_game,1008)", "OnOperationStatus(sim_game,10,1)"},
         nullptr},
        {"StartRepair",
         plain,
         {{"POST", "/repair"}, {"GET", "/operations/repair/"}},
         false,
         [&] {
             manager_->StartRepair(kGame, false);
             // The ended status comes after OnRepairComplete, so once it is seen the completion
             // has been recorded too.
             EXPECT_TRUE(events_.WaitFor("OnOperationStatus(sim_game,4,0)"));
         },
         {{"POST", "/repair", "{\"uid\":\"sim_game\"}"},
          {"GET", "/operations/repair/sim_game", ""}},
         {"OnOperationStatus(sim_game,4,1)", "OnRepairStarted(sim_game)",
          "OnRepairComplete(sim_game,false)", "OnOperationStatus(sim_game,4,0)"},
         {"OnRepairFailed(sim_game)"},
         nullptr},
        {"CancelRepair: the stop request, then status 2",
         repairHeld,
         {{"POST", "/repair"}, {"GET", "/operations/repair/"}, {"DELETE", "/operations/repair/"}},
         false,
         [&] {
             manager_->StartRepair(kGame, false);
             // The first poll shows that the agent took the job and that the client knows its
             // address, which the stop request needs.
             EXPECT_EQ(WaitForRequests("GET", "/operations/repair/sim_game").size(), 1u);
             manager_->CancelRepair(kGame);
             // A cancelled repair reports 2 and a stopped one 0, and each case lists the other's
             // status among the calls that must not come. Neither raises OnRepairComplete, unlike
             // a stopped backfill, which does raise its completion.
             EXPECT_TRUE(events_.WaitFor("OnOperationStatus(sim_game,4,2)"));
         },
         {{"POST", "/repair", "{\"uid\":\"sim_game\"}"},
          {"GET", "/operations/repair/sim_game", ""},
          {"DELETE", "/operations/repair/sim_game", ""}},
         {"OnOperationStatus(sim_game,4,1)", "OnRepairStarted(sim_game)",
          "OnOperationStatus(sim_game,4,2)"},
         {"OnOperationStatus(sim_game,4,0)", "OnRepairComplete(sim_game,false)"},
         nullptr},
        {"StopRepair: the stop request, then status 0",
         repairHeld,
         {{"POST", "/repair"}, {"GET", "/operations/repair/"}, {"DELETE", "/operations/repair/"}},
         false,
         [&] {
             manager_->StartRepair(kGame, false);
             // As with the cancel, the repair must be running before it is stopped; the two cases
             // differ in the command and the status alone.
             EXPECT_EQ(WaitForRequests("GET", "/operations/repair/sim_game").size(), 1u);
             manager_->StopRepair(kGame);
             EXPECT_TRUE(events_.WaitFor("OnOperationStatus(sim_game,4,0)"));
         },
         {{"POST", "/repair", "{\"uid\":\"sim_game\"}"},
          {"GET", "/operations/repair/sim_game", ""},
          {"DELETE", "/operations/repair/sim_game", ""}},
         {"OnOperationStatus(sim_game,4,1)", "OnRepairStarted(sim_game)",
          "OnOperationStatus(sim_game,4,0)"},
         {"OnOperationStatus(sim_game,4,2)", "OnRepairComplete(sim_game,false)"},
         nullptr},
        {"StartBackfill paused, stopped and started again: resumed with {\"paused\": false}",
         backfillPause5,
         {{"POST", "/backfill"},
          {"GET", "/operations/backfill/"},
          {"POST", "/operations/backfill/"},
          {"DELETE", "/operations/backfill/"}},
         false,
         [&] {
             manager_->StartBackfill(kGame, true);
             // A fatal failure leaves just this lambda. The loop goes on to compare the requests
             // and events, which then show how far the download came.
             ASSERT_TRUE(events_.WaitFor("OnError(sim_game,5)"));
             manager_->StopBackfill(kGame);
             // Waits until the stop is done, so that the start below finds a complete operation
             // and sends the resume instead of polling on.
             ASSERT_TRUE(events_.WaitFor("OnOperationStatus(sim_game,7,0)"));
             manager_->StartBackfill(kGame, true);
             // The stop raised the first completion; the second belongs to the resumed download.
             EXPECT_TRUE(events_.WaitFor("OnBackfillComplete(sim_game)", 2));
         },
         {{"POST", "/backfill", "{\"uid\":\"sim_game\",\"background_download\": true}"},
          {"GET", "/operations/backfill/sim_game", ""},
          {"DELETE", "/operations/backfill/sim_game", ""},
          {"POST", "/operations/backfill/sim_game", "{\"paused\": false}"},
          {"GET", "/operations/backfill/sim_game", ""}},
         {"OnOperationStatus(sim_game,7,1)", "OnBackfillStarted(sim_game)", "OnError(sim_game,5)",
          "OnOperationStatus(sim_game,7,0)", "OnBackfillComplete(sim_game)",
          "OnOperationStatus(sim_game,7,1)", "OnBackfillStarted(sim_game)",
          "OnErrorResolved(sim_game,5)", "OnOperationStatus(sim_game,7,0)",
          "OnBackfillComplete(sim_game)"},
         {},
         nullptr},
        {"StartBackfill paused with code 2, an error reply: the download ends there",
         backfillPause2,
         {{"POST", "/backfill"}, {"GET", "/operations/backfill/"}},
         false,
         [&] {
             manager_->StartBackfill(kGame, true);
             // OnError is the last call here: the error reply first reports the ended status and
             // the progress, and the message raises the error afterwards.
             EXPECT_TRUE(events_.WaitFor("OnError(sim_game,2)"));
         },
         {{"POST", "/backfill", "{\"uid\":\"sim_game\",\"background_download\": true}"},
          {"GET", "/operations/backfill/sim_game", ""}},
         {"OnOperationStatus(sim_game,7,1)", "OnBackfillStarted(sim_game)",
          "OnOperationStatus(sim_game,7,0)", "OnProgress(sim_game,7)", "OnError(sim_game,2)"},
         {"OnBackfillComplete(sim_game)"},
         [&] {
             // The unpaused poll and the one with code 2. A third would mean that the download
             // went on after its end.
             EXPECT_EQ(sim_test::FindRequests(Log(), "GET", "/operations/backfill/sim_game").size(),
                       2u);
         }},
        {"Uninstall of an unknown product: 404, OnError 2421, nothing more",
         plain,
         {{"DELETE", "/game/sim_missing"}},
         false,
         [&] {
             manager_->Uninstall("sim_missing");
             EXPECT_TRUE(events_.WaitFor("OnError(sim_missing,2421)"));
         },
         {{"DELETE", "/game/sim_missing", ""}},
         {"OnError(sim_missing,2421)"},
         {"OnGameRemoved(sim_missing)"},
         [&] {
             // An uninstall also sends a DELETE to "/install/". It is not in the watch list, so it
             // is counted here: sent once, even though the product is unknown.
             EXPECT_EQ(sim_test::FindRequests(Log(), "DELETE", "/install/sim_missing").size(), 1u);
             // Two DELETE requests went out, yet the failure is reported a single time.
             EXPECT_EQ(events_.Count("OnError(sim_missing,2421)"), 1u);
             for (const AgentErrorData& error : events_.Errors()) {
                 EXPECT_TRUE(error.details.empty());
                 EXPECT_TRUE(error.message.empty());
                 EXPECT_TRUE(error.flag);
             }
         }},
        {"Uninstall of an installed product: polled until it is gone",
         plain,
         {{"DELETE", gameData}, {"GET", "/operations/uninstall/"}},
         false,
         [&] {
             manager_->Uninstall(kGame);
             // OnGameRemoved is the outcome, so the number of polls before it does not matter; the
             // loop below writes them as one.
             EXPECT_TRUE(events_.WaitFor("OnGameRemoved(sim_game)"));
         },
         {{"DELETE", gameData, ""}, {"GET", "/operations/uninstall/sim_game", ""}},
         {"OnGameRemoved(sim_game)"},
         {},
         [&] {
             // The same extra DELETE as for the unknown product, again outside the watch list.
             EXPECT_EQ(sim_test::FindRequests(Log(), "DELETE", "/install/sim_game").size(), 1u);
             EXPECT_EQ(events_.Count("OnGameRemoved(sim_game)"), 1u);
         }},
        {"CreateShortcut: the title escaped in its body",
         plain,
         {{"POST", "/createshortcut"}},
         false,
         [&] {
             // Unescaped, the quotes in the title would end the JSON string early and break the
             // body.
             manager_->CreateShortcut(kGame, "Ostravel \"Beta\"");
             // The command raises no event that is compared here, so the request itself is the
             // thing to wait for.
             EXPECT_EQ(WaitForRequests("POST", "/createshortcut").size(), 1u);
         },
         {{"POST", "/createshortcut",
           "{\"uid\" : \"sim_game\",\"title\" : \"Ostravel \\\"Beta\\\"\"}"}},
         {},
         {},
         nullptr},
        {"SendLocalRequest: 0 handled, 2400 unanswered, the agent's code for an error reply",
         plain,
         {{"GET", "/game"}, {"GET", "/nowhere"}, {"POST", "/repair"}},
         false,
         [&] {
             // Each call waits for its result before the next is sent, which fixes the order of
             // the three requests in the log.
             handled = SendAndWait("/game", "");
             unanswered = SendAndWait("/nowhere", "");
             // The agent's code comes back as the result and is also raised as an error, aimed at
             // "__system__" rather than at the product; the product is found in the details.
             refused = SendAndWait("/repair", R"({"uid":"sim_broken"})");
         },
         {{"GET", "/game", ""},
          {"GET", "/nowhere", ""},
          {"POST", "/repair", R"({"uid":"sim_broken"})"}},
         {"OnError(__system__,2600)"},
         {},
         [&] {
             EXPECT_EQ(handled, 0);
             EXPECT_EQ(unanswered, 2400);
             EXPECT_EQ(refused, 2600);
             // A one-off GET "/game" is no game list.
             EXPECT_EQ(events_.Count("OnGameList(sim_game)"), 1u);
             const std::vector<AgentErrorData> errors = events_.Errors();
             // Also shows that the unanswered request, result 2400, raised no error; the single
             // entry belongs to the refused repair.
             ASSERT_EQ(errors.size(), 1u);
             EXPECT_EQ(errors[0].details, (std::map<std::string, std::string>{
                                              {"uid", "sim_broken"}, {"request", "/repair"}}));
             EXPECT_TRUE(errors[0].flag);
         }},
        {"SetBetaOptIn: sent again after a failure, never after a success",
         optInRefused,
         {{"POST", "/agent"}},
         true,
         [&] {
             // The constructor's opt-in is refused.
             ASSERT_TRUE(capture_->WaitFor("Main", ostv::log::LEVEL_ERROR,
                                           "Agent beta optin failed: 2600"));
             // The refused opt-in did not count as accepted, so the same call sends the request
             // again.
             manager_->SetBetaOptIn(true);
             ASSERT_TRUE(capture_->WaitFor("Main", ostv::log::LEVEL_INFO,
                                           "Agent opted into beta successfully"));
             // The flag is set just after that line, still in the callback on the policy
             // thread: once the thread has come round, the opt-in counts as accepted.
             ASSERT_NO_FATAL_FAILURE(Barrier());
             manager_->SetBetaOptIn(true);  // accepted already: nothing is sent
             // Gives a request that should not exist the chance to reach the log. Without this
             // wait, a third post could come too late to be noticed.
             ASSERT_NO_FATAL_FAILURE(Barrier());
         },
         {{"POST", "/agent", optInBody}, {"POST", "/agent", optInBody}},
         {"OnError(__system__,2600)"},
         {},
         [&] {
             // The accepted second try counts, whatever the first one brought.
             EXPECT_TRUE(manager_->IsOptedIn());
             // Each outcome logged once, at its level.
             EXPECT_EQ(capture_->MessagesStartingWith("Main", "Agent opted into beta"),
                       std::vector<std::string>{"Agent opted into beta successfully"});
             EXPECT_EQ(capture_->MessagesStartingWith("Main", "Agent beta optin failed"),
                       std::vector<std::string>{"Agent beta optin failed: 2600"});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(StartClient(c.setup));
        ASSERT_NO_FATAL_FAILURE(Settle());
        // Requests made while the client started and settled lie before this mark and are left
        // out. The opt-in case needs them, as its first request is sent by the constructor, and so
        // it starts at 0.
        const size_t mark = c.fromStart ? 0 : Log().size();
        c.act();
        // The act waited for one event or request; this lets the pass that produced it finish, so
        // that late calls and requests are compared as well.
        ASSERT_NO_FATAL_FAILURE(Barrier());

        const std::vector<Json> log = Log();
        std::vector<Sent> sent;
        for (size_t i = mark; i < log.size(); ++i) {
            const std::string method = Method(log[i]);
            const std::string path = Path(log[i]);
            const bool watched =
                std::any_of(c.watch.begin(), c.watch.end(), [&](const auto& watch) {
                    // With the final slash, "/operations/repair/" matches
                    // "/operations/repair/sim_game". Without it, "/repair" matches that path alone
                    // and not the polls of the job.
                    const std::string& pattern = watch.second;
                    const bool prefix = !pattern.empty() && pattern.back() == '/';
                    return method == watch.first &&
                           (prefix ? path.rfind(pattern, 0) == 0 : path == pattern);
                });
            if (!watched)
                continue;
            Sent entry{method, path, Body(log[i])};
            // A repeated poll is written once.
            if (!sent.empty() && method == "GET" && sent.back().method == "GET" &&
                sent.back().path == path) {
                // How often a job is polled depends on timing, so a run of GETs to one path
                // becomes one entry. A watched request in between ends the run: the resumed
                // backfill has its GET listed twice, before the DELETE and after the resume.
                // Requests that are not watched were skipped above and do not break a run.
                continue;
            }
            sent.push_back(entry);
        }
        // With different lengths the loop is not entered, so neither list is read past its end;
        // the message then shows both.
        bool same = sent.size() == c.requests.size();
        for (size_t i = 0; same && i < sent.size(); ++i) {
            // The method and path must match in each case; the body is compared where the case
            // gives one.
            same = sent[i].method == c.requests[i].method && sent[i].path == c.requests[i].path &&
                   (!c.requests[i].body || sent[i].body == c.requests[i].body);
        }
        EXPECT_TRUE(same) << "sent:" << Describe(sent) << "\nexpected:" << Describe(c.requests);

        const std::vector<std::string> calls = events_.Calls();
        SCOPED_TRACE("calls:" + Dump(calls));
        EXPECT_TRUE(InOrder(calls, c.events));
        // Meaningful because of the Barrier above: a call from the same pass has been recorded by
        // now.
        for (const std::string& call : c.absent)
            EXPECT_EQ(events_.Count(call), 0u) << call;
        // Has to run before StopClient, as the checks still ask the manager and wait for requests.
        // Cases without further checks leave it empty.
        if (c.verify)
            c.verify();
        StopClient();
    }
}

// ---- a start request the agent could not take ---------------------------------------------------

// The agent answers the first start request of each kind 503 ("unavailable"): the request was
// not handled, so the job never began. The request goes out again after the send loop's wait,
// without the engine giving the command once more, and the job runs: the agent takes it the
// second time.
TEST_F(ClientCommandsTest, AStartRequestTheAgentCouldNotTakeGoesOutAgainByItself) {
    // The table covers both commands of the engine and jobs the client starts itself. No case
    // calls Settle: the version check is one of the jobs refused here, and its case needs the
    // refusal still to be seen.
    struct Case {
        const char* name;
        std::function<void()> first;  // the command that meets the refusal; empty: none needed
        const char* path;
        int accepted;     // the status of the start request that goes through
        const char* end;  // the event that shows the job ran; null: none to wait for
    };
    const std::vector<Case> cases = {
        {"StartRepair", [&] { manager_->StartRepair(kGame, false); }, "/repair", 200,
         "OnRepairComplete(sim_game,false)"},
        {"StartBackfill", [&] { manager_->StartBackfill(kGame, true); }, "/backfill", 200,
         "OnBackfillComplete(sim_game)"},
        {"the version check made by the first report", nullptr, "/version", 200, nullptr},
        {"the install context's install",
         [&] {
             // The form is not answered, so InstallNew is not used: the first form already shows
             // that the second install request was taken. That request is accepted with 201, the
             // others with 200.
             EXPECT_TRUE(manager_->AddInstallContext(
                 AddContext(kNew, kPatchUrl, "osv", "deDE", "EU", INSTALL_TYPE_DISK)));
         },
         "/install", 201, "ctx.OnInstallFormRequest(sim_new)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimSetup setup;
        setup.scenario = "unavailable";
        ASSERT_NO_FATAL_FAILURE(StartClient(setup));
        if (c.first)
            c.first();
        // The command was given once, so the second request can come only from the client
        // repeating it.
        ASSERT_EQ(WaitForRequests("POST", c.path, 2).size(), 2u)
            << "the refused job was never asked for again";
        if (c.end != nullptr) {
            EXPECT_TRUE(events_.WaitFor(c.end));
        } else {
            // The version check has no event here to wait for. A GET on its address under
            // "/operations" shows instead that the accepted job is being polled.
            EXPECT_FALSE(
                WaitForRequests("GET", std::string("/operations") + c.path + "/" + kGame).empty())
                << "the job was never followed";
        }
        ASSERT_NO_FATAL_FAILURE(Barrier());
        // Compares the complete list, so a third request, sent although the second was accepted,
        // would fail as well.
        EXPECT_EQ(Statuses(sim_test::FindRequests(Log(), "POST", c.path)),
                  (std::vector<int>{503, c.accepted}));
        // A 503 is something to try again, not an error to report: the listeners must not hear of
        // the refusal.
        const std::vector<std::string> calls = events_.Calls();
        EXPECT_TRUE(std::none_of(calls.begin(), calls.end(), [](const std::string& call) {
            return call.rfind("OnError(", 0) == 0;
        })) << Dump(calls);
        StopClient();
    }
}

}  // namespace
}  // namespace Agent::ClientSim
