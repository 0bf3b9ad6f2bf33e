#include "bootstrapper/update/update_handler.h"

#include <utility>

#include "analytics/setup_events.h"
#include "bootstrapper/errors/bootstrapper_exception.h"
#include "bootstrapper/log/log.h"
#include "bootstrapper/platform/platform.h"
#include "bootstrapper/update/extractor.h"
#include "bootstrapper/version/bundle_version.h"
#include "bootstrapper/version/versioned_app_scanner.h"
#include "crash/setup_crash_reporting.h"

namespace Bootstrapper {
namespace {

ostv::log::LogSource& Log() {
    static ostv::log::LogSource* source = new ostv::log::LogSource("UpdateHandler", 1, 0);
    return *source;
}

}  // namespace

UpdateHandler::UpdateHandler(std::shared_ptr<Locator> locator, QuitQuery quitRequested,
                             ProgressSink progress, VersionQueryLimits limits, RetryPause pause)
    : locator(std::move(locator)),
      quitRequested(std::move(quitRequested)),
      progress(std::move(progress)),
      limits(limits),
      pause(std::move(pause)) {}

void UpdateHandler::Progress(uint32_t zone, float fraction) const {
    if (progress)
        progress(zone, fraction);
}

void UpdateHandler::CheckVersion(const std::string& mfilUrl, int32_t latestVersion) {
    if (versionChecked)
        return;
    this->latestVersion = latestVersion;
    this->mfilUrl = mfilUrl;
    if (latestVersion == 0 && !QueryAgentVersion())
        return;
    versionChecked = true;
}

bool UpdateHandler::QueryAgentVersion() {
    if (agentQueried)
        return true;
    Versioner versioner(locator->GetPatchUrl("patch"), limits, pause);
    versioner.GetAgentVersionInfo(agentMfil, remoteAgentVersion);
    agentQueried = !versioner.WasStopped();
    return agentQueried;
}

bool UpdateHandler::IsAgentMissing() {
    VersionQuad version;
    if (!ReadVersionFromBundlePath(locator->agentAppPath, &version))
        return true;
    return locator->GetInstalledAgentBuild(VERSIONED_KIND_ALL) == 0;
}

bool UpdateHandler::IsAgentOutdated() {
    CheckVersion(std::string(), 0);
    // A latest version given on the command line skipped the query; the agent's build is still
    // the patch service's to say.
    if (!QueryAgentVersion())
        return false;
    const int32_t installed = locator->GetInstalledAgentBuild(VERSIONED_KIND_RETAIL);
    OSTV_LOG(Log(), ostv::log::LEVEL_DEBUG) << "Installed Agent is version " << installed
                                            << ", remote Agent is version " << remoteAgentVersion;
    return installed < remoteAgentVersion;
}

bool UpdateHandler::ExtractVerified(HZARCHIVE archive) {
    Extractor extractor(locator->agentFolder, archive, quitRequested);
    extractor.SetNamePattern(kAgentEntryPattern);
    extractor.SetVerifyBeforeRename(true);
    const ExtractResult result = extractor.ExtractArchive("");
    if (result == ExtractResult::kStopped)
        return false;
    if (extractor.GetFilesExtracted() == 0)
        throw BootstrapperException(kAgentExtractionIncompleteCode);
    return result == ExtractResult::kInPlace;
}

bool UpdateHandler::InstallAgent(bool /*verify*/) {
    qva::analytics::ReportInstallReport("install-agent", "install/agent",
                                        locator->GetInstalledAgentBuild(VERSIONED_KIND_RETAIL),
                                        locator->GetInstalledAgentBuild(VERSIONED_KIND_BETA));
    CheckVersion(std::string(), 0);
    if (QuitRequested())
        return false;

    // The setup archive the Locator opened (beside or inside a bundle, or from an installer
    // tome); the handle stays the Locator's.
    const HZARCHIVE archive = locator->OpenSetupArchive();
    if (archive == 0) {
        const std::string refused = locator->GetRefusedSetupArchivePath();
        if (!refused.empty()) {
            OSTV_LOG(Log(), ostv::log::LEVEL_ERROR)
                << "Failed to open file as archive. file=" << refused;
            qva::analytics::ReportErrorString(qva::analytics::kErrorInvisible,
                                              "Open Archive Failure", refused);
            throw BootstrapperException(kAgentArchiveInvalidCode);
        }
        // Nothing on disk to install from: only a download could bring the agent.
        if (!QueryAgentVersion())
            return false;
        OSTV_LOG(Log(), ostv::log::LEVEL_ERROR)
            << "Failed to initialize streaming from manifest: " << agentMfil;
        throw BootstrapperException(kAgentStreamingFailedCode);
    }
    std::string source = locator->GetSetupArchivePath();
    if (source.empty())
        source = locator->GetInstallerTomePath();

    for (int attempt = 1; attempt <= kAgentInstallAttempts; ++attempt) {
        if (QuitRequested())
            return false;
        OSTV_LOG(Log(), ostv::log::LEVEL_INFO) << "Extracting from archive: " << source;
        Progress(kInstallAgentZone, 0.0f);
        const bool installed = ExtractVerified(archive);
        if (QuitRequested())
            return false;
        if (installed) {
            Progress(kInstallAgentZone, 1.0f);
            SetupCrashReporting(locator->agentFolder, 0);
            return true;
        }
        OSTV_LOG(Log(), ostv::log::LEVEL_WARNING)
            << "Agent verification failed. Retrying Agent download/extract. retryCount=" << attempt;
    }
    OSTV_LOG(Log(), ostv::log::LEVEL_WARNING)
        << "Agent verification failed. Could not verify that the Agent download/extraction was "
           "successful.";
    return false;
}

}  // namespace Bootstrapper
