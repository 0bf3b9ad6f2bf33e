// The agent glue against the agent stand-in: the agent's start and connection, its self-update,
// the install with the form and the user's answers, the update, the repair, the registrations,
// the launch with the desktop application's exact command line, every error the agent reports
// reaching the engine as the right exception at the next wait, and the quit ending every wait.
//
// Each test lays the stand-in out as a bundle below a folder of its own, where the client's
// search finds it ("<program folder>/Apps/Ostravel/Agent/Agent.app"), and lets the glue start,
// connect and (unless a test starts it first) launch it. The engine's thread is the test's own
// std::async; the test's thread plays the window.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "agent/connection/agent_server.h"
#include "agent/connection/async_status_check.h"
#include "agent/testing/loopback_peer.h"
#include "bootstrapper/agent/agent_manager.h"
#include "bootstrapper/agent/glue_test_support.h"
#include "bootstrapper/log/log_test_support.h"
#include "bootstrapper/settings/settings.h"
#include "bootstrapper/settings/settings_reader.h"
#include "testing/file_contents.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"
#include "tools/agent_sim/scenarios.h"
#include "tools/agent_sim/sim_bundle.h"
#include "tools/agent_sim/sim_process.h"
#include "tools/agent_sim/sim_test_support.h"

namespace Bootstrapper {
namespace {

using Json = nlohmann::ordered_json;
using testing::FakeLocator;
using testing::GlueWindow;
using testing::kGlueWaitMs;
using Strings = std::vector<std::string>;

constexpr const char* kInstalled = "sim_game";  // a product the stand-in has installed
constexpr const char* kNew = "sim_new";         // one it installs through the install form

// An install form the user has to decide on: nothing is left open for the defaults.
Json CompleteForm() {
    // The licence stands accepted here, so the answer to this form is expected to carry no true
    // "eula". The {uid} placeholders are filled in before the glue sees them: for sim_new the
    // folder arrives as /Games/sim_new. The required space, 2147483648, is 2^31, one more than a
    // signed 32-bit integer holds, so a size cut to 32 bits on its way to the window would show.
    return Json::parse(R"({
      "eula": {"url": "", "eula": true, "error": 0},
      "tome_path": {"error": 0, "tome_path": "", "tome_dir": "", "tome_torrent": ""},
      "game_dir": {"required_space": 2147483648, "default": "/Games/", "dirname": "{uid}",
                   "game_dir": "/Games/{uid}", "replace_install": false, "warning": 0,
                   "error": 0},
      "language": {"list": ["enUS", "deDE"], "default": ["enUS"], "language": ["enUS"],
                   "error": 0},
      "authentication_key": {"url": [], "authentication_key": "", "error": 0},
      "finalized": false
    })");
}

// What the stand-in plays: a scenario with variables, templates and rules of the test's in
// front.
struct SimSetup {
    std::string scenario = "default";
    Json vars = Json::object();
    // A template named here replaces the scenario's whole template of that name; nothing is
    // merged. To change one field, copy the scenario's template and alter the copy, as the query
    // test does with game_data.
    Json templates = Json::object();
    Json rules = Json::array();
    bool layOut = true;  // false: no agent is installed at all
};

// The stand-in's script rules the tests use.
Json Rule(const std::string& method, const std::string& path, Json reply) {
    // The braces make a JSON object because each inner list is a pair that starts with a string.
    // `reply` describes the whole answer: its "json" member is the body, beside members such as
    // "status", "reset" or "delay_ms".
    return Json{{"method", method}, {"path", path}, {"reply", std::move(reply)}};
}
// The error code travels in the body, under "json"; no status is scripted for the reply itself.
Json ErrorReply(int32_t code) {
    return Json{{"json",
                 {{"error", code},
                  {"error_details", {{"game_name", "Ostravel"}}},
                  {"error_message", "Scripted failure"}}}};
}
// A registration from the patch service carries no uid; the stand-in then follows it at the
// product's own address, as it does a registration with a uid.
Json PatchRegistrationRule(const std::string& uid) {
    Json rule = Rule("POST", "/register",
                     {{"json", {{"response_uri", "/operations/register/" + uid}}},
                      {"reset", Json::array({"register progress"})}});
    // Null asks for the key to be absent. A registration that does carry a uid therefore passes
    // this rule by and reaches the scenario's own. It is also why the response address above is
    // built from `uid` and not from a {uid} placeholder: the body has nothing to fill it with.
    rule["match_body"] = {{"uid", nullptr}};
    return rule;
}

// The install form is shown to the user: non-final answers get it back, only the final one is
// taken.
Json UserFormRules() {
    // The two rules cover the start of the install and each answer that is not final. The final
    // answer matches neither, so the scenario's rules behind them take it and the install goes on
    // from there.
    Json rules = Json::array();
    rules.push_back(
        Rule("POST", "/install",
             {{"status", 201},
              {"json", {{"response_uri", "/operations/install/{uid}"}, {"form", CompleteForm()}}},
              {"reset", Json::array({"install progress"})}}));
    Json notFinal =
        Rule("POST", "/operations/install/{uid}",
             {{"status", 201},
              {"json", {{"response_uri", "/operations/install/{uid}"}, {"form", CompleteForm()}}}});
    // Only an answer without the key "finalized" matches. The engine's intermediate answers leave
    // the key out altogether, which the install test checks for each answer but the last.
    notFinal["match_body"] = {{"finalized", nullptr}};
    rules.push_back(std::move(notFinal));
    return rules;
}

// The log keeps a request's body as text. An entry without a body reads as an empty object, so
// lookups with a default still work. Text that is no JSON gives a discarded value instead of a
// parse exception; value() on that throws, as it is not an object.
Json BodyOf(const Json& entry) {
    return Json::parse(entry.value("body", "{}"), nullptr, false);
}

class GlueSimTest : public ::testing::Test {
protected:
    // Points the shared data folder into this test's own folder. The initializer reads root_, so
    // root_ has to stay declared before shared_: members are built in the order of declaration,
    // not in the order written here.
    GlueSimTest() : shared_("OSTV_SHARED_DATA_DIR", root_.File("shared").c_str()) {}

    void SetUp() override {
        ASSERT_TRUE(root_.ok());
        ostv::log::testing::ResetLogging();
        capture_ = new ostv::log::testing::CaptureSink();
        // capture_ is a borrowed pointer from this line on. It serves until TearDown resets the
        // logging and must not be deleted here.
        ostv::log::AddSink(capture_);  // the logger owns it from here on
        Settings::ResetForTesting();
        Settings::SetSourceForTesting(&settings_);
    }

    void TearDown() override {
        // The quit comes first so that nothing still waiting on this window holds up the glue's
        // destruction. Only after the goodbye had its chance does the loop below kill what is
        // left.
        window_.Quit();
        StopGlue();
        // pids_ holds the processes of all runs of the test, including those StopGlue already saw
        // ending, so most entries may be gone by now; KillIfOurs sorts that out.
        for (int pid : pids_)
            KillIfOurs(pid);
        SettingsReader::ReleaseInstance();
        // settings_ is a member of the fixture and dies with it. A source left registered would
        // point into a destroyed object when the next test reads its settings.
        Settings::SetSourceForTesting(nullptr);
        Settings::ResetForTesting();
        ostv::log::testing::ResetLogging();
    }

    // Lays the stand-in out (unless told not to) with the script of `setup`, and points the
    // locator at a program beside it.
    void Prepare(const SimSetup& setup, const std::string& productUid = kInstalled) {
        // Each run gets a folder of its own, run1, run2 and so on, and with it an empty request
        // log. That is why a test with several cases can expect exactly one launch or one update
        // per case. Everything below derives its path from base_, so this line has to come first.
        base_ = root_.File("run" + std::to_string(++runs_));
        // A new locator for each run, so a region or metadata set for one case does not carry
        // over. For the same reason tests set such fields after Prepare, not before it.
        locator_ = std::make_shared<FakeLocator>();
        locator_->processPath = Program();
        // This folder ends in a slash and the one below does not. Both forms show up in
        // expectations: the launch compares "--gamepath=" followed by this exact text, and the
        // automatic install appends a slash and a folder name to the other.
        locator_->processFolder = base_ + "/bin/";
        locator_->ostravelFolder = base_ + "/Ostravel";
        locator_->productUid = productUid;
        ASSERT_TRUE(ostv::testing::WriteFileMakingFolders(Program(), "x"));
        if (!setup.layOut)
            return;
        // A failed ASSERT leaves only the function it stands in. The wrapper passes the failure
        // on, so that Prepare, and through the same wrapper the test, stops instead of going on
        // with half a setup.
        ASSERT_NO_FATAL_FAILURE(WriteScript(setup));
        Json config = Json::object();
        config["script"] = base_ + "/script.json";
        config["log"] = LogPath();
        config["idle_ms"] = 60000;  // ends by itself should the test die before the goodbye
        std::string error;
        ASSERT_TRUE(
            AgentSim::LayOutBundle(AGENT_SIM_EXECUTABLE, AgentFolder(), config, &bundle_, &error))
            << error;
        // Until the stand-in writes its own, the port file names a port nothing listens on.
        ASSERT_TRUE(ostv::testing::WriteFileMakingFolders(
            AgentFolder() + "/Agent.dat", std::to_string(Agent::Testing::ClosedPort()) + "\n"));
    }

    // The glue over the prepared locator and the setup program's `arguments`, started on the
    // test's thread as STATE_START_AGENT starts it.
    void StartGlue(const Strings& arguments = {}) {
        // A second StartGlue needs a StopGlue before it: this line destroys the previous command
        // line, which a glue still alive was built with. At the end of the fixture the order is
        // right by itself, since glue_ is declared after setupLine_ and so is destroyed before it.
        setupLine_ = std::make_unique<InstallerCommandLine>();
        setupLine_->ParseArguments(arguments);
        glue_ = std::make_unique<AgentManager>(locator_, *setupLine_);
        // The hook has to be set before StartAgent, which creates the connection it adjusts. It
        // replaces the waiting times by short ones, so that finding no agent, launching one and
        // probing it again fits into a few seconds. It also is the only place that sets server_.
        glue_->SetServerHookForTesting([this](Agent::AgentServer& server) {
            Agent::AgentWaitTiming timing;
            timing.firstProbeTimeoutMs = 500;
            timing.maxProbeTimeoutMs = 2000;
            timing.pauseMs = 20;
            timing.limitMs = 5000;
            timing.finalProbeTimeoutMs = 2000;
            timing.launchPauseMs = 0;
            server.GetStatusCheck().SetTimingForTesting(timing);
            server_ = &server;
        });
        // The session name given here is what a newly launched agent reports back; an agent that
        // was already running keeps its own. Tests tell the two cases apart by it.
        glue_->StartAgent(Agent::kTransportHttpFirst, "glue-session");
        // server_ is still null when the hook never ran, and the pid is not positive when no agent
        // was reached. Only real pids are kept for the clean-up in TearDown.
        if (server_ != nullptr && server_->GetPid() > 0)
            pids_.push_back(server_->GetPid());
    }

    // Destroys the glue (which says goodbye) and waits for the stand-in to end.
    void StopGlue() {
        // Makes the call harmless without a glue, so TearDown can call it again after a test that
        // stopped its own.
        if (!glue_)
            return;
        // The pid has to be read before the reset: server_ points into the glue and dangles once
        // the glue is gone. With -1 there is no process to wait for.
        const int pid = server_ != nullptr ? server_->GetPid() : -1;
        glue_.reset();
        server_ = nullptr;
        if (pid > 0) {
            EXPECT_TRUE(sim_test::WaitUntilEnded(pid, kGlueWaitMs)) << "the stand-in did not end";
        }
    }

    // Runs `operation` on a thread of its own, standing in for the engine's.
    std::future<void> OnEngine(std::function<void()> operation) {
        // The future must be kept. Its destructor blocks until the operation has ended, so a
        // dropped result would turn the call into a synchronous one. The same blocking keeps
        // locals captured by reference alive long enough, provided they are declared before the
        // future.
        return std::async(std::launch::async, std::move(operation));
    }
    static bool Ends(std::future<void>& engine) {
        // Only tells whether the operation ended in time. An exception stays inside the future
        // until get() rethrows it on the calling thread, so the tests call get() after this. The
        // launch policy above rules out a deferred future, whose wait would never report ready.
        return engine.wait_for(std::chrono::milliseconds(kGlueWaitMs)) == std::future_status::ready;
    }

    std::vector<Json> WaitForRequests(const std::string& method, const std::string& path,
                                      size_t count = 1) const {
        // The log is written by another process, hence a wait and not a single read. Requests
        // count from the start of the run: the test that registers twice asks for two and then
        // looks at index 1. Callers check the size of the result themselves.
        return sim_test::WaitForRequests(LogPath(), method, path, count, kGlueWaitMs);
    }
    std::vector<Json> Log() const { return sim_test::ReadLog(LogPath()); }

    std::vector<std::string> Messages(const std::string& source, int32_t level) const {
        std::vector<std::string> found;
        for (const ostv::log::Entry& entry : capture_->Entries()) {
            // The level has to match exactly; a warning is not among the messages asked for at
            // debug level. Entries of all runs of a test are searched, so back() is the newest one
            // and front() the first since SetUp.
            if (entry.source == source && entry.level == level)
                found.push_back(entry.message);
        }
        return found;
    }

    // The three paths are computed from base_ on every call and thus name the current run only.
    // Before the first Prepare base_ is empty and they must not be used.
    std::string Program() const { return base_ + "/bin/setup"; }
    std::string AgentFolder() const { return base_ + "/bin/Apps/Ostravel/Agent"; }
    std::string LogPath() const { return base_ + "/requests.jsonl"; }

    ostv::testing::TempFolder root_{"ostv-glue"};
    ostv::testing::ScopedEnv shared_;
    ostv::log::testing::CaptureSink* capture_ = nullptr;  // owned by the logger
    // Gives the same settings text in every test, so the outcome does not hang on resources around
    // the test program. The product named in it stays sim_game even where a test runs with
    // sim_new; the uid the requests carry then is the locator's.
    class NoToolSettings : public SettingsSource {
    public:
        bool ReadSettingsResource(std::string& text) override {
            text = R"({"BaseSetupName": "Ostravel Setup", "ProductUid": "sim_game",
                       "SetupProductCode": "S", "ClientProductCode": "C"})";
            return true;
        }
        bool HasJsonResource(const std::string&) override { return false; }
        std::string GetGameOption() override { return std::string(); }
    } settings_;
    std::shared_ptr<FakeLocator> locator_;
    std::unique_ptr<InstallerCommandLine> setupLine_;
    GlueWindow window_;
    std::unique_ptr<AgentManager> glue_;
    Agent::AgentServer* server_ = nullptr;  // the glue's, while it lives
    std::vector<int> pids_;
    std::string base_;
    std::string bundle_;
    int runs_ = 0;

private:
    // Starts from the named scenario and lays the test's changes over it. A variable or template
    // of the same name is replaced, a new one is added.
    void WriteScript(const SimSetup& setup) {
        std::string text;
        std::string error;
        ASSERT_TRUE(AgentSim::ScenarioScriptText(setup.scenario, &text, &error)) << error;
        Json script = Json::parse(text);
        for (const auto& [name, value] : setup.vars.items())
            script["vars"][name] = value;
        for (const auto& [name, value] : setup.templates.items())
            script["templates"][name] = value;
        // The test's rules come first and the scenario's follow, so a test's rule answers a
        // request that both would match. With one rule for the repair poll, that rule sits at
        // index 0 and everything else is still answered by the scenario. The scenario's rules are
        // moved out one by one; the emptied array is then overwritten as a whole.
        Json rules = setup.rules;
        for (Json& rule : script["rules"])
            rules.push_back(std::move(rule));
        script["rules"] = std::move(rules);
        ASSERT_TRUE(ostv::testing::WriteFileMakingFolders(base_ + "/script.json", script.dump(2)));
    }

    // SIGKILL for a stand-in of this test that still runs: only a process whose program lies in
    // this test's folder, so a recycled pid is never hit.
    void KillIfOurs(int pid) const {
        // Needed before any call of kill: 0 would signal the test's own process group and -1 every
        // process the user may signal.
        if (pid <= 0)
            return;
        std::error_code ignored;
        // With the error code given, a process that is gone yields an empty path instead of an
        // exception. An empty path does not begin with the test's folder, so the check below
        // returns.
        const std::filesystem::path exe =
            std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored);
        if (exe.string().compare(0, root_.path().size(), root_.path()) != 0)
            return;
        const char state = sim_test::ProcessState(pid);
        // Z is a process that has ended but was not yet collected by its parent, X one that is
        // dead. Neither needs a signal.
        if (state != '\0' && state != 'Z' && state != 'X')
            kill(pid, SIGKILL);
    }
};

// ---- the agent's start ------------------------------------------------------------------------

TEST_F(GlueSimTest, AnAgentThatRunsIsConnectedWithoutALaunch) {
    ASSERT_NO_FATAL_FAILURE(Prepare({}));
    AgentSim::SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.Start(bundle_, {"--session=running-session"}, &error)) << error;
    uint16_t port = 0;
    ASSERT_TRUE(sim.WaitForPort(kGlueWaitMs, &port));

    ASSERT_NO_FATAL_FAILURE(StartGlue());
    // The same pid shows that nothing was launched. The session below shows it as well: a launched
    // agent would report "glue-session".
    EXPECT_EQ(server_->GetPid(), sim.pid());
    EXPECT_EQ(glue_->GetAgentUserId(), std::to_string(::getuid()));
    EXPECT_EQ(glue_->GetAgentSession(), "running-session");
    EXPECT_EQ(glue_->GetClientRecord().Read().code, 0);
    EXPECT_TRUE(glue_->IsClientKnown(&window_));
    StopGlue();
    int status = -1;
    EXPECT_TRUE(sim.WaitForExit(kGlueWaitMs, &status)) << "the goodbye did not end it";
}

TEST_F(GlueSimTest, AnAgentThatDoesNotAnswerIsLaunchedWithTheRunsSession) {
    ASSERT_NO_FATAL_FAILURE(Prepare({}));
    ASSERT_NO_FATAL_FAILURE(StartGlue());
    EXPECT_GT(server_->GetPid(), 0);
    EXPECT_EQ(glue_->GetAgentSession(), "glue-session");
    EXPECT_EQ(glue_->GetAgentUserId(), std::to_string(::getuid()));
    EXPECT_TRUE(glue_->IsClientKnown(&window_));
    EXPECT_EQ(Messages("BSAgentManager", ostv::log::LEVEL_DEBUG).front(), "Starting agent");
}

TEST_F(GlueSimTest, AMissingAgentIsRaisedAtTheNextWaitOnTheProductAsAgentCode1) {
    ASSERT_NO_FATAL_FAILURE(Prepare({.layOut = false}));
    ASSERT_NO_FATAL_FAILURE(StartGlue());  // StartAgent itself raises nothing
    EXPECT_EQ(glue_->GetAgentSession(), "");
    // The failure is only stored at this point. It is thrown once an operation on the product
    // waits, which the call below does.
    EXPECT_EQ(glue_->GetAgentRecord().Read().code, 1);
    try {
        glue_->IsClientKnown(&window_);
        FAIL() << "nothing thrown";
    } catch (const AgentException& e) {
        EXPECT_EQ(e.agentCode, 1);
        EXPECT_EQ(e.details.count("filename"), 1u);
    }
}

// ---- the agent's self-update ------------------------------------------------------------------

TEST_F(GlueSimTest, TheSelfUpdateShowsItsProgressInItsZoneUntilItCompletes) {
    ASSERT_NO_FATAL_FAILURE(Prepare({}));
    ASSERT_NO_FATAL_FAILURE(StartGlue());
    auto engine = OnEngine([&] { glue_->UpdateAgent(&window_); });
    ASSERT_TRUE(Ends(engine)) << "the update never completed";
    engine.get();
    EXPECT_TRUE(glue_->GetAgentRecord().Read().complete);

    const std::vector<GlueWindow::Zone> zones = window_.Zones();
    ASSERT_FALSE(zones.empty());
    // Equal neighbours are allowed, since two polls may see the same progress: 0.1, 0.3, 0.3
    // passes and 0.3, 0.1 fails. The last value has to reach at least 0.5, so a single early
    // report is not enough.
    float last = 0.0f;
    for (const GlueWindow::Zone& zone : zones) {
        EXPECT_EQ(zone.zone, static_cast<uint32_t>(ZONE_UPDATEAGENT));
        EXPECT_GE(zone.fraction, last);
        last = zone.fraction;
    }
    EXPECT_GE(last, 0.5f);
    // The agent was polled to its end: its third answer is the final state.
    size_t polls = 0;
    // Counts by the name of the rule that answered and not by the path, because the probes of the
    // connection also ask for /agent and would be counted along.
    for (const Json& entry : Log())
        polls += entry.value("rule", "") == "agent update" ? 1 : 0;
    EXPECT_GE(polls, 3u);
}

// ---- the desktop application --------------------------------------------------------------------

TEST_F(GlueSimTest, TheQueriesTellAnInstalledProductFromAnUnknownOneAndCurrentFromOutdated) {
    const struct {
        const char* name;
        const char* uid;
        const char* localVersion;
        bool known;
        bool current;
    } cases[] = {
        {"installed, an older build", kInstalled, "1.0.0.0", true, false},
        {"installed, the current build", kInstalled, "1.0.0.10000", true, true},
        {"unknown to the agent", kNew, "1.0.0.10000", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimSetup setup;
        std::string text;
        std::string error;
        ASSERT_TRUE(AgentSim::ScenarioScriptText("default", &text, &error)) << error;
        // The template is taken whole from the scenario and only the version is changed, because
        // WriteScript replaces templates rather than merging them.
        Json gameData = Json::parse(text)["templates"]["game_data"];
        gameData["local_version"] = c.localVersion;
        setup.templates["game_data"] = gameData;
        ASSERT_NO_FATAL_FAILURE(Prepare(setup, c.uid));
        ASSERT_NO_FATAL_FAILURE(StartGlue());
        EXPECT_EQ(glue_->IsClientKnown(&window_), c.known);
        // A product the agent does not know has no version to compare, so the `current` value of
        // the last row is never used.
        if (c.known) {
            EXPECT_EQ(glue_->IsClientCurrent(&window_), c.current);
        }
        StopGlue();
    }
}

TEST_F(GlueSimTest, AnInstallShowsTheFormAndSendsTheUsersFinalAnswer) {
    ASSERT_NO_FATAL_FAILURE(Prepare({.rules = UserFormRules()}, kNew));
    ASSERT_NO_FATAL_FAILURE(StartGlue());
    ASSERT_FALSE(glue_->IsClientKnown(&window_));
    // The call blocks until the user has answered, so it cannot run on the test's thread, which
    // has to give that answer.
    auto engine = OnEngine([&] {
        glue_->InstallClient(&window_, "http://eu.patch.invalid:1119/patch", "enUS", "eu", false,
                             "");
    });

    ASSERT_TRUE(window_.WaitForForms(1)) << "the form was never shown";
    const InstallFormInfo form = window_.Forms().front();
    // One path from the form, /Games/sim_new, reaches the window three ways: whole, as the parent
    // folder and as the folder's name.
    EXPECT_EQ(form.installPath, "/Games/sim_new");
    EXPECT_EQ(form.parentPath, "/Games");
    EXPECT_EQ(form.folderName, "sim_new");
    EXPECT_EQ(form.requiredSpace, 2147483648);
    // The window's answers, as the bootstrap forwards them.
    const std::string chosen = root_.File("Chosen/sim_new");
    glue_->SetInstallLocation(chosen);
    glue_->SetCreateShortcut(false);
    // Comes after the two choices because it makes the answer final. The answers sent before it
    // carry no "finalized", and the agent takes the one that does.
    glue_->ConfirmInstall();

    ASSERT_TRUE(Ends(engine)) << "the install never completed";
    engine.get();
    EXPECT_TRUE(glue_->GetClientRecord().Read().complete);
    // Kind 2 goes with the web zone checked below. The automatic install, which is given the path
    // of an archive, gets kind 1 and the disc zone.
    EXPECT_EQ(glue_->GetClientInstallKind(), 2);
    // The test's thread plays the window, so the tasks waiting for the window run here. The
    // requested state is read after them.
    window_.RunTasks();
    EXPECT_EQ(window_.GetRequestedUiState(), UISTATE_RUNNING_INSTALL_PROGRESS);
    bool webZone = false;
    for (const GlueWindow::Zone& zone : window_.Zones())
        webZone = webZone || zone.zone == ZONE_INSTALLCLIENT_WEB;
    EXPECT_TRUE(webZone);

    // The install asked with the context's parameters, and the answer the agent took is final.
    const std::vector<Json> starts = WaitForRequests("POST", "/install");
    ASSERT_EQ(starts.size(), 1u);
    const Json start = BodyOf(starts[0]);
    EXPECT_EQ(start.value("uid", ""), kNew);
    const std::vector<Json> answers = WaitForRequests("POST", "/operations/install/sim_new");
    ASSERT_FALSE(answers.empty());
    // The last answer is the one the agent took; earlier ones may have been sent while the user
    // was still deciding.
    const Json taken = BodyOf(answers.back());
    EXPECT_EQ(taken.value("game_dir", ""), chosen);
    EXPECT_EQ(taken.value("shortcut", ""), "none");
    EXPECT_EQ(taken.value("finalized", false), true);
    EXPECT_EQ(taken.value("eula", false), false) << "the form had the licence accepted already";
    EXPECT_EQ(taken["language"], Json::array({"enUS"}));
    // Covers all answers but the last: of three answers, indexes 0 and 1 are checked. Writing the
    // bound as i + 1 avoids subtracting from an unsigned size.
    for (size_t i = 0; i + 1 < answers.size(); ++i)
        EXPECT_FALSE(BodyOf(answers[i]).contains("finalized")) << "answer " << i;
}

TEST_F(GlueSimTest, AnAutomaticInstallAnswersWithTheProductFamilysFolder) {
    ASSERT_NO_FATAL_FAILURE(Prepare({}, kNew));
    ASSERT_NO_FATAL_FAILURE(StartGlue());
    // The fifth argument is true here and false in the test above. Nothing on the test's thread
    // answers a form this time, so the install has to finalize its answer by itself.
    auto engine = OnEngine([&] {
        glue_->InstallClient(&window_, "http://eu.patch.invalid:1119/patch", "deDE", "eu", true,
                             "/Volumes/Ostravel/SetupOSX.zqv");
    });
    ASSERT_TRUE(Ends(engine)) << "the install never completed";
    engine.get();
    EXPECT_EQ(glue_->GetClientInstallKind(), 1);
    bool discZone = false;
    for (const GlueWindow::Zone& zone : window_.Zones())
        discZone = discZone || zone.zone == ZONE_INSTALLCLIENT_DISC;
    EXPECT_TRUE(discZone);

    const std::vector<Json> answers = WaitForRequests("POST", "/operations/install/sim_new");
    ASSERT_FALSE(answers.empty());
    const Json taken = BodyOf(answers.back());
    EXPECT_EQ(taken.value("game_dir", ""), locator_->ostravelFolder + "/Ostravel");
    EXPECT_EQ(taken.value("shortcut", ""), "all");
    EXPECT_EQ(taken.value("finalized", false), true);
    EXPECT_EQ(taken.value("eula", false), true);  // the stand-in's form leaves it open
    EXPECT_EQ(taken.value("tome_path", ""), "/Volumes/Ostravel/SetupOSX.zqv");
    EXPECT_EQ(taken["language"].front(), "deDE");
}

TEST_F(GlueSimTest, UpdateAndRepairAreTrackedInTheirZoneUntilComplete) {
    const struct {
        const char* name;
        std::function<void(AgentManager&, GlueWindow&)> run;
        const char* start;
    } cases[] = {
        {"update", [](AgentManager& g, GlueWindow& w) { g.UpdateClient(&w); }, "/update"},
        {"repair", [](AgentManager& g, GlueWindow& w) { g.RepairClient(&w); }, "/repair"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A window per case keeps the zones of the update apart from those of the repair, which
        // reports in the same zone. It is declared before the future, so even when an assertion
        // leaves the loop early the engine's thread ends before the window is destroyed.
        GlueWindow window;
        ASSERT_NO_FATAL_FAILURE(Prepare({}));
        ASSERT_NO_FATAL_FAILURE(StartGlue());
        ASSERT_TRUE(glue_->IsClientKnown(&window));
        auto engine = OnEngine([&] { c.run(*glue_, window); });
        ASSERT_TRUE(Ends(engine)) << "it never completed";
        engine.get();
        EXPECT_TRUE(glue_->GetClientRecord().Read().complete);
        EXPECT_EQ(WaitForRequests("POST", c.start).size(), 1u);
        const std::vector<GlueWindow::Zone> zones = window.Zones();
        ASSERT_FALSE(zones.empty());
        for (const GlueWindow::Zone& zone : zones)
            EXPECT_EQ(zone.zone, static_cast<uint32_t>(ZONE_UPDATECLIENT));
        StopGlue();
    }
}

TEST_F(GlueSimTest, TheRegistrationsSendTheirInstructionsAndWaitForTheirEnd) {
    SimSetup setup;
    // The patch registration sends no uid and needs this rule. The install registration further
    // down sends one and is answered by the scenario.
    setup.rules.push_back(PatchRegistrationRule(kNew));
    ASSERT_NO_FATAL_FAILURE(Prepare(setup, kNew));
    ASSERT_NO_FATAL_FAILURE(StartGlue());
    ASSERT_FALSE(glue_->IsClientKnown(&window_));

    // Runs on the test's own thread, since a registration asks the user nothing, and returns once
    // the agent has reported its end. That end shows as `finished` in the record, whereas
    // installs, updates and repairs set `complete`.
    glue_->SendPatchRequest(&window_);
    EXPECT_TRUE(glue_->GetClientRecord().Read().finished);
    // The agent reported 1008 on the way, which shows the waiting text until the end.
    const std::vector<bool> waiting = window_.UpdateWaiting();
    // Two reports at least, so that the first and the last checked below are different ones.
    ASSERT_GE(waiting.size(), 2u);
    EXPECT_TRUE(waiting.front());
    EXPECT_FALSE(waiting.back());
    std::vector<Json> registrations = WaitForRequests("POST", "/register");
    ASSERT_EQ(registrations.size(), 1u);
    Json body = BodyOf(registrations[0]);
    EXPECT_FALSE(body.contains("uid"));
    EXPECT_EQ(body.value("instructions_patch_url", ""), "http://eu.patch.invalid:1119/patch");
    EXPECT_EQ(body.value("instructions_product", ""), kNew);
    EXPECT_EQ(body.value("primary_locale_hint", ""), "enUS");
    // The registration made the product known; the next check waits for its new report.
    EXPECT_TRUE(glue_->IsClientKnown(&window_));

    glue_->SendInstallRequest(&window_, "/Games/sim_new");
    EXPECT_TRUE(glue_->GetClientRecord().Read().finished);
    // The log still holds the patch registration, so two requests are awaited and the second is
    // the new one.
    registrations = WaitForRequests("POST", "/register", 2);
    ASSERT_EQ(registrations.size(), 2u);
    body = BodyOf(registrations[1]);
    EXPECT_EQ(body.value("uid", ""), kNew);
    // The instructions' keys reach the agent exactly as the engine writes them.
    EXPECT_EQ(body.value("install_dir", ""), "/Games/sim_new");
    EXPECT_EQ(body.value("instuctions_patch_url", ""), "http://eu.patch.invalid:1119/sim_new");
    EXPECT_EQ(body.value("instruction_product", ""), "QRDS");
    EXPECT_EQ(body.value("primary_locale_hint", ""), "enUS");
}

TEST_F(GlueSimTest, TheLaunchHandsTheAgentTheApplicationsExactCommandLine) {
    // Both expected lists are in byte order, and the order counts because whole vectors are
    // compared. The region, country and metadata are set on the locator in both cases, but only
    // the install turns them into arguments; the "--setregion=EU" of the first case comes from the
    // setup program's own arguments.
    const struct {
        const char* name;
        bool forInstall;
        Strings setupArguments;
        Strings expected;
    } cases[] = {
        {"to launch",
         false,
         {"--setregion=EU", "-windowed"},
         {"--game=sim_game", "--gamepath=<folder>", "--setregion=EU", "-windowed"}},
        {"to install",
         true,
         {"-windowed"},
         {"--detected-country=DE", "--detected-region=EU", "--game=sim_game", "--install",
          "--installlocale=enUS", "--installregion=EU", "--torrentinstall", "-windowed",
          "Client.ExternalMetadata=eyJzZXNzaW9uIjoiMSJ9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Prepare({}));
        // Set between Prepare, which makes a new locator, and the launch, which reads these
        // values.
        locator_->region = "EU";
        locator_->geoIp = {"EU", "DE"};
        locator_->externalMetadata = "eyJzZXNzaW9uIjoiMSJ9";
        ASSERT_NO_FATAL_FAILURE(StartGlue(c.setupArguments));
        glue_->LaunchClientViaAgent(&window_, c.forInstall, "x64");

        const std::vector<Json> launches = WaitForRequests("POST", "/gamesession");
        ASSERT_EQ(launches.size(), 1u);
        const Json body = BodyOf(launches[0]);
        Strings expected = c.expected;
        // The folder depends on the run and is not known when the table is written, so the
        // placeholder is replaced here.
        for (std::string& argument : expected) {
            if (argument == "--gamepath=<folder>")
                argument = "--gamepath=" + locator_->processFolder;
        }
        EXPECT_EQ(body.value("uid", ""), kInstalled);
        EXPECT_EQ(body["launch_arguments"].get<Strings>(), expected);
        EXPECT_EQ(body.value("binary_type", ""), "x64");
        EXPECT_EQ(Messages("BSAgentManager", ostv::log::LEVEL_INFO).back(),
                  "Ostravel launched successfully.");
        StopGlue();
    }
}

// ---- errors ------------------------------------------------------------------------------------

TEST_F(GlueSimTest, EveryErrorTheAgentReportsReachesTheEngineAsItsException) {
    struct Case {
        const char* name;
        SimSetup setup;
        const char* uid;
        std::function<void(AgentManager&, GlueWindow&)> run;
        int32_t code;       // BootstrapperException code
        int32_t agentCode;  // and agent code
    };
    const auto launch = [](AgentManager& g, GlueWindow& w) {
        g.LaunchClientViaAgent(&w, false, "");
    };
    // Builds a setup whose only difference from the default scenario is that the launch request is
    // answered with the given error.
    const auto launchFailing = [](int32_t agentCode) {
        SimSetup setup;
        setup.rules.push_back(Rule("POST", "/gamesession", ErrorReply(agentCode)));
        return setup;
    };
    SimSetup agentUpdate;
    agentUpdate.rules.push_back(Rule("GET", "/agent",
                                     {{"probe", true},
                                      {"json",
                                       {{"state", 1001},
                                        {"progress", 0.1},
                                        {"error", 2300},
                                        {"error_details", {{"game_name", "Ostravel"}}}}}}));
    // Limits the error to requests that carry an Authorization header. Other requests for /agent
    // still get the scenario's answer.
    agentUpdate.rules[0]["match_headers"] = {{"Authorization", true}};
    SimSetup updatePoll;
    updatePoll.rules.push_back(Rule("GET", "/operations/update/{uid}",
                                    {{"json",
                                      {{"state", 1002},
                                       {"progress", 0.3},
                                       {"error", 2116},
                                       {"error_details", {{"game_name", "Ostravel"}}}}}}));
    SimSetup repairPoll;
    repairPoll.rules.push_back(Rule("GET", "/operations/repair/{uid}",
                                    {{"json",
                                      {{"state", 1001},
                                       {"progress", 0.3},
                                       {"error", 2121},
                                       {"error_details", {{"game_name", "Ostravel"}}}}}}));

    // Errors of the self-update, the install, the update and the repair all arrive with code 1000,
    // and the agent's own number is kept beside it. A failed launch is translated instead: 2410
    // becomes 94, the other four numbers become 93, and the agent code stays 0.
    const Case cases[] = {
        {"the agent's self-update", agentUpdate, kInstalled,
         [](AgentManager& g, GlueWindow& w) { g.UpdateAgent(&w); }, 1000, 2300},
        {"an install poll",
         {.scenario = "install_errors"},
         kNew,
         [](AgentManager& g, GlueWindow& w) {
             g.InstallClient(&w, "http://p/patch", "enUS", "eu", false, "");
         },
         1000,
         5},
        {"an update poll", updatePoll, kInstalled,
         [](AgentManager& g, GlueWindow& w) { g.UpdateClient(&w); }, 1000, 2116},
        {"a repair poll", repairPoll, kInstalled,
         [](AgentManager& g, GlueWindow& w) { g.RepairClient(&w); }, 1000, 2121},
        {"a launch that conflicts", launchFailing(2410), kInstalled, launch, 94, 0},
        {"a launch the agent failed (2100)", launchFailing(2100), kInstalled, launch, 93, 0},
        {"a launch the agent failed (3003)", launchFailing(3003), kInstalled, launch, 93, 0},
        {"a launch of a program that did not start", launchFailing(1), kInstalled, launch, 93, 0},
        {"a launch that crashed", launchFailing(2), kInstalled, launch, 93, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Prepare(c.setup, c.uid));
        ASSERT_NO_FATAL_FAILURE(StartGlue());
        auto engine = OnEngine([&] { c.run(*glue_, window_); });
        ASSERT_TRUE(Ends(engine)) << "the error never reached the engine";
        // The exception was thrown on the engine's thread and travels in the future; get() throws
        // it again here. ADD_FAILURE, unlike FAIL, does not leave the function, so StopGlue and
        // the remaining cases still run.
        try {
            engine.get();
            ADD_FAILURE() << "nothing thrown";
        } catch (const BootstrapperException& e) {
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(e.agentCode, c.agentCode);
            if (c.agentCode != 0) {
                // Exactly one of the two keys has to be there: 1 + 0 and 0 + 1 pass, while none or
                // both fail. The polls scripted above supply game_name.
                EXPECT_EQ(e.details.count("game_name") + e.details.count("uid"), 1u);
            }
        }
        StopGlue();
    }
}

TEST_F(GlueSimTest, AnImpedimentDuringAnInstallIsWaitedOutNotRaised) {
    SimSetup setup;
    setup.rules.push_back(
        Json{{"name", "impeded install"},
             {"method", "GET"},
             {"path", "/operations/install/{uid}"},
             {"replies",
              Json::array({Json{{"json", {{"state", 1001}, {"error", 0}, {"progress", 0.1}}}},
                           Json{{"json", {{"state", 1001}, {"error", 801}, {"progress", 0.1}}}},
                           Json{{"json", {{"state", 1003}, {"error", 0}, {"progress", 0.5}}}},
                           Json{{"include", Json::array({"game_data"})},
                                {"json", {{"state", 1200}, {"error", 0}, {"progress", 1.0}}},
                                {"set", {{"installed_{uid}", true}}}}})}});
    ASSERT_NO_FATAL_FAILURE(Prepare(setup, kNew));
    ASSERT_NO_FATAL_FAILURE(StartGlue());
    auto engine = OnEngine(
        [&] { glue_->InstallClient(&window_, "http://p/patch", "enUS", "eu", false, ""); });
    ASSERT_TRUE(Ends(engine)) << "the install never completed";
    EXPECT_NO_THROW(engine.get());
    EXPECT_TRUE(glue_->GetClientRecord().Read().complete);
    const Strings warnings = Messages("BSAgentManager", ostv::log::LEVEL_WARNING);
    // One warning when the impediment arrives and one when it is over. The number in the first is
    // hexadecimal: 801 is 0x321, hence the ending 00000321. The second ends in the time it took,
    // which varies, so only its beginning is compared.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "Impediment received, but not handled: QXROSVAGT00000321");
    EXPECT_EQ(warnings[1].rfind("Agent update impedimente resolved in ", 0), 0u);
}

TEST_F(GlueSimTest, ALaunchThatNeverBecomesActiveEndsAfterItsLimit) {
    SimSetup setup;
    setup.rules.push_back(
        Rule("POST", "/gamesession", {{"status", 503}, {"json", Json::object()}}));
    ASSERT_NO_FATAL_FAILURE(Prepare(setup));
    ASSERT_NO_FATAL_FAILURE(StartGlue());
    // Belongs to the glue, so it is set after StartGlue and before the launch. The same 300
    // appears in the message expected below. With the wait this short, the launch can run on the
    // test's own thread.
    glue_->SetLaunchWaitLimitForTesting(300);
    try {
        glue_->LaunchClientViaAgent(&window_, false, "");
        FAIL() << "nothing thrown";
    } catch (const BootstrapperException& e) {
        EXPECT_EQ(e.code, kLaunchFailedCode);
    }
    EXPECT_EQ(Messages("BSAgentManager", ostv::log::LEVEL_ERROR).back(),
              "Ostravel did not launch within 300 ms.");
}

// ---- the quit ----------------------------------------------------------------------------------

TEST_F(GlueSimTest, TheQuitEndsEveryWait) {
    struct Case {
        const char* name;
        SimSetup setup;
        const char* uid;
        std::function<void(AgentManager&, GlueWindow&)> run;
        // The request after which the engine waits.
        const char* method;
        const char* path;
    };
    // A variable of the scenario, laid over it by WriteScript, which keeps its operations from
    // reaching their end. Operations that need another way to go on forever get a rule of their
    // own below.
    const Json never = Json{{"final_state", 1005}};
    SimSetup neverDone;
    neverDone.vars = never;
    SimSetup repairForever;
    repairForever.rules.push_back(
        Rule("GET", "/operations/repair/{uid}", {{"json", {{"state", 1001}, {"progress", 0.5}}}}));
    SimSetup registerForever;
    // A registration reports its progress under "status", where the other operations use "state".
    registerForever.rules.push_back(
        Rule("GET", "/operations/register/{uid}", {{"json", {{"status", 1008}}}}));
    // Lets the patch registration, which sends no uid, get as far as the endless poll above. The
    // install registration does not match it.
    registerForever.rules.push_back(PatchRegistrationRule(kNew));
    // A request the agent never answers holds its send for a time-out per attempt; a refused
    // one would end the wait with an error after a few attempts.
    SimSetup noGameData;
    noGameData.rules.push_back(Rule("GET", "/game/{uid}", {{"delay_ms", 600000}}));
    SimSetup versionForever;
    versionForever.rules.push_back(
        Rule("GET", "/operations/version/{uid}", {{"json", {{"state", 1003}}}}));
    SimSetup launchUnanswered;
    launchUnanswered.rules.push_back(Rule("POST", "/gamesession", {{"delay_ms", 600000}}));
    SimSetup formUnanswered;
    formUnanswered.rules = UserFormRules();

    // The last two columns name a request that shows how far the engine has come. The paths hold
    // the real uid and not {uid}, because they are compared with what the log recorded.
    const Case cases[] = {
        {"the agent's self-update", neverDone, kInstalled,
         [](AgentManager& g, GlueWindow& w) { g.UpdateAgent(&w); }, "GET", "/agent"},
        {"the client update", neverDone, kInstalled,
         [](AgentManager& g, GlueWindow& w) { g.UpdateClient(&w); }, "GET",
         "/operations/update/sim_game"},
        {"the repair", repairForever, kInstalled,
         [](AgentManager& g, GlueWindow& w) { g.RepairClient(&w); }, "GET",
         "/operations/repair/sim_game"},
        {"the install form", formUnanswered, kNew,
         [](AgentManager& g, GlueWindow& w) {
             g.InstallClient(&w, "http://p/patch", "enUS", "eu", false, "");
         },
         "POST", "/install"},
        {"the install", neverDone, kNew,
         [](AgentManager& g, GlueWindow& w) {
             g.InstallClient(&w, "http://p/patch", "enUS", "eu", false, "");
         },
         "GET", "/operations/install/sim_new"},
        {"the product query", noGameData, kInstalled,
         [](AgentManager& g, GlueWindow& w) { g.IsClientKnown(&w); }, "GET", "/game/sim_game"},
        {"the version query", versionForever, kInstalled,
         [](AgentManager& g, GlueWindow& w) { g.IsClientCurrent(&w); }, "GET",
         "/operations/version/sim_game"},
        {"the install registration", registerForever, kNew,
         [](AgentManager& g, GlueWindow& w) { g.SendInstallRequest(&w, "/Games/sim_new"); }, "GET",
         "/operations/register/sim_new"},
        {"the patch registration", registerForever, kNew,
         [](AgentManager& g, GlueWindow& w) { g.SendPatchRequest(&w); }, "GET",
         "/operations/register/sim_new"},
        {"the launch", launchUnanswered, kInstalled,
         [](AgentManager& g, GlueWindow& w) { g.LaunchClientViaAgent(&w, false, ""); }, "POST",
         "/gamesession"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new window for each case, since the quit of the previous one must not end this wait
        // before it begins.
        GlueWindow window;
        ASSERT_NO_FATAL_FAILURE(Prepare(c.setup, c.uid));
        ASSERT_NO_FATAL_FAILURE(StartGlue());
        auto engine = OnEngine([&] { c.run(*glue_, window); });
        // The quit has to come after this request was seen. Sent earlier, it could stop the
        // operation before it reached the wait that the case is about.
        ASSERT_FALSE(WaitForRequests(c.method, c.path).empty()) << "it never got that far";
        window.Quit();
        ASSERT_TRUE(Ends(engine)) << "the quit did not end the wait";
        EXPECT_NO_THROW(engine.get());
        StopGlue();
    }
}

TEST_F(GlueSimTest, AQuitEndsTheEnginesOwnConnectionToAStalledAgentAtOnce) {
    // The agent's probe stalls: the connection in StartAgent alone would take over a minute (a
    // final probe of 30 s, a launch, 30 s of probes, a last one of 30 s).
    ASSERT_NO_FATAL_FAILURE(Prepare({.scenario = "probe_stall"}));
    // Built without StartGlue, so the hook does not shorten the waits and the long default times
    // apply. server_ stays null as well.
    glue_ = std::make_unique<AgentManager>(locator_);
    auto engine = OnEngine([&] { glue_->StartAgent(Agent::kTransportHttpFirst, "s"); });
    ASSERT_FALSE(WaitForRequests("GET", "/agent").empty()) << "the agent was never probed";
    const auto quitAt = std::chrono::steady_clock::now();
    // StartAgent is given no window whose quit it could notice, so the glue itself is interrupted.
    glue_->Interrupt();  // what the engine's quit wake-up does
    ASSERT_TRUE(Ends(engine)) << "the quit did not end the connection";
    // The three waits of 30 s named above add up to 90 s. An end within 5 s of the interrupt can
    // therefore not come from the time-outs running their course.
    EXPECT_LT(std::chrono::steady_clock::now() - quitAt, std::chrono::seconds(5));
    EXPECT_NO_THROW(engine.get());
    EXPECT_FALSE(glue_->IsAgentReached());
    // Ended by the quit, not by the agent: nothing is reported.
    EXPECT_EQ(glue_->GetAgentRecord().Read().code, 0);
    EXPECT_EQ(glue_->GetClientRecord().Read().code, 0);
    glue_.reset();
}

}  // namespace
}  // namespace Bootstrapper
