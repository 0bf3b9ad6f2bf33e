// Construction, start and stop, the policy thread, the agent queries, the registries of game
// resources and install contexts, and the bookkeeping of the first game list.
#include "agent/manager/agent_manager_impl.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "agent/connection/agent_server.h"
#include "agent/json/document.h"
#include "agent/json/writer.h"
#include "bootstrapper/log/log.h"
#include "core/file/file_api.h"

namespace Agent {

// Relies on the exception's text being the path of the program that failed to launch. The path is
// stored as the "filename" detail, and its file type picks the code: 1 when GetFileType returns 0,
// otherwise 2.
AgentErrorData MakeLaunchError(const AgentLaunchException& exception) {
    AgentErrorData error;
    error.target = "agent";
    const char* path = exception.what();
    error.code = Corvalen::File::GetFileType(path) == 0 ? 1 : 2;
    error.details["filename"] = path;
    error.flag = true;
    return error;
}

// Gives the first delay after 0, then doubles up to the cap. Comparing with half the cap before
// doubling keeps the result within the cap and the product from overflowing. If the cap were
// 10000, 4000 would give 8000, while 5000 and above would give 10000.
uint32_t NextSendBackoffMs(uint32_t previousMs) {
    if (previousMs == 0)
        return kSendBackoffFirstMs;
    if (previousMs >= kSendBackoffCapMs / 2)
        return kSendBackoffCapMs;
    return previousMs * 2;
}

AgentManagerImpl::AgentManagerImpl(const Scoped<AgentServer>& server, MessageLayer* layer)
    : server_(server), policies_(MakeScoped<PolicyHandler>()), layer_(layer) {
    SetBetaOptIn(true);
}

AgentManagerImpl::~AgentManagerImpl() {
    // The policy thread works on a plain pointer to this object, so it has to have ended before
    // the members go. After an earlier Stop this call finds no thread and no server, and passes
    // over both steps.
    Stop();
    // What was filed after Stop (a resource asked for meanwhile) goes as well.
    policies_->RemoveAll();
}

void AgentManagerImpl::Notify(std::function<void(AgentListener*)> closure) {
    ListenerRegistry<AgentListener>::Notify(std::move(closure));
}

// Nothing is replayed here to a listener that joins late.
void AgentManagerImpl::OnListenerAdded(AgentListener* /*listener*/) {}

void AgentManagerImpl::Start() {
    // Filed before the thread is created, so the loop can find the game list policy on its first
    // pass. A passive manager, or one without a layer, does not ask for the list.
    if (!IsPassive() && layer_ != nullptr) {
        Scoped<BaseMessage> message = layer_->NewGameListMessage(this);
        policies_->AddPolicy(MakeRequestKey(kGameListPolicyKey),
                             MakeScoped<Policy>(message, kGameListIntervalMs));
    }
    if (policyThread_.load(std::memory_order_acquire) != nullptr)
        return;
    Corvalen::Thread::ThreadRecord* record = nullptr;
    // On failure policyThread_ stays null, so Stop has nothing to wait for and a later Start can
    // try again.
    if (!Corvalen::Thread::Create(&AgentManagerImpl::PolicyThreadEntry, this, &record,
                                  kPolicyThreadName, 0, 0)) {
        OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_ERROR)
            << "Agent manager: the policy thread could not be started";
        return;
    }
    // The thread stores its record itself as well, before it runs anything, so that it
    // recognises itself however early it runs.
    policyThread_.store(record, std::memory_order_release);
}

// Asks for the stop without waiting for it. Three kinds of wait have to be ended:
// WaitUnlessQuitting through the signal, the policy loop through Wake, and a request in progress
// through the server. The flag is set first, so whoever wakes finds it.
void AgentManagerImpl::Interrupt() {
    // Set even without a thread, so that a later Start runs nothing against a released server.
    quit_.store(true, std::memory_order_release);
    {
        // Taken so that a waiter between its check of the flag and its wait cannot miss this.
        std::lock_guard<std::mutex> hold(quitMutex_);
    }
    quitSignal_.notify_all();
    policies_->Wake();
    // Copied under the mutex and used outside it. The copy keeps the server alive if Stop resets
    // server_ meanwhile, and the lock is not held during the call.
    Scoped<AgentServer> server;
    {
        std::lock_guard<std::mutex> hold(serverMutex_);
        server = server_;
    }
    // Ends the request or the wait for the agent that the policy thread (or an engine's
    // connection) is in, so that nothing holds the thread that stops.
    if (server)
        server->Interrupt();
}

// The order is fixed: interrupt, wait for the thread, shut the agent down, release the server,
// drop the policies. The thread uses server_ and the policies, so nothing is released until it has
// ended. Call this from another thread than the policy thread, which would otherwise wait for
// itself.
void AgentManagerImpl::Stop() {
    Interrupt();
    Corvalen::Thread::ThreadRecord* thread = policyThread_.load(std::memory_order_acquire);
    if (thread != nullptr) {
        Corvalen::Thread::Wait(thread);
        Corvalen::Thread::Release(thread);
        // Cleared so that a second Stop does not wait for or release the same record again.
        policyThread_.store(nullptr, std::memory_order_release);
    }
    if (server_) {
        // A failure here is logged and goes no further, so the server is still released and the
        // policies are still dropped.
        try {
            server_->ShutdownAgent();
        } catch (const std::exception& e) {
            OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_ERROR)
                << "Agent manager: shutting the agent down failed: " << e.what();
        }
        std::lock_guard<std::mutex> hold(serverMutex_);
        server_.Reset();
    }
    // Nothing is sent any more: the policies let go of their messages, and with them of the
    // resources and operations that hold the handler.
    policies_->RemoveAll();
}

bool AgentManagerImpl::WaitUnlessQuitting(uint32_t ms) {
    std::unique_lock<std::mutex> hold(quitMutex_);
    // Returns true when quitting and false when the time has run out. The predicate is tested
    // before the first wait too, so a stop requested earlier returns at once, and a spurious
    // wake-up just goes back to waiting.
    return quitSignal_.wait_for(hold, std::chrono::milliseconds(ms),
                                [this] { return IsQuitting(); });
}

// --- the send loop's records --------------------------------------------------------------------

SendRecords& AgentManagerImpl::BeginSend() {
    // Sends can nest, and each depth has its own record. The first send uses index 0 and raises
    // the depth to 1; a send begun inside it uses index 1. Records are held by pointer, so the
    // outer send's reference stays valid when the vector grows, and they are reset and reused
    // instead of being freed.
    if (sendRecords_.size() <= sendDepth_)
        sendRecords_.push_back(std::make_unique<SendRecords>());
    SendRecords& records = *sendRecords_[sendDepth_++];
    records.unauthorizedResends = 0;
    records.failedAttempts = 0;
    return records;
}

void AgentManagerImpl::EndSend() {
    if (sendDepth_ > 0)
        --sendDepth_;
}

SendRecords& AgentManagerImpl::CurrentSendRecords() {
    if (sendRecords_.empty())
        sendRecords_.push_back(std::make_unique<SendRecords>());
    // The innermost open send: at depth 2 this is index 1. Outside a send it falls back to the
    // first record, created above if there is none yet.
    return *sendRecords_[sendDepth_ == 0 ? 0 : sendDepth_ - 1];
}

uint32_t AgentManagerImpl::TakeSendBackoffMs() {
    // The stored delay carries over from one call to the next, so repeated failures keep
    // lengthening it until ResetSendBackoff puts it back to 0.
    sendBackoffMs_ = NextSendBackoffMs(sendBackoffMs_);
    return sendBackoffMs_;
}

void AgentManagerImpl::ResetSendBackoff() {
    sendBackoffMs_ = 0;
}

intptr_t AgentManagerImpl::PolicyThreadEntry(void* manager) {
    auto* self = static_cast<AgentManagerImpl*>(manager);
    self->policyThread_.store(Corvalen::Thread::GetCurrentThreadRecord(),
                              std::memory_order_release);
    self->PolicyHandlerLoop();
    return 0;
}

void AgentManagerImpl::PolicyHandlerLoop() {
    while (!IsQuitting()) {
        // Queued commands run before the due policies, so a policy that a command files can go out
        // in the same pass. The flag is tested again before waiting, so that a stop requested
        // during the work does not lead into another wait.
        RunBatch();
        SendDuePolicies();
        if (IsQuitting())
            break;
        policies_->WaitForWakeUp();
    }
}

void AgentManagerImpl::RunBatch() {
    // The closures are run from the batch and not from the queue, so one of them may call Enqueue.
    // What it adds is left for a later pass.
    commandQueue_.SwapInto(runningBatch_);
    for (std::function<void()>& closure : runningBatch_) {
        if (IsQuitting())
            break;  // what Stop finds queued is never run
        // Caught per closure, so one failing command does not cost the rest of the batch.
        try {
            closure();
        } catch (const std::exception& e) {
            OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_ERROR)
                << "Agent manager: a command failed: " << e.what();
        }
    }
    // Also destroys the closures that were skipped on quitting, and with them whatever they
    // captured.
    runningBatch_.clear();
}

void AgentManagerImpl::SendDuePolicies() {
    std::vector<Scoped<Policy>> due;
    policies_->CollectDuePolicies(&due);
    if (due.empty())
        return;

    // Earliest due time first; the fields are read under the handler's mutex.
    std::vector<std::pair<int64_t, Scoped<Policy>>> order;
    order.reserve(due.size());
    {
        std::lock_guard<Corvalen::Lock::Mutex> hold(policies_->GetMutex());
        for (Scoped<Policy>& policy : due) {
            const int64_t dueAt = static_cast<int64_t>(policy->LastRun() + policy->Interval());
            order.emplace_back(dueAt, std::move(policy));
        }
    }
    // Sorted by last run plus interval: a policy last run at 1000 with interval 500 is due at 1500
    // and goes ahead of one due at 1600. The stable sort leaves policies with equal times in the
    // order they were collected.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    for (auto& [dueAt, policy] : order) {
        // Policies not reached before the stop are neither sent nor marked as run.
        if (IsQuitting())
            return;
        // The message is fixed at the policy's construction, so it is read without the lock.
        const Scoped<BaseMessage>& message = policy->Message();
        if (message && layer_ != nullptr) {
            try {
                layer_->SendMessageWithRetry(this, message);
            } catch (const std::exception& e) {
                OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_ERROR)
                    << "Agent manager: a request failed: " << e.what();
            }
        }
        // Reached after a failed request as well, and for a policy without a message, so the run
        // is recorded whatever the outcome.
        policies_->MarkRun(policy);
    }
}

void AgentManagerImpl::Enqueue(std::function<void()> closure) {
    // Pushed before the wake-up, so that the thread finds the closure when it looks.
    commandQueue_.Push(std::move(closure));
    policies_->Wake();
}

// --- queries ------------------------------------------------------------------------------------

void AgentManagerImpl::ReconnectReportingFailure() {
    // Without a server, as after Stop, the queries do not reconnect and return an empty string.
    if (!server_)
        return;
    // A launch failure becomes an OnError event and the query goes on. Other exceptions pass
    // through to the caller.
    try {
        server_->Reconnect();
    } catch (const AgentLaunchException& e) {
        // A connection ended by the stop request is no failure of the agent's.
        if (!IsQuitting())
            OnError(MakeLaunchError(e));
    }
}

std::string AgentManagerImpl::GetAgentVersion() {
    ReconnectReportingFailure();
    return server_ ? server_->GetAgentVersion() : std::string();
}

std::string AgentManagerImpl::GetAgentSession() {
    ReconnectReportingFailure();
    return server_ ? server_->GetSession() : std::string();
}

std::string AgentManagerImpl::GetAgentUserId() {
    // Unlike the version and the session, this is read without reconnecting first.
    return server_ ? server_->GetUserId() : std::string();
}

void AgentManagerImpl::SetOption(int32_t value) {
    // Any value but 0 makes the manager passive. Start and the creation of game resources consult
    // this, so it has to be set before them to take effect there.
    passive_.store(value != 0, std::memory_order_release);
}

void AgentManagerImpl::SetBetaOptIn(bool flag) {
    if (IsOptedIn())
        return;
    json::Object request = json::NewObject();
    request["opt_in_feedback"] = flag;
    std::string body;
    json::Writer::Write(request, body);
    // The flag is set by a result of 0 alone. After a failure it stays clear, so a later call
    // sends the request again. The callback uses this manager, which has to exist when it runs.
    SendLocalRequest("/agent", body, [this](int result) {
        if (result == 0) {
            OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_INFO)
                << "Agent opted into beta successfully";
            optedIn_.exchange(true, std::memory_order_acq_rel);
        } else {
            OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_ERROR)
                << "Agent beta optin failed: " << result;
        }
    });
}

// --- game resources -----------------------------------------------------------------------------

Scoped<GameResource> AgentManagerImpl::GetGameResource(const std::string& uid) {
    const RequestKey key = MakeRequestKey(uid);
    // Held across both the lookup and the creation, so two threads asking for the same uid get one
    // shared resource.
    std::lock_guard<Corvalen::Lock::Mutex> hold(resourcesMutex_);
    auto it = resources_.find(key);
    if (it != resources_.end())
        return it->second;
    if (layer_ == nullptr)
        return Scoped<GameResource>();
    Scoped<GameResource> resource = layer_->NewGameResource(uid, policies_, IsPassive());
    // A null result is not stored, so the next call asks the layer again.
    if (resource)
        resources_.emplace(key, resource);
    return resource;
}

// Looks up without creating, so asking about a product does not bring a resource into being.
Scoped<GameResource> AgentManagerImpl::FindGameResource(const std::string& uid) {
    const RequestKey key = MakeRequestKey(uid);
    std::lock_guard<Corvalen::Lock::Mutex> hold(resourcesMutex_);
    auto it = resources_.find(key);
    return it != resources_.end() ? it->second : Scoped<GameResource>();
}

void AgentManagerImpl::ForEachGameResource(
    const std::function<void(const Scoped<GameResource>&)>& visit) {
    // Held while visit runs, so other threads asking for a resource wait until the whole walk is
    // done.
    std::lock_guard<Corvalen::Lock::Mutex> hold(resourcesMutex_);
    for (const auto& [key, resource] : resources_) {
        if (resource)
            visit(resource);
    }
}

Scoped<Operation> AgentManagerImpl::GetAgentUpdateOperation() const {
    std::lock_guard<std::mutex> hold(agentUpdateMutex_);
    return agentUpdate_;
}

void AgentManagerImpl::SetAgentUpdateOperation(const Scoped<Operation>& operation) {
    std::lock_guard<std::mutex> hold(agentUpdateMutex_);
    agentUpdate_ = operation;
}

// --- install contexts ---------------------------------------------------------------------------

bool AgentManagerImpl::AddInstallContext(InstallContext* context) {
    const std::string uid = context->GetUid();
    {
        // The test and the insertion share one lock, so two contexts for the same uid cannot both
        // be accepted.
        std::lock_guard<Corvalen::Lock::Mutex> hold(installContextsMutex_);
        if (installContexts_.count(uid) != 0)
            return false;
        // Takes resourcesMutex_ while installContextsMutex_ is held. Code that holds the
        // resources' mutex must not go on to take the contexts' one, or two threads could block
        // each other.
        Scoped<GameResource> resource = FindGameResource(uid);
        // A product the layer reports as installed is refused. One without a resource counts as
        // not installed.
        if (resource && layer_ != nullptr && layer_->IsInstalled(*resource))
            return false;
        installContexts_[uid] = context;
    }
    // Called once the context is registered and the lock released, so it may look up or remove
    // contexts itself.
    context->OnAdded();
    // Read in this order: uid, patch URL, product, locale, region, install type.
    std::string patchUrl = context->GetInstructionsPatchUrl();
    std::string product = context->GetInstructionsProduct();
    std::string locale = context->GetLocale();
    std::string region = context->GetRegion();
    const InstallType type = context->GetInstallType();
    Install(uid, patchUrl, product, locale, region, type);
    return true;
}

void AgentManagerImpl::RemoveInstallContext(InstallContext* context) {
    const std::string uid = context->GetUid();
    std::lock_guard<Corvalen::Lock::Mutex> hold(installContextsMutex_);
    auto it = installContexts_.find(uid);
    // The pointer is compared as well, so a context that was refused cannot remove the one
    // registered under the same uid. GetUid has to return the uid used at registration, or the
    // entry is not found.
    if (it != installContexts_.end() && it->second == context)
        installContexts_.erase(it);
}

InstallContext* AgentManagerImpl::FindInstallContext(const std::string& uid) {
    std::lock_guard<Corvalen::Lock::Mutex> hold(installContextsMutex_);
    auto it = installContexts_.find(uid);
    // The pointer is not owned and is used after the lock is gone, so a context has to outlive the
    // calls made on it.
    return it != installContexts_.end() ? it->second : nullptr;
}

// --- the first game list ------------------------------------------------------------------------

bool AgentManagerImpl::IsExcluded(const std::string& uid) {
    return uid == kExcludedClientUid || uid == kExcludedGameUid;
}

void AgentManagerImpl::InitReportedGames(const std::vector<std::string>& uids) {
    // The first list alone decides which games are waited for; later lists leave the set as it is.
    if (firstGameListSeen_)
        return;
    firstGameListSeen_ = true;
    for (const std::string& uid : uids) {
        if (!IsExcluded(uid))
            reportedGames_.emplace(uid, false);  // keeps a uid already filed
    }
}

void AgentManagerImpl::CheckAllGamesReported() {
    if (!firstGameListSeen_ || allGamesReported_)
        return;
    for (const auto& [uid, reported] : reportedGames_) {
        if (!reported) {
            allGamesReported_ = false;
            return;
        }
    }
    // Set before the listeners are called, so a report made from inside OnGamesLoaded returns
    // early and the event is not raised twice. With nothing filed, the loop finds no open entry
    // and the games count as loaded at once.
    allGamesReported_ = true;
    Notify([](AgentListener* listener) { listener->OnGamesLoaded(); });
}

void AgentManagerImpl::MarkGameReported(const std::string& uid) {
    if (IsExcluded(uid) || allGamesReported_)
        return;
    // Adds the uid if it is not there yet. A game that reports before the first list is therefore
    // kept as true, and the list's emplace does not overwrite it. Until that list arrives no check
    // is made, since the set is not complete.
    reportedGames_[uid] = true;
    if (firstGameListSeen_)
        CheckAllGamesReported();
}

}  // namespace Agent
