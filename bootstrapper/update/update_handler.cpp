#include "bootstrapper/update/update_handler.h"

#include <algorithm>
#include <utility>

#include "analytics/setup_events.h"
#include "archive/signature/signature.h"
#include "bootstrapper/errors/bootstrapper_exception.h"
#include "bootstrapper/log/log.h"
#include "bootstrapper/platform/platform.h"
#include "bootstrapper/update/extractor.h"
#include "bootstrapper/version/bundle_version.h"
#include "bootstrapper/version/versioned_app_scanner.h"
#include "core/file/file_api.h"
#include "core/file/streaming_hooks.h"
#include "core/string/string_util.h"
#include "crash/setup_crash_reporting.h"
#include "streaming/front/streaming_init.h"
#include "streaming/front/streaming_layer.h"
#include "streaming/storage/storage_source.h"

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
        // Nothing on disk to install from: the agent's archive is downloaded.
        if (!QueryAgentVersion())
            return false;
        return DownloadAndInstall();
    }
    std::string source = locator->GetSetupArchivePath();
    if (source.empty())
        source = locator->GetInstallerTomePath();
    return InstallFrom(archive, source);
}

namespace {

// How much of a download one request to the servers brings in (whole blocks; eight parts of the
// usual split layout).
constexpr int64_t kDownloadWindowBytes = int64_t{1} << 20;

// What one download leaves behind is taken away at its end, however it ends: the archive is
// closed, streaming is shut down (the partial file's queued blocks and bitfield written, its lock
// file removed) and the downloaded archive deleted; only what was extracted remains.
class DownloadGuard {
public:
    explicit DownloadGuard(std::string file) : file_(std::move(file)) {}
    DownloadGuard(const DownloadGuard&) = delete;
    DownloadGuard& operator=(const DownloadGuard&) = delete;
    ~DownloadGuard() {
        if (stream != nullptr)
            Corvalen::File::Close(stream);
        if (archive != 0)
            GetArchiveFiles().CloseArchive(archive);
        Corvalen::Streaming::ShutdownStreaming();
        Corvalen::File::Delete(file_.c_str());
    }

    Corvalen::File::StreamRecord* stream = nullptr;
    HZARCHIVE archive = 0;

private:
    std::string file_;
};

// The codes of the download's failures: the agent's install and the setup program's
// replacement each have their own.
struct DownloadCodes {
    int32_t streaming;   // streaming cannot start
    int32_t open;        // the manifest does not list the archive
    int32_t block;       // a block cannot be downloaded
    int32_t notArchive;  // the download is no archive, or not signed as it must be
};

DownloadCodes CodesOf(uint32_t zone) {
    if (zone == kInstallAgentZone) {
        return {kAgentStreamingFailedCode, kAgentArchiveOpenFailedCode,
                kAgentDownloadBlockFailedCode, kAgentArchiveInvalidCode};
    }
    return {kSetupStreamingFailedCode, kSetupArchiveOpenFailedCode, kSetupDownloadFailedCode,
            kEnumerateArchiveFailedCode};
}

}  // namespace

bool UpdateHandler::DownloadAndInstall() {
    const std::string file = locator->GetAgentSetupArchivePath();
    return DownloadArchive(agentMfil, locator->agentFolder, file, kInstallAgentZone,
                           [this, &file](HZARCHIVE archive) { return InstallFrom(archive, file); });
}

bool UpdateHandler::DownloadArchive(const std::string& mfil, const std::string& path,
                                    const std::string& file, uint32_t zone, const ArchiveUse& use) {
    const DownloadCodes codes = CodesOf(zone);
    DownloadGuard guard(file);
    OSTV_LOG(Log(), ostv::log::LEVEL_DEBUG)
        << "Downloading and extracting archive. mfil=" << mfil << " path=" << path;
    const size_t separator = file.find_last_of('/');
    if (separator != std::string::npos)
        Corvalen::File::CreateDirectory(file.substr(0, separator).c_str(), true);
    // The patch service names the agent's manifest: only an address of a server is taken from
    // it, never a path on this machine. The setup program's manifest is an option of the one who
    // started the program, who may name either; empty, there is nothing to stream from.
    const bool acceptable = zone == kInstallAgentZone
                                ? Corvalen::String::CompareNoCaseN(mfil.c_str(), "http://", 7) == 0
                                : !mfil.empty();
    if (QuitRequested())
        return false;
    if (!acceptable ||
        !Corvalen::Streaming::InitializeStreaming(mfil.c_str(), path.c_str(), nullptr, nullptr)) {
        if (QuitRequested())
            return false;  // the quit gave up the manifest's download: no failure of its own
        OSTV_LOG(Log(), ostv::log::LEVEL_ERROR)
            << "Failed to initialize streaming from manifest: " << mfil;
        throw BootstrapperException(codes.streaming);
    }
    if (!Corvalen::File::Open(file.c_str(), Corvalen::File::FILE_MODE_OPEN_READ, &guard.stream) ||
        !Corvalen::Streaming::IsStreamedRecord(guard.stream)) {
        OSTV_LOG(Log(), ostv::log::LEVEL_ERROR)
            << "Failed to open file or preallocate space for package: " << file;
        throw BootstrapperException(codes.open);
    }
    Corvalen::File::FileInfo info{};
    Corvalen::File::GetFileInfo(guard.stream, &info);
    const int64_t size = info.size;
    const int64_t step = Corvalen::Storage::GetBlockSize();
    for (int64_t offset = 0; offset < size; offset += step) {
        if (QuitRequested())
            return false;
        const int64_t length = std::min(step, size - offset);
        // A block that is not local brings the window of blocks from it in with one request: a
        // request a block would make every block wait a round trip to the servers. The blocks
        // it brought in are then skipped without a request, and progress and the quit flag are
        // still seen at every block. Only a range that became local counts: a block the servers
        // do not have, or one that could not be fetched in time, fails the download.
        const int64_t window = std::min(std::max(step, kDownloadWindowBytes), size - offset);
        if (!IsRangeLocal(guard.stream, offset, length) &&
            !Corvalen::Streaming::MakeRangeLocal(guard.stream, static_cast<uint64_t>(offset),
                                                 static_cast<uint64_t>(window), nullptr, nullptr)) {
            OSTV_LOG(Log(), ostv::log::LEVEL_ERROR)
                << "Failed to download archive from mfil: " << mfil;
            throw BootstrapperException(codes.block);
        }
        Progress(zone, static_cast<float>(static_cast<double>(offset + length) /
                                          static_cast<double>(size)));
    }
    Corvalen::File::Close(guard.stream);
    guard.stream = nullptr;
    if (!GetArchiveFiles().OpenArchive(file.c_str(), 0, Corvalen::Kovex::kOpenLoadTables,
                                       &guard.archive)) {
        guard.archive = 0;
        OSTV_LOG(Log(), ostv::log::LEVEL_ERROR) << "Failed to open file as archive. file=" << file;
        qva::analytics::ReportErrorString(qva::analytics::kErrorInvisible, "Open Archive Failure",
                                          file);
        throw BootstrapperException(codes.notArchive);
    }
    // Nothing of a downloaded archive is extracted before its strong signature checks out with
    // the key setting (the built-in public key unless changed): the servers and the way to them
    // are not trusted, and what comes out of it (the agent, or the setup program that replaces
    // this one) is run. The bundle's own setup archive ships with the program and is not checked.
    int32_t signature = Corvalen::Kovex::kSignatureNotChecked;
    if (!ZFileAuthenticateArchiveCrypto(guard.archive, &signature) ||
        signature != Corvalen::Kovex::kSignatureStrongValid) {
        OSTV_LOG(Log(), ostv::log::LEVEL_ERROR)
            << "Archive signature is missing or invalid. file=" << file << " result=" << signature;
        qva::analytics::ReportErrorString(qva::analytics::kErrorInvisible,
                                          "Archive Signature Failure", file);
        throw BootstrapperException(codes.notArchive);
    }
    return use(guard.archive);
}

void UpdateHandler::Interrupt() {
    Corvalen::Streaming::InterruptManifestLoad();
}

int32_t UpdateHandler::GetOwnBuild() const {
    return locator->GetBuildNumber();
}

int32_t UpdateHandler::GetInstalledSetupBuild() {
    return locator->GetInstalledSetupBuild();
}

bool UpdateHandler::IsNewerSetupKnown() {
    return std::max(GetInstalledSetupBuild(), latestVersion) > GetOwnBuild();
}

bool UpdateHandler::IsSetupOutdated() {
    CheckVersion(std::string(), 0);
    return latestVersion > GetInstalledSetupBuild() && latestVersion > GetOwnBuild();
}

bool UpdateHandler::ReplaceSetup() {
    CheckVersion(std::string(), 0);
    if (QuitRequested())
        return false;
    const std::string file = locator->GetProductSetupArchivePath();
    const std::string destination = locator->GetProductSetupFolder();
    return DownloadArchive(mfilUrl, locator->ostravelFolder, file, kReplaceSetupZone,
                           [this, &file, &destination](HZARCHIVE archive) {
                               return ExtractSetup(archive, file, destination);
                           });
}

bool UpdateHandler::ExtractSetup(HZARCHIVE archive, const std::string& source,
                                 const std::string& destination) {
    OSTV_LOG(Log(), ostv::log::LEVEL_INFO) << "Extracting from archive: " << source;
    Progress(kReplaceSetupZone, 0.0f);
    Extractor extractor(destination, archive, quitRequested);
    const ExtractResult result = extractor.ExtractArchive("");
    if (result == ExtractResult::kStopped)
        return false;
    if (extractor.GetFilesExtracted() == 0)
        throw BootstrapperException(kSetupExtractionIncompleteCode);
    Progress(kReplaceSetupZone, 1.0f);
    return true;
}

bool UpdateHandler::InstallFrom(HZARCHIVE archive, const std::string& source) {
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
