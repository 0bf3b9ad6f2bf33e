// Versioner: asks the regional patch service which update agent is current and where its archive
// is described. One HTTP POST of a small XML request (version_reply.h) through
// Corvalen::URL::Download, up to ten attempts, each bounded by an idle time-out of 60 s, with a
// pause after each failed one that doubles from 0.5 s up to 5 s (32.5 s of pauses in all), so
// that a short network drop or a service that refuses connections for a moment is ridden out;
// the reply is read with expat. The pauses go through the caller's RetryPause, which the engine
// ends on the user's quit: the query then stops without an error.
//
//     Versioner versioner(locator->GetPatchUrl("patch"));
//     std::string manifest;
//     int32_t build = 0;
//     versioner.GetAgentVersionInfo(manifest, build);  // throws 40 or 41
//
// The agent's record ("Pvok", "Mac") answers with values separated by ";": value 4 is the
// agent's build, value 5 the manifest address of its archive; the "cdn" record's value 0 is kept
// as the CDN text.
//
// Logs on "Main": at level D the outcome of every post ("Post to patch service succeeded after 1
// attempts. url=... status=0"), the request and the reply (line breaks removed); at level W an
// index asked beyond a record's values. After ten failed attempts the analytics error string
// "http_patch_status_<HTTP status>" (or "http_patch_error_<result>" when no response came) is
// reported with the address.
//
// Threads: a Versioner belongs to the thread that made it (the "Bootstrapper" thread); the
// request runs on that thread and blocks it. Different Versioners share nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bootstrapper/patch/http_post_callback.h"
#include "bootstrapper/patch/version_record.h"

namespace Bootstrapper {

// How long and how often the query tries. Tests shorten them; the program keeps the defaults
// (but see kRetryPauseVariable).
struct VersionQueryLimits {
    uint32_t timeoutMs = kDefaultPostTimeoutMs;  // idle time-out of each attempt
    int32_t attempts = 10;
    // The pause after the first failed attempt; each later one doubles, up to maxPauseMs. 0: no
    // pauses.
    uint32_t firstPauseMs = 500;
    uint32_t maxPauseMs = 5000;
};

// The pause after failed attempt `attempt` (1 for the first): firstPauseMs doubled attempt - 1
// times, at most maxPauseMs.
uint32_t RetryPauseMs(const VersionQueryLimits& limits, int32_t attempt);

// Sleeps `ms` milliseconds between two attempts; false when the query must stop instead (the
// user quit), which may end the pause early. Empty: a plain sleep.
using RetryPause = std::function<bool(uint32_t ms)>;

// Test seam: when this environment variable holds a decimal number, it replaces the first pause
// (and the bound, when larger) of the limits ApplyRetryPauseVariable is given; "0" makes the
// attempts follow each other at once. Tests of the whole program that point it at a patch
// service that is not there set it.
inline constexpr char kRetryPauseVariable[] = "OSTV_PATCH_RETRY_PAUSE_MS";
void ApplyRetryPauseVariable(VersionQueryLimits& limits);

// Posts `records` to `url` until an attempt gives DOWNLOAD_OK with a non-empty reply that
// parses; its answers then replace `answers`. `status` receives each attempt's download result.
// Between two attempts it pauses through `pause`; when that answers false the query stops:
// false, *stopped (when given) set, and no failure reported to the analytics.
bool PostVersionQuery(int32_t& status, const std::string& url,
                      const std::vector<VersionRecord>& records, VersionAnswers& answers,
                      const VersionQueryLimits& limits = {}, const RetryPause& pause = {},
                      bool* stopped = nullptr);

class Versioner {
public:
    explicit Versioner(std::string url, VersionQueryLimits limits = {}, RetryPause pause = {});

    // Asks for the agent, then: status 3, 6 or 10 throws BootstrapperException 41; a failed query
    // or status 1, 2, 7 or 8 throws 40. Otherwise `agentMfil` gets value 5 of the agent's record
    // and `remoteBuild` the leading decimal number of value 4 (0 without one); an output whose
    // value is missing keeps what it held. A query stopped by its pause (WasStopped) throws
    // nothing and changes neither output.
    void GetAgentVersionInfo(std::string& agentMfil, int32_t& remoteBuild);
    // The last query was stopped between attempts (the user quit).
    bool WasStopped() const { return stopped; }
    // Posts the two agent records ("Pvok" "cdn" and "Pvok" "Mac", version "1").
    bool QueryAgentVersion();
    // Empties `results`, posts `records` and splits each answer at ";" into its values (spaces
    // after a ";" or at the start are dropped; trailing ones stay; the text after the last ";"
    // is a value, also when empty).
    bool Run(VersionResults& results, const std::vector<VersionRecord>& records,
             const std::string& url);

    // The values of the record with that program and component; null when it was not answered.
    const std::vector<std::string>* FindRecord(const std::string& program,
                                               const std::string& component,
                                               const std::string& version) const;
    bool GetStrings(const std::string& program, const std::string& component,
                    const std::string& version, std::vector<std::string>& out) const;
    // out = values[index]; false without values or for an index beyond them (then logged).
    static bool GetString(const std::vector<std::string>* values, size_t index, std::string& out);

    int32_t GetStatus() const { return results.status; }
    bool IsServerError() const;      // status 3, 6 or 10
    bool IsConnectionError() const;  // status 1, 2, 7 or 8
    bool IsError() const;            // either
    const std::string& GetCdnText() const { return cdnText; }

private:
    std::string url;
    VersionQueryLimits limits;
    RetryPause pause;
    bool stopped = false;
    VersionResults results;
    std::string cdnText;
};

}  // namespace Bootstrapper
