/*
 * Raises events directly on a manager that was never started and compares what its listeners and
 * install contexts saw. Two recorders and the contexts write to one shared journal, so the tests
 * can check the order of calls across them as well as their arguments. Most event kinds are run
 * from tables that pair a call with its expected text, including the excluded uids. The remaining
 * tests cover the registration of install contexts, the one-time signal after the first game list,
 * and adding and removing listeners.
 */
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/manager/agent_manager_impl.h"
#include "agent/manager/manager_test_support.h"
#include "agent/protocol/game_data.h"
#include "agent/protocol/product_records.h"
#include "agent/testing/event_recorder.h"

namespace Agent {
namespace {

using Testing::EventRecorder;
using Testing::FakeLayer;

// An install context that journals its callbacks (and its getters, in the order read).
class JournalContext : public InstallContext {
public:
    // The journal is borrowed and has to outlive the context. Tests pass the fixture's journal, so
    // context calls are interleaved with listener calls in the order they happened.
    JournalContext(std::string uid, std::vector<std::string>* journal)
        : uid_(std::move(uid)), journal_(journal) {}
    std::string GetUid() override { return Note("GetUid", uid_); }
    std::string GetInstructionsPatchUrl() override { return Note("GetInstructionsPatchUrl", "u"); }
    std::string GetInstructionsProduct() override { return Note("GetInstructionsProduct", "p"); }
    std::string GetLocale() override { return Note("GetLocale", "enUS"); }
    std::string GetRegion() override { return Note("GetRegion", "eu"); }
    InstallType GetInstallType() override {
        Note("GetInstallType", "");
        return static_cast<InstallType>(1);
    }
    void OnAdded() override { Note("OnAdded", ""); }
    void OnInstallFormRequest(const Scoped<InstallForm>& /*form*/) override {
        Note("OnInstallFormRequest", "");
    }
    void OnInstallParametersNeeded() override { Note("OnInstallParametersNeeded", ""); }
    void OnInstallStarted() override { Note("OnInstallStarted", ""); }

private:
    // Hands the value back so that a getter can record itself and return in one expression. The
    // "context:" prefix keeps these entries apart from the recorders' "1:" and "2:". It appends
    // without taking journalMutex_, which relies on the calls coming on the test's thread.
    std::string Note(const std::string& call, std::string value) {
        journal_->push_back("context:" + call);
        return value;
    }
    std::string uid_;
    std::vector<std::string>* journal_;  // not owned
};

class AgentManagerEventsTest : public ::testing::Test {
protected:
    AgentManagerEventsTest() : manager_(Scoped<AgentServer>(), &layer_) {
        // Both recorders share the journal, and first_ is added before second_. FirstListenerCalls
        // depends on that order when it looks for a "2:" entry right behind each "1:" entry.
        first_.SetJournal(&journal_, &journalMutex_);
        second_.SetJournal(&journal_, &journalMutex_);
        manager_.AddListener(&first_);
        manager_.AddListener(&second_);
    }
    // Every callback reached the second listener right after the first.
    std::vector<std::string> FirstListenerCalls() {
        std::vector<std::string> calls;
        // Returns the first listener's calls without their prefix, with context entries kept whole
        // and in place. The journal "1:OnGameRemoved(x)", "2:OnGameRemoved(x)" gives the single
        // call "OnGameRemoved(x)". Entries of the second listener are not returned; they serve as
        // the partner that is compared.
        for (size_t i = 0; i < journal_.size(); ++i) {
            const std::string& entry = journal_[i];
            // A search with rfind from position 0 can match at the very start only, so this is a
            // prefix test.
            if (entry.rfind("1:", 0) == 0) {
                calls.push_back(entry.substr(2));
                // EXPECT_LT records a failure but does not stop the function, so the bound is
                // tested again before the next entry is read.
                EXPECT_LT(i + 1, journal_.size());
                if (i + 1 < journal_.size()) {
                    EXPECT_EQ(journal_[i + 1], "2:" + entry.substr(2));
                }
            } else if (entry.rfind("context:", 0) == 0) {
                calls.push_back(entry);
            }
        }
        return calls;
    }

    // Members are destroyed in reverse order, so the manager goes first, while the layer, the
    // journal and the recorders it points to still exist.
    FakeLayer layer_;
    std::vector<std::string> journal_;
    std::mutex journalMutex_;
    EventRecorder first_{"1"};
    EventRecorder second_{"2"};
    AgentManagerImpl manager_;  // never started: events are raised on the test's thread
};

TEST_F(AgentManagerEventsTest, FilteredEventsSkipTheExcludedProducts) {
    struct Case {
        const char* name;
        // Takes the events interface, not the manager class, so events are raised the way a
        // reporter holding an AgentEvents would raise them.
        std::function<void(AgentEvents&, const std::string&)> raise;
        std::string call;  // what a listener sees for the uid "x"; "" when nothing
        bool filtered;
    };
    // Being constexpr, these two values can be used inside the lambdas below without a capture.
    // They show up as numbers in the expected text, as in "OnOperationStatus(x,7,1)".
    constexpr auto op = static_cast<AgentOpType>(7);
    constexpr auto status = static_cast<OperationStatus>(1);
    const Case cases[] = {
        {"OnVersion", [](AgentEvents& e, const std::string& u) { e.OnVersion(u, "1.2"); },
         "OnVersion(x,1.2)", true},
        {"OnOperationStarted",
         [](AgentEvents& e, const std::string& u) { e.OnOperationStarted(u, true); },
         "OnOperationStarted(x,true)", true},
        {"OnInstallFailed",
         [](AgentEvents& e, const std::string& u) { e.OnInstallFailed(u, false); },
         "OnInstallFailed(x,false)", true},
        {"OnUpdatePhaseEntered",
         [](AgentEvents& e, const std::string& u) { e.OnUpdatePhaseEntered(u); },
         "OnUpdatePhaseEntered(x)", true},
        {"OnUpdatePhaseLeft", [](AgentEvents& e, const std::string& u) { e.OnUpdatePhaseLeft(u); },
         "OnUpdatePhaseLeft(x)", true},
        {"OnBackfillStarted", [](AgentEvents& e, const std::string& u) { e.OnBackfillStarted(u); },
         "OnBackfillStarted(x)", true},
        {"OnBackfillComplete",
         [](AgentEvents& e, const std::string& u) { e.OnBackfillComplete(u); },
         "OnBackfillComplete(x)", true},
        {"OnPlayableChanged", [](AgentEvents& e, const std::string& u) { e.OnPlayableChanged(u); },
         "OnPlayableChanged(x)", true},
        {"OnRepairStarted", [](AgentEvents& e, const std::string& u) { e.OnRepairStarted(u); },
         "OnRepairStarted(x)", true},
        {"OnRepairComplete",
         [](AgentEvents& e, const std::string& u) { e.OnRepairComplete(u, true); },
         "OnRepairComplete(x,true)", true},
        {"OnRepairFailed", [](AgentEvents& e, const std::string& u) { e.OnRepairFailed(u); },
         "OnRepairFailed(x)", true},
        // Not filtered: the excluded products reach the listeners too.
        {"OnGameData",
         [](AgentEvents& e, const std::string& u) { e.OnGameData(u, Scoped<GameData>()); },
         "OnGameData(x)", false},
        {"OnGameRemoved", [](AgentEvents& e, const std::string& u) { e.OnGameRemoved(u); },
         "OnGameRemoved(x)", false},
        {"OnRegisterResult",
         [](AgentEvents& e, const std::string& u) { e.OnRegisterResult(u, 1008); },
         "OnRegisterResult(x,1008)", false},
        {"OnErrorResolved",
         [](AgentEvents& e, const std::string& u) { e.OnErrorResolved(u, 2300); },
         "OnErrorResolved(x,2300)", false},
        {"OnProgress",
         [](AgentEvents& e, const std::string& u) {
             e.OnProgress(u, op, Scoped<InstallProgressInfo>());
         },
         "OnProgress(x,7)", false},
        {"OnOperationStatus",
         [](AgentEvents& e, const std::string& u) { e.OnOperationStatus(u, op, status); },
         "OnOperationStatus(x,7,1)", false},
        {"OnInstallFormAccepted",
         [](AgentEvents& e, const std::string& u) { e.OnInstallFormAccepted(u); },
         "OnInstallFormAccepted(x)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An ordinary uid, the two excluded ones, and one that differs from an excluded uid in
        // case alone.
        for (const std::string uid : {"x", "client", "quarnvale", "Client"}) {
            SCOPED_TRACE(uid);
            journal_.clear();
            c.raise(manager_, uid);
            std::string expected = c.call;
            // Puts the uid under test in place of the "x". Searching for "(x" and stepping over
            // the bracket hits the first argument, never a letter of the method's name:
            // "OnVersion(x,1.2)" becomes "OnVersion(client,1.2)".
            expected.replace(expected.find("(x") + 1, 1, uid);
            // Exclusion compares exactly: "Client" is an ordinary product.
            const bool dropped = c.filtered && (uid == "client" || uid == "quarnvale");
            EXPECT_EQ(FirstListenerCalls(),
                      dropped ? std::vector<std::string>{} : std::vector<std::string>{expected});
        }
    }
}

TEST_F(AgentManagerEventsTest, RecordsReachTheListenersAsTheObjectsRaised) {
    // The second listener is the one asked, since it is called after the first and so shows that
    // sharing a closure does not use the record up.
    const auto data = MakeScoped<GameData>("x");
    const auto progress = MakeScoped<InstallProgressInfo>();
    manager_.OnGameData("x", data);
    manager_.OnProgress("x", static_cast<AgentOpType>(1), progress);
    EXPECT_TRUE(second_.LastGameData() == data);
    EXPECT_TRUE(second_.LastProgressRecord() == progress);
    // An empty record is delivered like any other, and it replaces the one the recorder held.
    manager_.OnGameData("x", Scoped<GameData>());
    EXPECT_FALSE(second_.LastGameData());
}

TEST_F(AgentManagerEventsTest, InstallCompleteByProduct) {
    struct Case {
        const char* uid;
        std::vector<std::string> calls;
    };
    // One uid for each branch of OnInstallComplete: the version callback, silence, and the
    // ordinary callback. The arguments are the same each time, yet "2.0" appears in the first
    // result alone and true in the last alone.
    const Case cases[] = {
        {"quarnvale", {"OnInstallCompleteVersion(quarnvale,2.0)"}},
        {"client", {}},
        {"corvalen_update_agent", {"OnInstallComplete(corvalen_update_agent,true)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        journal_.clear();
        manager_.OnInstallComplete(c.uid, "2.0", true);
        EXPECT_EQ(FirstListenerCalls(), c.calls);
    }
}

TEST_F(AgentManagerEventsTest, ErrorsReachEveryListenerAsCopies) {
    AgentErrorData error;
    error.target = "x";
    error.code = 2300;
    error.details["error_details"] = "disk full";
    error.flag = true;
    manager_.OnError(error);
    // The call text shows the target and the code. The details and the flag are not part of it, so
    // they are read from the error that the second recorder kept.
    EXPECT_EQ(FirstListenerCalls(), (std::vector<std::string>{"OnError(x,2300)"}));
    ASSERT_EQ(second_.Errors().size(), 1u);
    EXPECT_EQ(second_.Errors()[0].details.at("error_details"), "disk full");
    EXPECT_TRUE(second_.Errors()[0].flag);
}

TEST_F(AgentManagerEventsTest, InstallContextEventsGoToTheProductsContext) {
    JournalContext context("x", &journal_);
    // Accepted because no context is registered for "x" and no game resource exists for it, so the
    // layer is not asked whether it is installed.
    ASSERT_TRUE(manager_.AddInstallContext(&context));
    // Registration reads the uid first, calls OnAdded, then reads the install's parameters in
    // order (the install itself is handed to the policy thread, which is not running).
    EXPECT_EQ(journal_, (std::vector<std::string>{
                            "context:GetUid", "context:OnAdded", "context:GetInstructionsPatchUrl",
                            "context:GetInstructionsProduct", "context:GetLocale",
                            "context:GetRegion", "context:GetInstallType"}));
    journal_.clear();

    manager_.OnInstallFormAccepted("x");
    manager_.OnInstallFormRequest("x", Scoped<InstallForm>());
    manager_.OnInstallParametersNeeded("x");
    // For the accepted form the context comes before the listeners. The other two events leave a
    // context entry and no listener entry.
    EXPECT_EQ(FirstListenerCalls(),
              (std::vector<std::string>{"context:OnInstallStarted", "OnInstallFormAccepted(x)",
                                        "context:OnInstallFormRequest",
                                        "context:OnInstallParametersNeeded"}));

    // A product without a context: the form events reach nobody.
    journal_.clear();
    manager_.OnInstallFormRequest("y", Scoped<InstallForm>());
    manager_.OnInstallParametersNeeded("y");
    EXPECT_TRUE(journal_.empty());
}

TEST_F(AgentManagerEventsTest, InstallContextsRegisterOncePerProduct) {
    // Two objects with the same uid, which lets the test tell a match by uid from a match by
    // object.
    JournalContext context("x", &journal_);
    JournalContext other("x", &journal_);
    ASSERT_TRUE(manager_.AddInstallContext(&context));
    journal_.clear();
    EXPECT_FALSE(manager_.AddInstallContext(&other));  // already registered: nothing done
    // The uid had to be read to find the clash. OnAdded and the parameter getters are absent
    // because the refusal comes before them.
    EXPECT_EQ(journal_, (std::vector<std::string>{"context:GetUid"}));

    manager_.RemoveInstallContext(&other);  // not the registered object: left alone
    EXPECT_EQ(manager_.FindInstallContext("x"), &context);
    manager_.RemoveInstallContext(&context);
    EXPECT_EQ(manager_.FindInstallContext("x"), nullptr);
    // Removing the registered object frees the uid, so the second object is now accepted.
    EXPECT_TRUE(manager_.AddInstallContext(&other));
    EXPECT_EQ(manager_.FindInstallContext("x"), &other);
}

TEST_F(AgentManagerEventsTest, GamesLoadedOnceEveryProductOfTheFirstListReported) {
    // A step raises one event and lists what the listener sees for that step alone. Steps of a
    // case run in order on the same manager, so later ones build on what the earlier ones filed.
    struct Step {
        std::function<void(AgentManagerImpl&)> raise;
        std::vector<std::string> calls;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"only excluded products",
         {{[](AgentManagerImpl& m) { m.OnGameList({"client"}); },
           {"OnGameList(client)", "OnGamesLoaded()"}}}},
        {"empty first list",
         {{[](AgentManagerImpl& m) { m.OnGameList({}); }, {"OnGameList()", "OnGamesLoaded()"}}}},
        {"waits for each product",
         {{[](AgentManagerImpl& m) {
               // Files "a" and "b" and leaves out "quarnvale", so the report for "quarnvale"
               // changes nothing and the one for "b" completes the set.
               m.OnGameList({"a", "quarnvale", "b"});
           },
           {"OnGameList(a,quarnvale,b)"}},
          {[](AgentManagerImpl& m) { m.OnGameReported("a"); }, {}},
          {[](AgentManagerImpl& m) { m.OnGameReported("quarnvale"); }, {}},
          {[](AgentManagerImpl& m) { m.OnGameReported("b"); }, {"OnGamesLoaded()"}},
          {[](AgentManagerImpl& m) {
               // The games are already loaded here. The list is still passed on, but neither it
               // nor the report for "c" brings a second OnGamesLoaded.
               m.OnGameList({"a", "c"});
           },
           {"OnGameList(a,c)"}},
          {[](AgentManagerImpl& m) { m.OnGameReported("c"); }, {}}}},
        {"reported before the list",
         {{[](AgentManagerImpl& m) { m.OnGameReported("a"); }, {}},
          {[](AgentManagerImpl& m) { m.OnGameList({"a"}); },
           {"OnGameList(a)", "OnGamesLoaded()"}}}},
        {"later lists add nothing to wait for",
         {{[](AgentManagerImpl& m) { m.OnGameList({"a"}); }, {"OnGameList(a)"}},
          {[](AgentManagerImpl& m) {
               // The second list names "b", but the set to wait for was fixed by the first, so the
               // report for "a" is enough.
               m.OnGameList({"a", "b"});
           },
           {"OnGameList(a,b)"}},
          {[](AgentManagerImpl& m) { m.OnGameReported("a"); }, {"OnGamesLoaded()"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own manager, because the bookkeeping of the first list runs once and
        // is not reset.
        AgentManagerImpl manager(Scoped<AgentServer>(), &layer_);
        EventRecorder listener;
        manager.AddListener(&listener);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            listener.Clear();
            c.steps[i].raise(manager);
            EXPECT_EQ(listener.Calls(), c.steps[i].calls);
        }
    }
}

TEST_F(AgentManagerEventsTest, ListenersAddedLaterAndRemoved) {
    // This recorder is given no journal, so its calls are read from the recorder itself, and the
    // journal holds entries of the other two alone.
    EventRecorder third("3");
    manager_.AddListener(&third);
    manager_.RemoveListener(&first_);
    manager_.OnGameRemoved("x");
    // The removed listener leaves no "1:" entry, and the listener added before it was removed is
    // reached as usual.
    EXPECT_EQ(journal_, (std::vector<std::string>{"2:OnGameRemoved(x)"}));
    EXPECT_EQ(third.Calls(), (std::vector<std::string>{"OnGameRemoved(x)"}));
}

}  // namespace
}  // namespace Agent
