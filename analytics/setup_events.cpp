/*
 * Keeps the process-wide session record and turns each report into events on the "BI" and "GA"
 * sinks. A report copies what it needs from the record, builds the event through SendEvent and,
 * for step reports, stores the step afterwards so that a later error can name it. The record has
 * its own mutex, held only for short reads and writes. Where the analytics mutex is needed too, it
 * is taken first; the opposite order could deadlock.
 */
#include "analytics/setup_events.h"

#include <cctype>
#include <limits>
#include <mutex>
#include <vector>

#include "analytics/analytics_host.h"
#include "analytics/analytics_logger.h"
#include "analytics/applicators.h"
#include "analytics/call_recorder.h"
#include "bootstrapper/log/log.h"
#include "core/hash/fnv.h"

namespace qva::analytics {
namespace {

// Marks the seed as not yet computed; GetRngSeed replaces it at the first call.
constexpr uint64_t kSeedNotComputed = 4294967295u;
// Indexed by the type given to ReportError, which lets only 0 to 2 through; a further text needs
// that bound raised as well.
constexpr const char* kErrorTypeTexts[] = {"bootstrapper error-impression",
                                           "bootstrapper error-click-through",
                                           "bootstrapper error-invisible"};

// The analytics mutex (see setup_events.h).
std::mutex& AnalyticsMutex() {
    // Allocated once and never destroyed, so threads still running while the process exits can go
    // on locking it.
    static std::mutex* const mutex = new std::mutex();
    return *mutex;
}

// The session record and texts, under their own lock.
struct Session {
    SessionInfo info;
    // An error reported before any step is sent with this text as its step.
    std::string lastStep = "Unknown";
    std::string gameUid = "Unknown";
    std::string bootstrapperState;
    bool setup = true;
    uint64_t seed = kSeedNotComputed;
};

std::mutex& SessionMutex() {
    static std::mutex* const mutex = new std::mutex();
    return *mutex;
}

Session& TheSession() {
    static Session* const session = new Session();
    return *session;
}

// Runs `change` with the session mutex held. The mutex is not recursive, so `change` must not call
// WithSession, GetSessionInfo, GetRngSeed or anything that reaches them, such as SendEvent or
// MakeStepName; callers copy values out and use them afterwards.
template <typename Change>
void WithSession(Change change) {
    std::lock_guard<std::mutex> hold(SessionMutex());
    change(TheSession());
}

std::string Flag(bool value) {
    return value ? "1" : "0";
}

// Gives an empty text when no host is set.
std::string UserUUID() {
    AnalyticsHost* host = GetAnalyticsHost();
    return host != nullptr ? host->GetUserUUID() : std::string();
}

// Skips leading white space, then reads decimal digits up to the first other character: " 42abc"
// gives 42. Text without leading digits, such as "" or "-5", gives 0 and not kNoSessionId.
uint64_t ParseSessionId(const std::string& text) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    uint64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
        // Tests before multiplying, because unsigned overflow would wrap silently. With value
        // 1844674407370955161, a digit 5 still fits and gives exactly the maximum,
        // 18446744073709551615; for a digit 6 the limit drops to 1844674407370955160 and the
        // result is clamped to the maximum.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return std::numeric_limits<uint64_t>::max();
        value = value * 10 + digit;
    }
    return value;
}

// One event: the hit type, the event's own fields (`fill`), then the session, the time and the
// custom variables, on every sink of `sinkType`.
template <typename Fill>
void SendEvent(const char* sinkType, const char* hitType, Fill fill) {
    // One copy serves every sink, so they all report the same session even if another thread
    // changes it meanwhile, and the session mutex is free again while the sinks are filled.
    const SessionInfo session = GetSessionInfo();
    AnalyticsLogger logger;
    for (const std::shared_ptr<Sink>& sink : logger.SetSinkType(sinkType)) {
        if (!sink)
            continue;
        ApplyHitType(*sink, hitType);
        // Runs once per sink, so `fill` must not use up or change what it captures.
        fill(*sink);
        ApplySessionInfo(*sink, session);
        ApplyTimestampField(*sink, MakeTimestampField());
        ApplyCustomVariables(*sink, MakeCustomVariables());
    }
}

void SendPageView(const std::string& page) {
    SendEvent("GA", "pageview", [&](Sink& sink) { ApplyStringField(sink, {"pageview", page}); });
}

}  // namespace

// Stores the new session first and reports it second, so that the events already carry the new id,
// locale and region. The uuid in the record is left as it was.
void StartAnalyticsSession(bool sendSessionGenerate, const std::string& locale,
                           const std::string& region, const std::string& sessionHash, bool igrMode,
                           bool setup, const std::string& gameUid) {
    RecordCall("StartAnalyticsSession", {Flag(sendSessionGenerate), locale, region, sessionHash,
                                         Flag(igrMode), Flag(setup), gameUid});
    // Read before the block below, since GetRngSeed locks the session mutex itself.
    const uint64_t seed = GetRngSeed();
    WithSession([&](Session& session) {
        session.info.screen_width = 0;
        session.info.screen_height = 0;
        session.info.rngseed = seed;
        session.info.session_id = kNoSessionId;
        session.info.version = kAnalyticsVersionText;
        session.info.locale = locale;
        session.info.region = region;
    });
    // Stands between the two blocks because it takes the analytics mutex and then the session
    // mutex; called inside either block, it would deadlock.
    SetSessionId(sessionHash, igrMode);
    WithSession([&](Session& session) {
        session.gameUid = gameUid;
        // Must be stored before MakeStepName below, which picks its prefix from this flag.
        // ReportSessionStop later reads both values again.
        session.setup = setup;
    });
    if (sendSessionGenerate) {
        const std::string uuid = UserUUID();
        SendEvent("BI", "SessionGenerate", [&](Sink& sink) {
            ApplyStringField(sink, {"uuid", uuid});
        });
    }
    ReportBootstrapperSession(igrMode, setup, MakeStepName("start"), gameUid, locale);
}

// An empty uuid falls back to the host's. Only the session record changes: the "uuid" text fields
// sent from here ask the host each time.
void SetSessionUuid(const std::string& uuid) {
    RecordCall("SetSessionUuid", {uuid});
    const std::string value = uuid.empty() ? UserUUID() : uuid;
    WithSession([&](Session& session) { session.info.uuid = value; });
}

void SetSessionId(const std::string& sessionId, bool igrMode) {
    std::lock_guard<std::mutex> hold(AnalyticsMutex());
    const uint64_t id = ParseSessionId(sessionId);
    // Id and mode change under one lock, so a copy of the session never pairs a new id with an old
    // mode.
    WithSession([&](Session& session) {
        session.info.session_id = id;
        session.info.igr_mode = igrMode;
    });
}

void SetBootstrapperState(const std::string& stateName) {
    RecordCall("SetBootstrapperState", {stateName});
    // Makes the change wait for an error report in progress, as ReportError holds this mutex until
    // its events are handed over.
    std::lock_guard<std::mutex> hold(AnalyticsMutex());
    WithSession([&](Session& session) { session.bootstrapperState = stateName; });
}

SessionInfo GetSessionInfo() {
    std::lock_guard<std::mutex> hold(SessionMutex());
    return TheSession().info;
}

// Hashes a fixed text at the first call and keeps the result, so each run gets the same seed.
uint64_t GetRngSeed() {
    std::lock_guard<std::mutex> hold(SessionMutex());
    Session& session = TheSession();
    if (session.seed == kSeedNotComputed)
        session.seed = Corvalen::Hash::FNV1a64String("seedBase");
    return session.seed;
}

TimestampField MakeTimestampField() {
    // Cuts the clock's value to whole microseconds, the unit in which the protobuf sink stores the
    // count.
    return {"timestamp", std::chrono::time_point_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now())};
}

CustomVariablesField MakeCustomVariables() {
    return {"custom_variables",
            {CustomVariable{3, "BootstrapperVersion", 2, kAnalyticsVersionText}}};
}

// A host that uses the game map decides the prefix before the setup flag does: "start" becomes
// "conversion-start" with such a host, otherwise "setup-start" or "launcher-start".
std::string MakeStepName(const std::string& step) {
    AnalyticsHost* host = GetAnalyticsHost();
    bool setup = true;
    WithSession([&](Session& session) { setup = session.setup; });
    const char* prefix = (host != nullptr && host->UsesGameMap()) ? "conversion"
                         : setup                                  ? "setup"
                                                                  : "launcher";
    return std::string(prefix) + "-" + step;
}

// In setup, a page view goes out first: step "setup-start" gives the page "/setup-start/". Outside
// setup only the "BI" event is sent.
void ReportBootstrapperSession(bool igrMode, bool setup, const std::string& step,
                               const std::string& gameUid, const std::string& locale) {
    if (setup)
        SendPageView("/" + step + "/");
    const std::string uuid = UserUUID();
    // The protobuf sinks look field names up exactly and ignore those their message lacks, so a
    // mistyped name here loses its value without an error.
    SendEvent("BI", "BootstrapperSession", [&](Sink& sink) {
        ApplyStringField(sink, {"step", step});
        ApplyStringField(sink, {"uuid", uuid});
        ApplyStringField(sink, {"game_uid", gameUid});
        ApplyStringField(sink, {"game_locale", locale});
        ApplyIntField(sink, {"bootstrapper_version", kAnalyticsVersionBuild});
        ApplyBoolField(sink, {"is_igr_mode", igrMode});
    });
    WithSession([&](Session& session) { session.lastStep = step; });
}

void ReportSessionStop() {
    RecordCall("ReportSessionStop", {});
    Session copy;
    // Copies the whole record, because the calls below lock the session mutex themselves. The
    // record is not cleared, so later events still carry this session.
    WithSession([&](Session& session) { copy = session; });
    ReportBootstrapperSession(copy.info.igr_mode, copy.setup, MakeStepName("stop"), copy.gameUid,
                              copy.info.locale);
}

void ReportInstallReport(const std::string& step, const std::string& pagePath,
                         int32_t retailAgentBuild, int32_t betaAgentBuild) {
    RecordCall("ReportInstallReport",
               {step, pagePath, std::to_string(retailAgentBuild), std::to_string(betaAgentBuild)});
    bool setup = true;
    WithSession([&](Session& session) { setup = session.setup; });
    SendEvent("BI", "BootstrapperInstallReport", [&](Sink& sink) {
        ApplyStringField(sink, {"step", step});
        // A build of -1 leaves the version field unset in the install report, for this and the
        // next field.
        ApplyIntField(sink, {"retail_agent_version", retailAgentBuild});
        ApplyIntField(sink, {"beta_agent_version", betaAgentBuild});
        ApplyBoolField(sink, {"is_bootstapper_setup", setup});
    });
    SendPageView("/" + pagePath + "/");
    WithSession([&](Session& session) { session.lastStep = step; });
}

void ReportSelfPatch(const std::string& mfilUrl, int32_t newVersion) {
    RecordCall("ReportSelfPatch", {mfilUrl, std::to_string(newVersion)});
    SendEvent("BI", "BootstrapperSelfPatch", [&](Sink& sink) {
        ApplyStringField(sink, {"mfil_url", mfilUrl});
        ApplyIntField(sink, {"new_version", newVersion});
        ApplyIntField(sink, {"old_version", kAnalyticsVersionBuild});
    });
    // Stored without a "setup" or "launcher" prefix, so errors after a self-patch carry the plain
    // step "selfupdate".
    WithSession([](Session& session) { session.lastStep = "selfupdate"; });
}

// Drops an empty error or a type outside 0 to 2, which also guards the index into kErrorTypeTexts.
// The analytics mutex is held until both events are handed over, so nothing called from here may
// call ReportError, SetSessionId or SetBootstrapperState.
void ReportError(int32_t type, const std::string& error, const std::string& context) {
    if (error.empty() || type < 0 || type > 2)
        return;
    std::lock_guard<std::mutex> hold(AnalyticsMutex());
    std::string lastStep;
    std::string state;
    // Step and state are read under one lock, so they belong to the same moment, and copied
    // because SendEvent locks the session mutex again.
    WithSession([&](Session& session) {
        lastStep = session.lastStep;
        state = session.bootstrapperState;
    });
    SendEvent("BI", "BootstrapperError", [&](Sink& sink) {
        ApplyStringField(sink, {"step", lastStep});
        ApplyStringField(sink, {"error_type", kErrorTypeTexts[type]});
        ApplyStringField(sink, {"error_message", error});
        ApplyStringField(sink, {"context", context});
        ApplyIntField(sink, {"bootstrapper_version", kAnalyticsVersionBuild});
        ApplyStringField(sink, {"bootstrapper_state", state});
    });
    // Only this type also goes to "GA"; the other two end with the "BI" event.
    if (type == kErrorImpression) {
        SendEvent("GA", "event", [&](Sink& sink) {
            ApplyStringField(sink, {"category", "App_Error"});
            ApplyStringField(sink, {"action", "error-impression"});
            ApplyStringField(sink, {"label", error});
        });
    }
}

void ReportErrorString(int32_t type, const std::string& error, const std::string& additional) {
    OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_ERROR)
        << "Reporting error string: " << error << " additionalInfo: " << additional;
    RecordCall("ReportErrorString", {std::to_string(type), error, additional});
    ReportError(type, error, additional);
}

void ReportBootstrapperError(int32_t type, int32_t engineCode, const std::string& additional) {
    RecordCall("ReportBootstrapperError",
               {std::to_string(type), std::to_string(engineCode), additional});
    // Without a host the error text is empty and ReportError drops it, though the call has been
    // recorded.
    AnalyticsHost* host = GetAnalyticsHost();
    ReportError(type, host != nullptr ? host->FormatBootstrapperErrorCode(engineCode) : "",
                additional);
}

void ReportAgentError(int32_t type, int32_t agentCode, const std::string& additional) {
    RecordCall("ReportAgentError", {std::to_string(type), std::to_string(agentCode), additional});
    AnalyticsHost* host = GetAnalyticsHost();
    ReportError(type, host != nullptr ? host->FormatAgentErrorCode(agentCode) : "", additional);
}

void ReportPageView(const std::string& pagePath) {
    RecordCall("ReportPageView", {pagePath});
    // The path is sent as given; unlike the step and install reports, no slashes are added.
    SendPageView(pagePath);
}

void ResetSessionForTesting() {
    // Also forgets the cached seed, which the next GetRngSeed computes again to the same value.
    WithSession([](Session& session) { session = Session(); });
}

}  // namespace qva::analytics
