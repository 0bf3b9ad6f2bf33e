// The stand-in's settings and where they come from.
//
// Every setting is one line "--name=value" (or "--name" for true). Lines come, later ones
// winning, from: the bundle's "Contents/Resources/agent-sim.json", the file named by the
// environment variable AGENT_SIM_CONFIG, and the command line. A config file is a JSON object
// whose members are the names with "_" for "-" ({"idle_ms": 500, "log": "/tmp/x.jsonl"}).
// Each command-line argument may hold several lines separated by line feeds, which is how the
// agent is launched: one argument "--locale=enUS\n--session=...\n--switcherbeta".
//
// Lines that are not understood are kept in `unknown` and reported, never fatal: the launcher
// may pass arguments the stand-in has no use for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace AgentSim {

enum class Transports { kBoth, kHttpOnly, kPipeOnly };
enum class PipeNames { kBoth, kFirstOnly, kSecondOnly };

inline constexpr const char* kConfigVariable = "AGENT_SIM_CONFIG";
inline constexpr uint32_t kDefaultIdleMs = 120000;

struct Options {
    // The "Agent.app" folder the stand-in stands for; its pipe names and port file follow from
    // it. Empty: the bundle holding the running executable.
    std::string bundlePath;
    std::string portFileFolder;  // folder of the port file; empty: the bundle's folder
    uint16_t port = 0;           // 0: any free port
    std::string logPath;         // request log; empty: none
    std::string scriptPath;      // empty: the scenario, else the default script
    std::string scriptText;      // wins over scriptPath and scenario (in-process use)
    std::string scenario;        // built-in scripts by name (scenarios.h); excludes scriptPath
    // Keep the script's state in a file beside the port file and take it up at the next start
    // (also when the script says "keep_state": true).
    bool keepState = false;
    uint32_t idleMs = kDefaultIdleMs;  // exit after this long without a request
    Transports transports = Transports::kBoth;
    PipeNames pipes = PipeNames::kBoth;
    bool pipeNul = true;                // end pipe reply payloads with a NUL byte
    bool requireAuthorization = false;  // 401 for requests without the agent's token
    std::string version = "1.0.0.1";
    std::string authorization;  // empty: a random token of 32 hexadecimal digits
    std::string session;        // empty: a random session
    // The user id the probe reports; unset: the real user id this process runs as (as the real
    // agent reports its own). A setting may give any text, also an empty one.
    std::optional<std::string> userId;
    std::string locale;
    std::string branch;      // "retail", "beta", "ptr", or empty
    std::string controlKey;  // when set, control requests need it in "X-Sim-Key"
    bool inProcess = false;  // a scripted exit tears down instead of ending the process

    std::vector<std::string> unknown;  // lines not understood
};

// The lines of the arguments: each argument split at line feeds (a CR before the LF dropped),
// empty lines left out.
std::vector<std::string> SplitArguments(const std::vector<std::string>& arguments);

// Applies lines to *options. False with *error for a known setting with a bad value (a port that
// is no number, an unknown transport). Unknown lines go to options->unknown.
bool ApplyLines(const std::vector<std::string>& lines, Options* options, std::string* error);

// The lines of a config object (see above). False with *error when it is not an object of
// texts, numbers and booleans.
bool ConfigLines(const nlohmann::ordered_json& config, std::vector<std::string>* lines,
                 std::string* error);
// ConfigLines of a file; a missing file gives no lines and true.
bool ReadConfigFile(const std::string& path, std::vector<std::string>* lines, std::string* error);

// The config object that gives the same settings as `lines` (for writing into a bundle).
nlohmann::ordered_json LinesToConfig(const std::vector<std::string>& lines);

std::string UsageText();

}  // namespace AgentSim
