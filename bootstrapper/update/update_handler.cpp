#include "bootstrapper/update/update_handler.h"

#include <utility>

#include "analytics/setup_events.h"
#include "archive/api/archive_files.h"
#include "archive/api/archive_handles.h"
#include "archive/open/archive_open.h"
#include "bootstrapper/errors/bootstrapper_exception.h"
#include "bootstrapper/log/log.h"
#include "bootstrapper/platform/platform.h"
#include "bootstrapper/update/extractor.h"
#include "bootstrapper/version/bundle_version.h"
#include "bootstrapper/version/versioned_app_scanner.h"
#include "core/file/file_api.h"
#include "crash/setup_crash_reporting.h"

namespace Bootstrapper {
namespace {

ostv::log::LogSource& Log() {
    static ostv::log::LogSource* source = new ostv::log::LogSource("UpdateHandler", 1, 0);
    return *source;
}

// Loose-file open of the archive file; the same flags the streamed download would use.
constexpr uint32_t kArchiveFileOpenFlags = 9;

std::string Join(const std::string& folder, const std::string& name) {
    if (folder.empty())
        return std::string();
    if (folder.back() == '/' || folder.back() == '\\')
        return folder + name;
    return folder + "/" + name;
}

bool IsRegularFile(const std::string& path) {
    return !path.empty() &&
           Corvalen::File::GetFileType(path.c_str()) == Corvalen::File::FILE_TYPE_FILE;
}

// Closes what an install attempt opened, on every way out.
struct OpenedArchive {
    HZFILE file = nullptr;
    HZARCHIVE archive = 0;
    ~OpenedArchive() {
        if (archive != 0)
            ZFileCloseArchive(archive);
        ZFileCloseFile(file);
    }
};

}  // namespace

UpdateHandler::UpdateHandler(std::shared_ptr<Locator> locator, QuitQuery quitRequested,
                             ProgressSink progress, VersionQueryLimits limits)
    : locator(std::move(locator)),
      quitRequested(std::move(quitRequested)),
      progress(std::move(progress)),
      limits(limits) {}

void UpdateHandler::Progress(uint32_t zone, float fraction) const {
    if (progress)
        progress(zone, fraction);
}

void UpdateHandler::CheckVersion(const std::string& mfilUrl, int32_t latestVersion) {
    if (versionChecked)
        return;
    this->latestVersion = latestVersion;
    this->mfilUrl = mfilUrl;
    if (latestVersion == 0)
        QueryAgentVersion();
    versionChecked = true;
}

void UpdateHandler::QueryAgentVersion() {
    if (agentQueried)
        return;
    Versioner versioner(locator->GetPatchUrl("patch"), limits);
    versioner.GetAgentVersionInfo(agentMfil, remoteAgentVersion);
    agentQueried = true;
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
    QueryAgentVersion();
    const int32_t installed = locator->GetInstalledAgentBuild(VERSIONED_KIND_RETAIL);
    OSTV_LOG(Log(), ostv::log::LEVEL_DEBUG) << "Installed Agent is version " << installed
                                            << ", remote Agent is version " << remoteAgentVersion;
    return installed < remoteAgentVersion;
}

std::string UpdateHandler::FindSetupArchiveFile() const {
    const std::string opened = locator->GetSetupArchivePath();
    if (!opened.empty())
        return opened;
    // Where the Locator looked and found nothing it could open: a file there that is no
    // archive is still the setup archive the user gave us.
    std::vector<std::string> candidates;
    if (!locator->processPath.empty()) {
        candidates.push_back(Join(locator->processFolder, kSetupArchiveName));
        candidates.push_back(GetBundleResourcePath(locator->processPath, kSetupArchiveName));
    }
    candidates.push_back(Join(locator->bundleFolder, kSetupArchiveName));
    candidates.push_back(GetBundleResourcePath(locator->bundlePath, kSetupArchiveName));
    for (const std::string& candidate : candidates) {
        if (IsRegularFile(candidate))
            return candidate;
    }
    return std::string();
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

    // The Locator's own handle when the archive came from an installer tome; else the archive
    // file opened here, so that a missing file and a file that is no archive are told apart.
    HZARCHIVE tomeArchive = 0;
    const std::string path = FindSetupArchiveFile();
    if (path.empty())
        tomeArchive = locator->OpenSetupArchive();
    if (path.empty() && tomeArchive == 0) {
        // Nothing on disk to install from: only a download could bring the agent.
        QueryAgentVersion();
        OSTV_LOG(Log(), ostv::log::LEVEL_ERROR)
            << "Failed to initialize streaming from manifest: " << agentMfil;
        throw BootstrapperException(kAgentStreamingFailedCode);
    }

    for (int attempt = 1; attempt <= kAgentInstallAttempts; ++attempt) {
        if (QuitRequested())
            return false;
        OpenedArchive opened;
        HZARCHIVE archive = tomeArchive;
        if (archive == 0) {
            OSTV_LOG(Log(), ostv::log::LEVEL_DEBUG)
                << "Installing the agent from the setup archive. file=" << path;
            if (ZFileOpenFile(0, path.c_str(), kArchiveFileOpenFlags, &opened.file) != 2 ||
                opened.file == nullptr) {
                OSTV_LOG(Log(), ostv::log::LEVEL_ERROR)
                    << "Failed to open file or preallocate space for package: " << path;
                throw BootstrapperException(kAgentArchiveOpenFailedCode);
            }
            if (!ZFileOpenArchiveFromFile(opened.file, path.c_str(), 0, 0, &opened.archive)) {
                OSTV_LOG(Log(), ostv::log::LEVEL_ERROR)
                    << "Failed to open file as archive. file=" << path;
                qva::analytics::ReportErrorString(qva::analytics::kErrorInvisible,
                                                  "Open Archive Failure", path);
                throw BootstrapperException(kAgentArchiveInvalidCode);
            }
            archive = opened.archive;
        }
        OSTV_LOG(Log(), ostv::log::LEVEL_INFO) << "Extracting from archive: " << path;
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
