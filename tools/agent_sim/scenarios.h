// Ready-made scripts for the agent client's tests, chosen by name (`--scenario=NAME`, or
// "scenario" in a bundle's agent-sim.json so that a launch by the client gets it too).
//
// Each scenario is the default script with a small overlay: its variables and templates win
// over the default's and its rules come first. Several names joined by commas
// ("install_errors,complete_1004") stack their overlays, the first named winning. The names and
// what each plays are listed in README.md and by `agent-sim --list-scenarios`.
//
// Threads: any thread; nothing here has state.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace AgentSim {

// Every scenario's name with its one-line summary, in a stable order ("default" first).
const std::vector<std::pair<std::string, std::string>>& Scenarios();

// Whether every comma-separated part of `names` is a scenario.
bool IsScenario(const std::string& names);

// The whole script of `names` as JSON text. False with *error for a name that is unknown.
bool ScenarioScriptText(const std::string& names, std::string* text, std::string* error);

}  // namespace AgentSim
