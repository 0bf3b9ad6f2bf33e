// The analytics events of the setup flow: the session of the run (one process-wide SessionInfo
// and a few session texts) and the events the engine and the window report. Each event builds
// one AnalyticsLogger per sink type, sets the hit type, its own fields, the session, the time
// and the custom variables on every sink, and dispatches when the logger ends; a function that
// sends two events finishes the first before it builds the second. "BI" events become
// business-intelligence messages, "GA" events measurement-protocol hits.
//
// Without an analytics manager (before it exists, after it is gone) events create no sinks and
// send nothing. With the user's "AnalyticsEnabled" preference false, events are built as usual
// but nothing is sent.
//
// Every function also reports its call to the call recorder (call_recorder.h), so the engine's
// tests see which events it reports.
//
// Threads: any thread (the engine's "Bootstrapper" thread and the main thread); each event is
// built and dispatched on the calling thread. The analytics mutex is held by SetSessionId,
// SetBootstrapperState and ReportError (for both of its events); it is taken before the
// "Analytics" queue's lock, never after it. The session record and texts are guarded by a lock
// of their own, held only to copy or change them. Nothing here throws but the allocator's
// std::bad_alloc.
#pragma once

#include <cstdint>
#include <string>

#include "analytics/session_info.h"
#include "analytics/sink.h"

namespace qva::analytics {

// Error types of error reports: shown to the user, followed by the user, or unseen. The engine
// reports its own errors as kErrorInvisible.
inline constexpr int32_t kErrorImpression = 0;
inline constexpr int32_t kErrorClickThrough = 1;
inline constexpr int32_t kErrorInvisible = 2;

// The program's version as analytics sends it, and its build number.
inline constexpr char kAnalyticsVersionText[] = "1.0.0.2955";
inline constexpr int32_t kAnalyticsVersionBuild = 2955;

// Fills the session (screen size 0, the seed, version, locale, region, the session id read
// from `sessionHash`, the in-game-room flag, setup flag and game uid), sends the
// session-generate report when `sendSessionGenerate`, then reports the session step "start".
void StartAnalyticsSession(bool sendSessionGenerate, const std::string& locale,
                           const std::string& region, const std::string& sessionHash, bool igrMode,
                           bool setup, const std::string& gameUid);

// The session's uuid; an empty text makes analytics take the user's stored UUID.
void SetSessionUuid(const std::string& uuid);

// Under the analytics mutex: the session id := `sessionId` read as an unsigned decimal number
// (leading blanks skipped; 0 when it does not start with a digit; the largest value when it is
// too large), the in-game-room flag := `igrMode`.
void SetSessionId(const std::string& sessionId, bool igrMode);

// The engine's current state name, carried by later error reports.
void SetBootstrapperState(const std::string& stateName);

// A copy of the session record.
SessionInfo GetSessionInfo();
// The 64-bit FNV-1a hash of "seedBase", computed once.
uint64_t GetRngSeed();

// "timestamp" holding the system clock's time now.
TimestampField MakeTimestampField();
// "custom_variables" holding one variable: index 3, "BootstrapperVersion", scope 2, the version.
CustomVariablesField MakeCustomVariables();
// "conversion-", "setup-" or "launcher-" and `step`: conversion when the settings have a game
// map, else setup when the session's setup flag is set, else launcher.
std::string MakeStepName(const std::string& step);

// The session pageview (when `setup`) and the session report of `step`; the step becomes the
// last step.
void ReportBootstrapperSession(bool igrMode, bool setup, const std::string& step,
                               const std::string& gameUid, const std::string& locale);

// The session's end: the session step "stop".
void ReportSessionStop();

// The install report of `step` and a page view of `pagePath`; the step becomes the last step.
// An agent version of -1 is left out of the report.
void ReportInstallReport(const std::string& step, const std::string& pagePath,
                         int32_t retailAgentBuild, int32_t betaAgentBuild);

// The self-patch report; the last step becomes "selfupdate".
void ReportSelfPatch(const std::string& mfilUrl, int32_t newVersion);

// The error report of `type` (0 to 2; anything else sends nothing) with the last step and the
// engine's state, and for type 0 also the error-impression event; an empty `error` sends
// nothing.
void ReportError(int32_t type, const std::string& error, const std::string& context);

// Logs "Reporting error string: <error> additionalInfo: <additional>" (level E, source "Main"),
// then ReportError with the same three.
void ReportErrorString(int32_t type, const std::string& error, const std::string& additional);

// ReportError with the code text of an engine or agent error code; nothing logged.
void ReportBootstrapperError(int32_t type, int32_t engineCode, const std::string& additional);
void ReportAgentError(int32_t type, int32_t agentCode, const std::string& additional);

// A measurement-protocol page view of `pagePath` ("/install/language-selection/"), with the
// session, a timestamp and the custom variables.
void ReportPageView(const std::string& pagePath);

// Test seam: puts the session record and texts back as they are at start.
void ResetSessionForTesting();

}  // namespace qva::analytics
