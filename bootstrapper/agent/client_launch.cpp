// The agent glue's launch of the desktop application: its command line for an install or a
// launch, and the launch through the agent with its bounded wait.
#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "agent/manager/agent_manager_impl.h"
#include "bootstrapper/agent/agent_manager.h"
#include "bootstrapper/agent/glue_log.h"
#include "bootstrapper/cmdline/app_command_line.h"
#include "bootstrapper/errors/error_printers.h"
#include "bootstrapper/settings/settings_reader.h"

namespace Bootstrapper {
namespace {

// This code lies inside the failure range declared below it, so it has to be tested before that
// range.
constexpr int32_t kLaunchConflictAgentCode = 2410;
constexpr int32_t kFirstLaunchFailureAgentCode = 2100;
constexpr int32_t kLastLaunchFailureAgentCode = 3003;

// Trailing spaces, tabs and backslashes removed.
std::string TrimTrailing(std::string text) {
    // The test for empty comes first because back() on an empty string is undefined. A text made
    // up only of these characters ends up empty, and forward slashes stay.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\\'))
        text.pop_back();
    return text;
}

bool IsCalyxorTool() {
    return SettingsReader::Instance()->IsCalyxorTool();
}

std::string ArgumentListText(const std::vector<std::string>& arguments) {
    std::ostringstream text;
    WriteArgumentList(text, arguments);
    return text.str();
}

}  // namespace

// Both options belong to a run that has an install context; without one the line is left as it
// was. This applies to tools as well as games.
void AgentManager::ApplySetLanguageAndRegion(AppCommandLine& line) {
    bool hasContext = false;
    {
        // The lock covers only the look at the pointer, so the locator is asked without holding
        // it.
        std::lock_guard<std::mutex> hold(contextLock);
        hasContext = installContext != nullptr;
    }
    if (!hasContext)
        return;
    line.SetSetLanguage(locator->GetCurrentLanguage());
    const std::string region = locator->GetRegion();
    if (!region.empty())
        line.SetSetRegion(region);
}

// Call this last, after all setters: parsing into the same line is what lets a given
// "--setlanguage=frFR" replace an enUS set earlier. Only arguments the setup program did not
// recognise are passed on.
std::vector<std::string> AgentManager::FinishArguments(AppCommandLine& line) {
    // The setup program's own arguments come last, so that they override the engine's values.
    line.ParseArguments(setupCommandLine.GetUnrecognizedArguments());
    std::vector<std::string> arguments;
    line.BuildArguments(&arguments);
    return arguments;
}

std::vector<std::string> AgentManager::BuildInstallArguments() {
    AppCommandLine line;
    if (!IsCalyxorTool()) {
        line.SetInstall(true);
        line.SetGame(locator->GetProductUid());
        line.SetInstallLocale(locator->GetCurrentLanguage());
        const std::string region = locator->GetRegion();
        if (!region.empty())
            line.SetInstallRegion(region);
        // Source 1 means a torrent install and 0 a disk install. Any other value adds neither
        // option, and then no tome path or media version either.
        const int32_t source = locator->GetInstallSource();
        if (source == 1) {
            line.SetTorrentInstall(true);
        } else if (source == 0) {
            line.SetDiskInstall(true);
            line.SetTomePath(TrimTrailing(locator->IsDiscMedia()
                                              ? locator->GetMediaFolder()
                                              : locator->GetInstallerTomePath()));
            const std::string version = locator->GetMediaInstallVersion();
            if (!version.empty())
                line.SetMajorInstallVersion(version);
        }
        // Tested outside the source branches, so an encrypted tome is marked whatever the install
        // source is.
        if (locator->GetTomeKind() == 2)
            line.SetEncrypted(true);
    }
    ApplySetLanguageAndRegion(line);
    // This stands outside the tool check on purpose: a tool also gets the detected region and
    // country, each only when it is not empty.
    const qva::GeoIpInfo where = locator->GetGeoIpInfo();
    if (!where.region.empty())
        line.SetDetectedRegion(where.region);
    if (!where.country.empty())
        line.SetDetectedCountry(where.country);

    std::vector<std::string> arguments = FinishArguments(line);
    // Added after the line has been built because it is a plain name=value argument and not an
    // option of AppCommandLine, so it always ends the list.
    const std::string metadata = TrimTrailing(locator->GetExternalMetadata());
    if (!metadata.empty())
        arguments.push_back("Client.ExternalMetadata=" + metadata);
    return arguments;
}

std::vector<std::string> AgentManager::BuildLaunchArguments() {
    AppCommandLine line;
    if (!IsCalyxorTool()) {
        // The first folder that is not empty wins, and trimming happens after the choice. A path
        // of nothing but spaces therefore still counts as given.
        std::string path = setupCommandLine.GetOptions().gamePath;
        if (path.empty())
            path = locator->GetProcessFolder();
        if (path.empty())
            path = locator->GetBundleFolder();
        line.SetGamePath(TrimTrailing(path));
        line.SetGame(locator->GetProductUid());
    }
    ApplySetLanguageAndRegion(line);
    return FinishArguments(line);
}

void AgentManager::LaunchClientViaAgent(EngineWindow* window, bool forInstall,
                                        const std::string& binaryType) {
    if (forInstall)
        LaunchClientToInstall(window, binaryType);
    else
        LaunchClientToLaunch(window, binaryType);
}

void AgentManager::LaunchClientToInstall(EngineWindow* window, const std::string& binaryType) {
    OSTV_LOG(GlueLog(), ostv::log::LEVEL_INFO)
        << "Agent launching client to install " << locator->GetProductUid();
    LaunchViaAgent(window, BuildInstallArguments(), binaryType);
}

void AgentManager::LaunchClientToLaunch(EngineWindow* window, const std::string& binaryType) {
    OSTV_LOG(GlueLog(), ostv::log::LEVEL_INFO)
        << "Agent launching client to launch " << locator->GetProductUid();
    LaunchViaAgent(window, BuildLaunchArguments(), binaryType);
}

void AgentManager::LaunchViaAgent(EngineWindow* window, const std::vector<std::string>& arguments,
                                  const std::string& binaryType) {
    OSTV_LOG(GlueLog(), ostv::log::LEVEL_INFO)
        << "Launching Calyxor: arguments=" << ArgumentListText(arguments);
    // The reset has to come before the request. A finished flag or error from an earlier run would
    // end the wait at once, and a reset after the request could wipe out a quick answer.
    ResetClientRecord();
    // Without a client nothing is sent, but the wait below still runs until the record changes,
    // the user quits or the time is up.
    if (agentClient)
        agentClient->LaunchGame(productUid, binaryType, arguments);

    // The agent reports the game running, or an error; an agent that does neither (it hangs,
    // or lost the request) must not hold the run for ever, and a user who quits is not kept.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(launchWaitLimitMs);
    ProgressRecord::Fields fields = clientRecord.Read();
    while (!fields.finished && fields.code == 0) {
        // A quit returns normally, without an exception, so a plain return does not prove that the
        // launch succeeded.
        if (window->IsQuitRequested()) {
            OSTV_LOG(GlueLog(), ostv::log::LEVEL_INFO)
                << "Stopped waiting for Ostravel to launch: the user asked to quit.";
            return;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remaining time is cut to whole milliseconds, so less than one millisecond left
        // already counts as expired.
        if (left.count() <= 0) {
            OSTV_LOG(GlueLog(), ostv::log::LEVEL_ERROR)
                << "Ostravel did not launch within " << launchWaitLimitMs << " ms.";
            throw BootstrapperException(kLaunchFailedCode);
        }
        // Each wait is capped at one step so that a quit is noticed soon even when the record
        // stays silent, and at the time left so that the deadline is not overrun. The value is
        // positive here, which keeps the cast to unsigned sound.
        clientRecord.Wait(static_cast<uint32_t>(
            std::min<int64_t>(left.count(), static_cast<int64_t>(kRecordWaitStepMs))));
        fields = clientRecord.Read();
    }

    // The code and the finished flag come from the same read, so the decisions below judge one
    // consistent state even if the agent reports again meanwhile.
    const int32_t code = fields.code;
    // This goes first because 2410 also lies between 2100 and 3003 and would otherwise be thrown
    // as an ordinary launch failure.
    if (code == kLaunchConflictAgentCode) {
        OSTV_LOG(GlueLog(), ostv::log::LEVEL_ERROR)
            << "Failed to launch Ostravel due to conflict: " << code;
        throw BootstrapperException(kLaunchBusyCode);
    }
    // These codes fail the launch even when the record is finished.
    if ((code >= kFirstLaunchFailureAgentCode && code <= kLastLaunchFailureAgentCode) ||
        code == 1 || code == 2) {
        OSTV_LOG(GlueLog(), ostv::log::LEVEL_ERROR)
            << "Failed to launch Ostravel via agent: " << code;
        throw BootstrapperException(kLaunchFailedCode);
    }
    // Only a code outside the list gets here unfinished, such as 3004. With the same code and a
    // finished record the launch counts as successful.
    if (!fields.finished) {
        OSTV_LOG(GlueLog(), ostv::log::LEVEL_INFO)
            << "Failed to launch Ostravel due to ongoing operations (or unknown).";
        throw BootstrapperException(kLaunchFailedCode);
    }
    OSTV_LOG(GlueLog(), ostv::log::LEVEL_INFO) << "Ostravel launched successfully.";
}

}  // namespace Bootstrapper
