// The agent protocol as the client speaks it: every request the client sends, as its method, path
// and body. Messages and operations build their requests here and put them into the request
// descriptor with ApplyRequest; the agent server then adds address and headers.
//
// Paths are either fixed ("/agent", "/install", ...), made from a fixed path and a product uid
// ("/game/<uid>"), or addresses the agent gave earlier (a product's "link", an operation's
// "response_uri", the address of a running job), which are used exactly as received.
//
// Bodies are one JSON object in UTF-8. Most are written by json::Writer (tab-indented, one
// member a line); the short ones keep their compact one-line forms, e.g. {"uid":"x"}. Values
// from outside (uids, titles, addresses, folders) are always written as JSON strings with the
// writer's escaping, so a quote or backslash in them still gives one valid JSON object holding
// exactly that value; a uid placed into a path is percent-encoded (EncodePathSegment), so a
// slash, a space or a non-ASCII byte in it cannot change which path is asked for. Texts are not
// cut at any length.
//
// Threads: no state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/connection/agent_request.h"
#include "agent/manager/agent_types.h"
#include "agent/protocol/product_records.h"

namespace Agent {

inline constexpr const char* kMethodGet = "GET";
inline constexpr const char* kMethodPost = "POST";
inline constexpr const char* kMethodDelete = "DELETE";

inline constexpr const char* kAgentPath = "/agent";
inline constexpr const char* kGamePath = "/game";
inline constexpr const char* kRegisterPath = "/register";
inline constexpr const char* kInstallPath = "/install";
inline constexpr const char* kUpdatePath = "/update";
inline constexpr const char* kVersionPath = "/version";
inline constexpr const char* kRepairPath = "/repair";
inline constexpr const char* kBackfillPath = "/backfill";
inline constexpr const char* kGameSessionPath = "/gamesession";
inline constexpr const char* kCreateShortcutPath = "/createshortcut";

// The product uid under which the agent updates itself.
inline constexpr const char* kAgentUpdateUid = "corvalen_update_agent";

// One request as a message prepares it.
struct ProtocolRequest {
    std::string method;
    std::string path;
    std::string body;  // empty: no body

    friend bool operator==(const ProtocolRequest&, const ProtocolRequest&) = default;
};

// Puts `request` into the descriptor: method and path copied, the body moved into *bodyStorage
// (owned by the caller, normally the message or operation, and kept until the send returns),
// which the descriptor then borrows. An empty body sets no body.
void ApplyRequest(ProtocolRequest request, AgentRequest* descriptor, std::string* bodyStorage);

// `text` as a JSON string with its quotes, escaped as json::Writer escapes strings.
std::string QuoteJsonString(std::string_view text);
// `segment` percent-encoded for one path segment: letters, digits, "-", ".", "_" and "~" stay;
// every other byte becomes %XX (upper-case hex), and a segment that is exactly "." or ".."
// has its dots encoded too, so it can never be read as a relative step.
std::string EncodePathSegment(std::string_view segment);
// "<base>/<uid percent-encoded>".
std::string MakeProductPath(std::string_view base, std::string_view uid);
// The first link of a product, before the game list gives one: "/game/<uid>".
std::string MakeGameDataPath(std::string_view uid);
// The text of an install type: "torrent" (0), "disk" (1); "" for any other value.
std::string InstallTypeName(InstallType type);

// --- the requests, one function each --------------------------------------------------------

// GET "/agent": the probe (its reply is scanned by the status check, not parsed here), and the
// first request and polls of the agent's self-update.
ProtocolRequest MakeProbeRequest();
// DELETE "/agent" when the manager stops; the reply is not read.
ProtocolRequest MakeShutdownRequest();
// POST "/agent" with {"opt_in_feedback": flag} written by json::Writer.
ProtocolRequest MakeBetaOptInRequest(bool optIn);
// The caller's request: POST with `body` when it is not empty, else GET without one.
ProtocolRequest MakeLocalRequest(const std::string& path, const std::string& body);
// GET "/game".
ProtocolRequest MakeGameListRequest();
// GET the product's link.
ProtocolRequest MakeGameDataRequest(const std::string& link);
// POST `path` ("/install", or "/agent" to restart the agent's self-update) with the install
// body: "uid", "instructions_patch_url", "instructions_product" and "instructions_dataset"
// [type name, "mac", uid, dataset], written by json::Writer.
ProtocolRequest MakeInstallRequest(const std::string& path, const std::string& uid,
                                   const std::string& patchUrl, const std::string& product,
                                   InstallType type, const std::string& dataset);
// POST `path` with the one-member body {"uid":"<uid>"}: "/update", "/version", "/repair", and
// every operation's default start request.
ProtocolRequest MakeUidRequest(const std::string& path, const std::string& uid);
// POST `path` ("/backfill" or the response address) with
// {"uid":"<uid>","background_download": true|false}.
ProtocolRequest MakeBackfillRequest(const std::string& path, const std::string& uid,
                                    bool backgroundDownload);
// POST the response address with {"paused": false}, resuming a paused background download.
ProtocolRequest MakeBackfillResumeRequest(const std::string& responseUri);
// POST `path` ("/gamesession") with "uid", "launch_arguments" (only when there are any),
// "binary_type" (only when not empty) and "run64bit" (only when true), written by json::Writer.
ProtocolRequest MakeGameSessionRequest(const std::string& path, const std::string& uid,
                                       const std::vector<std::string>& arguments,
                                       const std::string& binaryType, bool run64bit);
// POST `path` ("/createshortcut") with {"uid" : "<uid>","title" : "<title>"}.
ProtocolRequest MakeCreateShortcutRequest(const std::string& path, const std::string& uid,
                                          const std::string& title);
// DELETE "/game/<uid>".
ProtocolRequest MakeUninstallRequest(const std::string& uid);
// DELETE "/install/<uid>".
ProtocolRequest MakeDeleteInstallResourceRequest(const std::string& uid);
// GET an address the agent gave: a poll of the response address, or the first request of a job
// the agent listed.
ProtocolRequest MakePollRequest(const std::string& address);
// DELETE the response address (the start path while none is known).
ProtocolRequest MakeStopRequest(const std::string& address);
// POST the response address with the install form answer (WriteInstallFormAnswer).
ProtocolRequest MakeFormAnswerRequest(const std::string& responseUri,
                                      const LocalRequestInfoValues& answer);
// POST `path` ("/register", or the response address once known) with the register body
// (WriteRegisterBody). False, with *request untouched, when the inline instructions are not a
// JSON object, so there is no body to send.
bool MakeRegisterRequest(const std::string& path, const std::string& instructionsUrl,
                         const std::string& instructionsText, bool includeUid,
                         const std::string& uid, ProtocolRequest* request);

// The inline instructions of RegisterWithInstructions: a one-line JSON object with
// "instructions_patch_url", then "instructions_product", "primary_locale_hint",
// "patch_region_hint" and "install_dir" each only when not empty, e.g.
//     { "instructions_patch_url" : "u", "instructions_product" : "p" }
// The install folder is copied with "\" turned into "/" (at most 1023 bytes) and one trailing
// separator removed. "" when the patch URL is empty (nothing is to be registered then).
std::string MakeRegisterInstructions(const std::string& product, const std::string& patchUrl,
                                     const std::string& primaryLocaleHint,
                                     const std::string& patchRegionHint,
                                     const std::string& installFolder);

}  // namespace Agent
