// The state handlers of the bootstrap: the environment check, the agent's install, start,
// check and update, and the desktop application's check, update, install and launch. Each runs
// on the "Bootstrapper" thread when its state becomes current and ends by setting the next
// pending state or by throwing BootstrapperException for the recovery rules.
#include <memory>
#include <mutex>
#include <string>

#include "bootstrapper/agent/agent_manager.h"
#include "bootstrapper/agent/locator_view.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/cmdline/installer_command_line.h"
#include "bootstrapper/log/log.h"
#include "bootstrapper/platform/platform.h"
#include "bootstrapper/platform/preferences.h"
#include "bootstrapper/settings/settings.h"
#include "bootstrapper/settings/settings_reader.h"
#include "bootstrapper/update/update_handler.h"
#include "core/process/process_info.h"
#include "core/string/ascii.h"

namespace Bootstrapper {
namespace {

ostv::log::LogSource& Main() {
    return ostv::log::MainSource();
}

struct InstanceCount {
    int32_t others = 0;  // copies started before this one
    int32_t self = 0;
};

// Only a copy started before this one counts: of two copies started close together, the later
// one gives way and the first goes on, whichever of them checks first.
void CountOtherInstance(const char* /*bundlePath*/, int32_t pid, void* user) {
    auto* count = static_cast<InstanceCount*>(user);
    if (pid != count->self && IsProcessStartedBefore(pid, count->self))
        ++count->others;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/' || folder.back() == '\\')
        return folder + name;
    return folder + "/" + name;
}

}  // namespace

AgentManager& Bootstrap::Agent() {
    if (!agentManager) {
        auto made = std::make_unique<AgentManager>(MakeLocatorView(locator));
        std::lock_guard<std::mutex> hold(agentManagerLock);
        agentManager = std::move(made);
        if (agentInterrupted)
            agentManager->Interrupt();
    }
    return *agentManager;
}

void Bootstrap::InterruptAgent() {
    std::lock_guard<std::mutex> hold(agentManagerLock);
    agentInterrupted = true;
    if (agentManager)
        agentManager->Interrupt();
}

void Bootstrap::CheckEnvironment() {
    const InstallerOptions& options = GetInstallerOptions();
    if (!locator->hasProcessPath && IsSetupMode() && !options.elevated &&
        !Settings::Instance().usesGameMap) {
        InstanceCount count;
        count.self = Corvalen::Process::GetProcessId();
        if (!Corvalen::Process::EnumerateProcessesByBundlePath(locator->bundleName.c_str(),
                                                               &CountOtherInstance, &count)) {
            OSTV_LOG(Main(), ostv::log::LEVEL_ERROR)
                << "Failed to check if another instance of bootstrapper is running. Shutting "
                   "down...";
            SetPendingState(STATE_EXITING);
            return;
        }
        if (count.others > 0) {
            OSTV_LOG(Main(), ostv::log::LEVEL_WARNING)
                << "Another instance of bootstrapper is running. Shutting down...";
            SetPendingState(STATE_EXITING);
            if (!locator->ostravelFolderGiven)
                throw BootstrapperException(kAnotherInstanceCode);
            return;
        }
    }

    bool needsElevation = false;
    for (const auto& [path, depth] : locator->GetPermissionCheckFolders()) {
        OSTV_LOG(Main(), ostv::log::LEVEL_DEBUG)
            << "Checking permissions on path: " << path << " depth=" << depth;
        needsElevation = CheckPermissions(path, depth);
        if (needsElevation)
            break;
    }

    if (!locator->hasProcessPath && IsSetupMode()) {
        if (NeedsElevation()) {
            TriggerRestart(RESTART_ELEVATE);
            return;
        }
        OSTV_LOG(Main(), ostv::log::LEVEL_DEBUG)
            << "Elevation is unnecessary. The current user is an administrator.";
    }
    if (needsElevation)
        TriggerRestart(RESTART_ELEVATE);
    else
        SetPendingState(STATE_RUN_AS_TEMPORARY);
}

void Bootstrap::ExtractAgent() {
    const InstallerOptions& options = GetInstallerOptions();
    bool download = false;
    if (updateHandler->IsAgentMissing()) {
        OSTV_LOG(Main(), ostv::log::LEVEL_INFO) << "Agent is missing. Will download Agent.";
        download = true;
    } else if (IsSetupMode() && updateHandler->IsAgentOutdated()) {
        OSTV_LOG(Main(), ostv::log::LEVEL_INFO)
            << "The installed agent is older than the one remotely available. Will download "
               "Agent.";
        download = true;
    } else if (controller->IsQuitRequested()) {
        return;  // the version query stopped for the quit: nothing is known of the agent
    } else {
        recovery.agentReady = true;
    }
    if (download) {
        OSTV_LOG(Main(), ostv::log::LEVEL_DEBUG) << "Checking patch service for agent updates.";
        updateHandler->CheckVersion(options.mfilUrl, options.latestVersion);
        if (controller->IsQuitRequested())
            return;  // the version query stopped for the quit
        recovery.agentReady = updateHandler->InstallAgent(recovery.verifyAgentInstall);
        recovery.agentUpdateWanted = true;
        if (controller->IsQuitRequested())
            return;  // the install stopped for the quit; nothing is to start
        if (!recovery.agentReady) {
            // Every attempt wrote an agent that failed its check and was taken away again: there
            // is no agent of this install to start, and one left from before is not the one the
            // run set out to install.
            OSTV_LOG(Main(), ostv::log::LEVEL_ERROR)
                << "The agent could not be installed; nothing is started.";
            throw BootstrapperException(kAgentExtractionIncompleteCode);
        }
    }

    if (!AreImageFileExecutionOptionsValid() && NeedsElevation() && !options.elevated) {
        OSTV_LOG(Main(), ostv::log::LEVEL_INFO)
            << "Elevation required: Restarting to fix Image File Execution options.";
        TriggerRestart(RESTART_ELEVATE);
        return;
    }
    SetPendingState(STATE_START_AGENT);
}

void Bootstrap::StartAgent() {
    Agent().StartAgent(GetInstallerOptions().transport, sessionHash);
    SetPendingState(STATE_CHECK_AGENT);
}

void Bootstrap::CheckAgent() {
    SetPendingState(STATE_UPDATE_AGENT);
    AgentManager& agent = Agent();
    if (!agent.IsAgentReached()) {
        // An agent that could not be started or reached reports no user: its launch error
        // (agent code 1 or 2, which the recovery turns into error 92) names the cause, not an
        // agent of another user. A quit ended the connection: nothing to report.
        if (controller->IsQuitRequested())
            return;
        agent.ThrowIfAgentError(agent.GetAgentRecord());
    }
    if (AgentRunsAsUser(agent.GetAgentUserId(), GetCurrentUserIdText()))
        return;
    // An agent that cannot say who it runs as is not trusted with this user's files either.
    OSTV_LOG(Main(), ostv::log::LEVEL_WARNING)
        << "Agent is running as another user. We can't safely perform work with agent. Shutting "
           "down...";
    SetPendingState(STATE_EXITING);
    if (!locator->ostravelFolderGiven)
        throw BootstrapperException(kAgentOtherUserCode);
}

void Bootstrap::UpdateAgent() {
    if (recovery.agentUpdateWanted && !agentUpdateStarted) {
        agentUpdateStarted = true;
        Agent().UpdateAgent(controller);
    }
    SetPendingState(STATE_CHECK_CLIENT);
}

void Bootstrap::WriteLocalePreferences() {
    const std::string uid = locator->GetProductUid();
    const std::string group =
        uid.empty() ? std::string(kPreferenceGroup) : std::string(kPreferenceGroup) + "\\" + uid;
    SetPreference(group, "Locale", locator->GetCurrentLanguage());
    SetPreference(group, "Region", locator->GetPatchRegion());
}

void Bootstrap::CheckPreExistingClient() {
    AgentManager& agent = Agent();
    if (agent.IsClientKnown(controller)) {
        if (agent.IsClientCurrent(controller)) {
            EngineWindow* window = controller;
            controller->PostTask([window] {
                window->SetRequestedUiState(UISTATE_RUNNING_INSTALL_PROGRESS);
                window->PostTask([window] { window->SetProgressZone(ZONE_UPDATECOMPLETE, 1.0f); });
            });
            SetPendingState(STATE_LAUNCH_CLIENT);
        } else {
            updateFormWanted.store(true);
            SetPendingState(STATE_UPDATE_CLIENT);
        }
        return;
    }
    if (unregisteredChecked) {
        updateFormWanted.store(true);
        SetPendingState(STATE_INSTALL_CLIENT);
    } else {
        SetPendingState(STATE_CHECK_UNREGISTERED_CLIENT);
    }
}

void Bootstrap::UpdateClient() {
    WriteLocalePreferences();
    bool formAnswered = true;
    if (updateFormWanted.load() && !shortcutChecked.load()) {
        EngineWindow* window = controller;
        controller->PostTask([window] { window->DisplayUpdateForm(); });
        OSTV_LOG(Main(), ostv::log::LEVEL_DEBUG)
            << "Waiting for user to finish update configuration.";
        formAnswered = WaitForAnswer([this] { return updateConfirmed.load(); });
    }
    if (!formAnswered) {
        // The user closed the update form: nothing is updated, and the main loop ends on the
        // quit flag.
        OSTV_LOG(Main(), ostv::log::LEVEL_DEBUG)
            << "The update form was closed without an answer. The update does not start.";
        return;
    }
    EngineWindow* window = controller;
    controller->PostTask(
        [window] { window->SetRequestedUiState(UISTATE_RUNNING_INSTALL_PROGRESS); });
    if (!recovery.clientUpdateStarted) {
        recovery.clientUpdateStarted = true;
        Agent().UpdateClient(controller);
    } else {
        OSTV_LOG(Main(), ostv::log::LEVEL_DEBUG) << "Already updated client. Skipping update";
    }
    controller->SetProgressZone(ZONE_UPDATECOMPLETE, 0.0f);
    SetPendingState(STATE_LAUNCH_CLIENT);
}

void Bootstrap::LaunchClient() {
    if (GetInstallerOptions().launch == 0) {
        SetPendingState(STATE_EXITING);
        return;
    }
    WriteLocalePreferences();

    // Repair first when both were asked for; a quit with neither returns without a pending
    // state, and the main loop ends on the quit flag.
    OSTV_LOG(Main(), ostv::log::LEVEL_DEBUG) << "Waiting for user to launch or repair.";
    if (!WaitForAnswer([this] { return repairRequested.load() || launchRequested.load(); }))
        return;

    if (repairRequested.load()) {
        repairRequested.store(false);
        EngineWindow* window = controller;
        controller->PostTask([window] {
            window->SetRequestedUiState(UISTATE_RUNNING_INSTALL_PROGRESS);
            window->PostTask([window] { window->SetProgressZone(ZONE_UPDATECLIENT, 0.0f); });
        });
        Agent().RepairClient(controller);
        SetPendingState(STATE_UPDATE_CLIENT);
        return;
    }

    controller->SetProgressZone(ZONE_DONE, 0.0f);
    const bool forInstall = IsSetupMode() && !Settings::Instance().usesGameMap;
    Agent().LaunchClientViaAgent(controller, forInstall, GetSelectedListItem());
    controller->SetProgressZone(ZONE_DONE, 1.0f);
    SetPendingState(STATE_EXITING);
}

void Bootstrap::CheckUnregisteredClient() {
    std::string folder;
    if (!IsSetupMode()) {
        if (locator->ostravelFolderGiven) {
            folder = GetInstallerOptions().clientDir;
            if (folder.empty())
                folder = JoinPath(locator->ostravelFolder, "Ostravel.app/Contents");
        } else if (SettingsReader::Instance()->IsCalyxorTool()) {
            folder =
                !locator->processFolder.empty() ? locator->processFolder : locator->bundleFolder;
        }
    }
    if (!folder.empty())
        Agent().SendInstallRequest(controller, folder);
    else
        Agent().SendPatchRequest(controller);
    unregisteredChecked = true;
    SetPendingState(STATE_CHECK_CLIENT);
}

void Bootstrap::InstallClient() {
    const std::string locale = locator->GetCurrentLanguage();
    const std::string region = Corvalen::String::Ascii::ToLower(locator->GetPatchRegion());
    WriteLocalePreferences();
    std::string archive;
    const std::string setupArchivePath = locator->GetSetupArchivePath();
    if (locator->SetupArchiveHasClient() && !setupArchivePath.empty())
        archive = setupArchivePath;
    Agent().InstallClient(controller, locator->GetPatchUrl("patch"), locale, region,
                          locator->ostravelFolderGiven, archive);
    controller->SetProgressZone(ZONE_UPDATECOMPLETE, 0.0f);
    SetPendingState(STATE_LAUNCH_CLIENT);
}

}  // namespace Bootstrapper
