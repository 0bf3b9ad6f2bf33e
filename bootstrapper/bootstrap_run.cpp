// The "Bootstrapper" thread: its body, the start-up it performs, the main loop and the hand-off
// of the exception that ends a run.
#include <chrono>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include "analytics/setup_events.h"
#include "bootstrapper/agent/agent_manager.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/cmdline/installer_command_line.h"
#include "bootstrapper/errors/error_messages.h"
#include "bootstrapper/errors/error_printers.h"
#include "bootstrapper/log/log.h"
#include "bootstrapper/platform/platform.h"
#include "bootstrapper/update/free_space.h"
#include "crash/crash_reporter.h"

namespace Bootstrapper {
namespace {

ostv::log::LogSource& Main() {
    return ostv::log::MainSource();
}

// Streams an exception as WriteException prints it, inside a log statement.
struct PrintedException {
    // A reference, not a copy, so the wrapper must be streamed while the exception is still alive.
    const BootstrapperException& exception;
};
std::ostream& operator<<(std::ostream& stream, const PrintedException& printed) {
    WriteException(stream, printed.exception);
    return stream;
}

}  // namespace

// The thread's argument is the Bootstrap object itself. The result is 0 however the run went;
// errors reach the window through PostException.
intptr_t Bootstrap::ThreadMain(void* self) {
    static_cast<Bootstrap*>(self)->Run();
    return 0;
}

void Bootstrap::Run() {
    running.exchange(true);
    OSTV_LOG(Main(), ostv::log::LEVEL_DEBUG) << "Bootstrapper thread started";

    try {
        try {
            // An exception from the start-up skips the recovery rules, which apply only to state
            // handlers inside the main loop.
            RunStartup();
            RunStateMachine();
        } catch (const BootstrapperException& exception) {
            PostException(exception);
        } catch (const std::exception& exception) {
            // A null text is replaced by an empty one, since a std::string must not be built from
            // a null pointer.
            const char* what = exception.what();
            PostException(BootstrapperException(kUnexpectedErrorCode,
                                                {{"message", what != nullptr ? what : ""}}));
        } catch (...) {
            // Not of the standard family: nothing to tell but that the run broke. Letting it
            // leave the thread would end the whole program.
            PostException(BootstrapperException(kUnexpectedErrorCode, {{"message", ""}}));
        }
    } catch (...) {
        // Posting itself failed (out of memory). The run still has to end visibly: the window
        // waits for the finished flag below.
    }

    // Cleared before the finished flag is raised, so whoever reacts to that flag no longer finds
    // the engine marked as running.
    running.exchange(false);
    OSTV_LOG(Main(), ostv::log::LEVEL_DEBUG) << "Bootstrapper thread completed";
    controller->SetEngineFinished();
}

void Bootstrap::RunStateMachine() {
    OSTV_LOG(Main(), ostv::log::LEVEL_DEBUG) << "Entering main loop.";
    if (controller->IsQuitRequested())
        return;

    for (;;) {
        // One load yields a matching pair: the current state in the low 32 bits, the pending one
        // in the high 32. With current 2 and pending 3 the word is 0x0000000300000002.
        const uint64_t word = states.load();
        const int32_t current = static_cast<int32_t>(static_cast<uint32_t>(word));
        const int32_t pending = static_cast<int32_t>(static_cast<uint32_t>(word >> 32));
        if (current != pending) {
            // A state of the table that may not follow this one is never taken. (A value
            // outside the table is made current and ends the run in RunStateHandler.)
            if (pending >= STATE_CHECK_ENVIRONMENT && pending <= STATE_EXITING &&
                !IsLegalTransition(current, pending)) {
                // This throws outside the inner try, so it ends the loop and Run posts it. From
                // STATE_START_AGENT (3) the table allows bits 4 and 13, so a pending
                // STATE_CHECK_CLIENT (6) is refused.
                RefuseTransition(current, pending);
            }
            // Must precede the handler: HandleException reads the current state to learn which one
            // failed, and the next transition is checked against it.
            SetCurrentState(pending);
            const std::string name = StateNameText(pending);
            qva::analytics::SetBootstrapperState(name);
            OSTV_LOG(Main(), ostv::log::LEVEL_INFO) << "Bootstrapper State: " << name;

            // STATE_EXITING has no handler in the table, so the loop has to return before
            // RunStateHandler would throw.
            if (pending == STATE_EXITING)
                return;
            try {
                RunStateHandler(pending);
            } catch (const BootstrapperException& exception) {
                // Other exception types, such as the runtime_error of RunStateHandler, pass
                // through and end the run.
                HandleException(exception);
            }
        }
        if (controller->IsQuitRequested())
            return;
        // Sleeps only in a round that found nothing to do; after a handler the word is loaded
        // again at once.
        if (current == pending)
            WaitForStateChange(word);
    }
}

// Comparing with the word the loop loaded means a change made between that load and this wait ends
// the wait immediately.
void Bootstrap::WaitForStateChange(uint64_t seen) {
    WaitForAnswer([&] { return states.load() != seen; });
}

// The wait has no timeout, so whoever changes the awaited value or requests quit must notify
// idleWake. The predicate runs with idleLock held and must not lock it again. The result is false
// only when quit ended the wait without an answer.
bool Bootstrap::WaitForAnswer(const std::function<bool()>& answered) {
    std::unique_lock<std::mutex> hold(idleLock);
    idleWake.wait(hold, [&] { return answered() || controller->IsQuitRequested(); });
    return answered();
}

// Returns true when the full time passed without a quit request. A state change may wake the wait
// but does not shorten it.
bool Bootstrap::PauseUnlessQuit(uint32_t ms) {
    std::unique_lock<std::mutex> hold(idleLock);
    return !idleWake.wait_for(hold, std::chrono::milliseconds(ms),
                              [&] { return controller->IsQuitRequested(); });
}

void Bootstrap::RefuseTransition(int32_t from, int32_t to) {
    const std::string transition = StateNameText(from) + " to " + StateNameText(to);
    OSTV_LOG(Main(), ostv::log::LEVEL_ERROR)
        << "Refused a state transition that the state table does not allow: from " << transition;
    throw BootstrapperException(kUnexpectedErrorCode,
                                {{"message", "Invalid transition from " + transition}});
}

void Bootstrap::RunStateHandler(int32_t state) {
    if (state >= STATE_CHECK_ENVIRONMENT && state < STATE_EXITING) {
        const auto seam = testHandlers.find(state);
        // A registered test handler replaces the table's handler for states 0 to 12.
        if (seam != testHandlers.end()) {
            seam->second(*this);
            return;
        }
    }
    // Negative values are not looked up and values above 13 have no row, so both end in the
    // exception below.
    const StateRow* row = state >= STATE_CHECK_ENVIRONMENT ? FindStateRow(state) : nullptr;
    if (row == nullptr || row->handler == nullptr)
        throw std::runtime_error("Invalid transition to state: " + StateNameText(state));
    (this->*(row->handler))();
}

void Bootstrap::RunAsTemporary() {
    SetPendingState(STATE_EXTRACT_AGENT);
}

// No pending state is set, so the main loop sleeps until the window's answer sets
// STATE_CHECK_ENVIRONMENT or quit is requested.
void Bootstrap::SelectLanguage() {
    controller->SetRequestedUiState(UISTATE_RUNNING_LANGUAGE);
}

void Bootstrap::HandleException(const BootstrapperException& exception) {
    RecoveryInput input;
    input.currentState = GetCurrentState();
    input.setupMode = IsSetupMode();
    input.freeSpace = QueryFreeSpace(GetProductFolder());
    input.secondaryLogonEnabled = IsSecondaryLogonEnabled();
    const RecoveryDecision decision = ApplyRecoveryRules(exception, input, recovery);
    // The manager may not exist yet when a handler fails, hence the null check.
    if (decision.resetAgentRecord && agentManager)
        agentManager->ResetAgentRecord();
    // The recovery's choice gets no exemption: the next round checks it against the state table
    // too.
    SetPendingState(decision.pendingState);
}

std::string Bootstrap::GetProductFolder() const {
    return locator ? locator->ostravelFolder : std::string();
}

void Bootstrap::PostException(const BootstrapperException& exception) {
    OSTV_LOG(Main(), ostv::log::LEVEL_ERROR)
        << "Posting exception to controller: " << PrintedException{exception};
    const ErrorScreenText screen = GetErrorScreenText(exception);
    controller->SetError(screen.codeText, screen.message, exception.fatal);
}

}  // namespace Bootstrapper
