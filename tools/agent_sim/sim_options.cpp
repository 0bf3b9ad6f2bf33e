/*
 * Brings launch arguments and JSON configs to one common form, text lines, and turns those lines
 * into an Options. SplitArguments and ReadConfigFile (through ConfigLines) each produce lines, and
 * ApplyLines is the one place that gives names and values a meaning. ApplyLines assigns as it
 * walks, so precedence between sources is just the order in which their lines are applied.
 * LinesToConfig runs the other way, so that settings can be stored as a config and later come back
 * through ConfigLines.
 */
#include "tools/agent_sim/sim_options.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "tools/agent_sim/scenarios.h"

namespace AgentSim {

namespace {

using Json = nlohmann::ordered_json;

// The result is false in every case, so callers can write "return Fail(...)" or "check ||
// Fail(...)". A null error drops the text.
bool Fail(std::string* error, const std::string& text) {
    if (error) {
        *error = text;
    }
    return false;
}

// The whole text has to be the number: from_chars skips no blanks and takes no "+", and the end
// check refuses a tail such as "12x", though *out already holds 12 by then. The range is that of
// Number, so 70000 does not fit a uint16_t, and an unsigned type refuses "-5".
template <typename Number>
bool ParseNumber(const std::string& text, Number* out) {
    if (text.empty()) {
        return false;
    }
    auto [end, result] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return result == std::errc() && end == text.data() + text.size();
}

bool ParseBool(const std::string& text, bool* out) {
    // Empty text counts as true because a bare "--keep-state" reaches this point with an empty
    // value.
    if (text.empty() || text == "true" || text == "1" || text == "yes") {
        *out = true;
        return true;
    }
    if (text == "false" || text == "0" || text == "no") {
        *out = false;
        return true;
    }
    return false;
}

}  // namespace

// A last line without a line feed still counts, and a trailing line feed adds no extra line.
std::vector<std::string> SplitArguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> lines;
    for (const std::string& argument : arguments) {
        std::istringstream in(argument);
        std::string line;
        while (std::getline(in, line, '\n')) {
            // The CR goes before the empty check, so a line holding nothing but a CR is left out
            // too.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (!line.empty()) {
                lines.push_back(line);
            }
        }
    }
    return lines;
}

// Stops at the first bad value. What earlier lines set stays in *options, so after false it is
// partly applied.
bool ApplyLines(const std::vector<std::string>& lines, Options* options, std::string* error) {
    for (const std::string& line : lines) {
        if (line.compare(0, 2, "--") != 0) {
            options->unknown.push_back(line);
            continue;
        }
        // The first "=" splits the line, so a value may contain more of them: "--session=a=b"
        // gives "a=b". For "--port=5" the sign is at 6, and 6 - 2 = 4 characters from position 2
        // make "port".
        size_t equals = line.find('=');
        std::string name =
            line.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        bool hasValue = equals != std::string::npos;
        std::string value = hasValue ? line.substr(equals + 1) : "";
        // Asks for the "=" and not for text after it: "--log" fails, while "--log=" passes and
        // sets the path back to empty.
        auto needValue = [&]() { return hasValue || Fail(error, "--" + name + " needs a value"); };
        auto flag = [&](bool* out) {
            return ParseBool(value, out) || Fail(error, "--" + name + ": not true or false");
        };

        if (name == "locale") {
            options->locale = value;
        } else if (name == "session") {
            options->session = value;
        } else if (name == "switcherretail") {
            // The value of the three switcher names is not looked at, so the "--switcherbeta=true"
            // that comes back from a stored config works like the bare form. They share one field,
            // and the last one given wins.
            options->branch = "retail";
        } else if (name == "switcherbeta") {
            options->branch = "beta";
        } else if (name == "switcherptr") {
            options->branch = "ptr";
        } else if (name == "bundle") {
            if (!needValue())
                return false;
            options->bundlePath = value;
        } else if (name == "port-file-dir") {
            if (!needValue())
                return false;
            options->portFileFolder = value;
        } else if (name == "port") {
            if (!needValue() || !ParseNumber(value, &options->port)) {
                // This text replaces the one needValue may have set, so a bare "--port" is
                // reported in these words as well.
                return Fail(error, "--port: not a port number: " + value);
            }
        } else if (name == "log") {
            if (!needValue())
                return false;
            options->logPath = value;
        } else if (name == "script") {
            if (!needValue())
                return false;
            options->scriptPath = value;
        } else if (name == "scenario") {
            if (!needValue())
                return false;
            // Checked here so that a misspelt name fails while settings are read, with the known
            // names listed in the error.
            if (!IsScenario(value)) {
                std::string known;
                for (const auto& [scenario, summary] : Scenarios()) {
                    known += (known.empty() ? "" : ", ") + scenario;
                }
                return Fail(error,
                            "--scenario: not a scenario: " + value + " (known: " + known + ")");
            }
            options->scenario = value;
        } else if (name == "keep-state") {
            if (!flag(&options->keepState))
                return false;
        } else if (name == "idle-ms" || name == "idle-seconds") {
            uint32_t amount = 0;
            // The order of the tests matters, as amount means something only once parsing
            // succeeded. UINT32_MAX / 1000 is 4294967: that many seconds make 4294967000 ms, which
            // still fits, while 4294968 would wrap around.
            if (!needValue() || !ParseNumber(value, &amount) || amount == 0 ||
                (name == "idle-seconds" && amount > UINT32_MAX / 1000)) {
                return Fail(error, "--" + name + ": not a positive whole number: " + value);
            }
            // Both names write the same field in milliseconds, so whichever line comes later
            // decides.
            options->idleMs = name == "idle-ms" ? amount : amount * 1000;
        } else if (name == "transports") {
            if (value == "both") {
                options->transports = Transports::kBoth;
            } else if (value == "http") {
                options->transports = Transports::kHttpOnly;
            } else if (value == "pipe") {
                options->transports = Transports::kPipeOnly;
            } else {
                return Fail(error, "--transports: one of both, http, pipe");
            }
        } else if (name == "pipes") {
            if (value == "both") {
                options->pipes = PipeNames::kBoth;
            } else if (value == "first") {
                options->pipes = PipeNames::kFirstOnly;
            } else if (value == "second") {
                options->pipes = PipeNames::kSecondOnly;
            } else {
                return Fail(error, "--pipes: one of both, first, second");
            }
        } else if (name == "pipe-nul") {
            if (!flag(&options->pipeNul))
                return false;
        } else if (name == "require-authorization") {
            if (!flag(&options->requireAuthorization))
                return false;
        } else if (name == "agent-version") {
            if (!needValue())
                return false;
            options->version = value;
        } else if (name == "authorization") {
            if (!needValue())
                return false;
            options->authorization = value;
        } else if (name == "user-id") {
            // Even without a value this fills the optional, which makes an empty user id differ
            // from one that was never set.
            options->userId = value;
        } else if (name == "control-key") {
            options->controlKey = value;
        } else {
            // The whole line is kept, value included, so a report can show it as it was given.
            options->unknown.push_back(line);
        }
    }
    return true;
}

// Adds to *lines without clearing it, so several sources can be gathered in one list. Lines added
// before a bad member was met stay there.
bool ConfigLines(const Json& config, std::vector<std::string>* lines, std::string* error) {
    if (!config.is_object()) {
        return Fail(error, "a config must be a JSON object");
    }
    // ordered_json keeps the members in the order of the text, which carries the rule that later
    // lines win over to config files.
    for (const auto& [key, value] : config.items()) {
        std::string name = key;
        for (char& c : name) {
            if (c == '_') {
                c = '-';
            }
        }
        std::string text;
        if (value.is_string()) {
            text = value.get<std::string>();
        } else if (value.is_boolean()) {
            text = value.get<bool>() ? "true" : "false";
        } else if (value.is_number_integer()) {
            // dump gives the plain digits, 500 as "500". Ranges are left to ApplyLines, so -5
            // passes here and is refused there as an idle time. Fractions, null, arrays and nested
            // objects end in the error below.
            text = value.dump();
        } else {
            return Fail(error, "config member \"" + key + "\": a text, whole number or boolean");
        }
        lines->push_back("--" + name + "=" + text);
    }
    return true;
}

bool ReadConfigFile(const std::string& path, std::vector<std::string>* lines, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    // A config is optional, so a file that does not open adds nothing and counts as success. An
    // empty file does open, and then fails as invalid JSON.
    if (!in) {
        return true;
    }
    std::ostringstream text;
    text << in.rdbuf();
    Json config;
    try {
        config = Json::parse(text.str());
    } catch (const Json::exception& failure) {
        return Fail(error, path + ": " + failure.what());
    }
    if (!ConfigLines(config, lines, error)) {
        // Reads back the text ConfigLines has just stored to put the path in front, so error must
        // not be null here.
        return Fail(error, path + ": " + *error);
    }
    return true;
}

// Undoes ConfigLines: "-" becomes "_" and the leading dashes go. Lines without "--" have no name
// to store under and are left out.
Json LinesToConfig(const std::vector<std::string>& lines) {
    Json config = Json::object();
    for (const std::string& line : lines) {
        if (line.compare(0, 2, "--") != 0) {
            continue;
        }
        size_t equals = line.find('=');
        std::string name =
            line.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        for (char& c : name) {
            if (c == '-') {
                c = '_';
            }
        }
        // Values stay texts, so "--idle-ms=5" is stored as "5" and yields the same line again. A
        // repeated name overwrites the earlier value, and a bare name is stored as "true", which
        // ParseBool reads like the bare flag.
        config[name] = equals == std::string::npos ? "true" : line.substr(equals + 1);
    }
    return config;
}

// Kept by hand, so a name or default changed in ApplyLines or Options has to be changed here too.
// ApplyLines does not know --lay-out-bundle and the print and list arguments, and would file them
// under unknown.
std::string UsageText() {
    return R"(usage: agent-sim [settings]          serve as the update agent
       agent-sim --lay-out-bundle=DIR [settings]
                                       make DIR/Agent.app (settings go into its config)
       agent-sim --print-default-script | --list-scenarios | --print-scenario=NAME
Settings (also as one argument of lines separated by line feeds):
  --locale=CODE --session=ID --switcherretail|--switcherbeta|--switcherptr
  --bundle=PATH             the Agent.app folder served (default: the one holding the program)
  --port-file-dir=DIR       where Agent.dat is written (default: beside the bundle)
  --port=N                  TCP port on 127.0.0.1 (default: any free one)
  --script=FILE             scripted replies (default: a normal successful run)
  --scenario=NAME[,NAME...] a built-in script for the client's tests (see --list-scenarios)
  --keep-state[=BOOL]       keep the script's state beside the port file for the next start
  --log=FILE                request log, one JSON object a line
  --idle-ms=N, --idle-seconds=N   exit after this long without requests (default 120 s)
  --transports=both|http|pipe     pipe: HTTP answers only GET /agent
  --pipes=both|first|second       which pipe names are served
  --pipe-nul=BOOL           end pipe replies with a NUL byte (default true)
  --require-authorization[=BOOL]  401 for requests without the agent's token
  --agent-version=TEXT --authorization=TOKEN --user-id=TEXT --control-key=KEY
)";
}

}  // namespace AgentSim
