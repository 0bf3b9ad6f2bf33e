// The recovery rules case by case: the free-space floor, the exception limit, the conversions
// and the rule of every state, with the flags before and after.
#include "bootstrapper/exception_recovery.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/call_recorder.h"
#include "bootstrapper/bootstrap_state.h"

namespace Bootstrapper {
namespace {

// 2^40 bytes, far above kFreeSpaceFloor, so rows that leave the free space at its default get past
// the disk check.
constexpr int64_t kRoomy = int64_t{1} << 40;

// The exception a case throws into the rules.
BootstrapperException Engine(int32_t code, ErrorDetails details = {}) {
    return BootstrapperException(code, std::move(details));
}
// The return by value keeps just the BootstrapperException part of the AgentException. That is
// enough for the rules, which read the code, the agent code and the details from it.
BootstrapperException FromAgent(int32_t agentCode, ErrorDetails details = {}) {
    return AgentException(agentCode, std::move(details));
}

// Takes pointers to members, so a row names the flags it needs set; the remaining fields keep
// their defaults, with both counters at 0.
RecoveryFlags Flags(std::initializer_list<bool RecoveryFlags::*> set) {
    RecoveryFlags flags;
    for (bool RecoveryFlags::*flag : set)
        flags.*flag = true;
    return flags;
}
// Works on its own copy, so shared constants such as started stay as they are and calls can be
// nested to set several flags.
RecoveryFlags With(RecoveryFlags flags, bool RecoveryFlags::*flag) {
    flags.*flag = true;
    return flags;
}
// Sets both counters outright instead of adding to them: Count(none, 4, 4) means four exceptions
// and four retries, and leaving out the last argument puts the retries at 0.
RecoveryFlags Count(RecoveryFlags flags, int32_t exceptions, int32_t retries = 0) {
    flags.exceptionCount = exceptions;
    flags.unregisteredRetries = retries;
    return flags;
}

using F = RecoveryFlags;

// pending decides which half counts: with a state, the loop compares the state and reset; without
// one, it compares the code, the agent code and the details.
struct Outcome {
    std::optional<int32_t> pending;  // the run goes on in this state
    bool reset = false;              // with the agent record reset
    int32_t code = 0;                // or ends with this exception
    int32_t agentCode = 0;
    ErrorDetails details;
};

Outcome GoesOn(int32_t state, bool reset = false) {
    return Outcome{state, reset, 0, 0, {}};
}
// An empty pending marks the row as one that must throw. The agent code defaults to 0, which is
// what converted exceptions carry.
Outcome Ends(int32_t code, int32_t agentCode = 0, ErrorDetails details = {}) {
    return Outcome{std::nullopt, false, code, agentCode, std::move(details)};
}

// One call of the rules with the flags around it. The fields with defaults come last, so a row
// spells them out just when the mode, the free space or the secondary logon matters.
struct Case {
    const char* name;
    int32_t state;
    BootstrapperException exception;
    RecoveryFlags before;
    Outcome outcome;
    RecoveryFlags after;  // exceptionCount included
    bool setupMode = true;
    std::optional<int64_t> freeSpace = kRoomy;
    bool secondaryLogon = true;
};

// Checks both ways out of the rules, the returned decision and the thrown exception, along with
// the flags left behind. Rows do not build on each other: a later step of the recovery is tested
// by starting from the flags an earlier one leaves.
TEST(ExceptionRecoveryTest, EveryRuleHoldsCaseByCase) {
    // Shows which conversions carry the details on: 75 to 77 and 2602 to 13 keep the file name,
    // while 2250 to 74 loses it.
    const ErrorDetails file = {{"filename", "Ostravel.app"}};
    const F none;
    const F ready = Flags({&F::agentReady});
    const F started = Flags({&F::clientUpdateStarted});
    // The flags after a launch failure has asked for the agent update. They are the outcome of one
    // launch row and the start of the next, which must end the run as agentUpdateFailed is not
    // set.
    const F startedWanted = Flags({&F::clientUpdateStarted, &F::agentUpdateWanted});
    const F updateFailed = Flags({&F::agentUpdateFailed});

    // Rows past the disk check expect the count raised by one even when they end in an exception,
    // as it goes up before the conversion and the state rules. The disk rows that end with 12 keep
    // it at 0. For the retries, 3 is sent back and becomes 4, while 4 ends the run and stays 4.
    const Case cases[] = {
        // The free-space floor comes first and leaves the counter alone.
        {"99,999,999 free bytes: hard drive full", STATE_CHECK_UNREGISTERED_CLIENT, Engine(2300),
         none, Ends(12), none, true, 99999999},
        {"no free byte at all: hard drive full", STATE_CHECK_CLIENT, FromAgent(1), none, Ends(12),
         none, true, 0},
        {"100,000,000 free bytes: the state's rule", STATE_CHECK_UNREGISTERED_CLIENT, Engine(2300),
         none, GoesOn(STATE_CHECK_CLIENT), Count(none, 1, 1), true, 100000000},
        {"free space that cannot be measured is not a full disk", STATE_CHECK_UNREGISTERED_CLIENT,
         Engine(2300), none, GoesOn(STATE_CHECK_CLIENT), Count(none, 1, 1), true, std::nullopt},

        // The exception limit: the tenth is shown as it was thrown.
        {"the ninth handled exception still recovers", STATE_CHECK_UNREGISTERED_CLIENT,
         Engine(2300), Count(none, 8), GoesOn(STATE_CHECK_CLIENT), Count(none, 9, 1)},
        {"the tenth is shown unchanged, unconverted", STATE_CHECK_UNREGISTERED_CLIENT,
         FromAgent(2250), Count(none, 9), Ends(1000, 2250), Count(none, 10)},

        // Conversions.
        {"75 becomes 77 in launcher mode, with its details", STATE_EXTRACT_AGENT, Engine(75, file),
         none, Ends(77, 0, file), Count(none, 1), false},
        {"75 stays in setup mode", STATE_EXTRACT_AGENT, Engine(75, file), none, Ends(75, 0, file),
         Count(none, 1), true},
        {"agent 2250 becomes 74 and ends the extraction", STATE_EXTRACT_AGENT,
         FromAgent(2250, file), none, Ends(74), Count(none, 1)},
        {"an impediment ends the run unchanged whatever the state", STATE_CHECK_UNREGISTERED_CLIENT,
         FromAgent(805, file), none, Ends(1000, 805, file), Count(none, 1)},
        {"impediments range from 800", STATE_LAUNCH_CLIENT, FromAgent(800), none, Ends(1000, 800),
         Count(none, 1)},
        {"to 810", STATE_LAUNCH_CLIENT, FromAgent(810), none, Ends(1000, 810), Count(none, 1)},
        {"a file in use is error 13 naming the file", STATE_UPDATE_CLIENT, FromAgent(2602, file),
         none, Ends(13, 0, file), Count(none, 1)},
        {"another agent code stays an agent error with its details", STATE_EXTRACT_AGENT,
         FromAgent(2300, file), none, Ends(1000, 2300, file), Count(none, 1)},

        // Agent codes 1 and 2: the agent could not be launched.
        {"agent 1 while the agent is not ready: extract again, verified", STATE_CHECK_CLIENT,
         FromAgent(1), none, GoesOn(STATE_EXTRACT_AGENT),
         Count(Flags({&F::verifyAgentInstall}), 1)},
        {"agent 1 when no download was needed: error 92", STATE_CHECK_CLIENT, FromAgent(1), ready,
         Ends(92), Count(ready, 1)},
        {"agent 2 in any state follows the same rule", STATE_LAUNCH_CLIENT, FromAgent(2), none,
         GoesOn(STATE_EXTRACT_AGENT), Count(Flags({&F::verifyAgentInstall}), 1)},

        // The rules by state.
        {"the agent's start ends the run", STATE_START_AGENT, Engine(2300), none, Ends(2300),
         Count(none, 1)},
        {"the agent check ends the run", STATE_CHECK_AGENT, Engine(10), none, Ends(10),
         Count(none, 1)},
        {"a first agent update failure is forgiven", STATE_UPDATE_AGENT, FromAgent(2300), none,
         GoesOn(STATE_CHECK_CLIENT), Count(updateFailed, 1)},
        {"a second one extracts again while the agent is not ready", STATE_UPDATE_AGENT,
         FromAgent(2300), updateFailed, GoesOn(STATE_EXTRACT_AGENT),
         Count(With(updateFailed, &F::verifyAgentInstall), 1)},
        {"a second one with a ready agent ends the run", STATE_UPDATE_AGENT, FromAgent(2300),
         With(updateFailed, &F::agentReady), Ends(1000, 2300),
         Count(With(updateFailed, &F::agentReady), 1)},
        {"the client check extracts again while the agent is not ready", STATE_CHECK_CLIENT,
         Engine(2300), none, GoesOn(STATE_EXTRACT_AGENT),
         Count(Flags({&F::verifyAgentInstall}), 1)},
        {"the client check with a ready agent ends the run", STATE_CHECK_CLIENT, Engine(2300),
         ready, Ends(2300), Count(ready, 1)},
        {"a client update failure is noted and ends the run", STATE_UPDATE_CLIENT, Engine(2300),
         none, Ends(2300), Count(Flags({&F::clientUpdateFailed}), 1)},
        {"a launch failure before any client update asks for one", STATE_LAUNCH_CLIENT, Engine(93),
         none, GoesOn(STATE_UPDATE_CLIENT), Count(none, 1)},
        {"after a failed client update it ends the run", STATE_LAUNCH_CLIENT, Engine(93),
         With(started, &F::clientUpdateFailed), Ends(93),
         Count(With(started, &F::clientUpdateFailed), 1)},
        {"after a client update it asks for the agent update", STATE_LAUNCH_CLIENT, Engine(93),
         started, GoesOn(STATE_UPDATE_AGENT, true), Count(startedWanted, 1)},
        {"with the agent update asked for already it ends the run", STATE_LAUNCH_CLIENT, Engine(93),
         startedWanted, Ends(93), Count(startedWanted, 1)},
        {"after a failed agent update it extracts again", STATE_LAUNCH_CLIENT, Engine(93),
         With(startedWanted, &F::agentUpdateFailed), GoesOn(STATE_EXTRACT_AGENT),
         Count(With(With(startedWanted, &F::agentUpdateFailed), &F::verifyAgentInstall), 1)},
        {"after a failed agent update with a ready agent it ends the run", STATE_LAUNCH_CLIENT,
         Engine(94), With(With(startedWanted, &F::agentUpdateFailed), &F::agentReady), Ends(94),
         Count(With(With(startedWanted, &F::agentUpdateFailed), &F::agentReady), 1)},
        {"without the secondary logon a launch failure is error 37", STATE_LAUNCH_CLIENT,
         Engine(93), none, Ends(37), Count(none, 1), true, kRoomy, false},
        {"the fourth unregistered retry is still granted", STATE_CHECK_UNREGISTERED_CLIENT,
         Engine(2300), Count(none, 3, 3), GoesOn(STATE_CHECK_CLIENT), Count(none, 4, 4)},
        {"the fifth failed unregistered check ends the run", STATE_CHECK_UNREGISTERED_CLIENT,
         Engine(2300), Count(none, 4, 4), Ends(2300), Count(none, 5, 4)},
        {"the environment check ends the run", STATE_CHECK_ENVIRONMENT, Engine(11), none, Ends(11),
         Count(none, 1)},
        {"running as temporary ends the run", STATE_RUN_AS_TEMPORARY, Engine(2300), none,
         Ends(2300), Count(none, 1)},
        {"the install ends the run", STATE_INSTALL_CLIENT, FromAgent(2600), none, Ends(1000, 2600),
         Count(none, 1)},
        {"the language screen ends the run", STATE_SELECT_LANGUAGE, Engine(2300), none, Ends(2300),
         Count(none, 1)},
        {"the restart ends the run", STATE_TRIGGER_RESTART, Engine(35), none, Ends(35),
         Count(none, 1)},
        {"the exit ends the run", STATE_EXITING, Engine(2300), none, Ends(2300), Count(none, 1)},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecoveryInput input;
        input.currentState = c.state;
        input.setupMode = c.setupMode;
        input.freeSpace = c.freeSpace;
        input.secondaryLogonEnabled = c.secondaryLogon;
        RecoveryFlags flags = c.before;
        try {
            const RecoveryDecision decision = ApplyRecoveryRules(c.exception, input, flags);
            // Must stop the test on failure: the next check dereferences pending, which is empty
            // for a row that should have thrown. The remaining rows are then not run.
            ASSERT_TRUE(c.outcome.pending.has_value())
                << "went on in " << StateNameText(decision.pendingState);
            EXPECT_EQ(StateNameText(decision.pendingState), StateNameText(*c.outcome.pending));
            EXPECT_EQ(decision.resetAgentRecord, c.outcome.reset);
        } catch (const BootstrapperException& e) {
            ASSERT_FALSE(c.outcome.pending.has_value()) << "ended with " << e.code;
            EXPECT_EQ(e.code, c.outcome.code);
            EXPECT_EQ(e.agentCode, c.outcome.agentCode);
            EXPECT_EQ(e.details, c.outcome.details);
            EXPECT_FALSE(e.fatal);
        }
        // Sits after the try block so that it covers both ways out. A flag set just before a throw
        // is checked here too, such as clientUpdateFailed after a failed client update.
        EXPECT_TRUE(flags == c.after);
    }
}

// The count starts at 9, so one call is enough to reach the limit. The throw alone would not prove
// it, because a full disk also throws code 12; the recorded report does.
TEST(ExceptionRecoveryTest, TheTenthExceptionIsReportedToTheAnalytics) {
    std::mutex lock;
    std::vector<qva::analytics::RecordedCall> calls;
    // The recorder refers to the local lock and list, so it must be taken off again before they go
    // out of scope.
    qva::analytics::SetCallRecorderForTesting([&](const qva::analytics::RecordedCall& call) {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back(call);
    });
    RecoveryInput input;
    input.currentState = STATE_CHECK_UNREGISTERED_CLIENT;
    input.freeSpace = kRoomy;
    RecoveryFlags flags;
    flags.exceptionCount = 9;
    // A failed EXPECT_THROW lets the test run on, so the recorder is still removed below.
    EXPECT_THROW(ApplyRecoveryRules(BootstrapperException(12), input, flags),
                 BootstrapperException);
    qva::analytics::SetCallRecorderForTesting(nullptr);

    // Without this flag the test would pass when no report was recorded, as the loop would compare
    // nothing.
    bool reported = false;
    for (const auto& call : calls) {
        if (call.function == "ReportErrorString") {
            reported = true;
            // The last argument ends in the exception's code 12 as eight hexadecimal digits,
            // 0000000C.
            EXPECT_EQ(call.arguments,
                      std::vector<std::string>(
                          {"2", "Exceeded maximum exception count", "QXROSVBTS0000000C"}));
        }
    }
    EXPECT_TRUE(reported);
}

// Calls the conversion directly, apart from the counting and the state rules. Agent code 2 becomes
// code 92 with the agent code back at 0; an empty result means that the exception stays as it is.
TEST(ExceptionRecoveryTest, ConversionsGiveAPlainExceptionWithoutAnAgentCode) {
    const std::optional<BootstrapperException> converted =
        ConvertException(AgentException(2), /*setupMode=*/true);
    ASSERT_TRUE(converted.has_value());
    EXPECT_EQ(converted->code, 92);
    EXPECT_EQ(converted->agentCode, 0);
    EXPECT_TRUE(converted->details.empty());
    EXPECT_FALSE(ConvertException(BootstrapperException(93), true).has_value());
    // 2300 is just past the download range of 2200 to 2299.
    EXPECT_FALSE(ConvertException(AgentException(2300), true).has_value());
}

}  // namespace
}  // namespace Bootstrapper
