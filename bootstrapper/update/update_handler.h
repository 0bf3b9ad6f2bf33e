// Bootstrapper::UpdateHandler: decides whether the update agent must be (re)installed and
// installs it. It asks the patch service, once per run, which agent build is current, compares
// it with the agent on disk and installs the agent from the setup archive that came with the
// program ("Agent.app" and its versioned folder, extracted into the agent folder).
//
// The agent's archive is the setup archive the Locator opened (beside or inside the program's
// bundle, or in an installer tome), taken through Locator::OpenSetupArchive: the handle is the
// Locator's, which the handler never closes. Without one, the agent's archive is downloaded
// through streaming storage: the patch service names its manifest (only an "http://" address is
// taken), streaming starts over the agent folder, the archive ("SetupOSX.zqv" there) is made
// local block by block (a block that is not local brings in the 1 MiB from it with one request;
// progress and the quit are seen at every block) and opened as an archive, its strong signature is
// checked with the key setting (ZFileSetSignatureKey; the built-in public key by default), and only
// then does the install go on as from a setup archive. The bundle's own setup archive is not
// checked: it ships with the program. Whatever happens, the downloaded archive is deleted and
// streaming shut down (queued blocks and bitfield written, no lock file left) before the install
// returns or throws. Where the Locator found a file of the setup archive's name that is no archive,
// the install ends with error 80 instead.
//
// An install extracts, then verifies every file against the archive's MD5s while the new files
// are still under their temporary names, and only then moves them into place: an agent that
// fails verification never replaces the one installed and never runs. Verification is always
// on, whatever the caller's flag; a failed one is retried (3 attempts in all).
//
// The handler can also replace the setup program with a newer build: ReplaceSetup streams the
// archive of the setup program (its manifest is the mfilurl option's) into the product family's
// folder, as "SetupOSX.zqv" in the product setup folder, checks its strong signature just as the
// agent's and extracts the whole of it into the product setup folder, in one attempt and
// without checking the extracted files' MD5s; the downloaded archive goes as the agent's does.
//
// Errors (BootstrapperException, no details): 40 and 41 from the version check; 80 the setup
// archive (or the downloaded one) is no archive, or the downloaded one has no valid signature; 81
// the extraction wrote nothing; 82 streaming cannot start (no manifest address, or its manifest
// does not load); 78 the manifest does not list the archive; 79 a block of it could not be
// downloaded; and the extraction's own codes (12, 50 to 55, 73). The setup program's replacement
// has codes of its own for the same failures: 70 streaming cannot start (no manifest, or it does
// not load), 71 the manifest does not list the archive, 72 a block could not be downloaded, 73
// the download is no archive or has no valid signature, 76 the extraction wrote nothing.
//
// Log source "UpdateHandler"; the patch-service lines go to "Main".
//
// Threads: every operation runs on the engine's "Bootstrapper" thread. The quit query and the
// progress sink are called there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bootstrapper/locator/locator.h"
#include "bootstrapper/patch/versioner.h"

namespace Bootstrapper {

// The progress zones of the setup program's replacement and of the agent's install.
inline constexpr uint32_t kReplaceSetupZone = 2;
inline constexpr uint32_t kInstallAgentZone = 3;

// How many times an install whose verification fails is tried in all.
inline constexpr int kAgentInstallAttempts = 3;

// The name pattern of what the agent install takes from the setup archive: "Agent.app" and the
// versioned agent folders beside it.
inline constexpr char kAgentEntryPattern[] = "Agent.*";

class UpdateHandler {
public:
    using QuitQuery = std::function<bool()>;
    using ProgressSink = std::function<void(uint32_t zone, float fraction)>;

    // `locator` is shared; `quitRequested` and `progress` may be empty. `limits` bound the
    // patch-service query (tests shorten them); `pause` sleeps between its attempts and ends
    // early on the quit (the engine's; empty: a plain sleep).
    UpdateHandler(std::shared_ptr<Locator> locator, QuitQuery quitRequested, ProgressSink progress,
                  VersionQueryLimits limits = {}, RetryPause pause = {});
    UpdateHandler(const UpdateHandler&) = delete;
    UpdateHandler& operator=(const UpdateHandler&) = delete;

    // Once per run (later calls return at once, whatever their arguments): keeps the options'
    // values and, when `latestVersion` is 0, asks the patch service for the agent's build and
    // manifest address. With a latest version given the service is asked only when the agent's
    // answers are needed (IsAgentOutdated, InstallAgent). Throws 40 or 41; a call that threw, or
    // whose query the quit stopped, leaves the check to be done again.
    void CheckVersion(const std::string& mfilUrl, int32_t latestVersion);
    // No readable bundle version at the agent application's path, or no versioned agent folder
    // beside it.
    bool IsAgentMissing();
    // The installed retail build (any kind when there is none; -1 without an agent) is below
    // the build the patch service offers. Runs the version check first; false when the quit
    // stopped it.
    bool IsAgentOutdated();
    // Installs the agent from the setup archive. True when the new agent is in place and
    // verified; false when verification failed every attempt (the installed agent, if any, is
    // left as it was) or the user quit. `verify` is accepted for the callers' sake: a freshly
    // extracted agent is always verified. Throws as the header says.
    bool InstallAgent(bool verify);

    // ---- The setup program's replacement ----
    // The build of this program (kLocatorBuildNumber).
    int32_t GetOwnBuild() const;
    // The build of the setup application installed in the product setup folder; 0 when its
    // bundle version cannot be read.
    int32_t GetInstalledSetupBuild();
    // The installed setup application or the latestversion option names a build above this
    // program's. Asks nobody.
    bool IsNewerSetupKnown();
    // After the version check, the latestversion option names a build above both the installed
    // setup application's and this program's.
    bool IsSetupOutdated();
    // Streams the setup program's archive from the mfilurl option's manifest and extracts it into
    // the product setup folder. True when every entry is in place; false when the user quit.
    // Throws as the header says.
    bool ReplaceSetup();

    // From any thread, after the quit flag was set: a download that is still loading its
    // manifest (whose tries and pauses between them can take most of a minute against a server
    // that refuses) gives it up, and the install or replacement ends as a quit.
    void Interrupt();

    const std::string& GetMfilUrl() const { return mfilUrl; }
    int32_t GetLatestVersion() const { return latestVersion; }
    int32_t GetRemoteAgentVersion() const { return remoteAgentVersion; }
    const std::string& GetAgentMfil() const { return agentMfil; }

private:
    bool QuitRequested() const { return quitRequested && quitRequested(); }
    void Progress(uint32_t zone, float fraction) const;
    // Asks the patch service for the agent once (throws 40 or 41). False when the quit stopped
    // the query: nothing was learnt, and the next call asks again.
    bool QueryAgentVersion();
    // One attempt over an open archive: extract, verify, put in place. True when in place.
    bool ExtractVerified(HZARCHIVE archive);
    // The attempts over an open archive (`source` names it in the log).
    bool InstallFrom(HZARCHIVE archive, const std::string& source);
    // Streams the agent's archive the patch service named into the agent folder, block by block,
    // and installs from it; the downloaded archive is deleted afterwards, whatever happened.
    bool DownloadAndInstall();
    // What a downloaded archive is used for, once its signature checked out: true when done,
    // false when the user quit. Throws on failure.
    using ArchiveUse = std::function<bool(HZARCHIVE archive)>;
    // Streams `file` as the manifest `mfil` lists it (data folder `path`) block by block, opens it
    // as an archive, checks its strong signature and hands it to `use`. `zone` is the progress
    // zone and chooses the error codes (the agent's for kInstallAgentZone, the setup program's
    // for any other). Whatever happens, the archive is closed, streaming shut down and `file`
    // deleted before it returns or throws. False when the user quit.
    bool DownloadArchive(const std::string& mfil, const std::string& path, const std::string& file,
                         uint32_t zone, const ArchiveUse& use);
    // The whole archive into `destination`, in place, once; throws 76 when nothing was written.
    bool ExtractSetup(HZARCHIVE archive, const std::string& source, const std::string& destination);

    std::shared_ptr<Locator> locator;
    QuitQuery quitRequested;
    ProgressSink progress;
    VersionQueryLimits limits;
    RetryPause pause;
    bool versionChecked = false;
    bool agentQueried = false;
    int32_t latestVersion = 0;
    int32_t remoteAgentVersion = 0;
    std::string mfilUrl;
    std::string agentMfil;
};

}  // namespace Bootstrapper
