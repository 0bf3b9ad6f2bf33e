/*
 * Finds the update agent's bundle on disk, reads the port from the file beside it and picks single
 * values out of its probe reply. ReadAgentPort builds on FindAgentApp, which tries
 * ReadAgentDebugOverride first and turns to the program's folder and the shared folder when that
 * fails. A candidate path is written to the caller's string before it is tested, so a failed
 * search still shows where it looked last. The reply scanners work on the raw text without a JSON
 * parser. Nothing is cached between calls, so a changed file counts at the next call.
 */
#include "agent/connection/agent_locator.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "core/file/file_api.h"
#include "core/file/file_types.h"
#include "core/file/file_utils.h"
#include "core/process/process_environment.h"
#include "core/string/ascii.h"
#include "core/string/path.h"

namespace Agent {

namespace {

constexpr int32_t kFolderBuffer = 1024;

// Joins folder and name the core way: one separator between them, separators made alike.
std::string JoinPath(const std::string& folder, const std::string& name) {
    // The two extra bytes hold the separator and the closing NUL: "ab" and "c" need 5 bytes for
    // "ab/c" and its NUL.
    std::vector<char> buffer(folder.size() + name.size() + 2);
    Corvalen::File::CombinePath(buffer.data(), static_cast<int32_t>(buffer.size()), folder.c_str(),
                                name.c_str());
    return std::string(buffer.data());
}

bool IsFolder(const std::string& path) {
    return Corvalen::File::IsDirectory(path.c_str());
}

// The value behind `key` up to the first CR or LF or the end; false when the key is missing.
bool FindOverrideValue(const std::string& text, std::string_view key, std::string* value) {
    // A plain substring search: the first match counts wherever it stands in a line, which is why
    // callers pass the key together with its "=".
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return false;
    const size_t start = at + key.size();
    // A key at the very end of the text makes `start` equal to the size; the search then finds
    // nothing and substr gives an empty value instead of throwing.
    const size_t end = text.find_first_of("\r\n", start);
    *value = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return true;
}

}  // namespace

bool ReadAgentDebugOverride(const std::string& programPath, std::string* path) {
    const size_t dot = programPath.rfind('.');
    if (dot == std::string::npos) {
        return false;
    }
    // The last dot of the whole path counts, even one in a folder name:
    // "/t/Setup.app/Contents/MacOS/setup" gives "/t/Setup.DEBUG", a file beside the bundle.
    const std::string overrideFile = programPath.substr(0, dot + 1) + "DEBUG";
    std::string text;
    if (Corvalen::File::ReadSmallFile(overrideFile.c_str(), kMaxOverrideFileBytes, &text) !=
        Corvalen::File::SmallFileResult::kRead) {
        path->clear();
        return false;
    }
    // The file's text ends at its first NUL, as a C string would.
    text.resize(std::strlen(text.c_str()));

    std::string value;
    // Once this key is present its answer is final: if the folder does not exist, "ostvdir=" is
    // not tried and the caller goes on to the default places.
    if (FindOverrideValue(text, "agentdir=", &value)) {
        *path = JoinPath(value, kAgentBundleName);
        return IsFolder(*path);
    }
    if (FindOverrideValue(text, "ostvdir=", &value)) {
        *path = JoinPath(JoinPath(value, "Agent"), kAgentBundleName);
        return IsFolder(*path);
    }
    path->clear();
    return false;
}

bool FindAgentApp(const std::string& programPath, std::string* path) {
    if (ReadAgentDebugOverride(programPath, path)) {
        return true;
    }

    std::string base = programPath;
    if (Corvalen::File::IsRegularFile(programPath.c_str())) {
        // The trailing separator stays on, because the search below needs it:
        // "/t/Apps/Ostravel/setup" becomes "/t/Apps/Ostravel/", which still contains the whole
        // pattern and is cut to "/t".
        const size_t separator = programPath.find_last_of("/\\");
        base =
            separator == std::string::npos ? std::string() : programPath.substr(0, separator + 1);
    }
    // Must come before the search, whose pattern knows forward slashes only.
    std::replace(base.begin(), base.end(), '\\', '/');
    const size_t apps = Corvalen::String::Ascii::FindNoCase(base, "/Apps/Ostravel/");
    if (apps != std::string::npos) {
        base.resize(apps);
    }

    *path = JoinPath(JoinPath(base, "Apps/Ostravel/Agent"), kAgentBundleName);
    if (IsFolder(*path)) {
        return true;
    }

    char shared[kFolderBuffer] = {};
    // On failure *path still holds the candidate from the program's folder, the last one tested.
    if (!Corvalen::Process::GetSharedUserDataFolder(shared, kFolderBuffer)) {
        return false;
    }
    *path = JoinPath(JoinPath(shared, "Ostravel/Agent"), kAgentBundleName);
    return IsFolder(*path);
}

int32_t ParseAgentPort(std::string_view text) {
    size_t at = 0;
    // The range from '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage
    // return.
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    int64_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        // Clamping at each digit keeps the next step, at most INT32_MAX * 10 + 9, well inside
        // int64. A long row of digits ends at INT32_MAX, which the range check below turns into 0.
        value = std::min<int64_t>(value * 10 + (text[at] - '0'), INT32_MAX);
        ++at;
    }
    if (negative || value < 1 || value > 65535) {
        return 0;
    }
    return static_cast<int32_t>(value);
}

int32_t ReadAgentPort(const std::string& programPath) {
    std::string bundle;
    if (!FindAgentApp(programPath, &bundle)) {
        return kDefaultAgentPort;
    }
    // The extension of the last component gives way to ".dat": "<folder>/Agent.dat".
    const size_t separator = bundle.find_last_of("/\\");
    // A dot counts only behind the last separator; otherwise a bundle name without an extension
    // would be cut in the middle of a folder name such as "/a.b/agent".
    const size_t dot = bundle.rfind('.');
    std::string portFile = bundle;
    if (dot != std::string::npos && (separator == std::string::npos || dot > separator)) {
        portFile.resize(dot);
    }
    portFile += ".dat";

    std::string text;
    // A longer file is read as its first kMaxPortFileBytes: the number leads it.
    const Corvalen::File::SmallFileResult read =
        Corvalen::File::ReadSmallFile(portFile.c_str(), kMaxPortFileBytes, &text);
    if ((read != Corvalen::File::SmallFileResult::kRead &&
         read != Corvalen::File::SmallFileResult::kTooLarge) ||
        text.empty()) {
        return kDefaultAgentPort;
    }
    return ParseAgentPort(text);
}

bool FindJsonStringValue(std::string_view body, std::string_view key, std::string* value) {
    // The quotes belong to the search text, so that "version" does not match inside "versions".
    std::string quoted;
    quoted.reserve(key.size() + 2);
    quoted.push_back('"');
    quoted.append(key);
    quoted.push_back('"');
    const size_t at = body.find(quoted);
    if (at == std::string_view::npos)
        return false;
    // Two characters behind the key's closing quote (normally ": ") are skipped unread.
    const size_t from = at + quoted.size() + 2;
    if (from >= body.size())
        return false;
    const size_t open = body.find('"', from);
    if (open == std::string_view::npos)
        return false;
    // For an empty value the closing quote is found right here, and the character before it is the
    // opening quote, not a backslash, so the loop ends with length 0.
    size_t close = open + 1;
    while (true) {
        close = body.find('"', close);
        if (close == std::string_view::npos)
            return false;
        if (body[close - 1] != '\\')
            break;
        // Steps past the escaped quote; without this the next find would return the same position
        // forever.
        ++close;
    }
    value->assign(body.substr(open + 1, close - open - 1));
    return true;
}

bool FindJsonPid(std::string_view body, int32_t* pid) {
    const size_t at = body.find("\"pid\"");
    if (at == std::string_view::npos)
        return false;
    // 5 is the length of the quoted key, both quotes included.
    size_t pos = at + 5;
    while (pos < body.size() && body[pos] != '-' && body[pos] != '.' &&
           !(body[pos] >= '0' && body[pos] <= '9')) {
        ++pos;
    }
    *pid = 0;
    bool consumed = false;
    bool negative = false;
    if (pos < body.size() && body[pos] == '-') {
        negative = true;
        consumed = true;
        ++pos;
    }
    int64_t value = 0;
    while (pos < body.size() && body[pos] >= '0' && body[pos] <= '9') {
        // Saturates as ParseAgentPort does. With a minus the lowest result is -INT32_MAX, so the
        // cast at the end cannot overflow.
        value = std::min<int64_t>(value * 10 + (body[pos] - '0'), INT32_MAX);
        consumed = true;
        ++pos;
    }
    if (!consumed)
        return false;
    *pid = static_cast<int32_t>(negative ? -value : value);
    return true;
}

int32_t BranchFromName(std::string_view name) {
    auto equals = [name](std::string_view other) {
        return Corvalen::String::Ascii::EqualNoCase(name, other);
    };
    if (equals("beta"))
        return kBranchBeta;
    if (equals("ptr"))
        return kBranchPtr;
    if (equals("default"))
        return kBranchDefault;
    return kBranchRetail;
}

// The leading line feed lets BuildLaunchArgument append the line without adding a separator.
// kBranchDefault has no case of its own and shares the empty string with unknown numbers.
const char* BranchArgument(int32_t branch) {
    switch (branch) {
        case kBranchNone:
        case kBranchRetail:
            return "\n--switcherretail";
        case kBranchBeta:
            return "\n--switcherbeta";
        case kBranchPtr:
            return "\n--switcherptr";
        default:
            return "";
    }
}

std::string BuildLaunchArgument(const std::string& locale, const std::string& session,
                                int32_t branch) {
    std::string argument = "--locale=" + locale;
    if (!session.empty()) {
        argument += "\n--session=" + session;
    }
    argument += BranchArgument(branch);
    return argument;
}

}  // namespace Agent
