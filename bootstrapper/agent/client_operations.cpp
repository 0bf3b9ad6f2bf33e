// The agent glue's operations on the desktop application: the two queries about its state, its
// update and repair, the two registrations and the install. The launch is in client_launch.cpp.
#include <cstdlib>
#include <string>

#include "agent/json/document.h"
#include "agent/json/writer.h"
#include "agent/manager/agent_manager_impl.h"
#include "agent/operations/game_resource.h"
#include "agent/operations/operation.h"
#include "agent/operations/operation_types.h"
#include "agent/protocol/game_data.h"
#include "agent/protocol/product_records.h"
#include "bootstrapper/agent/agent_manager.h"
#include "bootstrapper/agent/glue_log.h"
#include "core/lock/mutex.h"
#include "core/string/path.h"

namespace Bootstrapper {
namespace {

// The register result that means the agent waits for the patch service.
constexpr int32_t kRegisterWaitingResult = Agent::kProgressRegisterResult;

// The build number of a local version: the leading decimal number (optional sign) after its
// last "."; false when it has no "."; 0 when no digits follow.
bool LastVersionPart(const std::string& version, int64_t* build) {
    const size_t dot = version.rfind('.');
    if (dot == std::string::npos)
        return false;
    const char* text = version.c_str() + dot + 1;
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > INT32_MAX)
            break;  // more than any build; it cannot equal the current one
    }
    *build = negative ? -value : value;
    return true;
}

// "folder" joined with "name", one separator between them.
std::string JoinPath(const std::string& folder, const std::string& name) {
    std::string joined(folder.size() + name.size() + 2, '\0');
    Corvalen::File::CombinePath(joined.data(), static_cast<int32_t>(joined.size()), folder.c_str(),
                                name.c_str());
    joined.resize(std::char_traits<char>::length(joined.c_str()));
    return joined;
}

}  // namespace

Agent::Scoped<Agent::GameResource> AgentManager::ProductResource() {
    if (!agentClient)
        return Agent::Scoped<Agent::GameResource>();
    return agentClient->GetGameResource(productUid);
}

bool AgentManager::IsProductDataSettled(const Agent::Scoped<Agent::GameResource>& resource) {
    if (resource->IsFirstReportPending())
        return false;
    const Agent::Scoped<Agent::PolicyHandler>& policies = agentClient->GetPolicyHandler();
    if (!policies)
        return true;
    std::lock_guard<Corvalen::Lock::Mutex> hold(policies->GetMutex());
    const Agent::Scoped<Agent::Policy> policy = policies->FindPolicy(resource->GetGameDataKey());
    return !policy || (!policy->Triggered() && !policy->InFlight());
}

// ---- queries -----------------------------------------------------------------------------------

bool AgentManager::IsClientKnown(EngineWindow* window) {
    const Agent::Scoped<Agent::GameResource> resource = ProductResource();
    if (!resource)
        return false;
    while (!window->IsQuitRequested()) {
        if (IsProductDataSettled(resource) && !IsRegisterActive(resource))
            break;
        if (clientRecord.Wait(kRecordWaitStepMs))
            ThrowIfAgentError(clientRecord);
    }
    return resource->GetGameData()->GetServerData()->installed;
}

bool AgentManager::IsClientCurrent(EngineWindow* window) {
    const Agent::Scoped<Agent::GameResource> resource = ProductResource();
    if (!resource)
        return false;

    // A version check already under way is waited for too, so that the versions read below
    // are its finished result rather than a record it is still filling.
    Agent::Scoped<Agent::Operation> version = resource->FindOperation(Agent::OPTYPE_VERSION);
    const bool versionRunning = version && version->GetState() != Agent::OPSTATE_COMPLETE;
    const bool settled = IsProductDataSettled(resource);
    if (!settled || versionRunning ||
        resource->GetGameData()->GetServerData()->currentVersion == 0) {
        if (!versionRunning) {
            version = resource->GetOrCreateOperation(Agent::OPTYPE_VERSION);
            if (const Agent::Scoped<Agent::PolicyHandler>& policies = version->GetPolicyHandler())
                policies->TriggerNow(version->GetRequestKey());
        }
        version = resource->FindOperation(Agent::OPTYPE_VERSION);
        while (version && !window->IsQuitRequested() &&
               version->GetState() != Agent::OPSTATE_COMPLETE) {
            if (clientRecord.Wait(kRecordWaitStepMs))
                ThrowIfAgentError(clientRecord);
        }
    }

    const Agent::Scoped<Agent::ServerData> data = resource->GetGameData()->GetServerData();
    int64_t build = 0;
    if (!LastVersionPart(data->localVersion, &build))
        return false;
    return build != 0 && build == data->currentVersion;
}

bool AgentManager::IsRegisterActive(const Agent::Scoped<Agent::GameResource>& resource) const {
    if (!resource)
        return false;
    const Agent::Scoped<Agent::Operation> operation =
        resource->FindOperation(Agent::OPTYPE_REGISTER);
    return operation && operation->GetState() != Agent::OPSTATE_COMPLETE;
}

bool AgentManager::IsLaunchActive() {
    const Agent::Scoped<Agent::GameResource> resource = ProductResource();
    if (!resource)
        return false;
    const Agent::Scoped<Agent::Operation> operation =
        resource->FindOperation(Agent::OPTYPE_GAME_SESSION);
    return operation && operation->GetState() != Agent::OPSTATE_COMPLETE;
}

bool AgentManager::IsInstallActive() {
    const Agent::Scoped<Agent::GameResource> resource = ProductResource();
    if (!resource)
        return false;
    const Agent::Scoped<Agent::Operation> operation =
        resource->FindOperation(Agent::OPTYPE_INSTALL);
    return operation && operation->GetState() != Agent::OPSTATE_COMPLETE;
}

// ---- update and repair -------------------------------------------------------------------------

void AgentManager::UpdateClient(EngineWindow* window) {
    ResetClientRecord();
    clientProgress.store(0.0);
    OSTV_LOG(GlueLog(), ostv::log::LEVEL_DEBUG) << "Performing client update";
    if (agentClient)
        agentClient->StartInstall(productUid, true);
    const uint32_t zone = clientInstallKind == 1   ? ZONE_UPDATECLIENT_DISC
                          : clientInstallKind == 2 ? ZONE_UPDATECLIENT_WEB
                                                   : ZONE_UPDATECLIENT;
    TrackProgress(window, zone, clientRecord, clientProgress);
}

void AgentManager::RepairClient(EngineWindow* window) {
    ResetClientRecord();
    clientProgress.store(0.0);
    OSTV_LOG(GlueLog(), ostv::log::LEVEL_DEBUG) << "Performing client update";
    if (agentClient)
        agentClient->StartRepair(productUid, true);
    TrackProgress(window, ZONE_UPDATECLIENT, clientRecord, clientProgress);
}

// ---- registrations -----------------------------------------------------------------------------

void AgentManager::SendInstallRequest(EngineWindow* window, const std::string& folder) {
    ResetClientRecord();
    json::Object instructions = json::NewObject();
    // The agent reads these keys exactly as they are written here.
    instructions["install_dir"] = folder;
    instructions["instuctions_patch_url"] = locator->GetPatchUrl(productUid);
    instructions["instruction_product"] = "QRDS";
    instructions["primary_locale_hint"] = locator->GetCurrentLanguage();
    std::string text;
    json::Writer::Write(instructions, text);
    if (agentClient)
        agentClient->Register(productUid, text);

    while (!window->IsQuitRequested() && !clientRecord.Read().finished) {
        // An error stays in the record: the next operation that resets it discards it.
        if (clientRecord.Wait(kRecordWaitStepMs) && clientRecord.Code() != 0)
            return;
    }
}

void AgentManager::SendPatchRequest(EngineWindow* window) {
    ResetClientRecord();
    if (agentClient) {
        agentClient->RegisterWithInstructions(productUid, locator->GetPatchUrl("patch"),
                                              locator->GetCurrentLanguage(), "", "", productUid);
    }
    while (!window->IsQuitRequested() && !clientRecord.Read().finished) {
        if (!clientRecord.Wait(kRecordWaitStepMs))
            continue;
        const ProgressRecord::Fields fields = clientRecord.Read();
        if (fields.result == kRegisterWaitingResult)
            window->SetUpdateWaiting(true);
        if (fields.code != 0)
            return;  // the indication stays on with the error
    }
    window->SetUpdateWaiting(false);
}

// ---- install -----------------------------------------------------------------------------------

void AgentManager::InstallClient(EngineWindow* window, const std::string& patchUrl,
                                 const std::string& locale, const std::string& region,
                                 bool automaticAnswer, const std::string& archivePath) {
    ResetClientRecord();
    clientProgress.store(0.0);
    SimpleInstallContext* context = nullptr;
    {
        std::lock_guard<std::mutex> hold(contextLock);
        if (installContext)
            throw AgentException(kInstallInProgressAgentCode);
        installContext =
            std::make_unique<SimpleInstallContext>(agentClient.get(), window, productUid, patchUrl,
                                                   productUid, locale, region, archivePath);
        context = installContext.get();
    }
    // The context lives until this manager goes, so the pointer stays good below.
    const bool added = agentClient && agentClient->AddInstallContext(context);
    context->AddLanguage(locale);
    if (automaticAnswer) {
        context->SetInstallLocation(JoinPath(locator->GetOstravelFolder(), "Ostravel"));
        context->SetCreateShortcut(true);
        context->ConfirmInstall();
    }
    if (!added) {
        // The client refuses a second context for the product and one for a product the agent
        // knows already; no install starts, so there is nothing to wait for.
        OSTV_LOG(GlueLog(), ostv::log::LEVEL_WARNING)
            << "The agent client did not take the install of " << productUid
            << ": it is known to the agent already or no agent client runs.";
        return;
    }
    context->WaitForInstallForm(clientRecord);

    uint32_t zone = ZONE_INSTALLCLIENT_WEB;
    clientInstallKind = 2;
    if (!archivePath.empty()) {
        clientInstallKind = 1;
        zone = ZONE_INSTALLCLIENT_DISC;
    }
    TrackProgress(window, zone, clientRecord, clientProgress);
}

}  // namespace Bootstrapper
