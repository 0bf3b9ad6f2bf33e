// The engine driven through a window of the test's own: the main loop, its exits, the error
// path to the window and the shutdown order.
#include "bootstrapper/bootstrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "analytics/call_recorder.h"
#include "bootstrapper/engine_window_test_support.h"
#include "bootstrapper/log/log.h"
#include "bootstrapper/log/log_test_support.h"
#include "bootstrapper/patch/versioner.h"
#include "bootstrapper/settings/settings.h"
#include "bootstrapper/update/free_space_test_support.h"
#include "core/thread/thread.h"
#include "crash/crash_reporter.h"
#include "testing/scoped_env.h"

namespace Bootstrapper {
namespace {

using ostv::log::testing::ReadFile;
using ostv::log::testing::TempFolder;
using std::chrono::milliseconds;

// Long enough for a loaded machine, short enough that a hang fails the test instead of CI.
constexpr milliseconds kLimit(10000);

// Looks at the condition before the clock, so `done` runs at least once even with a zero limit,
// and a condition that is already true costs no sleep. The steady clock keeps a change of the
// system time from stretching or cutting the limit. `done` runs on the calling thread while the
// engine works on its own, so what it reads must be atomic or locked.
bool WaitUntil(const std::function<bool()>& done, milliseconds limit = kLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

// A window that shows nothing.
using TestController = testing::TestWindow;

// One engine per controller: the controller owns it, and releasing the controller ends it. A test
// that needs other settings, another log folder or a second run releases the controller, changes
// what it needs and makes a new one. Changing the surroundings under a live controller would mix
// two runs.
class BootstrapTest : public ::testing::Test {
protected:
    // The controller comes last, so that its engine finds the test's folders, recorder and
    // settings in place. Logging is reset first, which keeps a logger left by an earlier test from
    // taking this run's lines.
    void SetUp() override {
        ostv::log::testing::ResetLogging();
        logs_ = temp_.path() + "/Logs";
        logFolder_.emplace(kLogFolderVariable, logs_.c_str());
        // The product family's folders and preferences of a run go below the test's folder.
        sharedData_.emplace("OSTV_SHARED_DATA_DIR", (temp_.path() + "/shared").c_str());
        preferences_.emplace("OSTV_PREFERENCES_DIR", (temp_.path() + "/prefs").c_str());
        // Turns a call into one line, the function and its arguments parted by spaces, such as
        // "SetBootstrapperState STATE_EXITING", so that a whole run can be compared as a list of
        // strings. The lock is needed because the engine's thread makes such calls while the test
        // may be reading the list; the text is built before the lock is taken.
        qva::analytics::SetCallRecorderForTesting([this](const qva::analytics::RecordedCall& call) {
            std::string text = call.function;
            for (const std::string& argument : call.arguments)
                text += " " + argument;
            // The destructor's entry also notes whether logging is still on at that moment. The
            // order of the list alone could not show it, because the end of logging is not a
            // recorded call.
            if (call.function == "~AnalyticsManager") {
                text += ostv::log::IsLoggingInitialised() ? " (logging on)" : " (logging off)";
            }
            std::lock_guard<std::mutex> hold(callsLock_);
            calls_.push_back(text);
        });
        settings_.emplace();
        controller_ = std::make_shared<TestController>();
    }

    // A test that called Finish() has no controller left, hence the check. Otherwise the quit ends
    // an engine that still waits or works, and the release follows while the recorder, settings
    // and folders are still there, because the shutdown makes analytics calls and writes log
    // lines. The recorder's function holds `this`, so it is taken out before the fixture goes.
    void TearDown() override {
        if (controller_) {
            controller_->RequestQuit();
            controller_.reset();
        }
        qva::analytics::SetCallRecorderForTesting(nullptr);
        settings_.reset();
        logFolder_.reset();
        sharedData_.reset();
        preferences_.reset();
        ostv::log::testing::ResetLogging();
    }

    // The reference belongs to the present controller and dies with it. Tests therefore ask again
    // after each new controller and do not use it after Finish().
    Bootstrap& Engine() { return controller_->GetBootstrap(); }

    // Starts the engine and waits until its thread body has ended.
    void RunToEnd() {
        // Nobody answers the language screen here, so the run must be able to end by itself: a
        // quit asked for beforehand, settings that stop it, or a scripted way that leads to
        // STATE_EXITING. A failed ASSERT leaves only this helper, and the test that called it goes
        // on.
        ASSERT_TRUE(Engine().Start());
        ASSERT_TRUE(WaitUntil([&] { return controller_->IsEngineFinished(); }))
            << "the engine did not end";
    }

    // Answers the language screen once the engine asks for it.
    void AnswerLanguage() {
        // The wait keeps the answer from coming before the question. The engine accepts it only
        // while it stands at the language selection; an answer at another time is logged as
        // ignored and moves nothing.
        ASSERT_TRUE(WaitUntil(
            [&] { return controller_->GetRequestedUiState() == UISTATE_RUNNING_LANGUAGE; }));
        Engine().OnLanguageSelected();
    }

    // Releases the controller (and with it the engine) and returns this run's log.
    std::string Finish() {
        // The release must come before the reading: the shutdown writes the last lines,
        // "Bootstrapper work completed. Shutting down." among them, and ends the logging.
        // Afterwards there is no engine, so states and errors have to be read before this call.
        controller_.reset();
        std::string text;
        std::error_code ignored;
        // With the error code, a folder that cannot be opened gives an empty range instead of an
        // exception, and the log is then empty text. The folder's files are joined in whatever
        // order the iterator gives them, so a test with several runs removes the folder between
        // them when it compares the log of one.
        for (const auto& entry : std::filesystem::directory_iterator(logs_, ignored)) {
            text += ReadFile(entry.path().string());
        }
        return text;
    }

    // Returns a copy made under the lock, which the caller may change freely while calls are still
    // being recorded.
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> hold(callsLock_);
        return calls_;
    }

    // Declared first and so destroyed last: the log folder, the shared data and the preferences
    // all lie below it.
    TempFolder temp_;
    std::string logs_;
    std::optional<ostv::testing::ScopedEnv> logFolder_;
    std::optional<ostv::testing::ScopedEnv> sharedData_;
    std::optional<ostv::testing::ScopedEnv> preferences_;
    std::optional<testing::ScopedProductSettings> settings_;
    std::shared_ptr<TestController> controller_;
    // Guards `calls_`, which the recorder fills from the thread that makes the call.
    std::mutex callsLock_;
    std::vector<std::string> calls_;
};

// Asserts that `lines` occur in `log` in this order (each as the end of a log line).
void ExpectInOrder(const std::string& log, const std::vector<std::string>& lines) {
    // Where the search goes on from. A later line is looked for behind the earlier one, so other
    // lines may stand between two expected ones, but a swapped pair fails.
    size_t at = 0;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        // The "} " that closes a log line's prefix and the line break pin both ends, so the text
        // must be the whole message and not a part of a longer one.
        const size_t found = log.find("} " + line + "\n", at);
        ASSERT_NE(found, std::string::npos) << log;
        // Lands inside the matched line, past its "} ": for "abc" found at 10 the match covers 10
        // to 15 and the search resumes at 13, the "b". The same entry cannot match again, so a
        // line expected twice must have been logged twice.
        at = found + line.size();
    }
}

// Counts plain occurrences, not whole lines, so the beginning of a message is enough to count its
// variants. The search moves on by one character, which counts overlapping matches too: "aa"
// occurs twice in "aaa".
size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Follows one run from start to release with three scripted handlers and compares three records of
// it: what the handlers saw, the log and the analytics calls. STATE_START_AGENT leads straight to
// the exit, so no agent is needed.
TEST_F(BootstrapTest, RunsEachPendingStateOnceOnItsThreadAndShutsDownInOrder) {
    struct Seen {
        int32_t current;
        std::string thread;
    };
    std::vector<Seen> seen;  // written by the engine thread only, read after the join
    // Makes a handler that notes the current state and its thread before it asks for `next`.
    // `next` is captured by value because the handler runs long after this call has returned;
    // `seen` outlives the engine's thread and can be captured by reference.
    auto record = [&](int32_t next) {
        return [&seen, next](Bootstrap& engine) {
            seen.push_back({engine.GetCurrentState(), Corvalen::Thread::GetThreadName(nullptr)});
            engine.SetPendingState(next);
        };
    };
    Engine().SetStateHandlerForTesting(STATE_CHECK_ENVIRONMENT, record(STATE_RUN_AS_TEMPORARY));
    // STATE_RUN_AS_TEMPORARY keeps its built-in rule: it makes STATE_EXTRACT_AGENT pending.
    Engine().SetStateHandlerForTesting(STATE_EXTRACT_AGENT, record(STATE_START_AGENT));
    Engine().SetStateHandlerForTesting(STATE_START_AGENT, record(STATE_EXITING));

    ASSERT_TRUE(Engine().Start());
    AnswerLanguage();
    ASSERT_TRUE(WaitUntil([&] { return controller_->IsEngineFinished(); }));
    // Once the thread body has ended there is nothing left to wait for, and the request answers
    // true. It must come before Finish(), which takes the engine away.
    EXPECT_TRUE(Engine().RequestExit());
    EXPECT_FALSE(controller_->HasError());

    const std::string log = Finish();
    ASSERT_EQ(seen.size(), 3u);
    const int32_t expected[] = {STATE_CHECK_ENVIRONMENT, STATE_EXTRACT_AGENT, STATE_START_AGENT};
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].current, expected[i]);
        EXPECT_EQ(seen[i].thread, "Bootstrapper");
    }

    ExpectInOrder(log, {
                           "Ostravel Setup 1.0.0.2955 started. ",
                           "Entering main loop.",
                           "Bootstrapper State: STATE_SELECT_LANGUAGE",
                           "Bootstrapper State: STATE_CHECK_ENVIRONMENT",
                           "Bootstrapper State: STATE_RUN_AS_TEMPORARY",
                           "Bootstrapper State: STATE_EXTRACT_AGENT",
                           "Bootstrapper State: STATE_START_AGENT",
                           "Bootstrapper State: STATE_EXITING",
                           "Bootstrapper thread completed",
                           "Bootstrapper work completed. Shutting down.",
                       });
    // The shutdown line is the last one: logging ends right after it.
    const std::string last = "} Bootstrapper work completed. Shutting down.\n";
    // rfind gives the last place of the text, and that is the log's length less the text's length
    // only if nothing follows it. One more line behind it would make the two differ.
    EXPECT_EQ(log.rfind(last), log.size() - last.size());

    // The start-up opens the analytics session; the analytics see every state as it becomes
    // current, and the manager goes after logging has ended.
    std::vector<std::string> calls = Calls();
    // Stops the test before the indexing below if the start-up calls are absent.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[1], "SetSessionUuid ");
    // rfind with position 0 tests only the beginning, so the arguments behind the 1 are left open.
    EXPECT_EQ(calls[2].rfind("StartAnalyticsSession 1 ", 0), 0u) << calls[2];
    // Removes entries 1 and 2, as the end of the range is exclusive. The manager's construction
    // and the state calls remain, and these are the same in every run.
    calls.erase(calls.begin() + 1, calls.begin() + 3);
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "AnalyticsManager",
                         "SetBootstrapperState STATE_SELECT_LANGUAGE",
                         "SetBootstrapperState STATE_CHECK_ENVIRONMENT",
                         "SetBootstrapperState STATE_RUN_AS_TEMPORARY",
                         "SetBootstrapperState STATE_EXTRACT_AGENT",
                         "SetBootstrapperState STATE_START_AGENT",
                         "SetBootstrapperState STATE_EXITING",
                         "~AnalyticsManager (logging off)",
                     }));
}

// A handler that asks for no new state leaves the engine idle. The test shows that the idle engine
// keeps its thread, does not repeat the state, and leaves the wait when STATE_EXITING becomes
// pending.
TEST_F(BootstrapTest, IdleStateWaitsForRequestExit) {
    std::atomic<int> runs{0};
    Engine().SetStateHandlerForTesting(STATE_CHECK_ENVIRONMENT, [&](Bootstrap&) { ++runs; });
    // Without a running thread the request can be answered at once with true. It has still made
    // STATE_EXITING pending, and a start with that would end before the language screen.
    EXPECT_TRUE(Engine().RequestExit()) << "not started yet";
    Engine().SetPendingState(STATE_SELECT_LANGUAGE);  // undo the request before starting

    ASSERT_TRUE(Engine().Start());
    AnswerLanguage();
    ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
    EXPECT_TRUE(Engine().IsRunning());
    // The handler left the pending state as it was: the loop idles and the state does not run
    // again.
    // While the thread runs the request is only a pending state; its answer races with the
    // loop, which may already have ended by the time the flag is read.
    Engine().RequestExit();
    ASSERT_TRUE(WaitUntil([&] { return controller_->IsEngineFinished(); }));
    EXPECT_TRUE(Engine().RequestExit());
    // Polled and not asserted, because the running flag may fall a little later than the window
    // learns that the engine has finished.
    ASSERT_TRUE(WaitUntil([&] { return !Engine().IsRunning(); }));
    // Read after the thread has ended, so a repeat during the idle time or on the way out would be
    // counted.
    EXPECT_EQ(runs.load(), 1);

    const std::string log = Finish();
    EXPECT_EQ(CountOf(log, "Bootstrapper State: STATE_CHECK_ENVIRONMENT"), 1u) << log;
    ExpectInOrder(log, {"Bootstrapper State: STATE_CHECK_ENVIRONMENT",
                        "Bootstrapper State: STATE_EXITING", "Bootstrapper thread completed"});
}

TEST_F(BootstrapTest, ASecondLanguageAnswerIsIgnored) {
    // The answer repeated while the run has already moved on (a second click that reached the
    // window before it left the screen) asks for no transition: the run goes on without an
    // error.
    std::atomic<int> runs{0};
    // Answers from inside the handler, where the language selection is surely over. Were the
    // answer carried out, it would ask for STATE_CHECK_ENVIRONMENT again, and that step from the
    // environment check is not in the state table.
    Engine().SetStateHandlerForTesting(STATE_CHECK_ENVIRONMENT, [](Bootstrap& engine) {
        engine.OnLanguageSelected();
        engine.SetPendingState(STATE_RUN_AS_TEMPORARY);
    });
    // STATE_RUN_AS_TEMPORARY keeps its built-in rule: it makes STATE_EXTRACT_AGENT pending.
    Engine().SetStateHandlerForTesting(STATE_EXTRACT_AGENT, [&](Bootstrap& engine) {
        // The answer comes before the counter, so when the test sees 1 the second ignored answer
        // has already been given. The handler asks for no next state, and the engine idles until
        // RequestExit.
        engine.OnLanguageSelected();
        ++runs;
    });
    ASSERT_TRUE(Engine().Start());
    AnswerLanguage();
    ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
    Engine().RequestExit();
    ASSERT_TRUE(WaitUntil([&] { return controller_->IsEngineFinished(); }));
    EXPECT_FALSE(controller_->HasError());

    const std::string log = Finish();
    EXPECT_EQ(CountOf(log, "Bootstrapper State: STATE_CHECK_ENVIRONMENT"), 1u) << log;
    // One from each of the two handlers; the real answer to the language screen is not among them.
    EXPECT_EQ(CountOf(log, "Language answer ignored"), 2u) << log;
    EXPECT_EQ(CountOf(log, "Invalid transition"), 0u) << log;
}

TEST_F(BootstrapTest, QuitDuringLanguageSelectionEndsTheLoopAtOnce) {
    ASSERT_TRUE(Engine().Start());
    ASSERT_TRUE(
        WaitUntil([&] { return controller_->GetRequestedUiState() == UISTATE_RUNNING_LANGUAGE; }));
    // The engine still stands at the language screen, and the request answers false in that case.
    // Contrast RequestExit, which answers true once the engine has ended.
    EXPECT_FALSE(controller_->RequestQuit());
    ASSERT_TRUE(WaitUntil([&] { return controller_->IsEngineFinished(); }));
    EXPECT_FALSE(controller_->HasError());

    const std::string log = Finish();
    // The common beginning of the state lines is counted, so 1 means that the language selection
    // was the only state. A quit leaves the loop directly and does not pass through STATE_EXITING.
    EXPECT_EQ(CountOf(log, "Bootstrapper State: "), 1u) << log;
    ExpectInOrder(log,
                  {"Bootstrapper State: STATE_SELECT_LANGUAGE",
                   "The user has asked bootstrapper to quit", "Bootstrapper thread completed"});
}

// Looks at the registration alone, without a run. What the wake-up does is seen in
// TheWaitsForTheUserEndOnTheAnswerOrTheQuit.
TEST_F(BootstrapTest, TheEngineRegistersTheWakeUpOfItsWaitWithTheWindow) {
    // The wait for the user sleeps without a time-out: only this wake-up ends it on a quit.
    EXPECT_TRUE(controller_->HasQuitWakeUp());
}

TEST_F(BootstrapTest, QuitSeenAfterAHandlerStopsBeforeTheNextState) {
    std::atomic<bool> laterRan{false};
    std::atomic<bool> working{false};
    Engine().SetStateHandlerForTesting(STATE_CHECK_ENVIRONMENT, [&](Bootstrap& engine) {
        // Tells the test that the handler has begun. A quit sent earlier could end the loop before
        // this state, and the case of a quit during a handler would not be met.
        working = true;
        // The user closes the window while the handler works.
        WaitUntil([&] {
            // While a handler runs, the pending state still equals its own state, and the quit
            // does not change it: the quit is a flag of the window and not a transition.
            return engine.GetPendingState() == STATE_CHECK_ENVIRONMENT &&
                   controller_->IsQuitRequested();
        });
        // Asks for the next state although the quit is known, so that the loop has a real
        // transition to give up.
        engine.SetPendingState(STATE_RUN_AS_TEMPORARY);
    });
    Engine().SetStateHandlerForTesting(STATE_RUN_AS_TEMPORARY,
                                       [&](Bootstrap&) { laterRan = true; });
    ASSERT_TRUE(Engine().Start());
    AnswerLanguage();
    ASSERT_TRUE(WaitUntil([&] { return working.load(); }));
    controller_->RequestQuit();
    ASSERT_TRUE(WaitUntil([&] { return controller_->IsEngineFinished(); }));
    EXPECT_FALSE(laterRan.load());
    // The handler's wish is recorded but not carried out: the loop looks at the quit flag between
    // the end of a handler and the next state.
    EXPECT_EQ(Engine().GetPendingState(), STATE_RUN_AS_TEMPORARY);
}

// A quit that comes before Start() does not make the start fail. The thread runs, enters the main
// loop and leaves it before even the language selection becomes current, so nobody has to answer a
// screen.
TEST_F(BootstrapTest, QuitBeforeStartRunsNoState) {
    controller_->RequestQuit();
    RunToEnd();
    const std::string log = Finish();
    EXPECT_EQ(CountOf(log, "Bootstrapper State: "), 0u) << log;
    ExpectInOrder(log, {"Entering main loop.", "Bootstrapper thread completed"});
}

// A log folder named from outside the product's folders is somebody else's place: a file there
// is kept as it is, missing parents are not made, and the run says once that it keeps no log.
TEST_F(BootstrapTest, ALogFolderFromOutsideIsNeitherReplacedNorMadeWithItsParents) {
    const std::string file = temp_.path() + "/a-file";
    const std::string deep = temp_.path() + "/no/such/parents/Logs";
    const struct {
        const char* name;
        std::string folder;
    } cases[] = {
        {"an existing file", file},
        {"missing parents", deep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, so that both begin with the same file and the check of its
        // content below means the same in each.
        ASSERT_TRUE(ostv::testing::WriteFile(file, "the user's own"));
        // The old engine is gone before the variable changes, and the new one is made after it, so
        // each run meets just one log folder.
        controller_.reset();
        logFolder_.emplace(kLogFolderVariable, c.folder.c_str());
        controller_ = std::make_shared<TestController>();
        ::testing::internal::CaptureStderr();
        // The quit is there before the start: the case is about the opening of the log, and no
        // state has to run for it.
        controller_->RequestQuit();
        RunToEnd();
        controller_.reset();
        // Taken after the release, so the shutdown's output is included and a second notice given
        // there would be counted. The notice is looked for on the error stream because this run
        // has no log to hold it.
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(ReadFile(file), "the user's own");
        // The first missing folder of the path stands for the whole chain: had any folder below it
        // been made, this one would exist too.
        EXPECT_FALSE(std::filesystem::exists(temp_.path() + "/no"));
        EXPECT_EQ(CountOf(said, "this run keeps no log"), 1u) << said;
        EXPECT_NE(said.find(c.folder), std::string::npos) << said;
    }
}

// Inside the product's own folders the log folder is the product's: a plain file in its place
// is replaced by the folder, and its missing parents are made.
TEST_F(BootstrapTest, TheProductsOwnLogFolderReplacesAPlainFile) {
    // The fixture's controller was made with a log folder from outside, so it has to go before the
    // variable is emptied.
    controller_.reset();
    logFolder_.emplace(kLogFolderVariable, "");  // the product's own log folder
    // The fixture points OSTV_SHARED_DATA_DIR at the "shared" folder, and the product's own
    // folders follow below it. The path must match what the engine builds, or the plain file would
    // not stand in its way.
    const std::string logs = temp_.path() + "/shared/Ostravel/Setup/testproduct/Logs";
    // Only the parents are made; the last part of the path is left free for the file that blocks
    // it.
    std::filesystem::create_directories(std::filesystem::path(logs).parent_path());
    ASSERT_TRUE(ostv::testing::WriteFile(logs, "in the way"));
    controller_ = std::make_shared<TestController>();
    controller_->RequestQuit();
    RunToEnd();
    controller_.reset();
    // An assertion, because the iteration below throws on something that is not a folder.
    ASSERT_TRUE(std::filesystem::is_directory(logs));
    size_t found = 0;
    for (const auto& entry : std::filesystem::directory_iterator(logs))
        found += entry.path().filename().string().rfind("ostravel-setup-", 0) == 0 ? 1 : 0;
    // One run makes one log file. Only the beginning of the name is compared, and the rest is left
    // open.
    EXPECT_EQ(found, 1u);
}

TEST_F(BootstrapTest, DestructorEndsAnEngineNobodyAnswers) {
    // The engine waits on the language screen; releasing the controller must not hang.
    ASSERT_TRUE(Engine().Start());
    ASSERT_TRUE(
        WaitUntil([&] { return controller_->GetRequestedUiState() == UISTATE_RUNNING_LANGUAGE; }));
    // No quit and no exit is asked for: the release alone has to wake the waiting engine, join its
    // thread and still write the closing lines.
    const std::string log = Finish();
    ExpectInOrder(log,
                  {"Bootstrapper State: STATE_SELECT_LANGUAGE", "Bootstrapper thread completed",
                   "Bootstrapper work completed. Shutting down."});
}

// The second start is refused while the first run is alive, and that run is not disturbed by it:
// it still takes the quit and ends as usual.
TEST_F(BootstrapTest, StartTwiceIsRefused) {
    ASSERT_TRUE(Engine().Start());
    EXPECT_FALSE(Engine().Start());
    controller_->RequestQuit();
    ASSERT_TRUE(WaitUntil([&] { return controller_->IsEngineFinished(); }));
}

// A row of the error table: what a handler throws and what the window must then hold. `thrower` is
// called inside the handler, on the engine's thread.
struct FailureCase {
    const char* name;
    std::function<void()> thrower;
    // Letters that tell the engine's errors (BTS) from the agent's (AGT), followed by the number
    // in eight hexadecimal digits: 12 gives 0000000C and 2300 gives 000008FC.
    std::string code;
    std::string message;
    bool fatal;
};

// The parameter is an index into FailureCases(). Test names carry only that number, and the trace
// inside the test adds the case's own name.
class BootstrapFailureTest : public BootstrapTest, public ::testing::WithParamInterface<size_t> {};

// The table is a local static and so is built on first use, whether the size for the range below
// or a test asks for it first. Its last two rows show what happens to exceptions that are not the
// engine's own: both get the general code 2000 (000007D0) and the text of what(). A thrown int has
// no such text, and the message ends after the opening sentence.
const std::vector<FailureCase>& FailureCases() {
    static const std::vector<FailureCase> cases = {
        {"engine code 12", [] { throw BootstrapperException(12); }, "QXROSVBTS0000000C",
         "Your hard drive is full! Please clear some space and try again.", false},
        {"agent code 2300", [] { throw AgentException(2300); }, "QXROSVAGT000008FC",
         "The Ostravel Update Agent couldn't handle a request. Please restart Ostravel and try "
         "again.",
         false},
        {"native code 16 is fatal", [] { throw NativeException(16); }, "QXROSVBTS00000010",
         "Please close this program, and run the game launcher directly from your game "
         "directory.",
         true},
        {"standard exception", [] { throw std::runtime_error("disk on fire"); },
         "QXROSVBTS000007D0", "Whoops! Looks like something broke. disk on fire", false},
        {"foreign exception", [] { throw 42; }, "QXROSVBTS000007D0",
         "Whoops! Looks like something broke. ", false},
    };
    return cases;
}

// Covers the path from a throwing handler to the window: the run ends, and code, message and fatal
// flag arrive as the table says.
TEST_P(BootstrapFailureTest, HandlerExceptionReachesTheErrorScreen) {
    const FailureCase& c = FailureCases()[GetParam()];
    SCOPED_TRACE(c.name);
    std::atomic<bool> laterRan{false};
    Engine().SetStateHandlerForTesting(STATE_CHECK_ENVIRONMENT, [&](Bootstrap& engine) {
        // A next state is pending before the throw, so the test can tell that the exception wins
        // over it. Without this line the later state would stay unreached anyway, and `laterRan`
        // would prove nothing.
        engine.SetPendingState(STATE_RUN_AS_TEMPORARY);
        c.thrower();
    });
    Engine().SetStateHandlerForTesting(STATE_RUN_AS_TEMPORARY,
                                       [&](Bootstrap&) { laterRan = true; });
    ASSERT_TRUE(Engine().Start());
    AnswerLanguage();
    ASSERT_TRUE(WaitUntil([&] { return controller_->IsEngineFinished(); }));

    const TestController::ErrorInfo error = controller_->GetError();
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.fatal, c.fatal);
    EXPECT_FALSE(laterRan.load()) << "the run must end with the exception";

    const std::string log = Finish();
    EXPECT_NE(log.find("} Posting exception to controller: "), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, BootstrapFailureTest,
                         ::testing::Range<size_t>(0, FailureCases().size()));

// Settings that name no product end the run at its start, before any state, on the error
// screen of the engine's general error; a resource that is there and one that is not alike.
TEST_F(BootstrapTest, UnusableSettingsEndTheRunAtItsStartBeforeAnyState) {
    // A settings source that gives back one fixed text. No value means that the resource is
    // absent: the read answers false and leaves `text` untouched. A value, even an empty one,
    // counts as a resource that was read.
    class BrokenSettings final : public SettingsSource {
    public:
        explicit BrokenSettings(std::optional<std::string> text) : text_(std::move(text)) {}
        bool ReadSettingsResource(std::string& text) override {
            if (text_)
                text = *text_;
            return text_.has_value();
        }
        bool HasJsonResource(const std::string&) override { return false; }
        std::string GetGameOption() override { return std::string(); }

    private:
        std::optional<std::string> text_;
    };
    const struct {
        const char* name;
        std::optional<std::string> text;
    } cases[] = {
        {"no resource", std::nullopt},
        {"empty", std::string()},
        {"not JSON", std::string("\xff\xfe{\0\"\0")},
        {"no product uid", std::string(R"({"BaseSetupName": "S", "SetupProductCode": "P",
                                           "ClientProductCode": "C"})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller_.reset();
        // The order matters: the good product's settings go, the Settings singleton is reset, and
        // the broken source is set before the controller makes its engine. A reset left out could
        // leave the next run with settings that were read earlier.
        settings_.reset();
        BrokenSettings broken(c.text);
        Settings::ResetForTesting();
        Settings::SetSourceForTesting(&broken);
        controller_ = std::make_shared<TestController>();
        std::atomic<bool> stateRan{false};
        // Covers the states 0 to 12, the language selection and the restart included, so a state
        // that is reached by any way sets the flag.
        for (int32_t state = STATE_CHECK_ENVIRONMENT; state < STATE_EXITING; ++state)
            Engine().SetStateHandlerForTesting(state, [&](Bootstrap&) { stateRan = true; });
        RunToEnd();
        const TestController::ErrorInfo error = controller_->GetError();
        // 000007D0 is 2000, the same general code that an unknown exception gets. No language
        // answer was needed, because the run ends before that screen.
        EXPECT_EQ(error.code, "QXROSVBTS000007D0");
        EXPECT_EQ(error.message,
                  "Whoops! Looks like something broke. The settings of this setup program cannot "
                  "be read. Please download the setup program again.");
        EXPECT_FALSE(stateRan.load());
        const std::string log = Finish();
        ExpectInOrder(log, {"Failed to parse settings",
                            "The settings of this setup program cannot be used; the run ends.",
                            "Bootstrapper thread completed"});
        // The missing state line and the missing main loop line together show that the run ended
        // during the start-up and not in a first state.
        EXPECT_EQ(log.find("Bootstrapper State:"), std::string::npos) << log;
        EXPECT_EQ(log.find("Entering main loop."), std::string::npos) << log;
        // The source is held by pointer and `broken` dies with this pass of the loop, so it is
        // taken out first. Finish() has already released the engine that could have read from it.
        Settings::SetSourceForTesting(nullptr);
        // The next case reads the whole folder, and lines of this one would upset its checks for
        // absent text.
        std::filesystem::remove_all(logs_);
        // The good settings return for the next case to release, and after the last case for
        // TearDown.
        settings_.emplace();
    }
}

TEST_F(BootstrapTest, PostedExceptionIsLoggedAsThePrinterWritesIt) {
    Engine().SetStateHandlerForTesting(STATE_CHECK_ENVIRONMENT, [](Bootstrap&) {
        // The details are given with "file" first but are expected in the log with "directory"
        // first: they come out in the order of their keys, not in the order given.
        throw BootstrapperException(12, {{"file", "b"}, {"directory", "/a"}});
    });
    ASSERT_TRUE(Engine().Start());
    AnswerLanguage();
    ASSERT_TRUE(WaitUntil([&] { return controller_->IsEngineFinished(); }));
    const std::string log = Finish();
    ExpectInOrder(log, {"Posting exception to controller: BootstrapperException("
                        "code=QXROSVBTS0000000C, details={directory=/a,file=b}",
                        "Bootstrapper thread completed"});
}

// States that have no place in the table at all, one above it and one below. They end with
// "Invalid transition to state:" and the one name, while a refused step between two known states
// names both ends.
TEST_F(BootstrapTest, StateOutsideTheTableEndsTheRunAsAnInvalidTransition) {
    const struct {
        const char* name;
        int32_t state;
        // What the message shows for the state. The value -1 has a name of its own although it
        // cannot be entered, and 99 has none.
        const char* printed;
    } cases[] = {
        {"above the table", 99, "Unknown"},
        {"the invalid progress state", STATE_INVALID_PROGRESS_STATE,
         "STATE_INVALID_PROGRESS_STATE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller_.reset();
        controller_ = std::make_shared<TestController>();
        const int32_t state = c.state;
        Engine().SetStateHandlerForTesting(
            STATE_CHECK_ENVIRONMENT, [state](Bootstrap& engine) { engine.SetPendingState(state); });
        ASSERT_TRUE(Engine().Start());
        AnswerLanguage();
        ASSERT_TRUE(WaitUntil([&] { return controller_->IsEngineFinished(); }));
        EXPECT_EQ(controller_->GetError().message,
                  std::string("Whoops! Looks like something broke. Invalid transition to state: ") +
                      c.printed);
        controller_.reset();
    }
}

// TriggerRestart stores the reason and makes the restart state pending; the work of a restart
// belongs to that state's handler. It is replaced here, so the test's process is not started
// again.
TEST_F(BootstrapTest, TriggerRestartMakesTheRestartStatePending) {
    // Begins with a value that is no restart reason, so the check below passes only if the handler
    // has run and read the stored one.
    std::atomic<int32_t> reason{-1};
    Engine().SetStateHandlerForTesting(
        STATE_CHECK_ENVIRONMENT, [](Bootstrap& engine) { engine.TriggerRestart(RESTART_ELEVATE); });
    Engine().SetStateHandlerForTesting(STATE_TRIGGER_RESTART, [&](Bootstrap& engine) {
        reason = engine.GetRestartReason();
        engine.SetPendingState(STATE_EXITING);
    });
    ASSERT_TRUE(Engine().Start());
    AnswerLanguage();
    ASSERT_TRUE(WaitUntil([&] { return controller_->IsEngineFinished(); }));
    EXPECT_EQ(reason.load(), RESTART_ELEVATE);
    const std::string log = Finish();
    ExpectInOrder(log, {"Restart triggered with reason: RESTART_ELEVATE",
                        "Bootstrapper State: STATE_TRIGGER_RESTART"});
}

TEST_F(BootstrapTest, CrashReporterLineNamesAReporterPath) {
    const std::string reporter = temp_.path() + "/Corvalen Error.app";
    // An empty folder is enough: the reporter's path is accepted because something exists there,
    // and the test starts no reporter.
    ASSERT_TRUE(std::filesystem::create_directory(reporter));
    ASSERT_TRUE(CrashReporter::Instance().SetReporterPath(reporter));
    // The line belongs to the start-up before the main loop, so it is logged even when the quit
    // keeps every state from running.
    controller_->RequestQuit();
    RunToEnd();
    const std::string log = Finish();
    ExpectInOrder(log, {"Crash reporter found at: " + reporter, "Entering main loop."});
}

// Needs no engine and so no fixture. The values are written as numbers and not by their constants,
// so a renumbered state or reason fails here. Both tables also try a value just outside each end;
// -1 is a named state but an unknown reason.
TEST(BootstrapStateTest, NamesOfStatesAndRestartReasons) {
    const struct {
        int32_t value;
        const char* name;
    } states[] = {
        {-1, "STATE_INVALID_PROGRESS_STATE"},
        {0, "STATE_CHECK_ENVIRONMENT"},
        {1, "STATE_RUN_AS_TEMPORARY"},
        {2, "STATE_EXTRACT_AGENT"},
        {3, "STATE_START_AGENT"},
        {4, "STATE_CHECK_AGENT"},
        {5, "STATE_UPDATE_AGENT"},
        {6, "STATE_CHECK_CLIENT"},
        {7, "STATE_UPDATE_CLIENT"},
        {8, "STATE_LAUNCH_CLIENT"},
        {9, "STATE_CHECK_UNREGISTERED_CLIENT"},
        {10, "STATE_INSTALL_CLIENT"},
        {11, "STATE_SELECT_LANGUAGE"},
        {12, "STATE_TRIGGER_RESTART"},
        {13, "STATE_EXITING"},
        {14, "Unknown"},
        {-2, "Unknown"},
    };
    for (const auto& s : states) {
        SCOPED_TRACE(s.value);
        std::ostringstream stream;
        StateName(stream, s.value);
        EXPECT_EQ(stream.str(), s.name);
    }
    const struct {
        int32_t value;
        const char* name;
    } reasons[] = {{0, "RESTART_RUN_SETUP"},
                   {1, "RESTART_RUN_ORIGINAL"},
                   {2, "RESTART_ELEVATE"},
                   {3, "Unknown"},
                   {-1, "Unknown"}};
    for (const auto& r : reasons) {
        SCOPED_TRACE(r.value);
        std::ostringstream stream;
        RestartReasonName(stream, r.value);
        EXPECT_EQ(stream.str(), r.name);
    }
}

// The agent's states pass on at once, down to the client check.
void PassOnToTheClientCheck(Bootstrap& engine) {
    // STATE_RUN_AS_TEMPORARY is left out on purpose of the list: its built-in handler already
    // leads to STATE_EXTRACT_AGENT and closes the gap between the first two pairs. The client
    // check itself keeps its handler until the caller sets one.
    for (const auto& [state, next] :
         std::vector<std::pair<int32_t, int32_t>>{{STATE_CHECK_ENVIRONMENT, STATE_RUN_AS_TEMPORARY},
                                                  {STATE_EXTRACT_AGENT, STATE_START_AGENT},
                                                  {STATE_START_AGENT, STATE_CHECK_AGENT},
                                                  {STATE_CHECK_AGENT, STATE_UPDATE_AGENT},
                                                  {STATE_UPDATE_AGENT, STATE_CHECK_CLIENT}}) {
        // A plain copy, because C++17 does not let a lambda capture a structured binding. The
        // handler also outlives the temporary list.
        const int32_t then = next;
        engine.SetStateHandlerForTesting(state, [then](Bootstrap& e) { e.SetPendingState(then); });
    }
}

TEST_F(BootstrapTest, AFailingUnregisteredCheckIsRetriedFourTimesBeforeItsErrorIsShown) {
    // 2^40 bytes, about 1.1 million million, are reported as free. Error handling turns an error
    // into the full disk error when space is short, and a nearly full test machine would then show
    // another code than the one expected here.
    const testing::ScopedFreeSpaceAnswer roomy(int64_t{1} << 40);
    std::atomic<int> checks{0};
    PassOnToTheClientCheck(Engine());
    Engine().SetStateHandlerForTesting(STATE_CHECK_UNREGISTERED_CLIENT, [&](Bootstrap&) {
        ++checks;
        throw BootstrapperException(41);
    });
    // The recovery retries by going back to STATE_CHECK_CLIENT, not by repeating the failed state.
    // This handler leads from there to the failing check again and so closes the circle.
    Engine().SetStateHandlerForTesting(STATE_CHECK_CLIENT, [](Bootstrap& engine) {
        engine.SetPendingState(STATE_CHECK_UNREGISTERED_CLIENT);
    });
    ASSERT_TRUE(Engine().Start());
    AnswerLanguage();
    ASSERT_TRUE(WaitUntil([&] { return controller_->IsEngineFinished(); }));
    // The first check and four retries. The fifth failure is shown with its own code: 41 is 29 in
    // hexadecimal.
    EXPECT_EQ(checks.load(), 5);
    EXPECT_EQ(controller_->GetError().code, "QXROSVBTS00000029");
    const std::string log = Finish();
    size_t handled = 0;
    for (size_t at = log.find("Handling exception in state STATE_CHECK_UNREGISTERED_CLIENT: ");
         at != std::string::npos;
         at = log.find("Handling exception in state STATE_CHECK_UNREGISTERED_CLIENT: ", at + 1)) {
        ++handled;
    }
    // The failure that ends the run goes through the same handling as the four that were retried,
    // so it is logged in the same way.
    EXPECT_EQ(handled, 5u);
}

// Starts the logging of the next run afresh with a capturing sink; the function answers whether
// a message beginning with a text was logged. Valid until the run's engine is released (which
// ends the logger and its sinks).
std::function<bool(const std::string&)> CaptureTheLog() {
    // To be called between the release of the old controller and the making of the new one: the
    // reset would take the logger from a live engine, and a sink added later would miss the first
    // lines.
    ostv::log::testing::ResetLogging();
    auto* sink = new ostv::log::testing::CaptureSink;  // owned by the logger
    ostv::log::AddSink(sink);
    return [sink](const std::string& text) {
        for (const auto& entry : sink->Entries()) {
            // Compares the beginning of the message only, so callers can leave out parts that
            // vary, such as a launch's arguments.
            if (entry.message.rfind(text, 0) == 0)
                return true;
        }
        return false;
    };
}

// ---- The waits for the user ----

// The update form's wait and the launch's wait end on the user's answer and on the quit. The
// answer comes while the engine waits (its log says so), and the run then goes on as the answer
// says until the test quits (the agent glue, without an agent, waits too until the quit).
TEST_F(BootstrapTest, TheWaitsForTheUserEndOnTheAnswerOrTheQuit) {
    const struct {
        const char* name;
        int32_t state;                           // STATE_UPDATE_CLIENT (its form) or launch
        std::function<void(Bootstrap&)> answer;  // null: the user quits instead
        const char* goesOn;                      // what the engine logs after the answer
        // Read after the quit. An answered wait lets the handler finish, so its next state is
        // pending: a confirmed update leaves STATE_LAUNCH_CLIENT, a launch STATE_EXITING and a
        // repair STATE_UPDATE_CLIENT. The quit keeps that state from running. A closed wait makes
        // the handler return without a wish, and the pending state is still the one that waited.
        int32_t pendingAfter;
    } cases[] = {
        {"the update form confirmed", STATE_UPDATE_CLIENT, [](Bootstrap& e) { e.ConfirmUpdate(); },
         "Performing client update", STATE_LAUNCH_CLIENT},
        {"the update form closed", STATE_UPDATE_CLIENT, nullptr, "", STATE_UPDATE_CLIENT},
        {"launch", STATE_LAUNCH_CLIENT, [](Bootstrap& e) { e.SetLaunchRequested(true); },
         "Launching Calyxor: arguments=", STATE_EXITING},
        // Each answer wakes the engine, which may look before the second one comes: the repair
        // goes first so that whichever it sees, repair alone or both, repair wins.
        {"repair before launch", STATE_LAUNCH_CLIENT,
         [](Bootstrap& e) {
             e.RequestRepair();
             e.SetLaunchRequested(true);
         },
         "Performing client update", STATE_UPDATE_CLIENT},
        {"the launch screen closed", STATE_LAUNCH_CLIENT, nullptr, "", STATE_LAUNCH_CLIENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller_.reset();
        // The locale an earlier case saved would spare this run its language screen.
        std::filesystem::remove_all(temp_.path() + "/prefs");
        const auto logged = CaptureTheLog();
        controller_ = std::make_shared<TestController>();
        PassOnToTheClientCheck(Engine());
        const int32_t state = c.state;
        // Replaces the client check, which would ask an agent, by a direct step to the state under
        // test. That state keeps its real handler.
        Engine().SetStateHandlerForTesting(STATE_CHECK_CLIENT, [state](Bootstrap& e) {
            // UpdateClient waits for the user only when the form is wanted; without this it would
            // start the update at once. LaunchClient does not look at the flag.
            e.SetUpdateFormWantedForTesting(true);
            e.SetPendingState(state);
        });
        ASSERT_TRUE(Engine().Start());
        AnswerLanguage();
        const char* waiting = c.state == STATE_UPDATE_CLIENT
                                  ? "Waiting for user to finish update configuration."
                                  : "Waiting for user to launch or repair.";
        // The handler logs this line just before it begins to wait. The answers are kept as flags
        // that the wait's condition reads, so one that comes between the line and the wait is not
        // lost.
        ASSERT_TRUE(WaitUntil([&] { return logged(waiting); }));
        if (c.answer) {
            c.answer(Engine());
            // The quit below must not come before the engine has acted on the answer. Both end the
            // same wait, and an early quit could make an answered case look like a closed one.
            ASSERT_TRUE(WaitUntil([&] { return logged(c.goesOn); }));
        }
        // Ends the wait itself in the cases without an answer, and the agent's work in the others.
        controller_->RequestQuit();
        ASSERT_TRUE(WaitUntil([&] { return controller_->IsEngineFinished(); }));
        EXPECT_FALSE(controller_->HasError()) << controller_->GetError().message;
        EXPECT_EQ(Engine().GetPendingState(), c.pendingAfter);
        if (!c.answer) {
            // A closed window must not count as consent: neither the update nor the launch may
            // have begun. The sink is asked here because it goes with the controller below.
            EXPECT_FALSE(logged("Performing client update"));
            EXPECT_FALSE(logged("Launching Calyxor"));
        }
        controller_.reset();  // the logger, and the sink with it, end here
    }
}

// The patch service's query pauses between its attempts; a quit ends the pause at once (here a
// minute long) and the run without an error.
TEST_F(BootstrapTest, AQuitEndsThePauseBetweenThePatchServicesAttempts) {
    controller_.reset();
    // 60000 milliseconds against the 10000 of kLimit: if the quit did not cut the pause short, the
    // wait for the engine's end would fail before the pause was over. The variable is set before
    // the engine is made.
    const ostv::testing::ScopedEnv pause(kRetryPauseVariable, "60000");
    const auto logged = CaptureTheLog();
    controller_ = std::make_shared<TestController>();
    // On to the agent's extraction, which asks the patch service (there is none: no address).
    Engine().SetStateHandlerForTesting(
        STATE_CHECK_ENVIRONMENT, [](Bootstrap& e) { e.SetPendingState(STATE_RUN_AS_TEMPORARY); });
    ASSERT_TRUE(Engine().Start());
    AnswerLanguage();
    // This line means that the first attempt is over and the pause is next, which is where the
    // quit has to arrive.
    ASSERT_TRUE(WaitUntil([&] { return logged("Post to patch service failed (attempt 1,"); }));
    controller_->RequestQuit();
    ASSERT_TRUE(WaitUntil([&] { return controller_->IsEngineFinished(); }))
        << "the pause did not end on the quit";
    // ExtractAgent looks at the quit flag after the version query and returns without a pending
    // state. Going on to the install instead could end in the error for an agent that could not be
    // installed.
    EXPECT_FALSE(controller_->HasError()) << controller_->GetError().message;
    // The count of 1 shows that no second attempt was made after the quit. The line about the
    // final failure must be absent, since the attempts were broken off and not used up.
    EXPECT_TRUE(logged("Post to patch service stopped after 1 attempts: the run is ending."));
    EXPECT_FALSE(logged("Post to patch service failed after"));
    controller_.reset();
}

// ---- The state table ----

// The states of a run as its log names them, in order.
std::vector<std::string> StatesLogged(const std::string& log) {
    std::vector<std::string> states;
    const std::string marker = "} Bootstrapper State: ";
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at)) {
        // Moves past the marker, so that the name begins here and the next search starts behind
        // this match. The name reaches to the end of the line: "} Bootstrapper State:
        // STATE_EXITING" gives "STATE_EXITING".
        at += marker.size();
        states.push_back(log.substr(at, log.find('\n', at) - at));
    }
    return states;
}

// The engine's state graph, and who asks for each transition.
struct GraphEdge {
    int32_t from;
    int32_t to;
    // Only for the trace of a failing case; the comparison with the engine's table uses the two
    // states.
    const char* by;
};
// Written out apart from the engine's own table, so a transition added to or dropped from either
// side shows as a difference. STATE_INVALID_PROGRESS_STATE stands for the time before the first
// state. The loop at the end adds the step to STATE_EXITING for the states -1 to 12, and
// STATE_EXITING itself has no way on.
const std::vector<GraphEdge>& StateGraph() {
    static const std::vector<GraphEdge> edges = [] {
        std::vector<GraphEdge> list = {
            {STATE_INVALID_PROGRESS_STATE, STATE_CHECK_ENVIRONMENT, "constructor: language known"},
            {STATE_INVALID_PROGRESS_STATE, STATE_SELECT_LANGUAGE, "constructor"},
            {STATE_INVALID_PROGRESS_STATE, STATE_TRIGGER_RESTART, "start-up: elevation needed"},
            {STATE_CHECK_ENVIRONMENT, STATE_RUN_AS_TEMPORARY, "handler"},
            {STATE_CHECK_ENVIRONMENT, STATE_TRIGGER_RESTART, "handler: elevation"},
            {STATE_RUN_AS_TEMPORARY, STATE_EXTRACT_AGENT, "handler"},
            {STATE_EXTRACT_AGENT, STATE_START_AGENT, "handler"},
            {STATE_EXTRACT_AGENT, STATE_TRIGGER_RESTART, "handler: elevation"},
            {STATE_START_AGENT, STATE_CHECK_AGENT, "handler"},
            {STATE_CHECK_AGENT, STATE_UPDATE_AGENT, "handler"},
            {STATE_UPDATE_AGENT, STATE_CHECK_CLIENT, "handler, recovery"},
            {STATE_UPDATE_AGENT, STATE_EXTRACT_AGENT, "recovery"},
            {STATE_CHECK_CLIENT, STATE_UPDATE_CLIENT, "handler: outdated"},
            {STATE_CHECK_CLIENT, STATE_LAUNCH_CLIENT, "handler: current"},
            {STATE_CHECK_CLIENT, STATE_CHECK_UNREGISTERED_CLIENT, "handler: unknown"},
            {STATE_CHECK_CLIENT, STATE_INSTALL_CLIENT, "handler: unknown after the check"},
            {STATE_CHECK_CLIENT, STATE_EXTRACT_AGENT, "recovery"},
            {STATE_UPDATE_CLIENT, STATE_LAUNCH_CLIENT, "handler"},
            {STATE_UPDATE_CLIENT, STATE_EXTRACT_AGENT, "recovery: agent not launched"},
            {STATE_LAUNCH_CLIENT, STATE_UPDATE_CLIENT, "handler: repair; recovery"},
            {STATE_LAUNCH_CLIENT, STATE_UPDATE_AGENT, "recovery"},
            {STATE_LAUNCH_CLIENT, STATE_EXTRACT_AGENT, "recovery"},
            {STATE_CHECK_UNREGISTERED_CLIENT, STATE_CHECK_CLIENT, "handler; recovery: retry"},
            {STATE_CHECK_UNREGISTERED_CLIENT, STATE_EXTRACT_AGENT, "recovery"},
            {STATE_INSTALL_CLIENT, STATE_LAUNCH_CLIENT, "handler"},
            {STATE_INSTALL_CLIENT, STATE_EXTRACT_AGENT, "recovery"},
            {STATE_SELECT_LANGUAGE, STATE_CHECK_ENVIRONMENT, "window: language chosen"},
        };
        // The window's RequestExit, and the handlers that end the run, from every state.
        for (int32_t from = STATE_INVALID_PROGRESS_STATE; from < STATE_EXITING; ++from)
            list.push_back({from, STATE_EXITING, "window: exit; handlers"});
        return list;
    }();
    return edges;
}

// The shortest way through `graph` from the start to `state` (the states after the start).
std::vector<int32_t> WayTo(int32_t state) {
    // A breadth-first search, which is why the first way found is a shortest one. For
    // STATE_EXTRACT_AGENT it gives STATE_CHECK_ENVIRONMENT, STATE_RUN_AS_TEMPORARY,
    // STATE_EXTRACT_AGENT. An entry also marks its state as visited, and the start is entered as
    // its own predecessor so that no circle leads back to it.
    std::map<int32_t, int32_t> cameFrom;  // state -> the state before it
    std::vector<int32_t> queue = {STATE_INVALID_PROGRESS_STATE};
    cameFrom[STATE_INVALID_PROGRESS_STATE] = STATE_INVALID_PROGRESS_STATE;
    for (size_t i = 0; i < queue.size() && cameFrom.count(state) == 0; ++i) {
        for (const GraphEdge& edge : StateGraph()) {
            // Steps to STATE_EXITING are passed over, because nothing can be reached through it.
            if (edge.from == queue[i] && edge.to != STATE_EXITING && cameFrom.count(edge.to) == 0) {
                cameFrom[edge.to] = edge.from;
                queue.push_back(edge.to);
            }
        }
    }
    std::vector<int32_t> way;
    // Walks back from the goal and puts each state in front. at() throws for a state that the
    // graph does not reach, so a gap in the graph fails the test instead of giving a wrong way.
    for (int32_t at = state; at != STATE_INVALID_PROGRESS_STATE; at = cameFrom.at(at))
        way.insert(way.begin(), at);
    return way;
}

// Every handler replaced by one that makes the next state of `way` pending, and the first one
// pending before the start: the run goes exactly that way, unless the table refuses a step.
void ScriptWay(Bootstrap& engine, const std::vector<int32_t>& way,
               std::shared_ptr<std::atomic<size_t>> step) {
    // The handlers share one counter and choose by position, not by their own state, so a way may
    // visit a state twice. With the way A, B, STATE_EXITING, the first handler counts to 1 and
    // asks for B, and the second counts to 2 and asks for the exit. A handler at the end of the
    // way asks for nothing and the engine would idle, so a way must end in STATE_EXITING or in a
    // refused step.
    for (int32_t state = STATE_CHECK_ENVIRONMENT; state < STATE_EXITING; ++state) {
        engine.SetStateHandlerForTesting(state, [way, step](Bootstrap& e) {
            const size_t next = ++*step;
            if (next < way.size())
                e.SetPendingState(way[next]);
        });
    }
    // Replaces the first state that the constructor chose, so the language screen appears only if
    // the way names it. The way must have at least one state.
    engine.SetPendingState(way.front());
}

std::string Names(const std::vector<int32_t>& states) {
    std::string text;
    for (int32_t state : states)
        text += StateNameText(state) + " ";
    return text;
}

TEST_F(BootstrapTest, EveryTransitionOfTheStateGraphIsTakenAndNoOther) {
    std::vector<Bootstrap::Transition> expected;
    for (const GraphEdge& edge : StateGraph())
        expected.push_back({edge.from, edge.to});
    // The engine's list is compared element by element and is expected in the order of `from` and
    // then `to`; the graph above is grouped for reading and has to be sorted first.
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        return std::make_pair(a.from, a.to) < std::make_pair(b.from, b.to);
    });
    EXPECT_EQ(Bootstrap::GetLegalTransitions(), expected) << "the table and the graph differ";

    for (const GraphEdge& edge : StateGraph()) {
        // The start has no state to reach first, so its edges begin with an empty way. The others
        // go to `from` by the shortest way and then take the edge. For STATE_LAUNCH_CLIENT to
        // STATE_UPDATE_AGENT the run passes STATE_UPDATE_AGENT twice, once on the way and once as
        // the goal.
        std::vector<int32_t> way =
            edge.from == STATE_INVALID_PROGRESS_STATE ? std::vector<int32_t>{} : WayTo(edge.from);
        way.push_back(edge.to);
        // Gives the run its end. Without it the last handler would have nothing to ask for, and
        // the wait for the engine would run out.
        if (edge.to != STATE_EXITING)
            way.push_back(STATE_EXITING);
        SCOPED_TRACE(StateNameText(edge.from) + " -> " + StateNameText(edge.to) + " (" + edge.by +
                     "): " + Names(way));

        controller_.reset();
        std::filesystem::remove_all(logs_);  // each run reads its own log
        controller_ = std::make_shared<TestController>();
        // A new counter for each run; one that had already counted would start the next way in its
        // middle.
        ScriptWay(Engine(), way, std::make_shared<std::atomic<size_t>>(0));
        RunToEnd();
        EXPECT_FALSE(controller_->HasError()) << controller_->GetError().message;
        const std::string log = Finish();
        std::vector<std::string> names;
        for (int32_t state : way)
            names.push_back(StateNameText(state));
        // The whole list is compared, so a state that was left out, repeated or added fails, and
        // not only the edge under test.
        EXPECT_EQ(StatesLogged(log), names) << log;
    }
}

TEST_F(BootstrapTest, ATransitionTheTableDoesNotAllowEndsTheRunAndIsNeverTaken) {
    const struct {
        const char* name;
        std::vector<int32_t> way;  // the last step is the refused one
    } cases[] = {
        {"asked for by a handler",
         {STATE_CHECK_ENVIRONMENT, STATE_RUN_AS_TEMPORARY, STATE_LAUNCH_CLIENT}},
        {"as the first state", {STATE_INSTALL_CLIENT}},
        {"the language screen again", {STATE_CHECK_ENVIRONMENT, STATE_SELECT_LANGUAGE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A way of one step is refused as the first state, and the state before it is -1,
        // STATE_INVALID_PROGRESS_STATE.
        const int32_t from = c.way.size() > 1 ? c.way[c.way.size() - 2] : -1;
        const int32_t to = c.way.back();
        // Checks the case itself: if the table came to allow this step, the rest of the test would
        // ask for something else.
        ASSERT_FALSE(Bootstrap::IsLegalTransition(from, to));
        controller_.reset();
        std::filesystem::remove_all(logs_);
        controller_ = std::make_shared<TestController>();
        std::atomic<bool> refusedRan{false};
        ScriptWay(Engine(), c.way, std::make_shared<std::atomic<size_t>>(0));
        // Set after ScriptWay, which gives this state a handler too; the other order would lose
        // the flag.
        Engine().SetStateHandlerForTesting(to, [&](Bootstrap&) { refusedRan = true; });
        RunToEnd();
        EXPECT_FALSE(refusedRan.load());
        const std::string transition = StateNameText(from) + " to " + StateNameText(to);
        EXPECT_EQ(controller_->GetError().code, "QXROSVBTS000007D0");
        EXPECT_EQ(controller_->GetError().message,
                  "Whoops! Looks like something broke. Invalid transition from " + transition);
        const std::string log = Finish();
        std::vector<std::string> taken;
        // Takes the way without its last step. For a way of one step the list stays empty, as no
        // state became current at all.
        for (size_t i = 0; i + 1 < c.way.size(); ++i)
            taken.push_back(StateNameText(c.way[i]));
        EXPECT_EQ(StatesLogged(log), taken) << log;
        // The same pair of names appears in the window's message and in the log. The log line is
        // written in addition to the error, so the refusal can be found there too.
        EXPECT_NE(log.find("Refused a state transition that the state table does not allow: from " +
                           transition + "\n"),
                  std::string::npos)
            << log;
    }
}

TEST_F(BootstrapTest, FreeSpaceAtTheFloorEndsTheRunAsAFullDiskButUnknownSpaceDoesNot) {
    const struct {
        const char* name;
        // The number of free bytes that the engine is told, or no value when it could not be found
        // out.
        std::optional<int64_t> freeSpace;
        const char* shown;
    } cases[] = {
        {"at the floor: hard drive full", 99999999, "QXROSVBTS0000000C"},
        {"unknown: the handler's own error", std::nullopt, "QXROSVAGT000008FC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In place before the engine is made and kept until the end of the pass, so the error
        // handling gets this answer and not that of the test machine's disk.
        const testing::ScopedFreeSpaceAnswer space(c.freeSpace);
        controller_.reset();
        controller_ = std::make_shared<TestController>();
        // Both cases throw the same agent error, 2300, so a different code on the screen can come
        // only from the free space. At 99999999 bytes it becomes the engine's code 12, hexadecimal
        // C, the full disk; with the space unknown it stays 2300, hexadecimal 8FC.
        Engine().SetStateHandlerForTesting(STATE_CHECK_ENVIRONMENT,
                                           [](Bootstrap&) { throw AgentException(2300); });
        ASSERT_TRUE(Engine().Start());
        AnswerLanguage();
        ASSERT_TRUE(WaitUntil([&] { return controller_->IsEngineFinished(); }));
        EXPECT_EQ(controller_->GetError().code, c.shown);
        controller_.reset();
    }
}

}  // namespace
}  // namespace Bootstrapper
