// The stand-in installed as an application bundle, the way the client looks for the agent:
//
//     <folder>/Agent.app/Contents/MacOS/agent-sim        a copy of the program
//     <folder>/Agent.app/Contents/Info.plist             CFBundleExecutable = agent-sim
//     <folder>/Agent.app/Contents/Resources/agent-sim.json   settings (optional)
//
// and the places that follow from a bundle path P: the port file "<folder of P>/Agent.dat" (the
// bundle's name with its extension replaced by ".dat") and the pipes "P.<port>.pipe" and
// "P.pipe".
//
// Threads: any thread. Nothing here throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace AgentSim {

inline constexpr const char* kBundleName = "Agent.app";
inline constexpr const char* kExecutableName = "agent-sim";
inline constexpr const char* kBundleConfigName = "agent-sim.json";

// Lays the bundle out in `folder` (made when missing) from `executable`. The executable is
// linked or copied under a temporary name and renamed into place, and so are the Info.plist and
// the config (written only when `config` is a non-empty object; an old one is removed
// otherwise), so a bundle is never seen half made. *bundlePath gets "<folder>/Agent.app".
bool LayOutBundle(const std::string& executable, const std::string& folder,
                  const nlohmann::ordered_json& config, std::string* bundlePath,
                  std::string* error);

// The real path of the running program; false when /proc/self/exe cannot be read.
bool GetOwnExecutable(std::string* path);
// The "X.app" folder of an executable at X.app/Contents/MacOS/<name>; false for other paths.
bool BundleOfExecutable(const std::string& executable, std::string* bundle);
// The executable a bundle's Info.plist names (a plain file name only); false when there is none.
bool BundleExecutable(const std::string& bundle, std::string* executable);

std::string BundleConfigPath(const std::string& bundle);
// The port file of a bundle, in `folder` (empty: the bundle's own folder).
std::string PortFilePath(const std::string& bundle, const std::string& folder);
// Where a stand-in that keeps its state writes it: beside the port file, "Agent.sim-state.json"
// for "Agent.dat".
std::string StateFilePath(const std::string& bundle, const std::string& folder);
// First "P.<port>.pipe", second "P.pipe".
std::string FirstPipeName(const std::string& bundle, uint16_t port);
std::string SecondPipeName(const std::string& bundle);

// Writes `text` to `path` through a fresh temporary name beside it and a rename. False with
// *error; the temporary file never stays behind.
bool WriteFileReplacing(const std::string& path, const std::string& text, unsigned mode,
                        std::string* error);

}  // namespace AgentSim
