// The analytics events of the setup flow that the engine reports: the session, state changes,
// errors and install reports. Each function builds its event on the calling thread and hands it
// to the sinks of the current analytics manager.
//
// Analytics are disabled (see analytics_manager.h): the functions send nothing.
// ReportErrorString still writes its log line, which is part of the engine's log.
//
// Threads: any thread (the engine's "Bootstrapper" thread and the main thread). Nothing here
// throws.
#pragma once

#include <cstdint>
#include <string>

namespace qva::analytics {

// Error types of error reports: shown to the user, followed by the user, or unseen. The engine
// reports its own errors as kErrorInvisible.
inline constexpr int32_t kErrorImpression = 0;
inline constexpr int32_t kErrorClickThrough = 1;
inline constexpr int32_t kErrorInvisible = 2;

// Fills the session (locale, region, the session id read from `sessionHash`, the in-game-room
// flag, setup flag and game uid), sends the session-generate report when
// `sendSessionGenerate`, then reports the session step "start".
void StartAnalyticsSession(bool sendSessionGenerate, const std::string& locale,
                           const std::string& region, const std::string& sessionHash, bool igrMode,
                           bool setup, const std::string& gameUid);

// The session's uuid; an empty text makes analytics take the user's stored UUID.
void SetSessionUuid(const std::string& uuid);

// The engine's current state name, carried by later error reports.
void SetBootstrapperState(const std::string& stateName);

// Logs "Reporting error string: <error> additionalInfo: <additional>" (level E, source "Main"),
// then reports one error event of `type`; an empty `error` sends nothing.
void ReportErrorString(int32_t type, const std::string& error, const std::string& additional);

// One error event whose text is the engine code's code text ("QXROSVBTS..."); nothing logged.
void ReportBootstrapperError(int32_t type, int32_t engineCode, const std::string& additional);

// The install report of `step` and a page view of `pagePath`; failures are only logged.
void ReportInstallReport(const std::string& step, const std::string& pagePath,
                         int32_t retailAgentBuild, int32_t betaAgentBuild);

// The session's end: the session step "stop".
void ReportSessionStop();

// A measurement-protocol page view of `pagePath` ("/install/language-selection/"), with the
// session, a timestamp and the custom variables.
void ReportPageView(const std::string& pagePath);

}  // namespace qva::analytics
