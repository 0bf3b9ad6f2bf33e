// Versioner: asks the regional patch service which update agent is current and where its archive
// is described. One HTTP POST of a small XML request (version_reply.h) through
// Corvalen::URL::Download, up to ten attempts one after another, each bounded by an idle
// time-out of 60 s; the reply is read with expat.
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
#include <string>
#include <vector>

#include "bootstrapper/patch/http_post_callback.h"
#include "bootstrapper/patch/version_record.h"

namespace Bootstrapper {

// How long and how often the query tries. Tests shorten them; the program keeps the defaults.
struct VersionQueryLimits {
    uint32_t timeoutMs = kDefaultPostTimeoutMs;  // idle time-out of each attempt
    int32_t attempts = 10;
};

// Engine error codes of the query.
inline constexpr int32_t kPatchServiceUnreachableCode = 40;  // failed, or a connection status
inline constexpr int32_t kPatchServiceRefusedCode = 41;      // 404, 403 or 400

// Posts `records` to `url` until an attempt gives DOWNLOAD_OK with a non-empty reply that
// parses; its answers then replace `answers`. `status` receives each attempt's download result.
bool PostVersionQuery(int32_t& status, const std::string& url,
                      const std::vector<VersionRecord>& records, VersionAnswers& answers,
                      const VersionQueryLimits& limits = {});

class Versioner {
public:
    explicit Versioner(std::string url, VersionQueryLimits limits = {});

    // Asks for the agent, then: status 3, 6 or 10 throws BootstrapperException 41; a failed query
    // or status 1, 2, 7 or 8 throws 40. Otherwise `agentMfil` gets value 5 of the agent's record
    // and `remoteBuild` the leading decimal number of value 4 (0 without one); an output whose
    // value is missing keeps what it held.
    void GetAgentVersionInfo(std::string& agentMfil, int32_t& remoteBuild);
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
    VersionResults results;
    std::string cdnText;
};

}  // namespace Bootstrapper
