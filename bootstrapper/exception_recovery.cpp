/*
 * Decides whether a run goes on after a handler's exception, by returning a decision, or ends, by
 * throwing. ApplyRecoveryRules tests the free space, counts the exception, converts it and then
 * picks a rule by code or state; an early throw keeps the later steps from running. The rule
 * helpers change the caller's RecoveryFlags directly, so what they set is still there after a
 * throw and steers the next call.
 */
#include "bootstrapper/exception_recovery.h"

#include <ostream>

#include "analytics/setup_events.h"
#include "bootstrapper/bootstrap_state.h"
#include "bootstrapper/errors/error_code.h"
#include "bootstrapper/errors/error_printers.h"
#include "bootstrapper/log/log.h"

namespace Bootstrapper {
namespace {

// Lets WriteException take part in a stream chain. It holds a reference, so build it inside the
// statement that prints it.
struct Printed {
    const BootstrapperException& exception;
};
std::ostream& operator<<(std::ostream& stream, const Printed& printed) {
    WriteException(stream, printed.exception);
    return stream;
}

bool InRange(int32_t value, int32_t first, int32_t last) {
    return value >= first && value <= last;
}

// Back to the agent's extraction, with verification, unless the agent is known good; then the
// run ends with `e`.
RecoveryDecision ReextractOrThrow(const BootstrapperException& e, RecoveryFlags& flags) {
    if (flags.agentReady)
        throw e;
    flags.verifyAgentInstall = true;
    return {STATE_EXTRACT_AGENT, false};
}

RecoveryDecision OnAgentUpdateFailed(const BootstrapperException& e, RecoveryFlags& flags) {
    if (flags.agentUpdateFailed)
        return ReextractOrThrow(e, flags);
    OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_WARNING)
        << "Failed to update agent. Continuing on.";
    flags.agentUpdateFailed = true;
    return {STATE_CHECK_CLIENT, false};
}

// Repeated launch failures move one step further: first the client update, then the agent update,
// then, if that update failed, a new extraction. The client step sets no flag here, so it repeats
// until clientUpdateStarted is set elsewhere.
RecoveryDecision OnLaunchFailed(const BootstrapperException& e, const RecoveryInput& input,
                                RecoveryFlags& flags) {
    if (!input.secondaryLogonEnabled)
        throw BootstrapperException(kSecondaryLogonCode);
    if (!flags.clientUpdateStarted)
        return {STATE_UPDATE_CLIENT, false};
    if (flags.clientUpdateFailed)
        throw e;
    if (!flags.agentUpdateWanted) {
        flags.agentUpdateWanted = true;
        return {STATE_UPDATE_AGENT, true};
    }
    // agentUpdateFailed is already set, so this call goes straight to ReextractOrThrow.
    if (flags.agentUpdateFailed)
        return OnAgentUpdateFailed(e, flags);
    throw e;
}

}  // namespace

std::optional<BootstrapperException> ConvertException(const BootstrapperException& exception,
                                                      bool setupMode) {
    if (exception.code == kSetupInstallFailedCode) {
        if (setupMode)
            return std::nullopt;
        return BootstrapperException(kLauncherInstallFailedCode, exception.details);
    }
    if (exception.code != kAgentErrorExceptionCode)
        return std::nullopt;
    const int32_t agentCode = exception.agentCode;
    if (InRange(agentCode, 800, 810))
        throw exception;  // an impediment the user must resolve: the run ends as it is
    if (agentCode == 2602)
        throw BootstrapperException(kFileInUseCode, exception.details);
    // The details are dropped here, unlike in the conversions above.
    if (InRange(agentCode, 2200, 2299))
        return BootstrapperException(kAgentDownloadFailedCode);
    if (agentCode == 1 || agentCode == 2)
        return BootstrapperException(kAgentLaunchFailedCode);
    return std::nullopt;
}

RecoveryDecision ApplyRecoveryRules(const BootstrapperException& exception,
                                    const RecoveryInput& input, RecoveryFlags& flags) {
    OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_ERROR)
        << "Handling exception in state " << StateNameText(input.currentState) << ": "
        << Printed{exception};

    if (input.freeSpace && *input.freeSpace <= kFreeSpaceFloor)
        throw BootstrapperException(kDiskFullCode);

    // The old count is compared and then raised: 8 goes on and becomes 9, while 9 ends the run and
    // becomes 10. The count goes up before the conversion, so an exception that ends the run there
    // is counted too.
    if (flags.exceptionCount++ >= kExceptionLimit) {
        qva::analytics::ReportErrorString(qva::analytics::kErrorInvisible,
                                          "Exceeded maximum exception count",
                                          FormatBootstrapperErrorCode(exception.code));
        throw exception;
    }

    const std::optional<BootstrapperException> converted =
        ConvertException(exception, input.setupMode);
    if (converted && converted->code != exception.code) {
        OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_WARNING)
            << "Exception converted to: " << Printed{*converted};
    }
    // Always a plain BootstrapperException from here on: the subclass is not kept.
    const BootstrapperException e = converted ? *converted : BootstrapperException(exception);

    // Comes before the switch so that a failed agent launch is handled alike whatever the state.
    if (e.code == kAgentLaunchFailedCode)
        return ReextractOrThrow(e, flags);

    switch (input.currentState) {
        case STATE_UPDATE_AGENT:
            return OnAgentUpdateFailed(e, flags);
        case STATE_CHECK_CLIENT:
            return ReextractOrThrow(e, flags);
        case STATE_UPDATE_CLIENT:
            // Set before the throw: OnLaunchFailed reads it and then ends the run instead of
            // asking for another update.
            flags.clientUpdateFailed = true;
            throw e;
        case STATE_LAUNCH_CLIENT:
            return OnLaunchFailed(e, input, flags);
        case STATE_CHECK_UNREGISTERED_CLIENT:
            if (flags.unregisteredRetries < kUnregisteredCheckRetries) {
                ++flags.unregisteredRetries;
                return {STATE_CHECK_CLIENT, false};
            }
            throw e;
        default:
            // Extraction, the agent's start and check, and every other state: the run ends.
            throw e;
    }
}

}  // namespace Bootstrapper
