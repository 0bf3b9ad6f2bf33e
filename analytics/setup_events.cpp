#include "analytics/setup_events.h"

#include "analytics/call_recorder.h"
#include "bootstrapper/log/log.h"

namespace qva::analytics {
namespace {

std::string Flag(bool value) {
    return value ? "1" : "0";
}

}  // namespace

void StartAnalyticsSession(bool sendSessionGenerate, const std::string& locale,
                           const std::string& region, const std::string& sessionHash, bool igrMode,
                           bool setup, const std::string& gameUid) {
    RecordCall("StartAnalyticsSession", {Flag(sendSessionGenerate), locale, region, sessionHash,
                                         Flag(igrMode), Flag(setup), gameUid});
}

void SetSessionUuid(const std::string& uuid) {
    RecordCall("SetSessionUuid", {uuid});
}

void SetBootstrapperState(const std::string& stateName) {
    RecordCall("SetBootstrapperState", {stateName});
}

void ReportErrorString(int32_t type, const std::string& error, const std::string& additional) {
    OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_ERROR)
        << "Reporting error string: " << error << " additionalInfo: " << additional;
    RecordCall("ReportErrorString", {std::to_string(type), error, additional});
}

void ReportBootstrapperError(int32_t type, int32_t engineCode, const std::string& additional) {
    RecordCall("ReportBootstrapperError",
               {std::to_string(type), std::to_string(engineCode), additional});
}

void ReportInstallReport(const std::string& step, const std::string& pagePath,
                         int32_t retailAgentBuild, int32_t betaAgentBuild) {
    RecordCall("ReportInstallReport",
               {step, pagePath, std::to_string(retailAgentBuild), std::to_string(betaAgentBuild)});
}

void ReportSessionStop() {
    RecordCall("ReportSessionStop", {});
}

void ReportPageView(const std::string& pagePath) {
    RecordCall("ReportPageView", {pagePath});
}

}  // namespace qva::analytics
