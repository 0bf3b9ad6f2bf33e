// Each scenario played through the script engine, exchange by exchange, as the client would
// meet it. What needs a process (children, tokens, a kept state file) is checked against the
// real program in agent_sim_test.cpp.
#include "tools/agent_sim/scenarios.h"

#include <gtest/gtest.h>

#include "tools/agent_sim/script_engine.h"

namespace AgentSim {
namespace {

// Serves both as the engine's "authorization" fact and as the header Send adds, so requests carry
// the value the script was told of, and the probe in the full run must return it.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// An aggregate, so the tables below fill it by position: a new field belongs at the end, with a
// default, or every row shifts.
struct Exchange {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    int status;
    // Matched as a subset at the top level only: extra members of the reply are ignored, but a
    // nested object or array must be equal as a whole. A value of nullptr means the member is
    // absent or null, and an empty object asks for no member at all.
    Json expect;  // members the reply must hold, with these values
    // GET /agent means two things: without the token it is the probe, with it the poll of the
    // agent's own update. Rows that want the probe must therefore say false here.
    bool withToken = true;
};

// GoogleTest builds a new fixture for each test, so engine state never passes from one test to the
// next. Within a test it builds up over all Play and Send calls.
class ScenarioTest : public ::testing::Test {
protected:
    // Takes the same comma-separated names as the command line. The ASSERTs leave only this
    // function, so a failed load is reported here while the calling test runs on.
    void Load(const std::string& names) {
        std::string text;
        std::string error;
        ASSERT_TRUE(ScenarioScriptText(names, &text, &error)) << error;
        ASSERT_TRUE(engine_.Load(text, &error)) << error;
        // Fixed values in place of those of a real process. The version and authorization given
        // here are the ones the probe rows expect back.
        engine_.SetFacts(Json{{"version", "1.0.0.1"},
                              {"pid", 4242},
                              {"user_id", "sim-user"},
                              {"authorization", kToken},
                              {"session", "sim-1"}},
                         Json{{"port", 1120}, {"home", "/home/u"}});
    }
    // Returns the reply unchecked. Tests call it directly when the reply may be no JSON object or
    // carries a fault, since Play would stop there.
    Reply Send(const char* method, const std::string& path, const std::string& body = "",
               bool withToken = true) {
        Request request;
        request.method = method;
        request.target = path;
        request.body = body;
        // Without the token the header is left out altogether rather than sent empty.
        if (withToken) {
            request.headers.emplace_back("Authorization", kToken);
        }
        return engine_.Answer(request);
    }
    // Sends the steps in order against one engine. Many replies depend on how often a request was
    // made before, so adding, removing or moving a row changes what later rows receive.
    void Play(const std::vector<Exchange>& exchanges) {
        for (const Exchange& step : exchanges) {
            SCOPED_TRACE(step.name);
            last_ = Send(step.method, step.path, step.body, step.withToken);
            // Not an ASSERT, so that after a wrong status the members are still compared. The rule
            // printed with it helps to find the part of the script that answered.
            EXPECT_EQ(last_.status, step.status) << last_.rule;
            // An empty body counts as {}, which lets rows for bare 400 or 503 replies pass with an
            // empty expectation. Parsing is told not to throw: broken JSON gives a discarded
            // value, which is no object and ends the play at the next line.
            const Json body =
                last_.body.empty() ? Json::object() : Json::parse(last_.body, nullptr, false);
            ASSERT_TRUE(body.is_object()) << last_.body;
            for (const auto& [member, value] : step.expect.items()) {
                // The null default is what makes an expected nullptr match a missing member.
                // value() throws on anything but an object, hence the ASSERT before it.
                EXPECT_EQ(body.value(member, Json()), value) << member << " in " << last_.body;
            }
        }
    }

    ScriptEngine engine_;
    // The reply to the last step played, for checks a table row can't express, such as spawn,
    // rotateToken, shutdown or members deep inside a form. Any further Play overwrites it.
    Reply last_;
};

// The uid decides the paths used afterwards: /operations/install/newgame for the polls and
// /game/newgame once installed.
const char* kInstallBody = R"({"uid": "newgame", "instructions_patch_url": "http://127.0.0.1:1/p",
    "instructions_product": "NG", "instructions_dataset": ["torrent", "mac", "newgame", "enUS"]})";
// The game_dir given here must come back later as install_dir, and it is the folder of the
// launched child's path. The tabs and line breaks check that a body with whitespace is understood.
const char* kAnswer = "{\n\t\"game_dir\" : \"/games/newgame\",\n\t\"eula\" : true\n}";

TEST_F(ScenarioTest, EveryScenarioLoadsAndNamesStack) {
    ASSERT_FALSE(Scenarios().empty());
    EXPECT_EQ(Scenarios().front().first, "default");
    for (const auto& [name, summary] : Scenarios()) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(summary.empty());
        EXPECT_TRUE(IsScenario(name));
        // Loads each scenario alone into the same engine, one after the other, so a script that
        // fails to parse is reported under its own name.
        Load(name);
    }
    Load("install_errors,complete_1004,version_not_playable");
    struct Case {
        const char* names;
        // The expected result of both functions: IsScenario and ScenarioScriptText have to agree
        // on every row. An empty part is unknown, so "" fails as one empty name and "default,"
        // fails for the empty part after its comma.
        bool known;
    } cases[] = {{"nope", false},
                 {"default,nope", false},
                 {"", false},
                 {"default,", false},
                 {"default,full_run", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names);
        EXPECT_EQ(IsScenario(c.names), c.known);
        std::string text;
        std::string error;
        EXPECT_EQ(ScenarioScriptText(c.names, &text, &error), c.known);
        // The error text is filled exactly when the call fails; a known name must leave it empty.
        EXPECT_EQ(error.empty(), c.known);
    }
}

// One engine goes through a whole client run. Repeated GETs of one path are successive polls: the
// version check gives 1003 and then 1004, the install 1001, 1003, 1005 and 1200.
TEST_F(ScenarioTest, FullRunPlaysEveryStepInOrder) {
    Load("full_run");
    const std::string optIn = "{\n\t\"opt_in_feedback\" : true\n}";
    // The probe and the opt-in come before the agent's update is polled and must not use up one of
    // its polls: the first GET /agent with the token still gets 1001. The install's polls likewise
    // start at 1001 after the form answer, and only then is newgame looked for in the game list.
    Play({
        {"probe",
         "GET",
         "/agent",
         "",
         200,
         {{"version", "1.0.0.1"}, {"authorization", kToken}},
         false},
        {"opt-in", "POST", "/agent", optIn, 200, Json::object()},
        {"game list", "GET", "/game", "", 200, {{"sim_game", {{"link", "/game/sim_game"}}}}},
        {"game data",
         "GET",
         "/game/sim_game",
         "",
         200,
         {{"playable", true}, {"operations", Json::array()}, {"current_version", 10000}}},
        {"version",
         "POST",
         "/version",
         R"({"uid":"sim_game"})",
         200,
         {{"response_uri", "/operations/version/sim_game"}}},
        {"version checking", "GET", "/operations/version/sim_game", "", 200, {{"state", 1003}}},
        {"version answer",
         "GET",
         "/operations/version/sim_game",
         "",
         200,
         {{"state", 1004}, {"playable", true}, {"local_version", "1.0.0.0"}}},
        {"agent update attach", "GET", "/agent", "", 200, {{"state", 1001}}},
        {"agent update poll", "GET", "/agent", "", 200, {{"state", 1005}}},
        {"agent update done", "GET", "/agent", "", 200, {{"state", 1200}}},
        {"install",
         "POST",
         "/install",
         kInstallBody,
         201,
         {{"response_uri", "/operations/install/newgame"}}},
        {"form answer",
         "POST",
         "/operations/install/newgame",
         kAnswer,
         200,
         {{"response_uri", "/operations/install/newgame"}}},
        {"poll 1", "GET", "/operations/install/newgame", "", 200, {{"state", 1001}}},
        {"poll 2", "GET", "/operations/install/newgame", "", 200, {{"state", 1003}}},
        {"poll 3", "GET", "/operations/install/newgame", "", 200, {{"state", 1005}}},
        {"poll done",
         "GET",
         "/operations/install/newgame",
         "",
         200,
         {{"state", 1200}, {"install_dir", "/games/newgame"}, {"playable", true}}},
        {"installed product listed",
         "GET",
         "/game",
         "",
         200,
         {{"newgame", {{"link", "/game/newgame"}}}}},
        {"game session",
         "POST",
         "/gamesession",
         R"({"uid": "newgame"})",
         200,
         {{"response_uri", "/operations/gamesession/newgame"}}},
    });
    // The launch asks its host for a child; its polls report it while the host keeps it listed.
    ASSERT_TRUE(last_.spawn);
    // The engine starts no process itself. It names the variable and member under which the host
    // is to record the child, and the calls below do the host's part by hand with the same two
    // names.
    EXPECT_EQ(last_.spawn->var, "sessions_newgame");
    EXPECT_EQ(last_.spawn->member, "session_0");
    EXPECT_EQ(last_.spawn->lifetimeMs, 6000u);
    // This is the game_dir from the form answer, followed by newgame.
    EXPECT_EQ(last_.spawn->record["launch_path"], "/games/newgame/newgame");
    // Plays the host reporting a started child. The pid is made up here, and the next poll has to
    // return this record unchanged as session_0.
    engine_.SetVarMember("sessions_newgame", "session_0",
                         Json{{"pid", 777}, {"launch_path", "/games/newgame/newgame"}});
    Play({
        {"session running",
         "GET",
         "/operations/gamesession/newgame",
         "",
         200,
         {{"session_0", {{"pid", 777}, {"launch_path", "/games/newgame/newgame"}}}}},
    });
    // Plays the host noticing that the child has ended.
    engine_.RemoveVarMember("sessions_newgame", "session_0");
    Play({
        {"no sessions left", "GET", "/operations/gamesession/newgame", "", 200, Json::object()},
        {"goodbye", "DELETE", "/agent", "", 200, Json::object()},
    });
    // The DELETE of /agent is answered like any request; the wish to stop is only a flag on the
    // reply for the host to act on.
    EXPECT_EQ(last_.shutdown, true);
}

TEST_F(ScenarioTest, DefaultKindsOfJob) {
    Load("default");
    // The order matters around the uninstall: repair and update need sim_game installed, and after
    // the second uninstall poll it is gone, so the same DELETE that gave 200 now gives 404 with
    // error 2421. Kinds of job differ in their replies: repair ends at state 1009, while register
    // reports under "status" instead of "state". A register without a uid has no job to poll, so
    // response_uri must be missing. The sim_broken failure arrives with status 200 and is visible
    // only in the body.
    Play({
        {"repair",
         "POST",
         "/repair",
         R"({"uid":"sim_game"})",
         200,
         {{"response_uri", "/operations/repair/sim_game"}}},
        {"repair running", "GET", "/operations/repair/sim_game", "", 200, {{"state", 1001}}},
        {"repair done", "GET", "/operations/repair/sim_game", "", 200, {{"state", 1009}}},
        {"register without uid: final",
         "POST",
         "/register",
         R"({ "instructions_patch_url" : "http://127.0.0.1:1/p" })",
         200,
         {{"result_uri", "/game"}, {"response_uri", nullptr}}},
        {"register",
         "POST",
         "/register",
         R"({"install_dir": "/g", "uid": "reg"})",
         200,
         {{"response_uri", "/operations/register/reg"}}},
        {"register waiting", "GET", "/operations/register/reg", "", 200, {{"status", 1008}}},
        {"register finished",
         "GET",
         "/operations/register/reg",
         "",
         200,
         {{"status", 1009}, {"result_uri", "/game/reg"}}},
        {"update of an installed product",
         "POST",
         "/update",
         R"({"uid":"sim_game"})",
         200,
         {{"response_uri", "/operations/update/sim_game"}}},
        {"update phase", "GET", "/operations/update/sim_game", "", 200, {{"state", 1002}}},
        {"uninstall",
         "DELETE",
         "/game/sim_game",
         "",
         200,
         {{"response_uri", "/operations/uninstall/sim_game"}}},
        {"uninstall running",
         "GET",
         "/operations/uninstall/sim_game",
         "",
         200,
         {{"uninstall_complete", false}}},
        {"uninstall done",
         "GET",
         "/operations/uninstall/sim_game",
         "",
         200,
         {{"uninstall_complete", true}}},
        {"gone from the list", "GET", "/game", "", 200, {{"sim_game", nullptr}}},
        {"unknown product",
         "DELETE",
         "/game/sim_game",
         "",
         404,
         {{"error", 2421}, {"error_details", {{"uid", "sim_game"}}}}},
        {"delete install resources", "DELETE", "/install/sim_game", "", 200, Json::object()},
        {"shortcut", "POST", "/createshortcut", R"({"uid" : "client","title" : "T"})", 200,
         Json::object()},
        {"error reply",
         "POST",
         "/repair",
         R"({"uid":"sim_broken"})",
         200,
         {{"error", 2600}, {"error_message", "  Scripted failure of repair for sim_broken.  "}}},
    });
    // Jobs listed in the game data come from a variable.
    std::string error;
    // The variable's name is "jobs_" followed by the uid, here client. Merging adds it to the
    // running script without loading that again.
    ASSERT_TRUE(engine_.MergeVars(R"({"jobs_client": [{"install": "/operations/install/client"}]})",
                                  &error));
    Play({{"jobs listed",
           "GET",
           "/game/client",
           "",
           200,
           {{"operations", Json::parse(R"([{"install": "/operations/install/client"}])")}}}});
}

// A refused answer gets 201 and a form, like a new request for input; an accepted one gets 200 and
// no form.
TEST_F(ScenarioTest, FormRefusedOnceWithACorrectedForm) {
    Load("install_form_retry");
    Play({
        {"install", "POST", "/install", kInstallBody, 201, Json::object()},
        {"first answer refused",
         "POST",
         "/operations/install/newgame",
         kAnswer,
         201,
         {{"response_uri", "/operations/install/newgame"}}},
    });
    // Play compares nested objects whole, so the single form members are picked out of the last
    // body here.
    const Json form = Json::parse(last_.body)["form"];
    EXPECT_EQ(form["game_dir"]["error"], 1);
    EXPECT_EQ(form["game_dir"]["game_dir"], "/games/newgame");  // what the answer asked for
    // This is 2 to the power of 31, one more than a signed 32-bit integer holds, so it also shows
    // that the size passes through unclipped.
    EXPECT_EQ(form["game_dir"]["required_space"], 2147483648);
    // Taken from the answer, as the folder is: kAnswer sent true.
    EXPECT_EQ(form["eula"]["eula"], true);
    EXPECT_EQ(form["finalized"], false);
    // The refusal is counted per product. newgame has used up its own, so the same answer now
    // passes, while the first answer for "other" is refused.
    Play({
        {"second answer accepted",
         "POST",
         "/operations/install/newgame",
         kAnswer,
         200,
         {{"response_uri", "/operations/install/newgame"}, {"form", nullptr}}},
        {"polls go on", "GET", "/operations/install/newgame", "", 200, {{"state", 1001}}},
        {"another product is refused once too", "POST", "/operations/install/other", "{}", 201,
         Json::object()},
    });
    // The body "{}" held no eula, so the form shows false, where the earlier answer gave true.
    EXPECT_EQ(Json::parse(last_.body)["form"]["eula"]["eula"], false);
}

// Two overlays act on one job: install_errors puts errors into the polls and complete_1004 changes
// the final state from 1200 to 1004, for the agent's own update as well.
TEST_F(ScenarioTest, ProgressCarriesErrorsThenCompletes) {
    Load("install_errors,complete_1004");
    // The errors don't end the job. Polls give state and error as 1001/0, 1001/5, 1003/3, 1005/0
    // and 1004/0, so the client sees an error come, change and clear while the states advance. The
    // message must keep its leading spaces and line break exactly.
    Play({
        {"install", "POST", "/install", kInstallBody, 201, Json::object()},
        {"answer", "POST", "/operations/install/newgame", kAnswer, 200, Json::object()},
        {"no error",
         "GET",
         "/operations/install/newgame",
         "",
         200,
         {{"state", 1001}, {"error", 0}}},
        {"error 5",
         "GET",
         "/operations/install/newgame",
         "",
         200,
         {{"state", 1001},
          {"error", 5},
          {"error_details", {{"reason", "disk"}, {"uid", "newgame"}}},
          {"error_message", "  Not enough disk space.\n"}}},
        {"error 3", "GET", "/operations/install/newgame", "", 200, {{"state", 1003}, {"error", 3}}},
        {"resolved",
         "GET",
         "/operations/install/newgame",
         "",
         200,
         {{"state", 1005}, {"error", 0}}},
        {"done at 1004",
         "GET",
         "/operations/install/newgame",
         "",
         200,
         {{"state", 1004}, {"error", 0}}},
        {"agent update", "GET", "/agent", "", 200, {{"state", 1001}}},
        {"agent update", "GET", "/agent", "", 200, {{"state", 1005}}},
        {"agent update done at 1004", "GET", "/agent", "", 200, {{"state", 1004}}},
    });
}

TEST_F(ScenarioTest, VersionSaysNotPlayable) {
    Load("version_not_playable");
    // While the check is at 1003 there is no verdict, so playable must be missing or null rather
    // than false. A second POST /version sets the polls back, and the next one is 1003 again
    // instead of staying at 1004.
    Play({
        {"version", "POST", "/version", R"({"uid":"sim_game"})", 200, Json::object()},
        {"checking",
         "GET",
         "/operations/version/sim_game",
         "",
         200,
         {{"state", 1003}, {"playable", nullptr}}},
        {"answer",
         "GET",
         "/operations/version/sim_game",
         "",
         200,
         {{"state", 1004}, {"playable", false}}},
        {"game data agrees", "GET", "/game/sim_game", "", 200, {{"playable", false}}},
        {"a new check starts over", "POST", "/version", R"({"uid":"sim_game"})", 200,
         Json::object()},
        {"checking again", "GET", "/operations/version/sim_game", "", 200, {{"state", 1003}}},
    });
    std::string error;
    // A variable named "playable_" plus the uid decides for that product alone and goes before the
    // scenario's general false.
    ASSERT_TRUE(engine_.MergeVars(R"({"playable_sim_game": true})", &error));
    Play(
        {{"one product's own value wins", "GET", "/game/sim_game", "", 200, {{"playable", true}}}});
}

TEST_F(ScenarioTest, BackfillPausesUntilResumed) {
    Load("backfill_pause");
    const std::string start = R"({"uid":"sim_game","background_download": true})";
    // Kept in a variable because it is played twice, first on a fresh engine and again after a
    // finished job. The third poll shows that further polling alone doesn't lift the pause.
    const std::vector<Exchange> untilPaused = {
        {"backfill",
         "POST",
         "/backfill",
         start,
         200,
         {{"response_uri", "/operations/backfill/sim_game"}}},
        {"running",
         "GET",
         "/operations/backfill/sim_game",
         "",
         200,
         {{"state", 1001}, {"error", 0}, {"paused", false}}},
        {"paused",
         "GET",
         "/operations/backfill/sim_game",
         "",
         200,
         {{"state", 1001}, {"error", 5}, {"paused", true}}},
        {"stays paused",
         "GET",
         "/operations/backfill/sim_game",
         "",
         200,
         {{"error", 5}, {"paused", true}}},
    };
    Play(untilPaused);
    // Only this POST to the job's own path clears the pause. The job then goes on at 0.75 instead
    // of from the beginning, and the poll after that ends it at 1009.
    Play({
        {"resume",
         "POST",
         "/operations/backfill/sim_game",
         R"({"paused": false})",
         200,
         {{"response_uri", "/operations/backfill/sim_game"}, {"error", 0}, {"paused", false}}},
        {"running again",
         "GET",
         "/operations/backfill/sim_game",
         "",
         200,
         {{"state", 1001}, {"error", 0}, {"progress", 0.75}}},
        {"done",
         "GET",
         "/operations/backfill/sim_game",
         "",
         200,
         {{"state", 1009}, {"error", 0}, {"background_download_complete", true}}},
    });
    // A new background download pauses again from the start.
    Play(untilPaused);
}

// The 401 comes with a flag asking the host to change the token. There is no host here and the
// facts stay as they were, so the second request is served with the same kToken, and the flag must
// not be raised again.
TEST_F(ScenarioTest, TokenRotatedOnce) {
    Load("token_rotation");
    Play({{"game list refused", "GET", "/game", "", 401, Json::object()}});
    EXPECT_TRUE(last_.rotateToken);
    Play({{"then served", "GET", "/game", "", 200, {{"client", {{"link", "/game/client"}}}}}});
    EXPECT_FALSE(last_.rotateToken);
}

TEST_F(ScenarioTest, RejectedTwiceThenServed) {
    Load("rejected_twice");
    // Rejections are counted apart: the refused version request between install 1 and install 2
    // doesn't bring the install any nearer to success, and the uninstall starts its own count of
    // two. Form answers, the opt-in and the stop of a running job pass at once, though they use
    // POST and DELETE too.
    Play({
        {"install 1", "POST", "/install", kInstallBody, 400, Json::object()},
        {"version of another product", "POST", "/version", R"({"uid":"sim_game"})", 400,
         Json::object()},
        {"install 2", "POST", "/install", kInstallBody, 400, Json::object()},
        {"install 3 goes through", "POST", "/install", kInstallBody, 201, Json::object()},
        {"the form answer is not a start request", "POST", "/operations/install/newgame", kAnswer,
         200, Json::object()},
        {"nor is the opt-in", "POST", "/agent", "{\n\t\"opt_in_feedback\" : true\n}", 200,
         Json::object()},
        {"uninstall 1", "DELETE", "/game/sim_game", "", 400, Json::object()},
        {"uninstall 2", "DELETE", "/game/sim_game", "", 400, Json::object()},
        {"uninstall 3 goes through",
         "DELETE",
         "/game/sim_game",
         "",
         200,
         {{"response_uri", "/operations/uninstall/sim_game"}}},
        {"a stop request is not rejected",
         "DELETE",
         "/operations/install/newgame",
         "",
         200,
         {{"state", 1000}}},
    });
}

TEST_F(ScenarioTest, UnavailableOnce) {
    Load("unavailable");
    // Repair and game session are each refused once on their own, so the repair that got through
    // doesn't spare the game session its 503. Reading the game list is not affected.
    Play({
        {"repair 1", "POST", "/repair", R"({"uid":"sim_game"})", 503, Json::object()},
        {"repair 2",
         "POST",
         "/repair",
         R"({"uid":"sim_game"})",
         200,
         {{"response_uri", "/operations/repair/sim_game"}}},
        {"game session 1", "POST", "/gamesession", R"({"uid":"sim_game"})", 503, Json::object()},
        {"game list is served", "GET", "/game", "", 200, Json::object()},
    });
}

TEST_F(ScenarioTest, CrashMidInstallAndGoOnFromTheKeptState) {
    Load("install_crash");
    // Tells the host that the state must outlive the process, which going on after the crash
    // depends on.
    EXPECT_TRUE(engine_.KeepState());
    Play({
        {"install", "POST", "/install", kInstallBody, 201, Json::object()},
        {"answer", "POST", "/operations/install/newgame", kAnswer, 200, Json::object()},
        {"poll 1", "GET", "/operations/install/newgame", "", 200, {{"state", 1001}}},
    });
    // Sent directly because only the exit code matters; the body of a reply that ends the process
    // is not examined.
    Reply crash = Send("GET", "/operations/install/newgame");
    EXPECT_EQ(crash.exitCode, 9);
    // The relaunched stand-in: the same script, the state of the one that died.
    const Json state = Json::parse(engine_.ExportState().dump());
    ScriptEngine relaunched;
    std::string error;
    std::string text;
    ASSERT_TRUE(ScenarioScriptText("install_crash", &text, &error));
    // The script is loaded first and the old state then laid over it.
    ASSERT_TRUE(relaunched.Load(text, &error)) << error;
    ASSERT_TRUE(relaunched.ImportState(state, &error)) << error;
    // Asks the second engine, which Send can't reach, as that always uses engine_.
    auto poll = [&] {
        Request request;
        request.method = "GET";
        request.target = "/operations/install/newgame";
        return Json::parse(relaunched.Answer(request).body, nullptr, false);
    };
    // The series goes on where it stopped: 1001 was given before the crash, so 1003 follows. The
    // poll that crashed used up no state, and the crash isn't repeated.
    EXPECT_EQ(poll()["state"], 1003);
    EXPECT_EQ(poll()["state"], 1005);
    const Json done = poll();
    EXPECT_EQ(done["state"], 1200);
    EXPECT_EQ(done["install_dir"], "/games/newgame");  // the answer given before the crash
}

TEST_F(ScenarioTest, RunningJobsAreListedAndTheUpdateEnds) {
    Load("running_jobs");
    // Arrays are compared in order, so the jobs must be listed as update, move, modify, and the
    // remaining two must keep their order.
    const Json all = Json::parse(R"([{"update": "/operations/update/sim_game"},
                                     {"move": "/operations/move/sim_game"},
                                     {"modify": "/operations/modify/sim_game"}])");
    const Json left = Json::parse(R"([{"move": "/operations/move/sim_game"},
                                      {"modify": "/operations/modify/sim_game"}])");
    // The finishing poll already leaves the update out of its own operations, and the game data
    // must then show the same two jobs. The list belongs to sim_game alone: client has none.
    Play({
        {"jobs listed", "GET", "/game/sim_game", "", 200, {{"operations", all}}},
        {"attach", "GET", "/operations/update/sim_game", "", 200, {{"state", 1002}}},
        {"poll", "GET", "/operations/update/sim_game", "", 200, {{"state", 1002}}},
        {"done",
         "GET",
         "/operations/update/sim_game",
         "",
         200,
         {{"state", 1200}, {"operations", left}}},
        {"only move and modify stay", "GET", "/game/sim_game", "", 200, {{"operations", left}}},
        {"other products list none",
         "GET",
         "/game/client",
         "",
         200,
         {{"operations", Json::array()}}},
    });
}

TEST_F(ScenarioTest, AgentUpdateGone) {
    Load("agent_update_gone");
    // Both rows are GET /agent and differ only in the token, so the 404 must depend on it: a
    // client can still find the agent while its update job is unknown.
    Play({
        {"the probe still answers", "GET", "/agent", "", 200, {{"version", "1.0.0.1"}}, false},
        {"the self-update is unknown", "GET", "/agent", "", 404, Json::object()},
    });
}

TEST_F(ScenarioTest, EachFaultScenarioFaultsItsOneRequestAndLeavesTheOthers) {
    // The defaults describe a normal reply, so a row lists fields only up to its fault. The
    // install_poll_500 row, for example, reads: no delay, no cut, no exit, no drop, status 500.
    struct Case {
        const char* scenario;
        const char* method;
        const char* path;
        bool withToken;
        // The fault: a delay, a cut after bytes, an exit code, a drop, or a status.
        uint32_t delayMs = 0;
        // Minus one means the reply is sent whole; 4 means the connection closes after four bytes.
        int64_t closeAfter = -1;
        // Minus one stands for a reply without an exit code, matching the value_or(-1) below.
        int exitCode = -1;
        bool drop = false;
        int status = 200;
    };
    const Case cases[] = {
        {"probe_stall", "GET", "/agent", false, 600000},
        {"probe_exit", "GET", "/agent", false, 0, -1, 9},
        {"game_list_dropped", "GET", "/game", true, 0, -1, -1, true},
        {"game_data_garbled", "GET", "/game/sim_game", true},
        {"install_poll_exit", "GET", "/operations/install/sim_new", true, 0, -1, 9},
        {"install_poll_stall", "GET", "/operations/install/sim_new", true, 600000},
        {"install_poll_cut", "GET", "/operations/install/sim_new", true, 0, 4},
        {"install_poll_500", "GET", "/operations/install/sim_new", true, 0, -1, -1, false, 500},
        {"agent_update_stall", "GET", "/agent", true, 600000},
        {"agent_update_cut", "GET", "/agent", true, 0, 4},
        {"agent_update_500", "GET", "/agent", true, 0, -1, -1, false, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        Load(c.scenario);
        // The faulted request is the first one after loading. The install polls ask for sim_new
        // without any earlier POST /install, so the fault must not depend on a started job.
        const Reply reply = Send(c.method, c.path, "", c.withToken);
        EXPECT_EQ(reply.delayMs, c.delayMs);
        EXPECT_EQ(reply.closeAfter, c.closeAfter);
        EXPECT_EQ(reply.exitCode.value_or(-1), c.exitCode);
        EXPECT_EQ(reply.drop, c.drop);
        EXPECT_EQ(reply.status, c.status);
        // This fault is in the body alone: delay, cut, exit, drop and status are all expected as
        // normal, so the row can't show it and it is checked here.
        if (std::string(c.scenario) == "game_data_garbled") {
            EXPECT_FALSE(Json::parse(reply.body, nullptr, false).is_object()) << reply.body;
        }
        // The requests of the other faults go on as in a normal run.
        const Reply listed = Send("GET", "/game");
        // For game_list_dropped this is the faulted request itself, so its second reply is left
        // unchecked.
        if (!c.drop) {
            EXPECT_EQ(listed.status, 200);
            EXPECT_FALSE(listed.drop);
        }
        // Cases without a token fault the probe itself, so they are skipped. For the agent_update
        // cases this shows that the fault hits only GET /agent with the token, and not the probe
        // on the same path.
        if (c.withToken) {
            const Reply probe = Send("GET", "/agent", "", false);
            EXPECT_EQ(probe.status, 200);
            EXPECT_EQ(probe.delayMs, 0u);
            EXPECT_FALSE(probe.exitCode.has_value());
        }
    }
}

}  // namespace
}  // namespace AgentSim
