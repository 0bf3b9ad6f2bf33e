// The engine's state graph: every state, the handler that runs when it becomes current, and the
// states that may follow it. This table is the only place a transition is declared; the main
// loop refuses any other (Bootstrap::RunStateMachine). bootstrapper/README.md draws the graph and
// says who asks for each transition.
#include <initializer_list>

#include "bootstrapper/bootstrap.h"

namespace Bootstrapper {
namespace {

constexpr uint32_t Next(std::initializer_list<int32_t> states) {
    uint32_t bits = 0;
    for (int32_t state : states)
        bits |= 1u << state;
    return bits;
}

bool IsTableState(int32_t state) {
    return state >= STATE_CHECK_ENVIRONMENT && state <= STATE_EXITING;
}

}  // namespace

const Bootstrap::StateRow* Bootstrap::FindStateRow(int32_t state) {
    // Who asks for each transition: the state's handler, unless marked. "recovery": the rules
    // for a handler's exception (exception_recovery.h); "window": the window's answer or quit.
    // STATE_EXITING may follow every state: the window's RequestExit asks for it at any time.
    static constexpr StateRow kRows[] = {
        // The start: the constructor's choice, or the start-up's elevated restart.
        {STATE_INVALID_PROGRESS_STATE, nullptr,
         Next({STATE_CHECK_ENVIRONMENT, STATE_SELECT_LANGUAGE, STATE_TRIGGER_RESTART,
               STATE_EXITING})},
        {STATE_CHECK_ENVIRONMENT, &Bootstrap::CheckEnvironment,
         Next({STATE_RUN_AS_TEMPORARY, STATE_TRIGGER_RESTART, STATE_EXITING})},
        {STATE_RUN_AS_TEMPORARY, &Bootstrap::RunAsTemporary,
         Next({STATE_EXTRACT_AGENT, STATE_EXITING})},
        {STATE_EXTRACT_AGENT, &Bootstrap::ExtractAgent,
         Next({STATE_START_AGENT, STATE_TRIGGER_RESTART, STATE_EXITING})},
        {STATE_START_AGENT, &Bootstrap::StartAgent, Next({STATE_CHECK_AGENT, STATE_EXITING})},
        {STATE_CHECK_AGENT, &Bootstrap::CheckAgent, Next({STATE_UPDATE_AGENT, STATE_EXITING})},
        // recovery: STATE_CHECK_CLIENT (the agent's update failed once), STATE_EXTRACT_AGENT.
        {STATE_UPDATE_AGENT, &Bootstrap::UpdateAgent,
         Next({STATE_CHECK_CLIENT, STATE_EXTRACT_AGENT, STATE_EXITING})},
        // recovery: STATE_EXTRACT_AGENT.
        {STATE_CHECK_CLIENT, &Bootstrap::CheckPreExistingClient,
         Next({STATE_LAUNCH_CLIENT, STATE_UPDATE_CLIENT, STATE_INSTALL_CLIENT,
               STATE_CHECK_UNREGISTERED_CLIENT, STATE_EXTRACT_AGENT, STATE_EXITING})},
        // recovery: STATE_EXTRACT_AGENT (the agent could not be launched).
        {STATE_UPDATE_CLIENT, &Bootstrap::UpdateClient,
         Next({STATE_LAUNCH_CLIENT, STATE_EXTRACT_AGENT, STATE_EXITING})},
        // STATE_UPDATE_CLIENT also for the repair; recovery: STATE_UPDATE_CLIENT,
        // STATE_UPDATE_AGENT, STATE_EXTRACT_AGENT.
        {STATE_LAUNCH_CLIENT, &Bootstrap::LaunchClient,
         Next({STATE_EXITING, STATE_UPDATE_CLIENT, STATE_UPDATE_AGENT, STATE_EXTRACT_AGENT})},
        // recovery: STATE_CHECK_CLIENT (a retry), STATE_EXTRACT_AGENT.
        {STATE_CHECK_UNREGISTERED_CLIENT, &Bootstrap::CheckUnregisteredClient,
         Next({STATE_CHECK_CLIENT, STATE_EXTRACT_AGENT, STATE_EXITING})},
        // recovery: STATE_EXTRACT_AGENT.
        {STATE_INSTALL_CLIENT, &Bootstrap::InstallClient,
         Next({STATE_LAUNCH_CLIENT, STATE_EXTRACT_AGENT, STATE_EXITING})},
        // window: STATE_CHECK_ENVIRONMENT once a language is chosen.
        {STATE_SELECT_LANGUAGE, &Bootstrap::SelectLanguage,
         Next({STATE_CHECK_ENVIRONMENT, STATE_EXITING})},
        {STATE_TRIGGER_RESTART, &Bootstrap::PerformRestart, Next({STATE_EXITING})},
        {STATE_EXITING, nullptr, 0},
    };
    for (const StateRow& row : kRows) {
        if (row.state == state)
            return &row;
    }
    return nullptr;
}

bool Bootstrap::IsLegalTransition(int32_t from, int32_t to) {
    const StateRow* row = FindStateRow(from);
    return row != nullptr && IsTableState(to) && (row->next & (1u << to)) != 0;
}

std::vector<Bootstrap::Transition> Bootstrap::GetLegalTransitions() {
    std::vector<Transition> transitions;
    for (int32_t from = STATE_INVALID_PROGRESS_STATE; from <= STATE_EXITING; ++from) {
        for (int32_t to = STATE_CHECK_ENVIRONMENT; to <= STATE_EXITING; ++to) {
            if (IsLegalTransition(from, to))
                transitions.push_back({from, to});
        }
    }
    return transitions;
}

}  // namespace Bootstrapper
