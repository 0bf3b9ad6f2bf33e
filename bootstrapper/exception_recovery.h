// The engine's recovery rules: what becomes of an exception that a state handler threw. From
// the exception's codes, the state it was thrown in and the run's flags they decide whether the
// run goes on (an earlier state is made pending again: the agent re-extracted with
// verification, the agent or the client updated, the client check retried) or ends with the
// exception, possibly converted.
//
// The flags live in the bootstrap (RecoveryFlags); the handlers set some of them as they go.
// The rules only ever set flags and add to the counters, so every way back can be taken a
// bounded number of times.
//
// Threads: the engine's "Bootstrapper" thread only; nothing here waits.
#pragma once

#include <cstdint>
#include <optional>

#include "bootstrapper/errors/bootstrapper_exception.h"

namespace Bootstrapper {

// At or below this many free bytes on the product family's volume every handler exception ends
// the run as "hard drive full" (error 12).
inline constexpr int64_t kFreeSpaceFloor = 99999999;
// Handled exceptions a run may recover from; the tenth ends it.
inline constexpr int32_t kExceptionLimit = 9;
// Failed unregistered-client checks sent back to the client check before the error is shown.
inline constexpr int32_t kUnregisteredCheckRetries = 4;

// The flags of a run that the rules read and change (members of the bootstrap; the handlers of
// the states set the first of them and read the rest).
struct RecoveryFlags {
    bool agentReady = false;           // no agent download was needed, or it installed the agent
    bool verifyAgentInstall = false;   // the next agent install verifies what it extracts
    bool agentUpdateFailed = false;    // the agent's self-update failed once in this run
    bool agentUpdateWanted = false;    // STATE_UPDATE_AGENT asks the agent to update itself
    bool clientUpdateStarted = false;  // the client update was asked for in this run
    bool clientUpdateFailed = false;   // a client update failed in this run
    int32_t unregisteredRetries = 0;   // failed unregistered checks sent back so far
    int32_t exceptionCount = 0;        // exceptions handled so far

    bool operator==(const RecoveryFlags&) const = default;
};

// What the rules see besides the flags.
struct RecoveryInput {
    int32_t currentState = -1;
    bool setupMode = true;
    // Free bytes on the volume of the product family's folder; nullopt when they cannot be
    // measured, which never counts as a full disk.
    std::optional<int64_t> freeSpace;
    bool secondaryLogonEnabled = true;  // always so on this platform
};

// The run goes on: the state to make pending, and whether the agent glue's agent record is to
// be reset first (the agent update is about to be asked for again).
struct RecoveryDecision {
    int32_t pendingState = -1;
    bool resetAgentRecord = false;
};

// The rules for `exception`, thrown by the handler of input.currentState: returns the decision
// when the run goes on; throws the BootstrapperException the run ends with otherwise (error 12
// for a short disk, the exception itself after the limit or for agent impediments 800-810,
// error 13 for a file in use, error 37, or the exception as converted). Logs and reports as it
// goes (source "Main"; the analytics error string after the limit).
RecoveryDecision ApplyRecoveryRules(const BootstrapperException& exception,
                                    const RecoveryInput& input, RecoveryFlags& flags);

// The conversion table: returns the converted exception (a plain BootstrapperException with
// agent code 0) or nullopt when the exception stays as it is. Throws at once for agent codes
// 800-810 (the exception unchanged) and 2602 (error 13 with its details).
std::optional<BootstrapperException> ConvertException(const BootstrapperException& exception,
                                                      bool setupMode);

}  // namespace Bootstrapper
