/*
 * Asks the patch service for the agent's records and takes the build number and other strings from
 * the answers. GetAgentVersionInfo goes through QueryAgentVersion and Run to PostVersionQuery,
 * which posts until a reply parses, the attempts run out or the pause callback ends it. Run keeps
 * the status and the split answers in results, which the lookups and error checks read, so a query
 * has to come before them. A stopped run is kept apart from a failed one by the stopped flag.
 */
#include "bootstrapper/patch/versioner.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "analytics/setup_events.h"
#include "bootstrapper/errors/bootstrapper_exception.h"
#include "bootstrapper/log/log.h"
#include "bootstrapper/patch/version_reply.h"
#include "bootstrapper/platform/platform.h"
#include "core/thread/thread.h"
#include "streaming/url/download.h"

namespace Bootstrapper {
namespace {

using namespace Corvalen::URL;

constexpr char kAgentProgram[] = "Pvok";
constexpr char kCdnComponent[] = "cdn";
constexpr char kAgentRecordVersion[] = "1";
// Positions in the platform record's split answer, counted from 0: in ";;;;7;x" value 4 is "7" and
// value 5 is "x".
constexpr size_t kAgentBuildValue = 4;
constexpr size_t kAgentManifestValue = 5;

// The reply goes into the line-based log: no line breaks of its own.
std::string WithoutLineBreaks(std::string text) {
    std::erase(text, '\n');
    std::erase(text, '\r');
    return text;
}

// Cuts at each ';' and drops the spaces in front of a value, not those behind it. "a; b;" gives
// "a", "b" and "", and an empty answer gives one empty value, so the result has at least one
// element.
std::vector<std::string> SplitValues(const std::string& answer) {
    std::vector<std::string> values;
    size_t start = 0;
    for (;;) {
        while (start < answer.size() && answer[start] == ' ')
            ++start;
        const size_t end = answer.find(';', start);
        if (end == std::string::npos) {
            values.push_back(answer.substr(start));
            return values;
        }
        values.push_back(answer.substr(start, end - start));
        start = end + 1;
    }
}

// The leading decimal digits as a number; 0 without digits or when they do not fit.
int32_t LeadingNumber(const std::string& text) {
    int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes a minus sign, so negative numbers are turned down here. "123abc" gives 123,
    // "-5" and "99999999999" give 0.
    if (error != std::errc() || end == text.data() || text[0] == '-')
        return 0;
    return value;
}

// False means that the run should end. Without a callback the thread just sleeps, and the query
// goes on.
bool Pause(const RetryPause& pause, uint32_t ms) {
    if (pause)
        return pause(ms);
    Corvalen::Thread::Sleep(ms);
    return true;
}

}  // namespace

// attempt counts the posts already made, from 1. The pause doubles with each: with a first pause
// of 1000 and a limit of 5000, attempts 1 to 4 give 1000, 2000, 4000 and 5000.
uint32_t RetryPauseMs(const VersionQueryLimits& limits, int32_t attempt) {
    // 64 bits wide, so doubling a value just below a large 32-bit limit cannot wrap round.
    uint64_t ms = limits.firstPauseMs;
    for (int32_t i = 1; i < attempt && ms < limits.maxPauseMs; ++i)
        ms *= 2;
    return static_cast<uint32_t>(std::min<uint64_t>(ms, limits.maxPauseMs));
}

void ApplyRetryPauseVariable(VersionQueryLimits& limits) {
    const char* text = std::getenv(kRetryPauseVariable);
    if (text == nullptr || *text == '\0')
        return;
    uint32_t ms = 0;
    const char* end = text + std::strlen(text);
    const auto [at, error] = std::from_chars(text, end, ms);
    // The whole text must be a number that fits: "500ms", " 500" and "-1" leave the limits as they
    // were.
    if (error != std::errc() || at != end)
        return;
    limits.firstPauseMs = ms;
    // The upper limit is raised along with it, or RetryPauseMs would cut the requested pause down.
    // A value of 0 turns the pauses off.
    limits.maxPauseMs = std::max(limits.maxPauseMs, ms);
}

// answers is replaced only on success, while status follows each attempt. With limits.attempts at
// 0 or below nothing is posted, status stays untouched and the result is false.
bool PostVersionQuery(int32_t& status, const std::string& url,
                      const std::vector<VersionRecord>& records, VersionAnswers& answers,
                      const VersionQueryLimits& limits, const RetryPause& pause, bool* stopped) {
    // One callback serves all attempts, which is why a failed one has to be reset before the next.
    HttpPostCallback callback(BuildVersionRequest(kRequestingProgram, records), limits.timeoutMs);
    bool succeeded = false;
    bool quit = false;
    int32_t attempts = 0;
    while (attempts < limits.attempts && !succeeded) {
        if (attempts > 0) {
            const uint32_t ms = RetryPauseMs(limits, attempts);
            // A pause of 0 ms skips the pause callback as well, so it gets no chance to stop the
            // query.
            if (ms > 0) {
                OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_DEBUG)
                    << "Post to patch service failed (attempt " << attempts << ", status " << status
                    << "). Trying again in " << ms << " ms.";
                if (!Pause(pause, ms)) {
                    quit = true;
                    break;
                }
            }
        }
        ++attempts;
        const bool downloaded = Download(url.c_str(), &callback);
        // Taken before Reset, which puts the callback's result back to DOWNLOAD_FAILED.
        status = callback.result;
        VersionAnswers parsed;
        // An empty or malformed body is retried like a failed download. A well-formed reply that
        // answers none of the records still counts as success.
        if (downloaded && callback.result == DOWNLOAD_OK && !callback.response.empty() &&
            ParseVersionReply(callback.response, records, parsed)) {
            answers = std::move(parsed);
            succeeded = true;
        } else {
            callback.Reset();
        }
    }
    if (stopped != nullptr)
        *stopped = quit;
    if (quit) {
        // The user ends the run: nothing failed that the analytics should hear of.
        OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_DEBUG)
            << "Post to patch service stopped after " << attempts
            << " attempts: the run is ending. url=" << url << " status=" << status;
        return false;
    }
    if (!succeeded) {
        // Reset keeps the HTTP status, so the last one received can still be named here: 503 gives
        // "http_patch_status_503". Without any, the download result is used.
        const std::string error = callback.httpStatus != 0
                                      ? "http_patch_status_" + std::to_string(callback.httpStatus)
                                      : "http_patch_error_" + std::to_string(status);
        qva::analytics::ReportErrorString(qva::analytics::kErrorInvisible, error, url);
    }

    OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_DEBUG)
        << "Post to patch service " << (succeeded ? "succeeded" : "failed") << " after " << attempts
        << " attempts."
        << " url=" << url << " status=" << status;
    OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_DEBUG)
        << "Version query post data: " << callback.GetPostData();
    OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_DEBUG)
        << "Version query response: " << WithoutLineBreaks(callback.response);
    return succeeded;
}

Versioner::Versioner(std::string url, VersionQueryLimits limits, RetryPause pause)
    : url(std::move(url)), limits(limits), pause(std::move(pause)) {}

bool Versioner::Run(VersionResults& into, const std::vector<VersionRecord>& records,
                    const std::string& address) {
    // Emptied before the post, so a failed query leaves no values of an earlier one to be found.
    into.values.clear();
    VersionAnswers answers;
    if (!PostVersionQuery(into.status, address, records, answers, limits, pause, &stopped))
        return false;
    for (const auto& [record, answer] : answers) {
        std::vector<std::string>& values = into.values[record];
        for (std::string& value : SplitValues(answer))
            values.push_back(std::move(value));
    }
    return true;
}

// Asks for two records of the same program: the "cdn" one and the one whose component is the
// platform's name.
bool Versioner::QueryAgentVersion() {
    const std::vector<VersionRecord> records = {
        {FourCC(std::string(kAgentProgram)), FourCC(std::string(kCdnComponent)), "",
         kAgentRecordVersion},
        {FourCC(std::string(kAgentProgram)), FourCC(std::string(GetPlatformName())), "",
         kAgentRecordVersion},
    };
    return Run(results, records, url);
}

// Returns normally when the run was stopped, with both outputs unchanged; throws when the query
// failed. A value missing from the answer also leaves its output as the caller set it.
void Versioner::GetAgentVersionInfo(std::string& agentMfil, int32_t& remoteBuild) {
    const bool ok = QueryAgentVersion();
    // Checked first, because a stopped query also returns false and holds the status of its last
    // failed attempt, which would throw below.
    if (stopped)
        return;
    // A refusal makes ok false too, so it must be tested before the general case to get its own
    // code.
    if (IsServerError())
        throw BootstrapperException(kPatchServiceRefusedCode);
    // ok also covers a download that went well but brought no readable reply, whose status belongs
    // to neither error group.
    if (!ok || IsConnectionError())
        throw BootstrapperException(kPatchServiceUnreachableCode);

    const std::vector<std::string>* agent =
        FindRecord(kAgentProgram, GetPlatformName(), kAgentRecordVersion);
    GetString(agent, kAgentManifestValue, agentMfil);
    std::string build;
    if (GetString(agent, kAgentBuildValue, build))
        remoteBuild = LeadingNumber(build);
    GetString(FindRecord(kAgentProgram, kCdnComponent, kAgentRecordVersion), 0, cdnText);
}

// The pointer leads into results and is good only until the next query clears it. The version goes
// into the key but takes no part in the comparison.
const std::vector<std::string>* Versioner::FindRecord(const std::string& program,
                                                      const std::string& component,
                                                      const std::string& version) const {
    const VersionRecord key{FourCC(program), FourCC(component), "", version};
    const auto found = results.values.find(key);
    return found == results.values.end() ? nullptr : &found->second;
}

bool Versioner::GetStrings(const std::string& program, const std::string& component,
                           const std::string& version, std::vector<std::string>& out) const {
    const std::vector<std::string>* values = FindRecord(program, component, version);
    if (values == nullptr)
        return false;
    out = *values;
    return true;
}

// out is written only on success. A null values, meaning an unanswered record, fails quietly; an
// index past the end is logged.
bool Versioner::GetString(const std::vector<std::string>* values, size_t index, std::string& out) {
    if (values == nullptr)
        return false;
    if (index < values->size()) {
        out = (*values)[index];
        return true;
    }
    OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_WARNING)
        << "Versioner called GetString with index out of range: " << index << " > "
        << static_cast<int64_t>(values->size()) - 1;
    return false;
}

bool Versioner::IsServerError() const {
    const int32_t status = results.status;
    return status == DOWNLOAD_NOT_FOUND || status == DOWNLOAD_FORBIDDEN ||
           status == DOWNLOAD_BAD_REQUEST;
}

// DOWNLOAD_FAILED is also the callback's starting value, so a download that never reported
// completion counts as a connection error.
bool Versioner::IsConnectionError() const {
    const int32_t status = results.status;
    return status == DOWNLOAD_FAILED || status == DOWNLOAD_TIMED_OUT ||
           status == DOWNLOAD_HOST_NOT_FOUND || status == DOWNLOAD_NO_CONNECTION;
}

bool Versioner::IsError() const {
    return IsServerError() || IsConnectionError();
}

}  // namespace Bootstrapper
