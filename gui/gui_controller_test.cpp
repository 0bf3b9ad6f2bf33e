// The controller's engine-facing half (task queue, progress model, error hand-off) and the
// tick's state rules that need no screens. The engine is built but, except where a test says
// so, never started.
#include "gui/gui_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bootstrapper/bootstrap.h"
#include "bootstrapper/log/log_test_support.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace Bootstrapper {
namespace {

// Stands in for the window side of GuiController, so that tests can drive UpdateTick without a
// window. The overrides do nothing, except that ChooseFolder returns false, which callers read as
// no folder chosen, and Quit counts its calls. What the tests check is therefore the work of the
// base class.
class TestController : public GuiController {
public:
    void OnScreenChanged() override {}
    bool ChooseFolder(std::string&, const std::string&) override { return false; }
    void UpdateBootstrapProgress() override {}
    void ShowError() override {}
    void OnProgressRefresh() override {}
    void ShowAlert() override {}
    void Quit() override { ++quitCalls; }
    void SetTitle() override {}
    void Close() override {}
    void DragWindow(float, float) override {}
    void ToggleMiniaturize() override {}
    void ShowAddressAlert(const std::string&) override {}

    // Lets a test tell entering UISTATE_SHUTDOWN apart from the quit itself: the count is still 0
    // after the tick that enters the state and 1 after the next.
    int quitCalls = 0;
};

class GuiControllerTest : public ::testing::Test {
protected:
    // The capture sink is added before the controller is built, so whatever the controller logs
    // from its construction on is captured.
    void SetUp() override {
        ostv::log::testing::ResetLogging();
        capture_ = new ostv::log::testing::CaptureSink();
        ostv::log::AddSink(capture_);  // owned by the logger from here on
        controller_ = std::make_shared<TestController>();
    }
    // The controller goes first, while the logger still has its sinks. The reset comes last
    // because the logger owns capture_, which must not be read after it.
    void TearDown() override {
        controller_.reset();
        ostv::log::testing::ResetLogging();
    }

    // The messages logged so far that start with `prefix`.
    std::vector<std::string> Messages(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const ostv::log::Entry& entry : capture_->Entries()) {
            // Searching backwards from position 0 can match only at the very start, so this is a
            // starts-with test that does not scan the whole message.
            if (entry.message.rfind(prefix, 0) == 0)
                found.push_back(entry.message);
        }
        return found;
    }

    // The analytics events ask for the user's UUID, which is made and stored on first use.
    ostv::testing::TempFolder preferences_{"ostv-gui-prefs"};
    // Must stay declared after preferences_, whose path it reads. Members are destroyed in reverse
    // order, so the override ends before the folder object does. Both exist before SetUp runs,
    // hence before the controller is made.
    ostv::testing::ScopedEnv preferencesFolder_{"OSTV_PREFERENCES_DIR",
                                                preferences_.path().c_str()};
    ostv::log::testing::CaptureSink* capture_ = nullptr;  // not owned
    std::shared_ptr<TestController> controller_;
};

// How the four threads interleave is left to the scheduler, so only the order within each poster
// is checked, along with the thread that ran the closures and their total, 4 * 250 = 1000.
TEST_F(GuiControllerTest, TasksFromSeveralThreadsRunInPostingOrderOnTheTickingThread) {
    constexpr int kThreads = 4;
    constexpr int kTasksEach = 250;
    struct Ran {
        int poster;
        int sequence;
        std::thread::id thread;
    };
    std::vector<Ran> ran;  // touched by the closures only, which run on this thread
    std::vector<std::thread> posters;
    for (int poster = 0; poster < kThreads; ++poster) {
        // The poster number is captured by value because the loop changes it while the thread may
        // still be starting. The references stay valid because the threads are joined below.
        posters.emplace_back([&, poster] {
            for (int sequence = 0; sequence < kTasksEach; ++sequence) {
                // These closures run after the posting thread has ended, so its loop variables are
                // copied in; ran lives in the test body and can be referenced.
                controller_->PostTask([&ran, poster, sequence] {
                    ran.push_back({poster, sequence, std::this_thread::get_id()});
                });
            }
        });
    }
    // Joining first puts all 1000 closures in the queue, so a single tick has to run the lot.
    for (std::thread& poster : posters)
        poster.join();
    EXPECT_TRUE(ran.empty()) << "closures wait for the tick";

    controller_->UpdateTick();
    ASSERT_EQ(ran.size(), static_cast<size_t>(kThreads * kTasksEach));
    // next[p] is the sequence number expected next from poster p. If poster 2 had recorded 0, 1,
    // 3, the third comparison would be 3 against 2 and fail.
    std::vector<int> next(kThreads, 0);
    for (const Ran& r : ran) {
        EXPECT_EQ(r.thread, std::this_thread::get_id());
        EXPECT_EQ(r.sequence, next[r.poster]++) << "poster " << r.poster;
    }

    // Nothing was posted in between, so an unchanged size shows that the first tick emptied the
    // queue.
    controller_->UpdateTick();
    EXPECT_EQ(ran.size(), static_cast<size_t>(kThreads * kTasksEach)) << "each runs once";
}

// A tick runs the closures that were queued before it and leaves those added meanwhile for the
// next one, so a closure that keeps reposting itself cannot hold a tick forever.
TEST_F(GuiControllerTest, ClosurePostedByARunningClosureRunsAtTheFollowingTick) {
    std::vector<std::string> ran;
    controller_->PostTask([&] {
        ran.push_back("first");
        // Posting from inside a running closure would hang if the tick held a plain mutex on the
        // queue while running closures.
        controller_->PostTask([&] { ran.push_back("posted by first"); });
    });
    controller_->PostTask(nullptr);  // an empty closure is skipped
    controller_->PostTask([&] { ran.push_back("second"); });

    controller_->UpdateTick();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
    controller_->UpdateTick();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "posted by first"}));
}

// Each zone covers a stretch of the bar, and progress is start + fraction * (end - start).
// ZONE_INSTALLAGENT starts at 0.25 and is at 0.35 halfway, so its stretch ends at 0.45. A stretch
// may run backwards, as the two start zones do from 1 to 0, or have no length, as with ZONE_DONE,
// where the fraction makes no difference.
TEST_F(GuiControllerTest, ProgressIsTheFractionOfTheZonesStretch) {
    const struct {
        const char* name;
        uint32_t zone;
        float fraction;
        float progress;
    } cases[] = {
        {"none", ZONE_NONE, 0.7f, 0.0f},
        {"version check start", ZONE_VERSIONCHECK, 0.0f, 0.0f},
        {"version check end", ZONE_VERSIONCHECK, 1.0f, 0.05f},
        {"replace setup middle", ZONE_REPLACESETUP, 0.5f, 0.15f},
        {"install agent middle", ZONE_INSTALLAGENT, 0.5f, 0.35f},
        {"update client end", ZONE_UPDATECLIENT, 1.0f, 1.0f},
        {"disc start runs down from 1", ZONE_INSTALLCLIENT_DISC_START, 0.0f, 1.0f},
        {"disc start at its end", ZONE_INSTALLCLIENT_DISC_START, 1.0f, 0.0f},
        {"install from disc middle", ZONE_INSTALLCLIENT_DISC, 0.5f, 0.1f},
        {"update from disc start", ZONE_UPDATECLIENT_DISC, 0.0f, 0.2f},
        {"web start runs down from 1", ZONE_INSTALLCLIENT_WEB_START, 0.0f, 1.0f},
        {"install from web middle", ZONE_INSTALLCLIENT_WEB, 0.5f, 0.45f},
        {"update from web middle", ZONE_UPDATECLIENT_WEB, 0.5f, 0.95f},
        {"update complete", ZONE_UPDATECOMPLETE, 0.5f, 1.0f},
        {"done", ZONE_DONE, 0.3f, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller_->SetProgressZone(c.zone, c.fraction);
        EXPECT_EQ(controller_->GetProgressZone(), c.zone);
        // Compared with a tolerance because values such as 0.05f and 0.35f have no exact binary
        // form.
        EXPECT_NEAR(controller_->GetProgress(), c.progress, 1e-6);
    }
}

TEST_F(GuiControllerTest, ZoneChangeIsLoggedOnceAndZonesOutsideTheTableAreIgnored) {
    // A new controller is already in this zone, which is why the next call counts as no change and
    // must not log.
    EXPECT_EQ(controller_->GetProgressZone(), ZONE_VERSIONCHECK);
    controller_->SetProgressZone(ZONE_VERSIONCHECK, 0.5f);  // the current zone: no line
    controller_->SetProgressZone(ZONE_UPDATEAGENT, 0.0f);
    controller_->SetProgressZone(ZONE_UPDATEAGENT, 0.5f);
    controller_->SetProgressZone(ZONE_UPDATEAGENT, 1.0f);
    controller_->SetProgressZone(ZONE_INSTALLAGENT, 0.0f);
    // The start of the ZONE_INSTALLAGENT stretch; the rejected calls below must leave exactly this
    // value and this zone.
    EXPECT_NEAR(controller_->GetProgress(), 0.25f, 1e-6);

    // 14 lies just past ZONE_DONE, the last zone. The second value is what -1 becomes as an
    // unsigned 32-bit number, so it catches a bounds check done on signed values.
    controller_->SetProgressZone(14, 0.5f);
    controller_->SetProgressZone(0xFFFFFFFFu, 0.5f);
    EXPECT_EQ(controller_->GetProgressZone(), ZONE_INSTALLAGENT);
    EXPECT_NEAR(controller_->GetProgress(), 0.25f, 1e-6);

    // Three calls for ZONE_UPDATEAGENT with different fractions give one line. The second line has
    // two spaces because the name printed for ZONE_INSTALLAGENT itself begins with one.
    EXPECT_EQ(Messages("Progress zone changed to: "),
              (std::vector<std::string>{"Progress zone changed to: ZONE_UPDATEAGENT",
                                        "Progress zone changed to:  ZONE_INSTALLAGENT"}));
    for (const ostv::log::Entry& entry : capture_->Entries()) {
        if (entry.message.rfind("Progress zone", 0) == 0) {
            EXPECT_EQ(entry.level, ostv::log::LEVEL_INFO);
            EXPECT_EQ(entry.source, "Main");
        }
    }
}

// The position in the array is the zone number, so an entry inserted in the middle shifts the
// expectation for those after it. Numbers without a name, such as 14, print as Unknown.
TEST(GuiControllerNamesTest, ZoneAndUIStateNames) {
    const char* const zones[] = {
        "ZONE_NONE",
        "ZONE_VERSIONCHECK",
        "ZONE_REPLACESETUP",
        " ZONE_INSTALLAGENT",
        "ZONE_UPDATEAGENT",
        "ZONE_UPDATECLIENT",
        "ZONE_INSTALLCLIENT_DISC_START",
        "ZONE_INSTALLCLIENT_DISC",
        "ZONE_UPDATECLIENT_DISC",
        "ZONE_INSTALLCLIENT_WEB_START",
        "ZONE_INSTALLCLIENT_WEB",
        "ZONE_UPDATECLIENT_WEB",
        "Unknown",
        "ZONE_DONE",
        "Unknown",
    };
    for (uint32_t zone = 0; zone < std::size(zones); ++zone) {
        SCOPED_TRACE(zone);
        std::ostringstream stream;
        ZoneName(stream, zone);
        EXPECT_EQ(stream.str(), zones[zone]);
    }

    // The printed and the short names are separate mappings: states 4 and 5 print differently but
    // share "landing", and state 1 prints as Unknown while its short name is "invisible".
    const struct {
        int32_t state;
        const char* printed;
        const char* shortName;
    } states[] = {
        {0, "UISTATE_RUNNING_INVISIBLE", "invisible"},
        {1, "Unknown", "invisible"},
        {2, "UISTATE_RUNNING_BOOTSTRAP", "bootstrap"},
        {3, "UISTATE_RUNNING_INTERSTITIAL", "interstitial"},
        {4, "UISTATE_RUNNING_INSTALL_INIT", "landing"},
        {5, "UISTATE_RUNNING_UPDATE_INIT", "landing"},
        {6, "UISTATE_RUNNING_INSTALL_PROGRESS", "installing"},
        {7, "UISTATE_RUNNING_ERROR", "error"},
        {8, "UISTATE_SHUTDOWN", "shutdown"},
        {9, "Unknown", "unknown"},
    };
    for (const auto& s : states) {
        SCOPED_TRACE(s.state);
        std::ostringstream stream;
        UIStateName(stream, s.state);
        EXPECT_EQ(stream.str(), s.printed);
        EXPECT_STREQ(UIStateShortName(s.state), s.shortName);
    }
}

TEST_F(GuiControllerTest, ErrorMovesTheTickToTheErrorScreenAndQuitToShutdown) {
    controller_->UpdateTick();  // setup mode: the bootstrap screen from the first tick
    EXPECT_EQ(controller_->GetUIState(), UISTATE_RUNNING_BOOTSTRAP);

    // Only stores the error; the screen changes when the next tick finds it.
    controller_->SetError("QXROSVBTS0000000C", "full", true);
    const GuiController::ErrorInfo error = controller_->GetError();
    EXPECT_EQ(error.code, "QXROSVBTS0000000C");
    EXPECT_EQ(error.message, "full");
    EXPECT_TRUE(error.fatal);
    controller_->UpdateTick();
    EXPECT_EQ(controller_->GetUIState(), UISTATE_RUNNING_ERROR);
    controller_->UpdateTick();
    EXPECT_EQ(controller_->GetUIState(), UISTATE_RUNNING_ERROR) << "only a quit leaves it";

    // RequestQuit returns whether a quit had already been requested, so the first call gives false
    // and the second true.
    EXPECT_FALSE(controller_->RequestQuit());
    EXPECT_TRUE(controller_->RequestQuit()) << "the previous value";
    // Shutdown takes two ticks here: this one enters the state and the next one calls Quit.
    controller_->UpdateTick();
    EXPECT_EQ(controller_->GetUIState(), UISTATE_SHUTDOWN);
    EXPECT_EQ(controller_->quitCalls, 0);
    controller_->UpdateTick();  // the engine never ran, so it is ready at once
    EXPECT_EQ(controller_->quitCalls, 1);

    // Five ticks give three lines, since a tick that stays in its state logs no change.
    EXPECT_EQ(Messages("UI State changed to: "),
              (std::vector<std::string>{"UI State changed to: UISTATE_RUNNING_BOOTSTRAP",
                                        "UI State changed to: UISTATE_RUNNING_ERROR",
                                        "UI State changed to: UISTATE_SHUTDOWN"}));
    EXPECT_EQ(Messages("Bootstrapper is now ready to shutdown").size(), 1u);
}

TEST_F(GuiControllerTest, RequestedStateIsAppliedAtTheNextTick) {
    // Moves the progress away from its initial zone, so that the reset checked below can be seen.
    controller_->SetProgressZone(ZONE_UPDATEAGENT, 0.5f);
    controller_->SetRequestedUiState(UISTATE_RUNNING_INSTALL_PROGRESS);
    EXPECT_EQ(controller_->GetUIState(), UISTATE_RUNNING_INVISIBLE);
    controller_->UpdateTick();
    EXPECT_EQ(controller_->GetUIState(), UISTATE_RUNNING_INSTALL_PROGRESS);
    // The install screen starts its own progress from the beginning.
    EXPECT_EQ(controller_->GetProgressZone(), ZONE_VERSIONCHECK);
    EXPECT_EQ(controller_->GetProgress(), 0.0f);

    // An engine that has finished leads to shutdown without any RequestQuit.
    controller_->SetEngineFinished();
    controller_->UpdateTick();
    EXPECT_EQ(controller_->GetUIState(), UISTATE_SHUTDOWN);
}

// The engine may store its request while the tick is changing screens on its own; the request
// must survive and be shown at the next tick. A sink that runs inside the tick's own log line
// places the engine's store exactly in that window.
TEST_F(GuiControllerTest, EngineRequestMadeWhileTheTickChangesScreensIsKept) {
    class RequestDuringScreenChange : public ostv::log::Sink {
    public:
        explicit RequestDuringScreenChange(GuiController* controller) : controller_(controller) {}
        void WriteEntry(const ostv::log::Entry& entry) override {
            // The exact text picks out the line logged during the change to the bootstrap screen.
            // done_ is set before the store, so the sink acts once even if the store logs
            // something itself, and it no longer uses its raw pointer when the controller goes
            // away first in TearDown.
            if (entry.message == "UI State changed to: UISTATE_RUNNING_BOOTSTRAP" && !done_) {
                done_ = true;
                controller_->SetRequestedUiState(UISTATE_RUNNING_LANGUAGE);
            }
        }

    private:
        GuiController* controller_;  // not owned
        bool done_ = false;
    };
    ostv::log::AddSink(new RequestDuringScreenChange(controller_.get()));  // owned by the logger

    controller_->UpdateTick();  // setup mode: the bootstrap screen from the first tick
    EXPECT_EQ(controller_->GetUIState(), UISTATE_RUNNING_BOOTSTRAP);
    // A tick that cleared the pending request after its own change of screen would lose the
    // engine's store and fail here.
    EXPECT_EQ(controller_->GetRequestedUiState(), UISTATE_RUNNING_LANGUAGE);
    controller_->UpdateTick();
    EXPECT_EQ(controller_->GetUIState(), UISTATE_RUNNING_LANGUAGE);
}

// Long enough for a loaded machine, short enough that a hang fails the test instead of CI.
bool WaitUntil(const std::function<bool()>& done) {
    // The steady clock is unaffected by changes to the system time, which could otherwise stretch
    // or cut the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the deadline, so one that already holds returns true without
    // sleeping.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(GuiControllerTest, ErrorThatEndsTheEngineRunIsShownAtTheNextTick) {
    Bootstrap& engine = controller_->GetBootstrap();
    // Replaces the environment check with a failure and must be in place before the engine starts.
    // The 12 comes back as the hexadecimal tail of the error code, 0000000C.
    engine.SetStateHandlerForTesting(STATE_CHECK_ENVIRONMENT,
                                     [](Bootstrap&) { throw BootstrapperException(12); });
    ASSERT_TRUE(controller_->StartBootstrap());
    ASSERT_TRUE(
        WaitUntil([&] { return controller_->GetRequestedUiState() == UISTATE_RUNNING_LANGUAGE; }));
    // The engine waits for this call on the language screen; the wait above makes sure it has
    // asked for that screen first.
    engine.OnLanguageSelected();
    ASSERT_TRUE(WaitUntil([&] { return controller_->IsEngineFinished(); }));
    EXPECT_EQ(controller_->GetError().code, "QXROSVBTS0000000C");

    // No tick has run before this one, so the language screen was requested but never applied, and
    // the controller goes straight to the error.
    controller_->UpdateTick();
    EXPECT_EQ(controller_->GetUIState(), UISTATE_RUNNING_ERROR);
}

TEST_F(GuiControllerTest, QuitRequestEndsAnEngineWaitingOnTheLanguageScreen) {
    ASSERT_TRUE(controller_->StartBootstrap());
    ASSERT_TRUE(
        WaitUntil([&] { return controller_->GetRequestedUiState() == UISTATE_RUNNING_LANGUAGE; }));
    // OnLanguageSelected is never called here, so the quit request alone has to end the engine's
    // wait. The last check makes sure that ending this way is not recorded as an error.
    EXPECT_FALSE(controller_->RequestQuit());
    ASSERT_TRUE(WaitUntil([&] { return controller_->IsEngineFinished(); }));
    EXPECT_FALSE(controller_->HasError());
}

}  // namespace
}  // namespace Bootstrapper
