// STATE_TRIGGER_RESTART: the program relaunches itself, elevated or in another role, with a
// command line derived from its own, and this run ends.
#include <sstream>
#include <string>
#include <vector>

#include "bootstrapper/bootstrap.h"
#include "bootstrapper/cmdline/installer_command_line.h"
#include "bootstrapper/errors/error_printers.h"
#include "bootstrapper/log/log.h"
#include "bootstrapper/platform/platform.h"
#include "bootstrapper/settings/settings_reader.h"
#include "bootstrapper/update/update_handler.h"
#include "core/process/process_launch.h"

namespace Bootstrapper {

// Runs as the handler of STATE_TRIGGER_RESTART. It edits a copy of this run's command line and
// lets restartReason pick the program to start. An exception thrown here is caught in
// RunStateMachine, where HandleException chooses the next state.
void Bootstrap::PerformRestart() {
    InstallerCommandLine commandLine(GetInstallerCommandLine());
    commandLine.SetCommandVersion(1);
    // A path that is not known leaves the copy's own value in place, and a run installed from the
    // network sets neither.
    if (locator->GetInstallSource() != kInstallFromNetwork) {
        const std::string tome = locator->GetInstallerTomePath();
        if (!tome.empty())
            commandLine.SetTomePath(tome);
        const std::string media = locator->GetMediaFolder();
        if (!media.empty())
            commandLine.SetMediaDir(media);
    }
    // ResolveEmbeddedDataAndSession prefers a session and metadata from the command line, so the
    // new process continues this session instead of generating one. It also takes the metadata as
    // given, so text already in Base64 is not encoded twice.
    if (!sessionHash.empty())
        commandLine.SetSession(sessionHash);
    if (!embeddedData.empty())
        commandLine.SetMetadata(embeddedData);
    commandLine.SetMode(IsSetupMode() ? "setup" : "launcher");
    const std::string language = locator->GetCurrentLanguage();
    if (!language.empty())
        commandLine.SetLocale(language);
    if (!locator->region.empty())
        commandLine.SetRegion(locator->region);

    std::string path;
    bool elevate = false;
    switch (restartReason) {
        case RESTART_ELEVATE:
            // An elevated run that still asks for elevation would only restart itself again, so it
            // ends in an error. A disabled secondary logon is reported ahead of the missing admin
            // rights.
            if (GetInstallerOptions().elevated || !CanElevate()) {
                if (!IsSecondaryLogonEnabled())
                    throw BootstrapperException(kSecondaryLogonCode);
                throw BootstrapperException(SettingsReader::Instance()->IsCalyxorTool()
                                                ? kAdminRequiredToolCode
                                                : kAdminRequiredCode);
            }
            commandLine.SetElevated(true);
            controller->SetStayInvisible(true);
            path = locator->bundlePath;
            elevate = true;
            break;
        case RESTART_RUN_ORIGINAL:
            path = !locator->processPath.empty() ? locator->processPath : locator->bundlePath;
            commandLine.SetMfilUrl(updateHandler->GetMfilUrl());
            commandLine.SetLatestVersion(updateHandler->GetLatestVersion());
            break;
        // The setup program is told the path that RESTART_RUN_ORIGINAL would start, chosen by the
        // same rule: processPath, or bundlePath when that is empty.
        case RESTART_RUN_SETUP:
            path = locator->GetSetupAppPath();
            commandLine.SetProcessPath(!locator->processPath.empty() ? locator->processPath
                                                                     : locator->bundlePath);
            break;
        default:
            break;
    }

    // The check above skips secondary logon when elevation looks possible, so a failed elevated
    // launch tests it here to give the more exact error.
    if (!Respawn(path, commandLine, elevate)) {
        throw BootstrapperException(elevate && !IsSecondaryLogonEnabled() ? kSecondaryLogonCode
                                                                          : kRespawnFailedCode);
    }
    // Reached only after a successful launch; the main loop then takes STATE_EXITING, the one
    // state the table allows after this one.
    SetPendingState(STATE_EXITING);
}

bool Bootstrap::Respawn(const std::string& path, const InstallerCommandLine& commandLine,
                        bool elevate) {
    std::vector<std::string> arguments;
    commandLine.BuildArguments(&arguments);
    std::ostringstream printed;
    WriteArgumentList(printed, arguments);
    OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_INFO)
        << "Respawning bootstrapper: path=" << path << " elevate=" << (elevate ? "1" : "0")
        << " arguments=" << printed.str();

    Corvalen::Process::LaunchOptions options;
    // The list is moved out here, so the log statement that prints it has to stay above.
    options.arguments = std::move(arguments);
    options.mode = elevate ? Corvalen::Process::kModeElevated : Corvalen::Process::kModeAsCaller;
    return Corvalen::Process::LaunchApplication(path.c_str(), &options, nullptr);
}

}  // namespace Bootstrapper
