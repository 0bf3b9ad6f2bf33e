// The stand-in as the agent client meets it: a real process started from a laid-out bundle in a
// temporary folder, spoken to over HTTP and the named pipes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "tools/agent_sim/script_engine.h"
#include "tools/agent_sim/sim_options.h"
#include "tools/agent_sim/sim_test_support.h"

namespace sim_test {
namespace {

namespace fs = std::filesystem;

class AgentSimTest : public SimFixture {};

// Finds a port by binding a loopback socket with sin_port left at zero, which makes the kernel
// choose an unused one, and reading the choice back with getsockname(). The socket is closed
// before returning so that the process started next can bind the port itself. The result is in
// host byte order, ready to be printed into an argument.
uint16_t FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // getsockname() reads this as the size of the buffer and overwrites it with the size of the
    // address, so it has to be set before the call.
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// The fixture has laid the bundle out before the body runs, so this test starts no process and
// looks just at the files: where the executable is, that it may be run, and that Info.plist names
// it.
TEST_F(AgentSimTest, BundleIsLaidOutAsTheClientLooksForIt) {
    EXPECT_EQ(bundle_, dir_.File("Agent.app"));
    std::string executable;
    ASSERT_TRUE(AgentSim::BundleExecutable(bundle_, &executable));
    EXPECT_EQ(executable, bundle_ + "/Contents/MacOS/agent-sim");
    struct stat info {};
    ASSERT_EQ(stat(executable.c_str(), &info), 0);
    // Without the owner's execute bit the file could be present and correct and still not start.
    EXPECT_TRUE(info.st_mode & S_IXUSR);
    // The match is on exact text, newline and tab included, so a change in how the plist is
    // indented fails here even if its meaning stays the same.
    EXPECT_NE(ReadFile(bundle_ + "/Contents/Info.plist")
                  .find("<key>CFBundleExecutable</key>\n\t<string>agent-sim</string>"),
              std::string::npos);
    // No temporary file of the layout stays behind.
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
        EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();
    }
}

// The port is picked by the test and passed in because waiting for the port file would prove
// nothing about the order. Knowing the number beforehand lets the test send requests while the
// process is still starting and look at the file as soon as one is answered.
TEST_F(AgentSimTest, PortFileIsWrittenBeforeAnyRequestIsServed) {
    const uint16_t port = FreePort();
    std::string error;
    ASSERT_TRUE(
        process_.Start(bundle_, {"--log=" + logPath_, "--port=" + std::to_string(port)}, &error))
        << error;
    // Knock until the first reply: by then the port file must be there, naming that port.
    const uint64_t deadline = NowMs() + kBoundMs;
    HttpResult reply;
    // Three things end the loop: a 200, the time limit, or the process ending early. In the last
    // two cases the reply is not a 200, so the assertion after the loop reports it instead of the
    // test hanging.
    while (NowMs() < deadline && process_.running()) {
        reply = Http(port, "GET", "/agent");
        if (reply.status == 200) {
            break;
        }
        // The pause is short on purpose: the sooner the first reply is noticed, the less time a
        // port file written too late has to appear before it is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(reply.status, 200);
    // The file holds the decimal port and one newline, nothing else; port 50123 gives "50123\n".
    EXPECT_EQ(ReadFile(PortFile()), std::to_string(port) + "\n");
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);
    }
    // The pipes follow the bundle's path and the port.
    port_ = port;
    // The same process is reachable under two names, one carrying the port and one without it.
    // Both are made by adding to the bundle's path, so they lie beside the bundle and not inside
    // it.
    EXPECT_TRUE(fs::exists(dir_.File("Agent.app." + std::to_string(port) + ".pipe")));
    EXPECT_TRUE(fs::exists(dir_.File("Agent.app.pipe")));
}

// Reads the probe reply by scanning its text, not by parsing it as JSON, so spacing matters as
// well as content. The three settings arrive in a single argument separated by newlines, and two
// of them are followed to where they come out: the session in the probe reply and the locale in
// the game data.
TEST_F(AgentSimTest, ProbeReplyReadsWithTheClientsTextScan) {
    // The launcher passes everything as one argument of lines.
    Launch({"--locale=deDE\n--session=sess-42\n--switcherbeta"});
    HttpResult reply = Http(port_, "GET", "/agent", "", {{"PID", "1234"}});
    ASSERT_EQ(reply.status, 200);
    // Pins the one space after the colon, which a JSON parser would not care about but a text scan
    // may.
    EXPECT_NE(reply.body.find("\"version\": \""), std::string::npos) << reply.body;
    std::string version, token, session, user;
    long pid = 0;
    ASSERT_TRUE(ScanString(reply.body, "version", &version));
    ASSERT_TRUE(ScanPid(reply.body, &pid));
    ASSERT_TRUE(ScanString(reply.body, "authorization", &token));
    ASSERT_TRUE(ScanString(reply.body, "session", &session));
    ASSERT_TRUE(ScanString(reply.body, "user_id", &user));
    EXPECT_EQ(version, "1.0.0.1");
    EXPECT_EQ(pid, process_.pid());
    EXPECT_EQ(token.size(), 32u);
    // Together with the size check this fixes the form of a generated token: 32 lower-case
    // hexadecimal digits.
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(session, "sess-42");
    EXPECT_EQ(user, std::to_string(::getuid())) << "the user it runs as, unless a setting says";
    // The locale reached the script's placeholders.
    EXPECT_EQ(Http(port_, "GET", "/game/sim_game").JsonBody()["selected_locale"], "deDE");
}

// Gives the same settings in more than one place to show which place wins. agent_version is in the
// bundle and on the command line, user_id in the bundle and the environment's file, while
// authorization and session each come from one place. Each value differs, so the reply tells which
// source it came from.
TEST_F(AgentSimTest, SettingsAsSeparateArgumentsAndFromTheBundleAndEnvironment) {
    std::string error;
    // Lays the bundle out again over the fixture's one, this time with settings inside. It has to
    // happen before Launch(), which starts whatever bundle_ then names.
    ASSERT_TRUE(AgentSim::LayOutBundle(AGENT_SIM_EXECUTABLE, dir_.path(),
                                       Json{{"agent_version", "2.0"}, {"user_id", "from-bundle"}},
                                       &bundle_, &error))
        << error;
    const std::string config = dir_.File("env.json");
    WriteFile(config, R"({"user_id": "from-environment", "authorization": "tok"})");
    {
        // The variable holds the path of the settings file, not the settings. It is needed just
        // while Launch() runs, since a started process keeps the environment it was given; the
        // inner scope keeps it from the rest of the test.
        ostv::testing::ScopedEnv variable(AgentSim::kConfigVariable, config.c_str());
        Launch({"--session=by-hand", "--agent-version=3.0"});
    }
    std::string body = Http(port_, "GET", "/agent").body;
    std::string value;
    ASSERT_TRUE(ScanString(body, "version", &value));
    EXPECT_EQ(value, "3.0");  // the command line wins over the bundle
    ASSERT_TRUE(ScanString(body, "user_id", &value));
    EXPECT_EQ(value, "from-environment");  // the environment wins over the bundle
    ASSERT_TRUE(ScanString(body, "authorization", &value));
    EXPECT_EQ(value, "tok");
    ASSERT_TRUE(ScanString(body, "session", &value));
    EXPECT_EQ(value, "by-hand");
}

// Plants a port file before the launch, as a run that ended badly would leave it. If the leftover
// were read as the new process's file, port_ would become 1 and the request after it would go to
// the wrong place.
TEST_F(AgentSimTest, StalePortFileOfACrashedRunIsNotTakenForTheNewOne) {
    WriteFile(PortFile(), "1\n");
    Launch();
    EXPECT_NE(port_, 1);
    EXPECT_EQ(Http(port_, "GET", "/agent").status, 200);
}

// Moves the port file out of the folder that holds the bundle. The process learns the folder from
// its argument, and Start() is given the full path of the file as well, since WaitForPort() takes
// no path and must know where to look.
TEST_F(AgentSimTest, PortFileFolderIsSettable) {
    TempFolder other{"ostv-sim"};
    std::string error;
    ASSERT_TRUE(process_.Start(bundle_, {"--port-file-dir=" + other.path()}, &error,
                               other.File("Agent.dat")))
        << error;
    ASSERT_TRUE(process_.WaitForPort(kBoundMs, &port_));
    // The default place must stay empty: the setting moves the file and does not add a second
    // copy.
    EXPECT_FALSE(fs::exists(PortFile()));
    EXPECT_EQ(Http(port_, "GET", "/agent").status, 200);
}

// One request and what its reply must be. The steps run in list order against one process, so a
// step may rely on the state left by those before it.
struct Step {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    int status;
    // Members of the reply that are not listed here are ignored, but a listed one is compared
    // whole: {"link": "/game/x"} does not match an object that has a second member beside link.
    // With nothing listed, just the status and the form of the body are checked.
    Json expect;  // members the reply must hold, with these values
};

// Sends the steps one after another over libcurl with the same token. A failed ASSERT leaves this
// function but not the test that called it, so the lines after the call still run; the trace with
// the step's name tells which row failed.
void RunSteps(uint16_t port, const std::string& token, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        CurlResult reply = Curl(port, step.method, step.path, step.body, token);
        ASSERT_EQ(reply.code, CURLE_OK);
        EXPECT_EQ(reply.status, step.status);
        // An empty body counts as an empty object. Parsing is told not to throw, so text that is
        // not JSON becomes a discarded value, fails the is_object() check below and is printed,
        // instead of ending the test with an exception.
        Json body = reply.body.empty() ? Json::object() : Json::parse(reply.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << reply.body;
        for (const auto& [member, value] : step.expect.items()) {
            // A missing member reads as null here, so it shows up as an ordinary mismatch. For
            // example, expecting state 1001 passes on {"state": 1001, "progress": 0.1} and fails
            // on {} with null against 1001.
            EXPECT_EQ(body.value(member, Json()), value) << member << " in " << reply.body;
        }
    }
}

// Walks one process through the built-in script. The rows depend on each other: newgame answers
// 404 until its install has completed, is then listed under /game, and answers 404 again after the
// uninstall has been polled to its end. Moving or adding a poll shifts the states the later rows
// expect.
TEST_F(AgentSimTest, DefaultScriptPlaysEveryEndpointFamily) {
    Launch();
    const std::string token = Token();
    // The answer to the form that the install request asks for with its 201. Its game_dir comes
    // back as install_dir once the install is complete, which shows that the answer was kept and
    // not just accepted.
    const Json form = Json::parse(R"({"game_dir": "/games/x", "eula": true,
                                      "language": ["enUS"], "finalized": true})");
    // Poll replies advance by one for each GET and then hold on the last. The install goes 1001,
    // 1003, 1005, 1200 and stays at 1200, while the agent's own update goes 1001, 1005, 1200 and
    // starts again at 1001 after the POST that names it by uid.
    RunSteps(
        port_, token,
        {
            {"game list",
             "GET",
             "/game",
             "",
             200,
             {{"client", {{"link", "/game/client"}}}, {"sim_game", {{"link", "/game/sim_game"}}}}},
            {"game data",
             "GET",
             "/game/sim_game",
             "",
             200,
             {{"playable", true}, {"update_method", "qrds"}, {"current_version", 10000}}},
            {"game data of an unknown product", "GET", "/game/newgame", "", 404, {{"error", 2421}}},
            {"install asks for the form",
             "POST",
             "/install",
             R"({"uid": "newgame", "instructions_patch_url": "http://127.0.0.1:1/p",
             "instructions_product": "NG",
             "instructions_dataset": ["torrent", "mac", "newgame", "enUS"]})",
             201,
             {{"response_uri", "/operations/install/newgame"}}},
            {"form answer accepted",
             "POST",
             "/operations/install/newgame",
             form.dump(),
             200,
             {{"response_uri", "/operations/install/newgame"}}},
            {"progress 1", "GET", "/operations/install/newgame", "", 200, {{"state", 1001}}},
            {"progress 2", "GET", "/operations/install/newgame", "", 200, {{"state", 1003}}},
            {"progress 3", "GET", "/operations/install/newgame", "", 200, {{"state", 1005}}},
            {"progress complete",
             "GET",
             "/operations/install/newgame",
             "",
             200,
             {{"state", 1200}, {"progress", 1.0}, {"install_dir", "/games/x"}}},
            {"complete stays complete",
             "GET",
             "/operations/install/newgame",
             "",
             200,
             {{"state", 1200}}},
            {"installed product in the list",
             "GET",
             "/game",
             "",
             200,
             {{"newgame", {{"link", "/game/newgame"}}}}},
            {"agent update 1", "GET", "/agent", "", 200, {{"state", 1001}}},
            {"agent update 2", "GET", "/agent", "", 200, {{"state", 1005}}},
            {"agent update complete", "GET", "/agent", "", 200, {{"state", 1200}}},
            {"agent update restart",
             "POST",
             "/agent",
             R"({"uid": "corvalen_update_agent"})",
             200,
             {{"response_uri", "/agent"}}},
            {"agent update replays", "GET", "/agent", "", 200, {{"state", 1001}}},
            {"beta opt-in", "POST", "/agent", "{\n\t\"opt_in_feedback\" : true\n}", 200, {}},
            {"update",
             "POST",
             "/update",
             R"({"uid":"sim_game"})",
             200,
             {{"response_uri", "/operations/update/sim_game"}}},
            {"update phase", "GET", "/operations/update/sim_game", "", 200, {{"state", 1002}}},
            {"version",
             "POST",
             "/version",
             R"({"uid":"sim_game"})",
             200,
             {{"response_uri", "/operations/version/sim_game"}}},
            {"version still checking",
             "GET",
             "/operations/version/sim_game",
             "",
             200,
             {{"state", 1003}}},
            {"version answer",
             "GET",
             "/operations/version/sim_game",
             "",
             200,
             {{"state", 1004}, {"playable", true}, {"local_version", "1.0.0.0"}}},
            {"repair",
             "POST",
             "/repair",
             R"({"uid":"sim_game"})",
             200,
             {{"response_uri", "/operations/repair/sim_game"}}},
            {"repair running", "GET", "/operations/repair/sim_game", "", 200, {{"state", 1001}}},
            {"repair done", "GET", "/operations/repair/sim_game", "", 200, {{"state", 1009}}},
            {"backfill",
             "POST",
             "/backfill",
             R"({"uid":"sim_game","background_download": true})",
             200,
             {{"response_uri", "/operations/backfill/sim_game"}}},
            {"backfill resume",
             "POST",
             "/operations/backfill/sim_game",
             R"({"paused": false})",
             200,
             {{"paused", false}}},
            {"register with instructions",
             "POST",
             "/register",
             R"({ "instructions_patch_url" : "http://127.0.0.1:1/p" })",
             200,
             {{"result_uri", "/game"}}},
            {"register",
             "POST",
             "/register",
             R"({"install_dir": "/games/reg", "uid": "regged"})",
             200,
             {{"response_uri", "/operations/register/regged"}}},
            {"register waiting", "GET", "/operations/register/regged", "", 200, {{"status", 1008}}},
            {"register finished",
             "GET",
             "/operations/register/regged",
             "",
             200,
             {{"status", 1009}, {"result_uri", "/game/regged"}}},
            {"registered product known", "GET", "/game/regged", "", 200, {{"playable", true}}},
            {"game session",
             "POST",
             "/gamesession",
             R"({"uid": "sim_game", "launch_arguments": ["-x"]})",
             200,
             {{"response_uri", "/operations/gamesession/sim_game"}}},
            {"create shortcut",
             "POST",
             "/createshortcut",
             R"({"uid" : "sim_game","title" : "Sim Game"})",
             200,
             {}},
            {"stop an operation",
             "DELETE",
             "/operations/install/newgame",
             "",
             200,
             {{"state", 1000}}},
            {"uninstall",
             "DELETE",
             "/game/newgame",
             "",
             200,
             {{"response_uri", "/operations/uninstall/newgame"}}},
            {"uninstall running",
             "GET",
             "/operations/uninstall/newgame",
             "",
             200,
             {{"uninstall_complete", false}}},
            {"uninstall complete",
             "GET",
             "/operations/uninstall/newgame",
             "",
             200,
             {{"uninstall_complete", true}}},
            {"uninstalled product gone", "GET", "/game/newgame", "", 404, {}},
            {"uninstall of an unknown product",
             "DELETE",
             "/game/nothing",
             "",
             404,
             {{"error", 2421}, {"error_details", {{"uid", "nothing"}}}}},
            {"delete install resources", "DELETE", "/install/newgame", "", 200, {}},
            {"scripted failure",
             "POST",
             "/install",
             R"({"uid": "sim_broken"})",
             200,
             {{"error", 2600},
              {"error_details", {{"uid", "sim_broken"}, {"request", "/install"}}},
              {"error_message", "  Scripted failure of install for sim_broken.  "}}},
            {"local request to an unknown path",
             "GET",
             "/nowhere",
             "",
             404,
             {{"error", 2}, {"error_message", "No such request"}}},
        });

    // The launch started a child of the stand-in: the polls report its pid while it runs, and
    // no session once it has ended.
    Json sessions = Http(port_, "GET", "/operations/gamesession/sim_game").JsonBody();
    // This has to be an ASSERT: the next line reads the pid out of session_0 and would fail with a
    // less helpful error if the game had not been started.
    ASSERT_TRUE(sessions.contains("session_0")) << sessions.dump();
    const long child = sessions["session_0"]["pid"].get<long>();
    EXPECT_NE(child, process_.pid());
    EXPECT_EQ(ParentPid(child), process_.pid());
    EXPECT_TRUE(sessions["session_0"]["launch_path"].is_string());
    // Polling a running session changes nothing, unlike the install polls above, so two replies in
    // a row must be equal.
    EXPECT_EQ(Http(port_, "GET", "/operations/gamesession/sim_game").JsonBody(), sessions);
    ASSERT_EQ(kill(static_cast<pid_t>(child), SIGTERM), 0);
    ASSERT_TRUE(WaitUntilEnded(child));
    EXPECT_EQ(Http(port_, "GET", "/operations/gamesession/sim_game").JsonBody(), Json::object());

    // The form of the install start reply has every group the client reads.
    Json start = Http(port_, "POST", "/install", R"({"uid": "second"})").JsonBody();
    // A uid not used before gives a fresh form. The groups are checked for being objects because
    // an absent one reads as null, which is_object() turns down.
    for (const char* group : {"eula", "tome_path", "game_dir", "language", "authentication_key"}) {
        EXPECT_TRUE(start["form"][group].is_object()) << group;
    }
    EXPECT_TRUE(start["form"]["game_dir"]["required_space"].is_number());
    // The link carries the port of this run, so it is put together when the reply is made and
    // cannot be fixed text in the script.
    EXPECT_EQ(start["form"]["eula"]["url"], "http://127.0.0.1:" + std::to_string(port_) + "/eula");
}

// Plays a whole client run in one go: opt-in, game data, version check, agent update, install,
// launch and goodbye. Afterwards the log is compared with the full list of requests, so each
// helper call that sends a request counts, Token() included.
TEST_F(AgentSimTest, FullRunScenarioFromTheBundleSettings) {
    // As the client launches it: the scenario comes from the bundle, not the arguments.
    std::string error;
    // Replaces the fixture's bundle with one whose settings name the scenario. The arguments given
    // to Launch() below leave the scenario out, so it can come from nowhere else.
    ASSERT_TRUE(AgentSim::LayOutBundle(AGENT_SIM_EXECUTABLE, dir_.path(),
                                       Json{{"scenario", "full_run"}}, &bundle_, &error))
        << error;
    Launch({"--locale=enUS\n--session=s-1"});
    const std::string token = Token();
    const std::string optIn = "{\n\t\"opt_in_feedback\" : true\n}";
    const std::string install =
        R"({"uid": "sim_new", "instructions_patch_url": "http://127.0.0.1:1/p",
            "instructions_product": "SN", "instructions_dataset": ["torrent", "mac", "sim_new",
            "enUS"]})";
    RunSteps(
        port_, token,
        {
            {"opt-in", "POST", "/agent", optIn, 200, {}},
            {"game list", "GET", "/game", "", 200, {{"sim_game", {{"link", "/game/sim_game"}}}}},
            {"game data", "GET", "/game/sim_game", "", 200, {{"playable", true}}},
            {"version", "POST", "/version", R"({"uid":"sim_game"})", 200, {}},
            {"version checking", "GET", "/operations/version/sim_game", "", 200, {{"state", 1003}}},
            {"version answer", "GET", "/operations/version/sim_game", "", 200, {{"state", 1004}}},
            {"agent update attach", "GET", "/agent", "", 200, {{"state", 1001}}},
            {"agent update poll", "GET", "/agent", "", 200, {{"state", 1005}}},
            {"agent update done", "GET", "/agent", "", 200, {{"state", 1200}}},
            {"install",
             "POST",
             "/install",
             install,
             201,
             {{"response_uri", "/operations/install/sim_new"}}},
            {"form answer",
             "POST",
             "/operations/install/sim_new",
             R"({"game_dir": "/games/sim_new", "eula": true})",
             200,
             {}},
            {"poll 1", "GET", "/operations/install/sim_new", "", 200, {{"state", 1001}}},
            {"poll 2", "GET", "/operations/install/sim_new", "", 200, {{"state", 1003}}},
            {"poll 3", "GET", "/operations/install/sim_new", "", 200, {{"state", 1005}}},
            {"poll done", "GET", "/operations/install/sim_new", "", 200, {{"state", 1200}}},
            {"game session",
             "POST",
             "/gamesession",
             R"({"uid": "sim_new", "launch_arguments": ["-fast"]})",
             200,
             {{"response_uri", "/operations/gamesession/sim_new"}}},
        });
    // One poll, kept in a variable and used for all the checks below. Asking again would add a
    // line to the log and break the comparison at the end.
    CurlResult poll = Curl(port_, "GET", "/operations/gamesession/sim_new", "", token);
    const Json sessions = Json::parse(poll.body, nullptr, false);
    ASSERT_TRUE(sessions.contains("session_0")) << poll.body;
    const long child = sessions["session_0"]["pid"].get<long>();
    EXPECT_EQ(ParentPid(child), process_.pid());
    // The path joins the game_dir from the form answer and the uid: "/games/sim_new" and "sim_new"
    // give "/games/sim_new/sim_new".
    EXPECT_EQ(sessions["session_0"]["launch_path"], "/games/sim_new/sim_new");
    EXPECT_EQ(Curl(port_, "DELETE", "/agent", "", token).status, 200);
    int status = -1;
    // Waiting for the exit comes first, so that the check on the game's process and the reading of
    // the log look at a finished run.
    ASSERT_TRUE(process_.WaitForExit(kBoundMs, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ProcessState(child), '\0');  // the goodbye ended the game as well

    // The log holds the run in order (the probes without a token among it).
    std::vector<std::string> order;
    for (const Json& entry : Log()) {
        order.push_back(entry["method"].get<std::string>() + " " +
                        entry["path"].get<std::string>());
    }
    // Nineteen requests: the probe made by Token(), the sixteen steps, the session poll and the
    // goodbye. The vectors are compared whole, so an extra, missing or swapped request fails. GET
    // /agent is there four times, once for the probe and three times for the update polls.
    const std::vector<std::string> expected = {"GET /agent",
                                               "POST /agent",
                                               "GET /game",
                                               "GET /game/sim_game",
                                               "POST /version",
                                               "GET /operations/version/sim_game",
                                               "GET /operations/version/sim_game",
                                               "GET /agent",
                                               "GET /agent",
                                               "GET /agent",
                                               "POST /install",
                                               "POST /operations/install/sim_new",
                                               "GET /operations/install/sim_new",
                                               "GET /operations/install/sim_new",
                                               "GET /operations/install/sim_new",
                                               "GET /operations/install/sim_new",
                                               "POST /gamesession",
                                               "GET /operations/gamesession/sim_new",
                                               "DELETE /agent"};
    EXPECT_EQ(order, expected);
    // The same method and path are served by different rules: the probe, sent without a token,
    // must not use up a step of the agent update that the polls with a token go through.
    EXPECT_EQ(FindRequests(Log(), "GET", "/agent")[0]["rule"], "probe");
    EXPECT_EQ(FindRequests(Log(), "GET", "/agent")[1]["rule"], "agent update");
}

// The scenario ends the process at the second install poll, and a second process has to carry on
// from there. Over both runs the polls give 1001, no reply at all, 1003, 1005 and 1200, so the
// poll that was cut off counts as one and the job does not start over.
TEST_F(AgentSimTest, KilledInTheMiddleOfAnInstallAndRelaunched) {
    Launch({"--scenario=install_crash"});
    const std::string token = Token();
    RunSteps(port_, token,
             {
                 {"install", "POST", "/install", R"({"uid": "sim_new"})", 201, {}},
                 {"form answer",
                  "POST",
                  "/operations/install/sim_new",
                  R"({"game_dir": "/games/sim_new", "eula": true})",
                  200,
                  {}},
                 {"poll 1", "GET", "/operations/install/sim_new", "", 200, {{"state", 1001}}},
             });
    HttpResult cut = Http(port_, "GET", "/operations/install/sim_new");
    // The connection is closed without a single byte of a reply, as it looks to a client when the
    // agent dies under it.
    EXPECT_TRUE(cut.closed);
    EXPECT_TRUE(cut.head.empty());
    int status = -1;
    ASSERT_TRUE(process_.WaitForExit(kBoundMs, &status));
    EXPECT_EQ(status, 9);
    ASSERT_TRUE(fs::exists(PortFile()));  // stale, as after a crash
    const std::string statePath = dir_.File("Agent.sim-state.json");
    // The job's progress is in this file beside the port file. It must outlive the process, as it
    // is what the second run can continue from.
    ASSERT_TRUE(fs::exists(statePath));

    // Launched again (as the client does when the agent stops answering): the same job goes on.
    AgentSim::SimProcess relaunched;
    std::string error;
    // Starts from the same bundle with the same scenario and log. A separate SimProcess is used,
    // since process_ stands for the run that has ended.
    ASSERT_TRUE(
        relaunched.Start(bundle_, {"--log=" + logPath_, "--scenario=install_crash"}, &error))
        << error;
    uint16_t port = 0;
    ASSERT_TRUE(relaunched.WaitForPort(kBoundMs, &port));
    // No install request and no form are sent this time. That the last poll still reports
    // "/games/sim_new" shows that the answer given before the crash was kept.
    RunSteps(port, Token(),
             {
                 {"poll 3", "GET", "/operations/install/sim_new", "", 200, {{"state", 1003}}},
                 {"poll 4", "GET", "/operations/install/sim_new", "", 200, {{"state", 1005}}},
                 {"poll done",
                  "GET",
                  "/operations/install/sim_new",
                  "",
                  200,
                  {{"state", 1200}, {"install_dir", "/games/sim_new"}}},
                 {"listed", "GET", "/game", "", 200, {{"sim_new", {{"link", "/game/sim_new"}}}}},
             });
    relaunched.Terminate(kBoundMs, &status);
    EXPECT_EQ(status, 0);
}

// A token stops being good in the middle of a run. The first /game request gets a scripted 401
// though its token is the current one, the same token is then refused as old, and a token fetched
// anew is served.
TEST_F(AgentSimTest, TokenRotationThroughTheProcess) {
    Launch({"--scenario=token_rotation"});
    const std::string first = Token();
    struct Turn {
        const char* name;
        bool newToken;
        long status;
        const char* rule;
    } turns[] = {
        {"the scripted 401", false, 401, "game list, token rotated"},
        {"the old token is refused", false, 401, "(old token)"},
        {"the new one is served", true, 200, "game list"},
    };
    std::string second;
    for (const Turn& step : turns) {
        SCOPED_TRACE(step.name);
        // The new token is fetched no earlier than the turn that needs it, so the second turn
        // still shows the old one being refused before the client has asked again.
        if (step.newToken) {
            second = Token();
            EXPECT_NE(second, first);
            EXPECT_EQ(second.size(), 32u);
        }
        EXPECT_EQ(Curl(port_, "GET", "/game", "", step.newToken ? second : first).status,
                  step.status);
        // The first two turns both end in 401, so the status cannot tell them apart; the rule
        // recorded in the log does. The last entry is the request just made, as nothing else is
        // sent between the two lines.
        EXPECT_EQ(Log().back()["rule"], step.rule);
    }
}

// Settings that are turned down at start-up. An unknown scenario name exits with 2, for running it
// and for printing it alike, while giving both a script and a scenario exits with 1.
TEST_F(AgentSimTest, ScenarioSettingsThatCannotStart) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
    } cases[] = {
        {"unknown scenario", {"--scenario=nope"}, 2},
        {"script and scenario", {"--scenario=full_run", "--script=/dev/null"}, 1},
        {"print unknown", {"--print-scenario=nope"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentSim::SimProcess run;
        std::string error;
        // Start() succeeds even for these cases, since the program can be launched; the refusal
        // shows up as its exit status.
        ASSERT_TRUE(run.Start(bundle_, c.arguments, &error)) << error;
        int status = -1;
        ASSERT_TRUE(run.WaitForExit(kBoundMs, &status));
        EXPECT_EQ(status, c.status);
    }
    // None of the runs may get as far as announcing a port, or a client would take a failed start
    // for a running agent.
    EXPECT_FALSE(fs::exists(PortFile()));
}

// Sends one request over HTTP and one over a pipe and compares their log lines member by member.
// Both go to one log with one running number, so the order of requests is kept across the
// transports.
TEST_F(AgentSimTest, RequestLogRecordsEveryRequestAsItArrives) {
    Launch();
    const std::string body = "{\n\t\"uid\" : \"sim_game\"\n}";
    CurlResult reply = Curl(port_, "POST", "/version", body, "tok-1");
    ASSERT_EQ(reply.status, 200);
    // The line is there as soon as the reply is: no waiting for a flush.
    std::vector<Json> log = Log();
    // Exactly one entry: starting the process and waiting for its port leave nothing in the log.
    ASSERT_EQ(log.size(), 1u);
    const Json& http = log[0];
    EXPECT_EQ(http["seq"], 1);
    EXPECT_EQ(http["transport"], "http");
    EXPECT_EQ(http["method"], "POST");
    EXPECT_EQ(http["path"], "/version");
    EXPECT_EQ(http["headers"]["Authorization"], "tok-1");
    // The header carries the test's own pid, since the test plays the client here.
    EXPECT_EQ(http["headers"]["pid"], std::to_string(getpid()));
    EXPECT_EQ(http["headers"]["Content-Type"], "text/plain");
    EXPECT_EQ(http["headers"]["User-Agent"], "calyxor-agent/1.0");
    // The body is logged as it was sent, with its tabs and newlines, and not rewritten as compact
    // JSON.
    EXPECT_EQ(http["body"], body);
    EXPECT_EQ(http["rule"], "version");
    EXPECT_EQ(http["status"], 200);

    // The byte 0xff cannot occur in UTF-8, which makes this body one that plain JSON text cannot
    // hold. The query in the path must come through unchanged too.
    PipeResult piped =
        Pipe(FirstPipe(), "DELETE", "/install/x?y=1", "raw\xff", {{"Authorization", "tok-2"}});
    ASSERT_TRUE(piped.complete);
    log = Log();
    ASSERT_EQ(log.size(), 2u);
    const Json& pipe = log[1];
    EXPECT_EQ(pipe["seq"], 2);
    EXPECT_EQ(pipe["transport"], "pipe");
    EXPECT_EQ(pipe["pipe"], FirstPipe());
    EXPECT_EQ(pipe["method"], "DELETE");
    EXPECT_EQ(pipe["path"], "/install/x?y=1");
    EXPECT_EQ(pipe["headers"], Json({{"Authorization", "tok-2"}}));
    // The letters r, a and w are 72, 61 and 77 in hex, followed by the ff: four bytes, as
    // body_size says below.
    EXPECT_EQ(pipe["body_hex"], "726177ff");  // not UTF-8: the bytes in hex as well
    EXPECT_EQ(pipe["body_size"], 4);

    // Control requests are not part of the client's traffic and stay out of the log.
    EXPECT_EQ(Http(port_, "GET", "/__sim/state").status, 200);
    EXPECT_EQ(Log().size(), 2u);
    struct stat info {};
    ASSERT_EQ(stat(logPath_.c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);  // it holds tokens
}

// Adds one rule for each way a reply can go wrong and checks what a client sees. The tests of cut
// replies compare with /fault/whole, which serves the same content untouched.
TEST_F(AgentSimTest, HttpFaults) {
    Launch();
    const Json content = {{"state", 1001}, {"progress", 0.25}, {"error_message", "abcdefghij"}};
    AddRules({
        {{"path", "/fault/status"}, {"reply", {{"status", 503}, {"json", {{"error", 2301}}}}}},
        {{"path", "/fault/malformed"}, {"reply", {{"body", "{\"state\": 10"}}}},
        {{"path", "/fault/whole"}, {"reply", {{"json", content}}}},
        {{"path", "/fault/truncated"}, {"reply", {{"json", content}, {"truncate", 12}}}},
        {{"path", "/fault/delay"}, {"reply", {{"json", content}, {"delay_ms", 300}}}},
        {{"path", "/fault/cut"}, {"reply", {{"json", content}, {"close_after", 7}}}},
        {{"path", "/fault/drop"}, {"reply", {{"drop", true}}}},
        {{"path", "/fault/once"}, {"times", 1}, {"reply", {{"status", 500}}}},
    });
    // Fetched from the process and not built here, so the prefixes compared below do not depend on
    // how the JSON is written out or how its members are ordered.
    const std::string whole = Http(port_, "GET", "/fault/whole").body;
    // The body must be longer than the 12 bytes it is truncated to, or the truncated reply would
    // equal the whole one and the check would mean nothing.
    ASSERT_GT(whole.size(), 12u);

    {
        SCOPED_TRACE("status");
        HttpResult reply = Http(port_, "GET", "/fault/status");
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.JsonBody()["error"], 2301);
    }
    {
        SCOPED_TRACE("malformed body");
        HttpResult reply = Http(port_, "GET", "/fault/malformed");
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(reply.complete);
        EXPECT_EQ(reply.body, "{\"state\": 10");
        EXPECT_TRUE(reply.JsonBody().is_discarded());
    }
    {
        SCOPED_TRACE("truncated body");
        HttpResult reply = Http(port_, "GET", "/fault/truncated");
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(reply.complete);  // a whole transfer of a body cut short
        // Truncating happens before the length is announced, so header and body agree on 12 and
        // the transfer looks perfect; the damage shows when the JSON is parsed.
        EXPECT_EQ(reply.contentLength, 12);
        EXPECT_EQ(reply.body, whole.substr(0, 12));
    }
    {
        SCOPED_TRACE("delay");
        HttpResult reply = Http(port_, "GET", "/fault/delay");
        EXPECT_EQ(reply.status, 200);
        // There is just a lower bound, as a busy machine can make the reply later but not earlier.
        EXPECT_GE(reply.elapsedMs, 300u);
        EXPECT_EQ(reply.body, whole);
    }
    {
        SCOPED_TRACE("close mid-reply");
        HttpResult reply = Http(port_, "GET", "/fault/cut");
        EXPECT_EQ(reply.status, 200);
        // Here the header promises the whole body and 7 bytes follow before the connection closes.
        // That difference between promise and delivery is what sets this case apart from the
        // truncated one.
        EXPECT_EQ(reply.contentLength, static_cast<long>(whole.size()));
        EXPECT_EQ(reply.body, whole.substr(0, 7));
        EXPECT_FALSE(reply.complete);
        EXPECT_TRUE(reply.closed);
        // libcurl, set up as the client sets it up, sees a failed transfer.
        EXPECT_EQ(Curl(port_, "GET", "/fault/cut", "", "t").code, CURLE_PARTIAL_FILE);
    }
    {
        SCOPED_TRACE("closed before the reply");
        HttpResult reply = Http(port_, "GET", "/fault/drop");
        // The connection itself succeeds, so the client can tell this from an agent that is not
        // listening at all.
        EXPECT_TRUE(reply.connected);
        EXPECT_TRUE(reply.closed);
        EXPECT_TRUE(reply.head.empty());
    }
    {
        SCOPED_TRACE("a fault for one request only");
        EXPECT_EQ(Http(port_, "GET", "/fault/once").status, 500);
        EXPECT_EQ(Http(port_, "GET", "/fault/once").status, 404);  // the script's own reply
    }
    std::vector<Json> log = Log();
    std::set<std::string> faults;
    for (const Json& entry : log) {
        for (const Json& fault : entry["faults"]) {
            faults.insert(fault.get<std::string>());
        }
    }
    // A set, because /fault/cut is requested twice and would be counted twice otherwise. A
    // scripted 503, a malformed body and the rule limited to one use are ordinary replies to the
    // log and add no fault.
    EXPECT_EQ(faults, (std::set<std::string>{"truncate", "delay", "close_after", "drop"}));
}

// The pipe side of the same idea. A pipe reply is a length, then a payload of a four-byte status,
// the body and a closing NUL, so a cut can fall inside a frame and a payload can even be too short
// to hold a status.
TEST_F(AgentSimTest, PipeFaults) {
    Launch();
    AddRules({
        {{"path", "/fault/status"}, {"reply", {{"status", 405}, {"body", "no"}}}},
        {{"path", "/fault/cut"}, {"reply", {{"body", "0123456789"}, {"close_after", 3}}}},
        {{"path", "/fault/short"}, {"reply", {{"pipe_payload_hex", "c800"}}}},
        {{"path", "/fault/drop"}, {"reply", {{"drop", true}}}},
        {{"path", "/fault/delay"}, {"reply", {{"body", "late"}, {"delay_ms", 200}}}},
        {{"path", "/fault/pipe-only"}, {"transport", "pipe"}, {"reply", {{"status", 202}}}},
    });
    {
        SCOPED_TRACE("status");
        PipeResult reply = Pipe(FirstPipe(), "GET", "/fault/status");
        ASSERT_TRUE(reply.complete);
        EXPECT_EQ(reply.Status(), 405);
        EXPECT_EQ(reply.Body(), "no");
    }
    {
        SCOPED_TRACE("close mid-reply");
        PipeResult reply = Pipe(FirstPipe(), "GET", "/fault/cut");
        // The announced length covers the status, the ten bytes of body and the closing NUL, 15 in
        // all, although far less arrives.
        EXPECT_EQ(reply.announced, 4u + 10u + 1u);
        // The status 200 is c8 00 00 00, low byte first, and close_after counts body bytes after
        // it: 4 + 3 = 7. The literal is in two pieces because "\0" followed directly by "012"
        // would be read as a longer octal escape, and the length is given because the text
        // contains NULs.
        EXPECT_EQ(reply.payload, std::string("\xc8\0\0\0"
                                             "012",
                                             7));
        EXPECT_FALSE(reply.complete);
        EXPECT_TRUE(reply.closed);
    }
    {
        SCOPED_TRACE("payload shorter than a status");
        PipeResult reply = Pipe(FirstPipe(), "GET", "/fault/short");
        ASSERT_TRUE(reply.complete);
        // The two bytes given in hex go out as the whole payload, with no status or NUL added
        // around them.
        EXPECT_EQ(reply.payload, std::string("\xc8\0", 2));
    }
    {
        SCOPED_TRACE("closed before the reply");
        PipeResult reply = Pipe(FirstPipe(), "GET", "/fault/drop");
        EXPECT_TRUE(reply.connected);
        EXPECT_TRUE(reply.closed);
        EXPECT_TRUE(reply.payload.empty());
    }
    {
        SCOPED_TRACE("delay");
        // The time is taken around the call, so connecting is included; that can only lengthen it
        // and does not weaken the lower bound.
        uint64_t start = NowMs();
        PipeResult reply = Pipe(SecondPipe(), "GET", "/fault/delay");
        EXPECT_GE(NowMs() - start, 200u);
        EXPECT_EQ(reply.Body(), "late");
    }
    {
        SCOPED_TRACE("a rule for one transport");
        // The rule names a transport, so the same path over HTTP passes it by and ends in the
        // script's own 404.
        EXPECT_EQ(Pipe(FirstPipe(), "GET", "/fault/pipe-only").Status(), 202);
        EXPECT_EQ(Http(port_, "GET", "/fault/pipe-only").status, 404);
    }
}

// A rule with "exit" ends the process in place of a reply: the JSON given beside it is not sent,
// and the exit status is the number in the rule.
TEST_F(AgentSimTest, AbruptExitLeavesWhatACrashedAgentLeaves) {
    Launch();
    AddRules({{{"path", "/crash"}, {"reply", {{"json", {{"a", 1}}}, {"exit", 7}}}}});
    HttpResult reply = Http(port_, "GET", "/crash");
    EXPECT_TRUE(reply.closed);
    EXPECT_TRUE(reply.head.empty());
    int status = -1;
    ASSERT_TRUE(process_.WaitForExit(kBoundMs, &status));
    EXPECT_EQ(status, 7);
    // The request was logged before the end; the port file and the pipes stay behind.
    ASSERT_EQ(Log().size(), 1u);
    EXPECT_EQ(Log()[0]["faults"], Json({"exit"}));
    EXPECT_TRUE(fs::exists(PortFile()));
    EXPECT_TRUE(fs::exists(FirstPipe()));
}

// With close_after beside "exit", part of the reply goes out before the process ends: the four
// bytes of status and two of the body, six in all.
TEST_F(AgentSimTest, AbruptExitPartWayThroughAPipeReply) {
    Launch();
    AddRules(
        {{{"path", "/crash"}, {"reply", {{"body", "abcdef"}, {"close_after", 2}, {"exit", 9}}}}});
    PipeResult reply = Pipe(SecondPipe(), "POST", "/crash", "{}");
    EXPECT_EQ(reply.payload, std::string("\xc8\0\0\0"
                                         "ab",
                                         6));
    EXPECT_TRUE(reply.closed);
    int status = -1;
    ASSERT_TRUE(process_.WaitForExit(kBoundMs, &status));
    EXPECT_EQ(status, 9);
}

TEST_F(AgentSimTest, OnlyThePipesServeRequests) {
    Launch({"--transports=pipe"});
    // The probe still answers over HTTP (the client always probes that way) ...
    EXPECT_EQ(Http(port_, "GET", "/agent").status, 200);
    // ... but every other HTTP request is cut off unanswered.
    HttpResult reply = Http(port_, "GET", "/game");
    EXPECT_TRUE(reply.closed);
    EXPECT_TRUE(reply.head.empty());
    EXPECT_EQ(Pipe(FirstPipe(), "GET", "/game").Status(), 200);
    EXPECT_EQ(Log().back()["transport"], "pipe");
    // Entry 0 is the probe, entry 1 the refused request and entry 2 the one over the pipe, so the
    // index depends on the three requests above.
    EXPECT_EQ(Log()[1]["faults"], Json({"transport"}));
}

// With the pipes switched off their files are not made at all, so a client fails to connect
// instead of waiting for a reply.
TEST_F(AgentSimTest, OnlyHttpServesRequests) {
    Launch({"--transports=http"});
    EXPECT_FALSE(fs::exists(FirstPipe()));
    EXPECT_FALSE(fs::exists(SecondPipe()));
    EXPECT_FALSE(Pipe(FirstPipe(), "GET", "/game").connected);
    EXPECT_EQ(Http(port_, "GET", "/game").status, 200);
}

// Leaves out one of the two names, for a client that has to go on to the second after failing on
// the first.
TEST_F(AgentSimTest, OnlyTheSecondPipeName) {
    Launch({"--pipes=second"});
    EXPECT_FALSE(Pipe(FirstPipe(), "GET", "/game").connected);
    EXPECT_EQ(Pipe(SecondPipe(), "GET", "/game").Status(), 200);
}

TEST_F(AgentSimTest, PipeFramesAnsweredByteForByte) {
    Launch();
    AddRules({{{"method", "POST"},
               {"path", "/echo"},
               {"reply", {{"status", 202}, {"body", "{body.uid}|{transport}"}}}}});
    const std::string message =
        PipeMessage("POST", "/echo", {{"Authorization", "t"}, {"pid", "42"}}, R"({"uid":"u1"})");
    // A request is the method, the path, the header lines and the body, each closed by a NUL, with
    // a newline after each header.
    const char wire[] = "POST\0/echo\0Authorization:t\npid:42\n\0{\"uid\":\"u1\"}\0";
    // The length leaves out the NUL that the compiler adds to a literal and keeps the one written
    // at the end, which belongs to the message.
    EXPECT_EQ(message, std::string(wire, sizeof wire - 1));
    int fd = ConnectPipe(FirstPipe());
    ASSERT_GE(fd, 0);
    // Two exchanges on one connection, each a frame out and exactly one frame back.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(SendAll(fd, AgentSim::MakeFrame(message)));
        // The frame length is 0x0c, or 12: four bytes of status, seven of "u1|pipe" and the NUL.
        // The status 202 is 0xca. With the four bytes of the length itself, 16 bytes come back.
        const std::string expected = std::string(
            "\x0c\0\0\0"
            "\xca\0\0\0"
            "u1|pipe\0",
            4 + 12);
        // Reads just as many bytes as one reply has. Anything extra after the first reply would
        // stay in the pipe and spoil the comparison in the second round.
        EXPECT_EQ(ReadUpTo(fd, expected.size()), expected);
    }
    close(fd);
    std::vector<Json> log = Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["headers"], Json({{"Authorization", "t"}, {"pid", "42"}}));
    EXPECT_EQ(log[0]["body"], R"({"uid":"u1"})");  // the closing NUL is not part of the body

    // A payload that is no request message gets 400 and is logged as such.
    PipeResult bad = PipeRaw(SecondPipe(), "GET");
    EXPECT_EQ(bad.Status(), 400);
    EXPECT_EQ(Log().back()["rule"], "(malformed)");
}

// Five bytes, the status and "x"; with the setting left alone there would be a sixth, the closing
// NUL.
TEST_F(AgentSimTest, PipeRepliesWithoutTheTrailingNul) {
    Launch({"--pipe-nul=false"});
    AddRules({{{"path", "/echo"}, {"reply", {{"status", 200}, {"body", "x"}}}}});
    EXPECT_EQ(Pipe(FirstPipe(), "GET", "/echo").payload, std::string("\xc8\0\0\0x", 5));
}

// A wrong token and a missing one both get 401, and the right one is served over either transport.
// The wrong token has the usual 32 hexadecimal digits, so it is refused for its value and not for
// its form.
TEST_F(AgentSimTest, AuthorizationCanBeRequired) {
    Launch({"--require-authorization"});
    const std::string token = Token();
    EXPECT_EQ(Curl(port_, "GET", "/game", "", "5d1e8a4c9b2f7e3d6a0c4b8e2f9d1a7c").status, 401);
    EXPECT_EQ(Curl(port_, "GET", "/game", "", token).status, 200);
    EXPECT_EQ(Pipe(FirstPipe(), "GET", "/game", "", {{"Authorization", token}}).Status(), 200);
    EXPECT_EQ(Pipe(FirstPipe(), "GET", "/game").Status(), 401);
    EXPECT_EQ(Http(port_, "GET", "/agent").status, 200);  // the probe never needs it
}

// A script given as a file takes the place of the built-in one and is not added to it, which is
// why /agent is unknown here. The control requests then swap the script and change its variables
// while the process runs.
TEST_F(AgentSimTest, ScriptFromAFileAndReplacedThroughControl) {
    const std::string script = dir_.File("script.json");
    WriteFile(script,
              R"({"rules": [{"path": "/game", "reply": {"json": {"only": {"link": "/o"}}}}]})");
    Launch({"--script=" + script});
    EXPECT_EQ(Http(port_, "GET", "/game").JsonBody(), Json::parse(R"({"only": {"link": "/o"}})"));
    EXPECT_EQ(Http(port_, "GET", "/agent").status, 404);  // nothing else scripted

    // The path is a number where text is needed. The error has to name the member, so that whoever
    // wrote the script can find the mistake.
    HttpResult bad = Http(port_, "POST", "/__sim/script", R"({"rules": [{"path": 1}]})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.JsonBody()["error"].get<std::string>().find("path"), std::string::npos);
    EXPECT_EQ(Http(port_, "GET", "/game").status, 200);  // the old script stays

    EXPECT_EQ(Http(port_, "POST", "/__sim/script", AgentSim::DefaultScriptText()).status, 200);
    EXPECT_EQ(Http(port_, "GET", "/game/sim_game").status, 200);
    // Setting the variable to null takes the product away: the same request that got 200 just
    // before now gets 404, without a new script.
    EXPECT_EQ(Http(port_, "POST", "/__sim/vars", R"({"installed_sim_game": null})").status, 200);
    EXPECT_EQ(Http(port_, "GET", "/game/sim_game").status, 404);
    Json state = Http(port_, "GET", "/__sim/state").JsonBody();
    EXPECT_EQ(state["port"], port_);
    // Both pipe names are listed, the one FirstPipe() gives ahead of the other, and the comparison
    // depends on that order.
    EXPECT_EQ(state["pipes"], Json({FirstPipe(), SecondPipe()}));
}

// Once a key is set, a control request without the X-Sim-Key header gets 403 and is not carried
// out.
TEST_F(AgentSimTest, ControlKeyGuardsTheControlRequests) {
    Launch({"--control-key=k1"});
    EXPECT_EQ(Http(port_, "GET", "/__sim/state").status, 403);
    EXPECT_EQ(Http(port_, "GET", "/__sim/state", "", {{"X-Sim-Key", "k1"}}).status, 200);
}

// A polite end: the client gets its 200, the process exits with 0, and the port file and both
// pipes are removed. This is the opposite of the crash tests, where those files stay.
TEST_F(AgentSimTest, DeleteAgentOverHttpEndsItInOrder) {
    Launch();
    const std::string first = FirstPipe();
    EXPECT_EQ(Curl(port_, "DELETE", "/agent", "", Token()).status, 200);
    int status = -1;
    ASSERT_TRUE(process_.WaitForExit(kBoundMs, &status));
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(PortFile()));
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(SecondPipe()));
}

// The reply must arrive whole although the process is about to end, so the frame has to be written
// before the pipe is taken down.
TEST_F(AgentSimTest, DeleteAgentOverThePipeEndsItInOrder) {
    Launch();
    PipeResult reply = Pipe(SecondPipe(), "DELETE", "/agent");
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(reply.Status(), 200);
    int status = -1;
    ASSERT_TRUE(process_.WaitForExit(kBoundMs, &status));
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(PortFile()));
    EXPECT_FALSE(fs::exists(FirstPipe()));
}

// The added rule answers the first DELETE with shutdown turned off and is then used up. The GET
// shows that the process is still there, and the second DELETE reaches the built-in rule, which
// does end it.
TEST_F(AgentSimTest, DeleteAgentCanBeScriptedNotToEndIt) {
    Launch();
    AddRules({{{"method", "DELETE"},
               {"path", "/agent"},
               {"times", 1},
               {"reply", {{"json", Json::object()}, {"shutdown", false}}}}});
    EXPECT_EQ(Http(port_, "DELETE", "/agent").status, 200);
    EXPECT_EQ(Http(port_, "GET", "/agent").status, 200);
    EXPECT_EQ(Http(port_, "DELETE", "/agent").status, 200);
    ASSERT_TRUE(process_.WaitForExit(kBoundMs, nullptr));
}

// No request is sent at all, so the time counts from the start. Reaching the limit is an orderly
// end, with status 0 and no port file left.
TEST_F(AgentSimTest, IdleLimitEndsIt) {
    Launch({"--idle-ms=300"});
    int status = -1;
    ASSERT_TRUE(process_.WaitForExit(kBoundMs, &status));
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(PortFile()));
}

// An unhandled signal would end the process on the spot and leave the port file. Status 0 and the
// missing file show that it went through its own shutdown.
TEST_F(AgentSimTest, TerminationSignalEndsItInOrder) {
    Launch();
    int status = -1;
    process_.Terminate(kBoundMs, &status);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(PortFile()));
}

TEST_F(AgentSimTest, LayOutThroughTheProgram) {
    TempFolder other{"ostv-sim"};
    std::string error;
    // The program lays itself out, the settings given going into the bundle.
    AgentSim::SimProcess layout;
    const std::string from = bundle_;
    ASSERT_TRUE(layout.Start(from, {"--lay-out-bundle=" + other.path(), "--idle-ms=250"}, &error));
    int status = -1;
    ASSERT_TRUE(layout.WaitForExit(kBoundMs, &status));
    EXPECT_EQ(status, 0);
    // The option that asks for the layout is not stored, while the other one is, under its name
    // without the dashes in front and with an underscore inside. The value stays text, "250" and
    // not 250.
    EXPECT_EQ(Json::parse(ReadFile(other.File("Agent.app/Contents/Resources/agent-sim.json"))),
              Json({{"idle_ms", "250"}}));
    AgentSim::SimProcess run;
    // Started with no arguments, so that whatever the run does beyond its defaults must come from
    // the bundle just made.
    ASSERT_TRUE(run.Start(other.File("Agent.app"), {}, &error)) << error;
    ASSERT_TRUE(run.WaitForPort(kBoundMs, &port_));
    ASSERT_TRUE(run.WaitForExit(kBoundMs, &status));  // its idle limit came from the bundle
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace sim_test
