// The whole agent client against the agent stand-in, which the client launches itself: the game
// list and the products' first reports, re-authentication and rejected requests, the agent's
// update of itself, jobs the agent lists, a complete run from the first probe to the goodbye,
// and an agent that dies in the middle of an install.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/operations/client_sim_test_support.h"
#include "agent/operations/game_resource.h"
#include "agent/operations/operation.h"
#include "agent/protocol/send_loop.h"

namespace Agent::ClientSim {
namespace {

constexpr const char* kGame = "sim_game";    // installed from the start
constexpr const char* kOther = "sim_other";  // a second installed game
constexpr const char* kNew = "sim_new";      // installed by the tests
constexpr const char* kAgentUpdate = "corvalen_update_agent";

// The index of the first `call` in `calls`, or calls.size().
size_t IndexOf(const std::vector<std::string>& calls, const std::string& call) {
    return static_cast<size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
}

bool Contains(const std::vector<std::string>& calls, const std::string& text) {
    return std::any_of(calls.begin(), calls.end(), [&](const std::string& call) {
        return call.find(text) != std::string::npos;
    });
}

std::string Dump(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += "\n  " + line;
    return text;
}

Json Link(const std::string& uid) {
    return Json{{"link", "/game/" + uid}};
}

// ---- the game list and the products' first reports --------------------------------------------

TEST_F(ClientSimTest, GameListAndFirstReportsRaiseTheirEventsInOrder) {
    // Four products: "client" (never a resource), "quarnvale" (its events are filtered and the
    // first reports do not wait for it) and two games. Every product is reported unplayable, so
    // each version check raises OnVersion, which "quarnvale" must not pass on.
    Json vars = {{"games",
                  {{"client", Link("client")},
                   {"quarnvale", Link("quarnvale")},
                   {kGame, Link(kGame)},
                   {kOther, Link(kOther)}}},
                 {"installed_quarnvale", true},
                 {std::string("installed_") + kOther, true},
                 {"playable", false}};
    auto unavailable = [](const std::string& uid) {
        return Json::array({{{"method", "GET"},
                             {"path", "/game/" + uid},
                             {"reply", {{"status", 503}, {"json", Json::object()}}}}});
    };
    struct Case {
        const char* name;
        std::string silent;                  // the product whose query is answered 503; "": none
        bool loaded;                         // OnGamesLoaded expected
        std::vector<std::string> reporting;  // products whose data arrives
    };
    const std::vector<Case> cases = {
        {"every product reports", "", true, {"quarnvale", kGame, kOther}},
        {"quarnvale never reports: the first reports do not wait for it",
         "quarnvale",
         true,
         {kGame, kOther}},
        {"a game never reports: the products are never all loaded",
         kOther,
         false,
         {"quarnvale", kGame}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimSetup setup;
        setup.vars = vars;
        setup.rules = c.silent.empty() ? Json::array() : unavailable(c.silent);
        setup.waitForGamesLoaded = c.loaded;
        ASSERT_NO_FATAL_FAILURE(StartClient(setup));

        // Every reporting product's version check has answered (two polls), and the policy
        // thread has handled those answers.
        for (const std::string& uid : c.reporting) {
            EXPECT_EQ(WaitForRequests("GET", "/operations/version/" + uid, 2).size(), 2u) << uid;
        }
        // A query answered 503 is asked again a few times before the agent counts as one that
        // gives nothing usable.
        if (!c.silent.empty()) {
            EXPECT_EQ(WaitForRequests("GET", "/game/" + c.silent, kMaxFailedSendAttempts).size(),
                      kMaxFailedSendAttempts);
            EXPECT_TRUE(events_.WaitFor("OnError(" + c.silent + ",2)"));
        }
        ASSERT_NO_FATAL_FAILURE(Barrier());

        const std::vector<std::string> calls = events_.Calls();
        SCOPED_TRACE("calls:" + Dump(calls));
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), "OnGameList(quarnvale,sim_game,sim_other)");
        EXPECT_EQ(events_.Count("OnGamesLoaded()"), c.loaded ? 1u : 0u);
        const size_t loaded = IndexOf(calls, "OnGamesLoaded()");
        for (const std::string& uid : {std::string(kGame), std::string(kOther)}) {
            const bool reports = std::count(c.reporting.begin(), c.reporting.end(), uid) > 0;
            EXPECT_EQ(events_.Count("OnGameData(" + uid + ")") > 0, reports) << uid;
            EXPECT_EQ(events_.Count("OnVersion(" + uid + ",10000)"), reports ? 1u : 0u) << uid;
            if (c.loaded) {
                EXPECT_LT(IndexOf(calls, "OnGameData(" + uid + ")"), loaded)
                    << uid << " reported after OnGamesLoaded";
            }
        }
        // "quarnvale": its data reaches the listeners, its version does not.
        const bool quarnvaleReports =
            std::count(c.reporting.begin(), c.reporting.end(), "quarnvale") > 0;
        EXPECT_EQ(events_.Count("OnGameData(quarnvale)") > 0, quarnvaleReports);
        EXPECT_FALSE(Contains(calls, "OnVersion(quarnvale"));
        // "client" is no product of the client: no request, no event.
        EXPECT_FALSE(Contains(calls, "client"));
        const std::vector<Json> log = Log();
        EXPECT_TRUE(sim_test::FindRequests(log, "GET", "/game/client").empty());
        for (const char* uid : {"quarnvale", kGame, kOther}) {
            EXPECT_EQ(sim_test::FindRequests(log, "GET", std::string("/game/") + uid).size(),
                      uid == c.silent ? kMaxFailedSendAttempts : 1u)
                << uid;
        }

        // A later game list raises OnGameList again, never a second OnGamesLoaded.
        manager_->RefreshGameList();
        EXPECT_TRUE(events_.WaitFor("OnGameList(quarnvale,sim_game,sim_other)", 2));
        ASSERT_NO_FATAL_FAILURE(Barrier());
        EXPECT_EQ(events_.Count("OnGamesLoaded()"), c.loaded ? 1u : 0u);
        StopClient();
    }
}

// ---- re-authentication and rejected requests ---------------------------------------------------

std::string Describe(const std::vector<Json>& log) {
    std::string text;
    for (const Json& entry : log) {
        text += "\n  " + Method(entry) + " " + Path(entry) + " -> " +
                std::to_string(entry.value("status", 0)) +
                " auth=" + LoggedHeader(entry, "Authorization");
    }
    return text;
}

TEST_F(ClientSimTest, AnUnauthorizedReplyBringsANewProbeAndAResendWithTheNewToken) {
    SimSetup setup;
    setup.scenario = "token_rotation";
    ASSERT_NO_FATAL_FAILURE(StartClient(setup));
    ASSERT_NO_FATAL_FAILURE(Barrier());
    const std::vector<Json> log = Log();
    SCOPED_TRACE("log:" + Describe(log));

    // The game list: refused once, then sent again after a probe.
    size_t refused = log.size();
    for (size_t i = 0; i < log.size(); ++i) {
        if (Method(log[i]) == "GET" && Path(log[i]) == "/game") {
            refused = i;
            break;
        }
    }
    ASSERT_LT(refused, log.size());
    EXPECT_EQ(log[refused].value("status", 0), 401);
    const std::string oldToken = LoggedHeader(log[refused], "Authorization");
    EXPECT_FALSE(oldToken.empty());

    ASSERT_LT(refused + 2, log.size());
    const Json& probe = log[refused + 1];
    EXPECT_EQ(Method(probe), "GET");
    EXPECT_EQ(Path(probe), "/agent");
    EXPECT_FALSE(HasLoggedHeader(probe, "Authorization")) << "the probe is no agent update";
    const Json& resend = log[refused + 2];
    EXPECT_EQ(Method(resend), "GET");
    EXPECT_EQ(Path(resend), "/game");
    EXPECT_EQ(resend.value("status", 0), 200);
    const std::string newToken = LoggedHeader(resend, "Authorization");
    EXPECT_FALSE(newToken.empty());
    EXPECT_NE(newToken, oldToken);
    EXPECT_EQ(newToken, server_->GetToken());
    EXPECT_EQ(LoggedHeader(resend, "pid"), std::to_string(getpid()));

    // Before the refusal the old token went out (the opt-in); after the probe never again.
    for (size_t i = 0; i < log.size(); ++i) {
        if (!HasLoggedHeader(log[i], "Authorization"))
            continue;
        const std::string token = LoggedHeader(log[i], "Authorization");
        EXPECT_EQ(token, i <= refused ? oldToken : newToken) << i;
        if (i != refused) {
            EXPECT_NE(log[i].value("status", 0), 401) << i;
        }
    }
    EXPECT_TRUE(events_.Errors().empty());
}

TEST_F(ClientSimTest, RejectedRequestsAreSentAgainOnlyAsOftenAsTheirMessageAllows) {
    auto rejectTimes = [](const std::string& method, const std::string& path, int times) {
        return Json::array({{{"name", "rejected"},
                             {"method", method},
                             {"path", path},
                             {"times", times},
                             {"reply", {{"status", 400}, {"json", Json::object()}}}}});
    };
    struct Case {
        const char* name;
        SimSetup setup;
        std::function<void()> act;  // issues the request and waits for its end
        std::string method;
        std::string path;
        std::vector<int> statuses;        // of every send of the request, in order
        size_t rejectedErrors;            // OnError(agent,2300) expected
        std::vector<std::string> events;  // expected, in this order
    };
    SimSetup gameData;
    gameData.rules = rejectTimes("GET", std::string("/game/") + kGame, 2);
    gameData.waitForGamesLoaded = false;
    SimSetup twice;
    twice.scenario = "rejected_twice";
    SimSetup thrice;
    thrice.rules = rejectTimes("POST", "/repair", 3);
    SimSetup oneOff;
    oneOff.rules = rejectTimes("POST", "/refused", 1);
    int oneOffResult = -1;

    const std::vector<Case> cases = {
        {"the game data: one resend, then the client's own error",
         gameData,
         [&] { EXPECT_TRUE(events_.WaitFor("OnError(agent,2300)")); },
         "GET",
         std::string("/game/") + kGame,
         {400, 400},
         1,
         {"OnError(agent,2300)"}},
        {"an operation refused twice goes through on the third send",
         twice,
         [&] {
             manager_->StartRepair(kGame, false);
             EXPECT_TRUE(events_.WaitFor("OnRepairComplete(sim_game,false)"));
         },
         "POST",
         "/repair",
         {400, 400, 200},
         0,
         {"OnRepairStarted(sim_game)", "OnRepairComplete(sim_game,false)"}},
        {"an operation refused three times ends with the client's own error",
         thrice,
         [&] {
             manager_->StartRepair(kGame, false);
             EXPECT_TRUE(events_.WaitFor("OnError(agent,2300)"));
         },
         "POST",
         "/repair",
         {400, 400, 400},
         1,
         {"OnError(agent,2300)"}},
        {"a one-off request is never sent again",
         oneOff,
         [&] { oneOffResult = SendAndWait("/refused", "{}"); },
         "POST",
         "/refused",
         {400},
         1,
         {"OnError(agent,2300)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(StartClient(c.setup));
        c.act();
        ASSERT_NO_FATAL_FAILURE(Barrier());
        const std::vector<Json> sends = sim_test::FindRequests(Log(), c.method, c.path);
        std::vector<int> statuses;
        for (const Json& send : sends)
            statuses.push_back(send.value("status", 0));
        EXPECT_EQ(statuses, c.statuses);
        EXPECT_EQ(events_.Count("OnError(agent,2300)"), c.rejectedErrors);
        EXPECT_TRUE(InOrder(events_.Calls(), c.events));
        for (const AgentErrorData& error : events_.Errors()) {
            if (error.code != 2300)
                continue;
            EXPECT_EQ(error.target, "agent");
            EXPECT_TRUE(error.details.empty());
            EXPECT_TRUE(error.flag);
        }
        StopClient();
    }
    EXPECT_EQ(oneOffResult, 2400);
}

// ---- the agent's update of itself --------------------------------------------------------------

TEST_F(ClientSimTest, TheAgentUpdateIsPolledUntilItEndsAndCompletesOnce) {
    struct Case {
        const char* name;
        const char* scenario;
        std::vector<int> statuses;  // of the GET "/agent" requests that carry the token
        const char* completion;
    };
    const std::vector<Case> cases = {
        {"to state 1200",
         "default",
         {200, 200, 200},
         "OnInstallComplete(corvalen_update_agent,true)"},
        {"to state 1004",
         "complete_1004",
         {200, 200, 200},
         "OnInstallComplete(corvalen_update_agent,true)"},
        {"no self-update to follow (404)",
         "agent_update_gone",
         {404},
         "OnInstallComplete(corvalen_update_agent,false)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimSetup setup;
        setup.scenario = c.scenario;
        ASSERT_NO_FATAL_FAILURE(StartClient(setup));
        manager_->UpdateAgent();
        EXPECT_TRUE(events_.WaitFor(c.completion));
        // Asked again once complete: nothing more is sent or raised.
        manager_->UpdateAgent();
        ASSERT_NO_FATAL_FAILURE(Barrier());

        std::vector<Json> polls;
        for (const Json& entry : sim_test::FindRequests(Log(), "GET", "/agent")) {
            if (HasLoggedHeader(entry, "Authorization"))
                polls.push_back(entry);
        }
        std::vector<int> statuses;
        for (const Json& poll : polls)
            statuses.push_back(poll.value("status", 0));
        EXPECT_EQ(statuses, c.statuses);
        // About 500 ms apart; only a loose lower bound, a loaded machine may be late.
        for (size_t i = 1; i < polls.size(); ++i) {
            EXPECT_GE(
                polls[i].value("time_ms", int64_t{0}) - polls[i - 1].value("time_ms", int64_t{0}),
                300)
                << "poll " << i;
        }
        EXPECT_EQ(events_.Matching(std::string("OnInstallComplete(") + kAgentUpdate).size(), 1u);
        EXPECT_EQ(events_.Count(c.completion), 1u);
        EXPECT_TRUE(events_.Errors().empty());
        StopClient();
    }
}

// ---- jobs the agent lists ---------------------------------------------------------------------

TEST_F(ClientSimTest, AJobTheAgentListsIsFollowedToItsEndAndIgnoredJobsStayIgnored) {
    // The game's data lists a running update and a "move" and a "modify" job, which the client
    // has no class for; the update's end lists the last two again.
    SimSetup setup;
    setup.scenario = "running_jobs";
    ASSERT_NO_FATAL_FAILURE(StartClient(setup));
    ASSERT_TRUE(events_.WaitFor("OnInstallComplete(sim_game,false)"))
        << "calls:" << Dump(events_.Calls());
    // The end has the product's data read again, listing the ignored jobs a second time.
    EXPECT_EQ(WaitForRequests("GET", std::string("/game/") + kGame, 2).size(), 2u);
    ASSERT_NO_FATAL_FAILURE(Barrier());

    const std::vector<std::string> calls = events_.Calls();
    SCOPED_TRACE("calls:" + Dump(calls));
    // Updating an installed game: its update phase is entered and left.
    EXPECT_TRUE(
        InOrder(calls, {"OnUpdatePhaseEntered(sim_game)", "OnOperationStarted(sim_game,false)",
                        "OnUpdatePhaseLeft(sim_game)", "OnInstallComplete(sim_game,false)",
                        "OnOperationStatus(sim_game,1,0)"}));
    EXPECT_EQ(events_.Count("OnInstallComplete(sim_game,false)"), 1u);
    EXPECT_EQ(events_.Count("OnUpdatePhaseEntered(sim_game)"), 1u);

    const std::vector<Json> log = Log();
    std::vector<int> statuses;
    for (const Json& poll : sim_test::FindRequests(log, "GET", "/operations/update/sim_game"))
        statuses.push_back(poll.value("status", 0));
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
    EXPECT_TRUE(Requests(log, "GET", "/operations/move/").empty());
    EXPECT_TRUE(Requests(log, "GET", "/operations/modify/").empty());
    EXPECT_TRUE(sim_test::FindRequests(log, "POST", "/update").empty()) << "attached, not started";

    // One operation per job, however often the jobs are listed.
    Scoped<GameResource> resource = manager_->FindGameResource(kGame);
    ASSERT_TRUE(resource);
    std::vector<int32_t> kinds;
    for (const Scoped<Operation>& operation : resource->GetOperations())
        kinds.push_back(static_cast<int32_t>(operation->GetType()));
    EXPECT_EQ(kinds,
              (std::vector<int32_t>{OPTYPE_VERSION, OPTYPE_INSTALL, OPTYPE_NONE, OPTYPE_NONE}));
    EXPECT_TRUE(events_.Errors().empty());
}

// ---- a whole run -------------------------------------------------------------------------------

constexpr const char* kPatchUrl = "http://127.0.0.1:1/patch/sim_new";

LocalRequestInfoValues Answer() {
    LocalRequestInfoValues answer;
    answer.gameDir = "/games/Sim New";
    answer.eulaAccepted = true;
    answer.primaryLanguage = "enUS";
    answer.languages = {"enUS"};
    answer.locale = "enUS";
    answer.finalized = true;
    return answer;
}

// What a logged request is, as a run names it.
std::string Kind(const Json& entry) {
    const std::string method = Method(entry);
    const std::string path = Path(entry);
    auto starts = [&](const char* prefix) { return path.rfind(prefix, 0) == 0; };
    if (path == "/agent") {
        if (method == "GET")
            return HasLoggedHeader(entry, "Authorization") ? "agent update" : "probe";
        if (method == "POST")
            return "opt-in";
        if (method == "DELETE")
            return "goodbye";
    }
    if (path == "/game" && method == "GET")
        return "game list";
    if (starts("/game/") && method == "GET")
        return "game data";
    if (path == "/version" || starts("/operations/version/"))
        return "version";
    if (path == "/install" && method == "POST")
        return "install";
    if (starts("/operations/install/"))
        return method == "POST" ? "form answer" : "install poll";
    if (path == "/gamesession" && method == "POST")
        return "game session";
    if (starts("/operations/gamesession/"))
        return "session poll";
    return method + " " + path;
}

// The kinds in order, a kind repeated at once (polls) written once.
std::vector<std::string> Collapse(const std::vector<std::string>& kinds) {
    std::vector<std::string> collapsed;
    for (const std::string& kind : kinds) {
        if (collapsed.empty() || collapsed.back() != kind)
            collapsed.push_back(kind);
    }
    return collapsed;
}

TEST_F(ClientSimTest, AFullRunSendsEveryKindOfRequestInItsPlace) {
    SimSetup setup;
    setup.scenario = "full_run";
    ASSERT_NO_FATAL_FAILURE(StartClient(setup));
    // The installed game's version check, made when its data first came.
    EXPECT_EQ(WaitForRequests("GET", std::string("/operations/version/") + kGame, 2).size(), 2u);
    ASSERT_NO_FATAL_FAILURE(Barrier());

    manager_->UpdateAgent();
    ASSERT_TRUE(events_.WaitFor("OnInstallComplete(corvalen_update_agent,true)"));

    FakeInstallContext* context =
        AddContext(kNew, kPatchUrl, "osv", "enUS", "EU", INSTALL_TYPE_TORRENT);
    ASSERT_TRUE(manager_->AddInstallContext(context));
    ASSERT_TRUE(events_.WaitFor("ctx.OnInstallFormRequest(sim_new)"));
    manager_->SubmitLocalRequest(kNew, MakeScoped<LocalRequestInfo>(Answer()));
    ASSERT_TRUE(events_.WaitFor("OnInstallComplete(sim_new,true)"));
    // The completed install has the product's data read again, which starts its version check.
    EXPECT_EQ(WaitForRequests("GET", std::string("/operations/version/") + kNew, 2).size(), 2u);
    ASSERT_NO_FATAL_FAILURE(Barrier());

    // Launching checks the version once more; the session is polled every 5 s.
    manager_->LaunchGame(kNew, "x64", {"-windowed"});
    EXPECT_TRUE(events_.WaitFor("OnOperationStatus(sim_new,3,1)"));
    EXPECT_EQ(WaitForRequests("GET", std::string("/operations/gamesession/") + kNew).size(), 1u);
    EXPECT_EQ(WaitForRequests("GET", std::string("/operations/version/") + kNew, 4).size(), 4u);
    ASSERT_NO_FATAL_FAILURE(Barrier());
    StopClient();

    const std::vector<Json> log = Log();
    SCOPED_TRACE("log:" + Describe(log));
    // The product-data refreshes that the install and the launch start run on their own
    // schedule between the operations' requests; they are checked apart from the sequence. So
    // do the other products' data polls, once a minute, which a slow run (a loaded machine, the
    // sanitizers) may see: they are no part of this run's steps.
    std::vector<std::string> kinds;
    std::vector<Json> refreshes;
    bool agentUpdated = false;
    for (const Json& entry : log) {
        const std::string kind = Kind(entry);
        agentUpdated = agentUpdated || kind == "agent update";
        if (agentUpdated && kind == "game data" && Path(entry) != std::string("/game/") + kNew)
            continue;
        if (agentUpdated && (kind == "game data" || kind == "version")) {
            refreshes.push_back(entry);
            continue;
        }
        kinds.push_back(kind);
    }
    const std::vector<std::string> expected = {
        "probe",   "opt-in",      "game list",    "game data",    "version",      "agent update",
        "install", "form answer", "install poll", "game session", "session poll", "goodbye"};
    EXPECT_EQ(Collapse(kinds), expected);

    size_t versionStarts = 0;
    size_t lastInstallPoll = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        if (Kind(log[i]) == "install poll")
            lastInstallPoll = i;
    }
    bool refreshedAfterInstall = false;
    for (const Json& entry : refreshes) {
        const std::string path = Path(entry);
        if (path == "/version") {
            EXPECT_EQ(Body(entry), "{\"uid\":\"sim_new\"}");
            ++versionStarts;
        } else {
            EXPECT_NE(path.find(kNew), std::string::npos) << path;
        }
        if (path == std::string("/game/") + kNew &&
            entry.value("seq", 0) > log[lastInstallPoll].value("seq", 0))
            refreshedAfterInstall = true;
    }
    EXPECT_TRUE(refreshedAfterInstall) << "the installed product's data was not read again";
    EXPECT_EQ(versionStarts, 2u) << "one check after the install, one for the launch";

    // The bodies the run sent.
    const std::vector<Json> optIn = sim_test::FindRequests(log, "POST", "/agent");
    ASSERT_EQ(optIn.size(), 1u);
    EXPECT_EQ(Body(optIn[0]), "{\n\t\"opt_in_feedback\" : true\n}");
    const std::vector<Json> install = sim_test::FindRequests(log, "POST", "/install");
    ASSERT_EQ(install.size(), 1u);
    EXPECT_EQ(Body(install[0]),
              "{\n\t\"uid\" : \"sim_new\",\n"
              "\t\"instructions_patch_url\" : \"http://127.0.0.1:1/patch/sim_new\",\n"
              "\t\"instructions_product\" : \"osv\",\n"
              "\t\"instructions_dataset\" : [\n\t\t\"torrent\",\n\t\t\"mac\",\n"
              "\t\t\"sim_new\",\n\t\t\"enUS\"\n\t]\n}");
    const std::vector<Json> session = sim_test::FindRequests(log, "POST", "/gamesession");
    ASSERT_EQ(session.size(), 1u);
    EXPECT_EQ(Body(session[0]),
              "{\n\t\"uid\" : \"sim_new\",\n\t\"launch_arguments\" : [\n\t\t\"-windowed\"\n\t],\n"
              "\t\"binary_type\" : \"x64\"\n}");
    EXPECT_EQ(events_.Count("OnInstallComplete(sim_new,true)"), 1u);
    EXPECT_TRUE(events_.Errors().empty());
}

// ---- an agent that dies in the middle of an install -------------------------------------------

TEST_F(ClientSimTest, AnAgentThatDiesDuringAnInstallIsRelaunchedAndTheInstallEndsOnce) {
    SimSetup setup;
    setup.scenario = "install_crash";  // keeps its state; dies at the second install poll
    ASSERT_NO_FATAL_FAILURE(StartClient(setup));
    const int first = server_->GetPid();

    FakeInstallContext* context =
        AddContext(kNew, kPatchUrl, "osv", "enUS", "EU", INSTALL_TYPE_TORRENT);
    ASSERT_TRUE(manager_->AddInstallContext(context));
    ASSERT_TRUE(events_.WaitFor("ctx.OnInstallFormRequest(sim_new)"));
    manager_->SubmitLocalRequest(kNew, MakeScoped<LocalRequestInfo>(Answer()));

    // The install ends, one way or the other, within the bound: nothing hangs.
    ASSERT_TRUE(events_.WaitUntil([](const std::vector<std::string>& calls) {
        return std::any_of(calls.begin(), calls.end(), [](const std::string& call) {
            return call == "OnInstallComplete(sim_new,true)" ||
                   call.rfind("OnInstallFailed(sim_new", 0) == 0 || call.rfind("OnError(", 0) == 0;
        });
    })) << "calls:"
        << Dump(events_.Calls());
    ASSERT_NO_FATAL_FAILURE(Barrier());
    const int second = server_->GetPid();
    pids_.push_back(second);
    EXPECT_NE(second, first) << "the client did not launch the agent again";
    EXPECT_TRUE(WaitUntilEnded(first));

    const std::vector<Json> log = Log();
    SCOPED_TRACE("log:" + Describe(log));
    // The relaunched stand-in starts its log count again.
    size_t restart = 0;
    for (size_t i = 1; i < log.size(); ++i) {
        if (log[i].value("seq", 0) == 1) {
            restart = i;
            break;
        }
    }
    ASSERT_GT(restart, 0u) << "no second stand-in wrote to the log";
    // The first one died answering the second install poll.
    std::vector<Json> before(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(restart));
    EXPECT_EQ(sim_test::FindRequests(before, "GET", "/operations/install/sim_new").size(), 2u);

    const size_t completions = events_.Count("OnInstallComplete(sim_new,true)");
    const bool failed = !events_.Errors().empty() || !events_.Matching("OnInstallFailed(").empty();
    EXPECT_TRUE(completions == 1 || (completions == 0 && failed))
        << completions << " completions; calls:" << Dump(events_.Calls());
    if (completions == 1) {
        // Taken up where it was, not started again: the same job polled to its end.
        std::vector<Json> after(log.begin() + static_cast<std::ptrdiff_t>(restart), log.end());
        EXPECT_TRUE(sim_test::FindRequests(after, "POST", "/install").empty());
        EXPECT_TRUE(Requests(after, "POST", "/operations/install/").empty());
        const std::vector<Json> polls =
            sim_test::FindRequests(after, "GET", "/operations/install/sim_new");
        EXPECT_GE(polls.size(), 3u);
        for (const Json& poll : polls)
            EXPECT_EQ(poll.value("status", 0), 200);
    }
    StopClient();
    EXPECT_EQ(events_.Count("OnInstallComplete(sim_new,true)"), completions);
}

}  // namespace
}  // namespace Agent::ClientSim
