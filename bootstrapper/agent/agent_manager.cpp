// The agent glue: construction and destruction, the agent's start and self-update, progress
// tracking with its error and impediment rules, the install form's answers and the listener
// callbacks. The operations on the desktop application are in client_operations.cpp and
// client_launch.cpp.
#include "bootstrapper/agent/agent_manager.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <system_error>
#include <utility>

#include "agent/connection/agent_server.h"
#include "agent/manager/agent_manager_impl.h"
#include "agent/operations/operation_types.h"
#include "agent/protocol/product_records.h"
#include "bootstrapper/agent/glue_log.h"
#include "bootstrapper/errors/error_code.h"
#include "core/string/ascii.h"
#include "core/time/time.h"

namespace Bootstrapper {

ostv::log::LogSource& GlueLog() {
    static ostv::log::LogSource source("BSAgentManager", 1, 0);
    return source;
}

namespace {

// The source exists from static initialisation on, as every log source of the program.
[[maybe_unused]] const ostv::log::LogSource& g_glueLog = GlueLog();

bool IsImpediment(int32_t code) {
    return code >= kFirstImpedimentCode && code <= kLastImpedimentCode;
}

// A number of milliseconds from the environment variable `name`; false when it is not set or
// not a whole decimal number.
bool ReadMillisecondsVariable(const char* name, uint32_t* ms) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return false;
    const char* end = text + std::strlen(text);
    const auto [at, error] = std::from_chars(text, end, *ms);
    return error == std::errc() && at == end;
}

// The test seams of the agent's waits (see the header): shorter waits for runs of the whole
// program against a stand-in that stalls.
void ApplyTimingVariables(Agent::AgentServer& server) {
    uint32_t ms = 0;
    if (ReadMillisecondsVariable(kAgentWaitVariable, &ms) && ms > 0) {
        Agent::AgentWaitTiming timing;
        timing.limitMs = ms;
        timing.finalProbeTimeoutMs = ms;
        timing.maxProbeTimeoutMs = std::min(timing.maxProbeTimeoutMs, ms);
        timing.firstProbeTimeoutMs = std::min(timing.firstProbeTimeoutMs, ms);
        server.GetStatusCheck().SetTimingForTesting(timing);
    }
    if (ReadMillisecondsVariable(kAgentRequestTimeoutVariable, &ms) && ms > 0)
        server.SetRequestTimeouts(std::min(ms, Agent::kAgentConnectTimeoutMs), ms);
}

}  // namespace

bool AgentRunsAsUser(const std::string& agentUserId, const std::string& currentUserId) {
    return !agentUserId.empty() && agentUserId == currentUserId;
}

AgentManager::AgentManager(std::shared_ptr<LocatorView> locator,
                           const InstallerCommandLine& setupCommandLine)
    : productUid(locator->GetProductUid()),
      locator(std::move(locator)),
      setupCommandLine(setupCommandLine) {}

AgentManager::~AgentManager() {
    if (agentClient) {
        // The policy thread notifies the listeners without a lock, so it is stopped (which also
        // says goodbye to a connected agent) before the listener list changes; and before the
        // install context goes, since that thread may call into the context until it stops.
        agentClient->Stop();
        agentClient->RemoveListener(this);
        agentClient.reset();
    }
    agentServer.Reset();
    std::lock_guard<std::mutex> hold(contextLock);
    installContext.reset();
}

bool AgentManager::IsProduct(const std::string& uid) const {
    return Corvalen::String::Ascii::EqualNoCase(uid, productUid);
}

// ---- the agent -------------------------------------------------------------------------------

void AgentManager::StartAgent(int32_t transportMode, const std::string& sessionHash) {
    std::lock_guard<std::mutex> hold(startMutex);
    OSTV_LOG(GlueLog(), ostv::log::LEVEL_DEBUG) << "Starting agent";

    if (!agentClient) {
        const std::string processPath = locator->GetProcessPath();
        Agent::Scoped<Agent::AgentServer> server = Agent::MakeScoped<Agent::AgentServer>(
            !processPath.empty() ? processPath : locator->GetBundlePath(),
            locator->GetCurrentLanguage(), "default", transportMode, sessionHash);
        ApplyTimingVariables(*server);
        if (serverHook)
            serverHook(*server);
        {
            // The client's constructor may connect already (its opt-in is sent at once on a
            // thread the core did not make): a quit must reach that connection too.
            std::lock_guard<std::mutex> hold(clientLock);
            agentServer = server;
            if (interrupted)
                server->Interrupt();
        }
        auto client = std::make_unique<Agent::AgentManagerImpl>(server, &layer);
        client->AddListener(this);  // also calls the registry's OnListenerAdded
        std::lock_guard<std::mutex> hold(clientLock);
        agentClient = std::move(client);
        if (interrupted)
            agentClient->Interrupt();
    }
    agentClient->Start();
    ResetAgentRecord();

    // Connects on this thread, launching the agent when nothing answers; a failure arrives as
    // OnError for target "agent" before the call returns.
    const std::string session = agentClient->GetAgentSession();
    const std::string userId = agentClient->GetAgentUserId();
    const Agent::Scoped<Agent::AgentServer>& server = agentClient->GetServer();
    agentReached.store(server && server->IsConnected());
    std::lock_guard<std::mutex> info(agentInfoLock);
    agentSession = session;
    agentUserId = userId;
}

void AgentManager::Interrupt() {
    std::lock_guard<std::mutex> hold(clientLock);
    if (interrupted)
        return;
    interrupted = true;
    OSTV_LOG(GlueLog(), ostv::log::LEVEL_INFO) << "Stopping every request to the agent: quit";
    if (agentClient)
        agentClient->Interrupt();
    else if (agentServer)
        agentServer->Interrupt();
}

Agent::AgentManager* AgentManager::GetAgentClient() const {
    return agentClient.get();
}

std::string AgentManager::GetAgentUserId() const {
    std::lock_guard<std::mutex> hold(agentInfoLock);
    return agentUserId;
}

std::string AgentManager::GetAgentSession() const {
    std::lock_guard<std::mutex> hold(agentInfoLock);
    return agentSession;
}

void AgentManager::UpdateAgent(EngineWindow* window) {
    agentProgress.store(0.0);
    ResetAgentRecord();
    if (agentClient)
        agentClient->UpdateAgent();
    TrackProgress(window, ZONE_UPDATEAGENT, agentRecord, agentProgress);
    if (agentClient)
        agentClient->SetBetaOptIn(true);
}

void AgentManager::TrackProgress(EngineWindow* window, uint32_t zone, ProgressRecord& record,
                                 const std::atomic<double>& progress) {
    OSTV_LOG(GlueLog(), ostv::log::LEVEL_DEBUG)
        << "Tracking agent progress for zone: " << ProgressZoneNameText(zone);
    while (!window->IsQuitRequested() && !record.Read().complete) {
        if (!record.Wait(kRecordWaitStepMs))
            continue;
        HandleImpediment(record);
        window->SetProgressZone(zone, static_cast<float>(progress.load()));
    }
}

void AgentManager::HandleImpediment(ProgressRecord& record) {
    const int32_t code = record.Code();
    if (IsImpediment(code)) {
        if (code != lastImpediment) {
            OSTV_LOG(GlueLog(), ostv::log::LEVEL_WARNING)
                << "Impediment received, but not handled: " << FormatAgentErrorCode(code);
            lastImpediment = code;
            impedimentSince = Corvalen::Time::GetTime();
        }
        return;
    }
    ThrowIfAgentError(record);
    if (lastImpediment != 0) {
        lastImpediment = 0;
        const float seconds = static_cast<float>(
            static_cast<double>(Corvalen::Time::GetTime() - impedimentSince) / 1e9);
        impedimentSince = 0;
        OSTV_LOG(GlueLog(), ostv::log::LEVEL_WARNING)
            << "Agent update impedimente resolved in " << std::setprecision(2) << seconds
            << " seconds";
    }
}

void AgentManager::ThrowIfAgentError(const ProgressRecord& record) {
    const ProgressRecord::Fields fields = record.Read();
    if (fields.code == 0)
        return;
    OSTV_LOG(GlueLog(), ostv::log::LEVEL_ERROR)
        << "Fatal error occurred while updating: " << fields.code;
    throw AgentException(fields.code, fields.details);
}

// ---- the install form's answers ----------------------------------------------------------------

void AgentManager::ConfirmInstall() {
    std::lock_guard<std::mutex> hold(contextLock);
    if (installContext)
        installContext->ConfirmInstall();
}

void AgentManager::SetInstallLocation(const std::string& path) {
    std::lock_guard<std::mutex> hold(contextLock);
    if (installContext)
        installContext->SetInstallLocation(path);
}

void AgentManager::SetCreateShortcut(bool create) {
    std::lock_guard<std::mutex> hold(contextLock);
    if (installContext)
        installContext->SetCreateShortcut(create);
}

void AgentManager::SetServerHookForTesting(std::function<void(Agent::AgentServer&)> hook) {
    serverHook = std::move(hook);
}

// ---- listener callbacks ------------------------------------------------------------------------

void AgentManager::OnRegisterResult(const std::string& uid, int32_t code) {
    if (Corvalen::String::Ascii::EqualNoCase(uid, kAgentUpdateUid)) {
        agentRecord.Change([code](ProgressRecord::Fields& f) { f.result = code; });
    } else if (IsProduct(uid)) {
        clientRecord.Change([code](ProgressRecord::Fields& f) { f.result = code; });
    }
}

void AgentManager::OnError(const Agent::AgentErrorData& error) {
    OSTV_LOG(GlueLog(), ostv::log::LEVEL_ERROR)
        << "Error reported by agent: target=" << error.target << " code=" << error.code
        << " message=" << error.message;
    const auto store = [&error](ProgressRecord::Fields& f) {
        f.code = error.code;
        f.details = error.details;
    };
    if (Corvalen::String::Ascii::EqualNoCase(error.target, kAgentTarget)) {
        agentRecord.Change(store);
        clientRecord.Change(store);
    } else if (Corvalen::String::Ascii::EqualNoCase(error.target, kAgentUpdateUid)) {
        agentRecord.Change(store);
    } else if (IsProduct(error.target)) {
        clientRecord.Change(store);
    }
}

void AgentManager::OnErrorResolved(const std::string& uid, int32_t code) {
    // The agent record keeps its error: only the product's can go away.
    if (IsProduct(uid))
        clientRecord.ClearCode(code);
}

void AgentManager::OnProgress(const std::string& uid, Agent::AgentOpType /*type*/,
                              const Agent::Scoped<Agent::InstallProgressInfo>& progress) {
    const double value = progress ? progress->progress : 0.0;
    if (Corvalen::String::Ascii::EqualNoCase(uid, kAgentUpdateUid)) {
        agentProgress.store(value);
        agentRecord.Signal();
    } else if (IsProduct(uid)) {
        clientProgress.store(value);
        clientRecord.Signal();
    }
}

void AgentManager::OnOperationStatus(const std::string& uid, Agent::AgentOpType type,
                                     Agent::OperationStatus status) {
    if (!IsProduct(uid) && !Corvalen::String::Ascii::EqualNoCase(uid, kUndeterminedUid))
        return;
    const bool launchActive =
        type == Agent::OPTYPE_GAME_SESSION && status == Agent::OPSTATUS_ACTIVE;
    const bool registrationEnded =
        type == Agent::OPTYPE_REGISTER && status == Agent::OPSTATUS_ENDED;
    if (launchActive || registrationEnded)
        clientRecord.Change([](ProgressRecord::Fields& f) { f.finished = true; });
}

void AgentManager::OnGameData(const std::string& uid,
                              const Agent::Scoped<Agent::GameData>& /*data*/) {
    if (IsProduct(uid))
        clientRecord.Signal();
}

void AgentManager::OnGameRemoved(const std::string& /*uid*/) {
    clientRecord.Signal();
}

void AgentManager::OnInstallComplete(const std::string& uid, bool /*newInstall*/) {
    const auto complete = [](ProgressRecord::Fields& f) { f.complete = true; };
    if (Corvalen::String::Ascii::EqualNoCase(uid, kAgentUpdateUid)) {
        agentRecord.Change(complete);
    } else if (IsProduct(uid)) {
        clientRecord.Change(complete);
    }
}

void AgentManager::OnInstallCompleteVersion(const std::string& uid,
                                            const std::string& /*version*/) {
    OnInstallComplete(uid, false);
}

void AgentManager::OnRepairComplete(const std::string& uid, bool /*success*/) {
    OnInstallComplete(uid, false);
}

}  // namespace Bootstrapper
