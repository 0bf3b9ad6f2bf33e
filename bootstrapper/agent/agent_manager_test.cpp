// The agent glue without an agent: the listener callbacks and the two records, the impediment
// and error rules of the waits, the desktop application's command line, the disk-space query and
// the user check.
#include "bootstrapper/agent/agent_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "agent/manager/agent_error_data.h"
#include "agent/manager/scoped.h"
#include "agent/operations/operation_types.h"
#include "agent/protocol/product_records.h"
#include "bootstrapper/agent/disk_space.h"
#include "bootstrapper/agent/glue_test_support.h"
#include "bootstrapper/log/log_test_support.h"
#include "bootstrapper/settings/settings.h"
#include "bootstrapper/settings/settings_reader.h"
#include "bootstrapper/update/free_space.h"
#include "bootstrapper/update/free_space_test_support.h"
#include "testing/temp_folder.h"

namespace Bootstrapper {
namespace {

using testing::FakeLocator;
using testing::GlueWindow;
using testing::kGlueWaitMs;

using Strings = std::vector<std::string>;

// The message is left empty, so the log line for such an error ends in a bare "message=". The
// details are optional because most rules here depend on the target and the code alone.
Agent::AgentErrorData Error(const std::string& target, int32_t code, ErrorDetails details = {}) {
    Agent::AgentErrorData error;
    error.target = target;
    error.code = code;
    error.details = std::move(details);
    error.flag = true;
    return error;
}

// Settings whose IsCalyxorTool the test chooses.
class ToolSettings : public SettingsSource {
public:
    // The flag is fixed for the life of the object, so switching between tool and game takes a new
    // ToolSettings through UseSettings.
    explicit ToolSettings(bool tool) : tool_(tool) {}
    // The flag is spliced in without quotes so that it parses as a JSON boolean, and the closing
    // brace has to follow it. "sim_game" is the uid the tests expect to lead to the client record.
    bool ReadSettingsResource(std::string& text) override {
        text = std::string(R"({"BaseSetupName": "Ostravel Setup", "ProductUid": "sim_game",
                               "SetupProductCode": "S", "ClientProductCode": "C",
                               "IsCalyxorTool": )") +
               (tool_ ? "true" : "false") + "}";
        return true;
    }
    bool HasJsonResource(const std::string&) override { return false; }
    std::string GetGameOption() override { return std::string(); }

private:
    bool tool_;
};

// Each test gets its own fixture, but logging and settings are process-wide, so both are reset
// before and after. The manager is built only on first use, which lets a test change the locator,
// the settings or the setup arguments beforehand.
class AgentManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ostv::log::testing::ResetLogging();
        capture_ = new ostv::log::testing::CaptureSink();
        ostv::log::AddSink(capture_);  // the logger owns it from here on
        UseSettings(false);
        locator_ = std::make_shared<FakeLocator>();
    }
    // The manager goes first, while the settings and the log it may use are still in place. The
    // settings source is then replaced by null because Settings holds only a raw pointer to
    // settings_, which dies with the fixture.
    void TearDown() override {
        manager_.reset();
        SettingsReader::ReleaseInstance();
        Settings::SetSourceForTesting(nullptr);
        Settings::ResetForTesting();
        ostv::log::testing::ResetLogging();
    }

    // Settings is given a plain pointer, so settings_ has to keep the object alive for as long as
    // it is the source.
    void UseSettings(bool tool) {
        settings_ = std::make_unique<ToolSettings>(tool);
        Settings::ResetForTesting();
        Settings::SetSourceForTesting(settings_.get());
    }
    // Repeated calls return the same manager, so its records carry over from one statement to the
    // next. After manager_.reset() the next call builds a new one from the locator_ and setupLine_
    // of that moment.
    AgentManager& Manager() {
        if (!manager_)
            manager_ = std::make_unique<AgentManager>(locator_, *setupLine_);
        return *manager_;
    }
    // The setup program's command line as if these arguments had been given.
    void GiveSetupArguments(const Strings& arguments) {
        // The manager was built on the line replaced below. Dropping it first leaves no manager
        // behind with a destroyed line, and makes the next Manager() call pick up the new
        // arguments.
        manager_.reset();
        setupLine_ = std::make_unique<InstallerCommandLine>();
        setupLine_->ParseArguments(arguments);
    }

    // Messages of "BSAgentManager" at `level`, in order.
    std::vector<std::string> GlueMessages(int32_t level) const {
        // Entries from other sources are skipped, so unrelated logging cannot upset the exact
        // comparisons. The sink collects for the whole test, hence front() is the oldest match and
        // back() the newest.
        std::vector<std::string> found;
        for (const ostv::log::Entry& entry : capture_->Entries()) {
            if (entry.source == "BSAgentManager" && entry.level == level)
                found.push_back(entry.message);
        }
        return found;
    }

    ostv::log::testing::CaptureSink* capture_ = nullptr;  // owned by the logger
    std::unique_ptr<ToolSettings> settings_;
    std::shared_ptr<FakeLocator> locator_;
    // It starts as an empty command line rather than null because Manager() dereferences it even
    // when a test gives no arguments.
    std::unique_ptr<InstallerCommandLine> setupLine_ = std::make_unique<InstallerCommandLine>();
    // Declared after the locator and the command line, so it is destroyed before them if TearDown
    // has not already done so.
    std::unique_ptr<AgentManager> manager_;
    GlueWindow window_;
};

// The near misses are one character shorter or a little longer than a real uid, so a comparison by
// prefix in either direction would fail here. A uid that matches neither record has to leave both
// untouched.
TEST_F(AgentManagerTest, CallbacksReachTheRecordOfTheirTargetByWholeUidIgnoringCase) {
    const struct {
        const char* uid;
        bool agent;
        bool client;
    } cases[] = {
        {"corvalen_update_agent", true, false},
        {"CORVALEN_UPDATE_AGENT", true, false},
        {"corvalen_update_agent_x", false, false},
        {"corvalen_update_agen", false, false},
        {"sim_game", false, true},
        {"SIM_Game", false, true},
        {"sim_gamex", false, false},
        {"other", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        // A new manager for each case keeps a flag set by an earlier uid from making a later one
        // look right.
        AgentManager manager(locator_, *setupLine_);
        manager.OnInstallComplete(c.uid, true);
        EXPECT_EQ(manager.GetAgentRecord().Read().complete, c.agent);
        EXPECT_EQ(manager.GetClientRecord().Read().complete, c.client);

        // Install and repair both end in the same complete field, so a shared manager would let
        // the repair check pass on what the install had already set.
        AgentManager repaired(locator_, *setupLine_);
        repaired.OnRepairComplete(c.uid, true);
        EXPECT_EQ(repaired.GetAgentRecord().Read().complete, c.agent);
        EXPECT_EQ(repaired.GetClientRecord().Read().complete, c.client);

        AgentManager registered(locator_, *setupLine_);
        registered.OnRegisterResult(c.uid, 1008);
        // The record that was not addressed has to stay at 0, which shows that the result went to
        // one record and not to both.
        EXPECT_EQ(registered.GetAgentRecord().Read().result, c.agent ? 1008 : 0);
        EXPECT_EQ(registered.GetClientRecord().Read().result, c.client ? 1008 : 0);
    }
}

// The target "agent" puts the error into both records, a product uid only into its own, and
// "__system__" into neither.
TEST_F(AgentManagerTest, ErrorsGoToTheRecordsTheirTargetNames) {
    const struct {
        const char* target;
        int32_t agentCode;
        int32_t clientCode;
    } cases[] = {
        {"agent", 2, 2},
        {"corvalen_update_agent", 2, 0},
        {"sim_game", 0, 2},
        {"__system__", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        AgentManager manager(locator_, *setupLine_);
        manager.OnError(Error(c.target, 2, {{"filename", "/x/Agent.app"}}));
        EXPECT_EQ(manager.GetAgentRecord().Read().code, c.agentCode);
        EXPECT_EQ(manager.GetClientRecord().Read().code, c.clientCode);
        if (c.clientCode != 0) {
            EXPECT_EQ(manager.GetClientRecord().Read().details,
                      ErrorDetails({{"filename", "/x/Agent.app"}}));
        }
    }
    // The log holds the errors of all the cases, and the first of them came from the "agent"
    // target.
    EXPECT_EQ(GlueMessages(ostv::log::LEVEL_ERROR).front(),
              "Error reported by agent: target=agent code=2 message=");
}

TEST_F(AgentManagerTest, AnAgentErrorIsRaisedFromTheProductRecordButNotAfterTheAgentRecordsReset) {
    // This error is stored twice, once in each record, which is what lets the client copy outlive
    // the reset of the agent record.
    Manager().OnError(Error("agent", 1, {{"filename", "/x/Agent.app"}}));
    Manager().ResetAgentRecord();
    // After the reset this record holds no error, so the check has nothing to raise.
    EXPECT_NO_THROW(Manager().ThrowIfAgentError(Manager().GetAgentRecord()));
    try {
        Manager().ThrowIfAgentError(Manager().GetClientRecord());
        FAIL() << "nothing thrown";
    } catch (const AgentException& e) {
        // Two numbers travel in the exception: code is the fixed one that marks any agent error,
        // and agentCode is the number the agent reported, here 1.
        EXPECT_EQ(e.code, kAgentErrorExceptionCode);
        EXPECT_EQ(e.agentCode, 1);
        EXPECT_EQ(e.details, ErrorDetails({{"filename", "/x/Agent.app"}}));
    }
    EXPECT_EQ(GlueMessages(ostv::log::LEVEL_ERROR).back(),
              "Fatal error occurred while updating: 1");
}

// A resolution clears the client record only when both the uid and the code match what is stored.
// The steps change one of them at a time: the wrong code 2301, then the wrong uid, then a match
// that differs only in case.
TEST_F(AgentManagerTest, OnlyTheStoredProductErrorIsResolved) {
    Manager().OnError(Error("sim_game", 2300));
    Manager().OnErrorResolved("sim_game", 2301);
    EXPECT_EQ(Manager().GetClientRecord().Read().code, 2300);
    Manager().OnErrorResolved("other", 2300);
    EXPECT_EQ(Manager().GetClientRecord().Read().code, 2300);
    Manager().OnErrorResolved("SIM_GAME", 2300);
    EXPECT_EQ(Manager().GetClientRecord().Read().code, 0);

    // The agent record follows another rule: a resolution with the same uid and the same code
    // leaves its error in place.
    Manager().OnError(Error("corvalen_update_agent", 2300));
    Manager().OnErrorResolved("corvalen_update_agent", 2300);
    EXPECT_EQ(Manager().GetAgentRecord().Read().code, 2300);
}

// Which status finishes the record depends on the operation: a game session when it becomes
// active, a registration when it ends. The opposite pairs and an ended install leave it
// unfinished. The undetermined uid counts as the product for a game session, while a different uid
// does not.
TEST_F(AgentManagerTest, ALaunchThatBecameActiveOrARegistrationThatEndedFinishesTheProductRecord) {
    const struct {
        const char* name;
        const char* uid;
        Agent::AgentOpType type;
        Agent::OperationStatus status;
        bool finished;
    } cases[] = {
        {"launch active", "sim_game", Agent::OPTYPE_GAME_SESSION, Agent::OPSTATUS_ACTIVE, true},
        {"launch ended", "sim_game", Agent::OPTYPE_GAME_SESSION, Agent::OPSTATUS_ENDED, false},
        {"registration ended", "sim_game", Agent::OPTYPE_REGISTER, Agent::OPSTATUS_ENDED, true},
        {"registration active", "sim_game", Agent::OPTYPE_REGISTER, Agent::OPSTATUS_ACTIVE, false},
        {"install ended", "sim_game", Agent::OPTYPE_INSTALL, Agent::OPSTATUS_ENDED, false},
        {"undetermined uid", "QVA_Undetermined_", Agent::OPTYPE_GAME_SESSION,
         Agent::OPSTATUS_ACTIVE, true},
        {"another product", "other", Agent::OPTYPE_GAME_SESSION, Agent::OPSTATUS_ACTIVE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentManager manager(locator_, *setupLine_);
        manager.OnOperationStatus(c.uid, c.type, c.status);
        EXPECT_EQ(manager.GetClientRecord().Read().finished, c.finished);
    }
}

// HandleImpediment is meant to be called again and again from a wait, so it has to remember what
// it has already logged.
TEST_F(AgentManagerTest, AnImpedimentIsLoggedOnceNeverRaisedAndItsResolutionTimed) {
    Manager().OnError(Error("sim_game", 805));
    EXPECT_NO_THROW(Manager().HandleImpediment(Manager().GetClientRecord()));
    EXPECT_NO_THROW(Manager().HandleImpediment(Manager().GetClientRecord()));
    // The number is the code in hexadecimal, padded to eight digits: 805 is 3 * 256 + 37, or
    // 0x325. Two calls with the same code must leave exactly one warning.
    EXPECT_EQ(GlueMessages(ostv::log::LEVEL_WARNING),
              Strings({"Impediment received, but not handled: QXROSVAGT00000325"}));

    // Resolving only clears the stored code. The line about the resolution is written by the next
    // HandleImpediment call, which finds the impediment gone.
    Manager().OnErrorResolved("sim_game", 805);
    EXPECT_NO_THROW(Manager().HandleImpediment(Manager().GetClientRecord()));
    const Strings warnings = GlueMessages(ostv::log::LEVEL_WARNING);
    ASSERT_EQ(warnings.size(), 2u);
    // The time in the middle varies from run to run, so only the fixed start and the last 8
    // characters, " seconds", are compared.
    EXPECT_EQ(warnings[1].rfind("Agent update impedimente resolved in ", 0), 0u) << warnings[1];
    EXPECT_EQ(warnings[1].substr(warnings[1].size() - 8), " seconds");

    // The direct check raises an impediment like any error.
    Manager().OnError(Error("sim_game", 801));
    EXPECT_THROW(Manager().ThrowIfAgentError(Manager().GetClientRecord()), AgentException);
}

TEST_F(AgentManagerTest, TrackingFollowsTheProgressUntilCompleteAndRaisesAnError) {
    std::atomic<double> progress{0.0};
    ProgressRecord& record = Manager().GetClientRecord();
    // TrackProgress blocks until the record completes or fails, so it runs on its own thread while
    // the test plays the agent.
    auto track = std::async(std::launch::async, [&] {
        Manager().TrackProgress(&window_, ZONE_UPDATECLIENT, record, progress);
    });
    // The value is stored before the signal so that the tracker, once woken, reads 0.25 and not
    // the starting 0.0.
    progress.store(0.25);
    record.Signal();
    // Completion has to wait until the window has received a zone. Completing at once could end
    // the tracking before the progress was ever shown.
    ASSERT_TRUE(testing::WaitFor([&] { return !window_.Zones().empty(); }));
    record.Change([](ProgressRecord::Fields& f) { f.complete = true; });
    // The wait is bounded and checked, so a tracker that misses the completion shows up as a
    // failed assertion.
    ASSERT_EQ(track.wait_for(std::chrono::milliseconds(kGlueWaitMs)), std::future_status::ready);
    const std::vector<GlueWindow::Zone> zones = window_.Zones();
    EXPECT_EQ(zones.front().zone, static_cast<uint32_t>(ZONE_UPDATECLIENT));
    EXPECT_FLOAT_EQ(zones.front().fraction, 0.25f);
    EXPECT_EQ(GlueMessages(ostv::log::LEVEL_DEBUG).front(),
              "Tracking agent progress for zone: ZONE_UPDATECLIENT");

    // Without the reset the record would still be complete and the second tracking would end
    // before it saw the error.
    record.Reset();
    auto failing = std::async(std::launch::async, [&] {
        Manager().TrackProgress(&window_, ZONE_UPDATECLIENT, record, progress);
    });
    Manager().OnError(Error("sim_game", 2300, {{"game_name", "Ostravel"}}));
    ASSERT_EQ(failing.wait_for(std::chrono::milliseconds(kGlueWaitMs)), std::future_status::ready);
    try {
        // A ready future says only that the thread's function ended. get() rethrows here what
        // TrackProgress threw there.
        failing.get();
        FAIL() << "nothing thrown";
    } catch (const AgentException& e) {
        EXPECT_EQ(e.agentCode, 2300);
        EXPECT_EQ(e.details, ErrorDetails({{"game_name", "Ostravel"}}));
    }
}

TEST_F(AgentManagerTest, TrackingEndsOnTheQuitAndDoesNotStartAfterIt) {
    std::atomic<double> progress{0.5};
    ProgressRecord& record = Manager().GetAgentRecord();
    auto track = std::async(std::launch::async, [&] {
        Manager().TrackProgress(&window_, ZONE_UPDATEAGENT, record, progress);
    });
    // Nothing completes or fails this record, so only the quit can end the tracking.
    window_.Quit();
    ASSERT_EQ(track.wait_for(std::chrono::milliseconds(kGlueWaitMs)), std::future_status::ready);

    record.Signal();  // a wake-up waiting to be taken
    // Called directly on the test's thread because it has to return at once. The pending signal
    // together with the progress of 0.5 would give it something to report, so an empty zone list
    // shows that the quit is looked at first.
    Manager().TrackProgress(&window_, ZONE_UPDATEAGENT, record, progress);
    EXPECT_TRUE(window_.Zones().empty());
}

// The fixture never connects to an agent, so the manager has no client. Each query then has to
// give its neutral answer, false or an empty string, instead of reaching through a null pointer.
TEST_F(AgentManagerTest, WithoutAnAgentClientTheQueriesAnswerFalseAndADestroyTouchesNothing) {
    EXPECT_EQ(Manager().GetAgentClient(), nullptr);
    EXPECT_FALSE(Manager().IsClientKnown(&window_));
    EXPECT_FALSE(Manager().IsClientCurrent(&window_));
    EXPECT_FALSE(Manager().IsLaunchActive());
    EXPECT_FALSE(Manager().IsInstallActive());
    EXPECT_EQ(Manager().GetAgentUserId(), "");
    EXPECT_EQ(Manager().GetAgentSession(), "");
    Manager().ConfirmInstall();  // no install context: nothing to reach
    // Destroyed here explicitly, so that tearing down a manager without a client is itself part of
    // the test.
    manager_.reset();
}

TEST_F(AgentManagerTest, ASecondInstallInOneRunThrowsAgentCode2600) {
    window_.Quit();  // nothing to wait for
    // The quit ends the wait, but the install context stays behind, and that is what the second
    // call runs into.
    Manager().InstallClient(&window_, "http://p/patch", "enUS", "eu", false, "");
    try {
        Manager().InstallClient(&window_, "http://p/patch", "enUS", "eu", false, "");
        FAIL() << "nothing thrown";
    } catch (const AgentException& e) {
        EXPECT_EQ(e.agentCode, kInstallInProgressAgentCode);
    }
}

// The conflict code gives 94 and the other failures give 93. The codes 2100 and 3003 are the two
// ends of the failure range, and 3004 lies just outside it, where the outcome depends on whether
// the launch became active.
TEST_F(AgentManagerTest, TheLaunchsOutcomeFollowsTheCodeAndWhetherItBecameActive) {
    const struct {
        const char* name;
        int32_t code;
        bool active;
        int32_t thrown;  // 0: launched
        const char* logged;
    } cases[] = {
        {"active", 0, true, 0, "Ostravel launched successfully."},
        {"a conflict, even when active", 2410, true, 94,
         "Failed to launch Ostravel due to conflict: 2410"},
        {"the first of the agent's failures", 2100, false, 93,
         "Failed to launch Ostravel via agent: 2100"},
        {"the last of them", 3003, false, 93, "Failed to launch Ostravel via agent: 3003"},
        {"a program that did not start", 1, false, 93, "Failed to launch Ostravel via agent: 1"},
        {"a program that crashed", 2, false, 93, "Failed to launch Ostravel via agent: 2"},
        {"another code before the launch was active", 3004, false, 93,
         "Failed to launch Ostravel due to ongoing operations (or unknown)."},
        {"another code once it was active", 3004, true, 0, "Ostravel launched successfully."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager for each case, so that a finished flag or a code from the previous case
        // cannot end the next wait.
        manager_.reset();
        // The manager is created before the thread starts. Manager() builds it on first use, and
        // two threads doing so at once would race.
        AgentManager& glue = Manager();
        // There is no agent client, so no launch request is sent anywhere. The calls in the loop
        // below supply what the agent would have reported.
        auto engine = std::async(std::launch::async,
                                 [&] { glue.LaunchViaAgent(&window_, {"--game=sim_game"}, ""); });
        // What the agent reports, again and again until the wait ends: the launch clears the
        // record when it begins, which may come after a first report.
        while (engine.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            // A conflict decides whatever else is known; any other code only when the launch
            // is not active: each case reports in the order that makes its outcome certain.
            const bool errorFirst = c.code == 2410 || !c.active;
            if (errorFirst && c.code != 0)
                Manager().OnError(Error("sim_game", c.code));
            if (c.active) {
                Manager().OnOperationStatus("sim_game", Agent::OPTYPE_GAME_SESSION,
                                            Agent::OPSTATUS_ACTIVE);
            }
            // With 3004 and an active launch the status has to come first. If the error came
            // first, the wait could end on an unfinished record with that code and throw 93.
            if (!errorFirst && c.code != 0)
                Manager().OnError(Error("sim_game", c.code));
        }
        try {
            engine.get();
            EXPECT_EQ(c.thrown, 0) << "nothing thrown";
        } catch (const BootstrapperException& e) {
            EXPECT_EQ(e.code, c.thrown);
            // The launch throws with its own code only. The agent's number appears in the log text
            // and not in the exception.
            EXPECT_EQ(e.agentCode, 0);
        }
        // A success and both cases of 3004 are logged at info level, the conflict and the listed
        // failures at error level.
        const Strings logged = GlueMessages(
            c.thrown == 0 || c.code == 3004 ? ostv::log::LEVEL_INFO : ostv::log::LEVEL_ERROR);
        ASSERT_FALSE(logged.empty());
        // The sink keeps the messages of earlier cases, and the launch also logs its start at info
        // level, so only the last message is the outcome.
        EXPECT_EQ(logged.back(), c.logged);
    }
}

// ---- the desktop application's command line ----------------------------------------------------

TEST_F(AgentManagerTest, TheInstallCommandLineCarriesWhatTheRunKnowsInNameOrder) {
    struct Case {
        const char* name;
        std::function<void(FakeLocator&)> edit;
        bool tool;
        bool context;
        Strings setupArguments;
        Strings expected;
    };
    // In the override case frFR replaces the engine's enUS. "--gamepath" does not appear in the
    // result because the setup program recognises that option itself, and only unrecognised
    // arguments are handed on. No region options appear either, since that locator reports no
    // region.
    const Case cases[] = {
        {"from the network, with language, region, context and geo-IP answer",
         [](FakeLocator& l) {
             l.region = "EU";
             l.geoIp = {"EU", "DE"};
         },
         false,
         true,
         {},
         {"--detected-country=DE", "--detected-region=EU", "--game=sim_game", "--install",
          "--installlocale=enUS", "--installregion=EU", "--setlanguage=enUS", "--setregion=EU",
          "--torrentinstall"}},
        {"from a disc, with the media's version and an encrypted tome",
         [](FakeLocator& l) {
             l.installSource = 0;
             l.discMedia = true;
             // The trailing space, tab and backslash are there to be trimmed, which leaves
             // "/Volumes/Ostravel".
             l.mediaFolder = "/Volumes/Ostravel \t\\";
             // Both paths are set on purpose: with disc media the folder wins, and the tome's own
             // path must not appear.
             l.installerTomePath = "/Volumes/Ostravel/Installer Tome 1.ZQVE";
             l.mediaInstallVersion = "3";
             l.tomeKind = 2;
         },
         false,
         false,
         {},
         {"--diskinstall", "--encrypted", "--game=sim_game", "--install", "--installlocale=enUS",
          "--majorinstallver=3", "--tomepath=/Volumes/Ostravel"}},
        {"from an installer tome",
         [](FakeLocator& l) {
             l.installSource = 0;
             l.installerTomePath = "/Media/Installer Tome 1.ZQV";
             // An installer tome of this kind must not produce "--encrypted"; only kind 2 does.
             l.tomeKind = 1;
         },
         false,
         false,
         {},
         {"--diskinstall", "--game=sim_game", "--install", "--installlocale=enUS",
          "--tomepath=/Media/Installer Tome 1.ZQV"}},
        {"the setup program's own arguments override and follow",
         [](FakeLocator& l) { l.externalMetadata = "eyJhIjoxfQ== \\"; },
         false,
         true,
         {"--setlanguage=frFR", "-windowed", "--gamepath=/ignored"},
         {"--game=sim_game", "--install", "--installlocale=enUS", "--setlanguage=frFR",
          "--torrentinstall", "-windowed", "Client.ExternalMetadata=eyJhIjoxfQ=="}},
        {"a tool sets only the language, the region and what the geo-IP found",
         [](FakeLocator& l) {
             l.region = "EU";
             // The country is empty, so only the detected region may appear and no empty
             // "--detected-country=".
             l.geoIp = {"EU", ""};
         },
         true,
         true,
         {},
         {"--detected-region=EU", "--setlanguage=enUS", "--setregion=EU"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager_.reset();
        locator_ = std::make_shared<FakeLocator>();
        // Calling an empty std::function would throw, so a case may leave the locator as it is by
        // giving none.
        if (c.edit)
            c.edit(*locator_);
        UseSettings(c.tool);
        GiveSetupArguments(c.setupArguments);
        if (c.context) {
            GlueWindow quitting;
            // With the quit already requested InstallClient returns without waiting, yet it leaves
            // the install context that the language and region options depend on.
            quitting.Quit();
            // The locale and region given here do not feed the command line, which asks the
            // locator. That is why a case without a locator region expects no region option
            // although "eu" is passed.
            Manager().InstallClient(&quitting, "http://p/patch", "enUS", "eu", false, "");
        }
        EXPECT_EQ(Manager().BuildInstallArguments(), c.expected);
    }
}

// The game folder is the first one that is not empty: the gamepath option, then the process
// folder, then the bundle's folder. No case here has an install context, so "--setregion" appears
// only when the setup arguments bring it.
TEST_F(AgentManagerTest, TheLaunchCommandLineNamesTheGameFolderAndTheProduct) {
    struct Case {
        const char* name;
        std::function<void(FakeLocator&)> edit;
        bool tool;
        Strings setupArguments;
        Strings expected;
    };
    // Trimming takes spaces, tabs and backslashes but not forward slashes, so "/Games/Launcher/"
    // keeps its last character while the backslash and space after "/Games/Ostravel" go.
    const Case cases[] = {
        {"the gamepath option first",
         nullptr,
         false,
         {"--gamepath=/Games/Ostravel\\ "},
         {"--game=sim_game", "--gamepath=/Games/Ostravel"}},
        {"then the folder of the program that started this one",
         [](FakeLocator& l) { l.processFolder = "/Games/Launcher/"; },
         false,
         {},
         {"--game=sim_game", "--gamepath=/Games/Launcher/"}},
        {"then the bundle's folder",
         nullptr,
         false,
         {},
         {"--game=sim_game", "--gamepath=/Applications/"}},
        {"the setup program's own arguments add to them",
         nullptr,
         false,
         {"--setregion=EU", "-x"},
         {"--game=sim_game", "--gamepath=/Applications/", "--setregion=EU", "-x"}},
        {"a tool without an install context hands on only the setup's own arguments",
         nullptr,
         true,
         {"--setregion=EU", "-x"},
         {"--setregion=EU", "-x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager_.reset();
        locator_ = std::make_shared<FakeLocator>();
        if (c.edit)
            c.edit(*locator_);
        // The tool flag has to be in place before the arguments are built, because it decides
        // whether the game and its folder are named at all.
        UseSettings(c.tool);
        GiveSetupArguments(c.setupArguments);
        EXPECT_EQ(Manager().BuildLaunchArguments(), c.expected);
    }
}

// ---- free space and the user check --------------------------------------------------------------

TEST(DiskSpaceTest, AnInstallLocationReportsItsNearestExistingFolder) {
    ostv::testing::TempFolder temp("ostv-space");
    ASSERT_TRUE(temp.ok());
    const int64_t here = GetAvailableDiskSpace(temp.path());
    const int64_t root = GetAvailableDiskSpace("/");
    // A query that fails answers 0, which would make the comparisons below meaningless, so both
    // reference values have to be positive first.
    ASSERT_GT(here, 0);
    ASSERT_GT(root, 0);
    // Free space moves while other tests write; the same volume answers within a margin.
    const auto near = [](int64_t a, int64_t b) { return std::llabs(a - b) < (int64_t{1} << 30); };
    // None of the last three folders exists, so the query has to climb to the temp folder. The
    // next path climbs all the way to "/", and the relative one, which has no existing parent to
    // offer, is answered like the root.
    EXPECT_TRUE(near(GetAvailableDiskSpace(temp.path() + "/missing/deeper/Ostravel"), here));
    EXPECT_TRUE(near(GetAvailableDiskSpace("/no-such-folder-at-all/Ostravel"), root));
    EXPECT_TRUE(near(GetAvailableDiskSpace("no-such-relative/Ostravel"), root));
}

// QueryFreeSpace keeps unknown apart from full, while GetAvailableDiskSpace answers 0 for both. A
// caller that has to tell them apart needs the former. Each prepared answer lives in its own block
// so that it ends before the next one starts.
TEST(DiskSpaceTest, AFreeSpaceThatCannotBeReadIsUnknownNotZero) {
    {
        const testing::ScopedFreeSpaceAnswer unknown(std::nullopt);
        EXPECT_EQ(QueryFreeSpace("/"), std::nullopt);
        EXPECT_EQ(GetAvailableDiskSpace("/"), 0);
    }
    {
        const testing::ScopedFreeSpaceAnswer full(0);
        EXPECT_EQ(QueryFreeSpace("/"), std::optional<int64_t>(0));
    }
    {
        // A negative amount is reported as 0, so callers never get a size below zero from it here.
        const testing::ScopedFreeSpaceAnswer negative(-5);
        EXPECT_EQ(GetAvailableDiskSpace("/"), 0);
    }
}

// The whole id has to match, so "5010" does not pass for "501". Two empty ids do not match either,
// which matters because GetAgentUserId answers an empty string when there is no agent client.
TEST(AgentUserTest, OnlyTheSameNonEmptyUserIdMatches) {
    EXPECT_TRUE(AgentRunsAsUser("501", "501"));
    EXPECT_FALSE(AgentRunsAsUser("0", "501"));
    EXPECT_FALSE(AgentRunsAsUser("5010", "501"));
    EXPECT_FALSE(AgentRunsAsUser("", "501"));
    EXPECT_FALSE(AgentRunsAsUser("", ""));
}

}  // namespace
}  // namespace Bootstrapper
