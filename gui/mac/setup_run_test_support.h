// What the tests of whole setup runs share: the states of a run as its log names them, the
// states of a whole successful setup run, and a copy of the built bundle under a name of its
// own (the program allows one running copy of a bundle name per machine, and other runs of the
// built bundle may be going on meanwhile) whose settings ask the test's geo-IP stand-in.
//
// Threads: plain functions; each run's copy is its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "testing/file_contents.h"

namespace setup_run_test {

// The states of a run as its log names them, in order.
inline std::vector<std::string> StateSequence(const std::string& log) {
    std::vector<std::string> states;
    const std::string marker = "} Bootstrapper State: ";
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at)) {
        const size_t start = at + marker.size();
        states.push_back(log.substr(start, log.find('\n', start) - start));
        at = start;
    }
    return states;
}

inline std::string JoinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// A setup run from its start to the launch of the installed application.
inline const std::vector<std::string> kWholeRun = {
    "STATE_CHECK_ENVIRONMENT", "STATE_RUN_AS_TEMPORARY",
    "STATE_EXTRACT_AGENT",     "STATE_START_AGENT",
    "STATE_CHECK_AGENT",       "STATE_UPDATE_AGENT",
    "STATE_CHECK_CLIENT",      "STATE_CHECK_UNREGISTERED_CLIENT",
    "STATE_CHECK_CLIENT",      "STATE_INSTALL_CLIENT",
    "STATE_LAUNCH_CLIENT",     "STATE_EXITING",
};

// Lays out at `bundle` a copy of the built bundle `built`: its Info.plist, its program (a hard
// link, else a copy), its settings with the geo-IP host at `geoIpPort`, and the string table;
// with `everyResource` also what the window draws (every other resource but the setup archive,
// which each test writes itself). False when something could not be made.
inline bool LayOutBundleCopy(const std::string& built, const std::string& bundle,
                             uint16_t geoIpPort, bool everyResource) {
    namespace fs = std::filesystem;
    const std::string resources = bundle + "/Contents/Resources";
    std::error_code error;
    fs::create_directories(bundle + "/Contents/MacOS", error);
    fs::create_directories(resources, error);
    fs::copy_file(built + "/Contents/Info.plist", bundle + "/Contents/Info.plist", error);
    if (error)
        return false;
    for (const auto& entry : fs::directory_iterator(built + "/Contents/Resources", error)) {
        const std::string name = entry.path().filename().string();
        if (name == "Strings.bin" ||
            (everyResource && name != "SetupOSX.zqv" && name != "Settings.json")) {
            fs::copy(entry.path(), resources + "/" + name, fs::copy_options::recursive, error);
            if (error)
                return false;
        }
    }
    const std::string program = built + "/Contents/MacOS/ostravel-setup";
    const std::string copy = bundle + "/Contents/MacOS/ostravel-setup";
    fs::create_hard_link(program, copy, error);
    if (error && !fs::copy_file(program, copy, error))
        return false;
    std::string settings = ostv::testing::ReadFile(built + "/Contents/Resources/Settings.json");
    const std::string host = "\"GeoIpHost\": \"127.0.0.1\"";
    const size_t at = settings.find(host);
    if (at == std::string::npos)
        return false;
    settings.replace(at, host.size(),
                     "\"GeoIpHost\": \"127.0.0.1:" + std::to_string(geoIpPort) + "\"");
    return ostv::testing::WriteFile(resources + "/Settings.json", settings);
}

}  // namespace setup_run_test
