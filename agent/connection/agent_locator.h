// Where the update agent lives and what its files and probe reply say: the "Agent.app" bundle
// searched from this program's path, the port file beside it, the text scan of the probe reply
// and the launch argument.
//
// Search order for "Agent.app" (first match wins):
//   1. the debug override file beside the program: the program path with everything after its
//      last "." replaced by "DEBUG", holding "agentdir=<folder>" (the bundle is
//      <folder>/Agent.app) or else "ostvdir=<folder>" (<folder>/Agent/Agent.app);
//   2. <base>/Apps/Ostravel/Agent/Agent.app, where <base> is the program's folder (or the
//      program path itself when it is no regular file), cut before the first
//      "/Apps/Ostravel/" it contains (compared without case);
//   3. <shared user data folder>/Ostravel/Agent/Agent.app (platform/folders:
//      OSTV_SHARED_DATA_DIR points it elsewhere).
// Only an existing folder counts. Paths are never cut to fit a buffer.
//
// Threads: all reentrant. Nothing here throws, logs or sets the last error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Agent {

inline constexpr int32_t kDefaultAgentPort = 1120;
inline constexpr const char* kAgentBundleName = "Agent.app";
// Most bytes read of an override file (a longer file is no override) and of a port file (the
// rest is ignored: the number comes first).
inline constexpr int64_t kMaxOverrideFileBytes = 64 * 1024;
inline constexpr int64_t kMaxPortFileBytes = 4096;

// Branches of the agent, each with the launch line it adds.
inline constexpr int32_t kBranchNone = 0;
inline constexpr int32_t kBranchDefault = 1;
inline constexpr int32_t kBranchRetail = 2;
inline constexpr int32_t kBranchBeta = 3;
inline constexpr int32_t kBranchPtr = 4;

// Step 1 of the search. True with *path set to the bundle the override names when that folder
// exists. A program path without any "." leaves *path as it was; every other miss clears it.
bool ReadAgentDebugOverride(const std::string& programPath, std::string* path);

// The whole search. *path gets the bundle's path; on failure it holds the path tested last
// (empty when none could be made).
bool FindAgentApp(const std::string& programPath, std::string* path);

// The agent's port: 1120 when no bundle is found or its port file ("Agent.dat" beside
// "Agent.app": the bundle's name with the extension ".dat") is missing, empty or unreadable;
// otherwise ParseAgentPort of its text.
int32_t ReadAgentPort(const std::string& programPath);

// The leading decimal number of the text as atoi reads it (white space skipped, one sign
// allowed). Anything that is no port, text without a number or a number outside 1..65535,
// gives 0, with which every probe fails.
int32_t ParseAgentPort(std::string_view text);

// The value of "key" in the probe reply, found by a text scan: behind the quoted key, two
// characters are skipped (a colon and a space) and the value runs from the next '"' to the
// next '"' not preceded by a backslash, escapes left as they are. False when the key, the
// opening or the closing quote is missing.
bool FindJsonStringValue(std::string_view body, std::string_view key, std::string* value);

// The "pid" of the probe reply: behind the quoted key everything up to a '-', '.' or digit is
// skipped; then an optional '-' and the digits (saturated to the int32 range). False when the
// key is missing (*pid untouched) or neither a '-' nor a digit was read (*pid 0).
bool FindJsonPid(std::string_view body, int32_t* pid);

// "beta" 3, "ptr" 4, "default" 1 (without regard to case), any other name 2.
int32_t BranchFromName(std::string_view name);
// "\n--switcherretail" (0, 2), "" (1), "\n--switcherbeta" (3), "\n--switcherptr" (4); "" for
// other values.
const char* BranchArgument(int32_t branch);

// The one launch argument: "--locale=<locale>", "\n--session=<session>" when the session is
// not empty, and the branch's line.
std::string BuildLaunchArgument(const std::string& locale, const std::string& session,
                                int32_t branch);

}  // namespace Agent
