// Agent::AgentManagerImpl: the agent client behind Agent::AgentManager. It owns the scheduler
// (Agent::PolicyHandler) and the "Policy Handler Thread" that sends every request, holds the
// connection to the agent (Agent::AgentServer, shared with the engine), keeps the product
// resources and install contexts, and turns what messages and operations report (its
// Agent::AgentEvents base) into listener callbacks.
//
// Lifecycle: constructed (commands from threads with a core thread record are queued, and so is
// the beta opt-in request that the constructor makes) -> Start (the policy thread runs queued
// commands and due policies) -> Stop (quit set, the request or wait for the agent under way
// ended at once through the server's stop signal, a back-off wait too, thread joined, agent told
// with DELETE "/agent" when connected, server released, every policy released; queued commands
// are never run) -> destroyed. The quit flag is never cleared: after Stop (or Interrupt, its
// first half, which any thread may ask for) nothing is sent any more.
//
// Releasing the policies at Stop (and again in the destructor) breaks the reference cycles
// policy handler -> policy -> message -> game resource or operation -> policy handler, so the
// resources, operations and the handler itself are freed with the manager.
//
// Threads:
// - Run on the calling thread: Notify, Start, Stop, AddInstallContext (its Install is handed on
//   as below), RemoveInstallContext, GetGameResource, FindGameResource, the three agent queries,
//   SetOption, SetBetaOptIn (its SendLocalRequest is handed on), RegisterWithInstructions (its
//   work is handed on).
// - Every other command is handed to the policy thread: called on that thread it runs at once;
//   called on any other thread it is queued with copies of its arguments, the thread is woken and
//   the call returns. A thread is told apart by its core thread record, so before Start a thread
//   without one runs the command at once. SubmitLocalRequest is always queued.
// - Start, Stop and the destructor are called by one thread (the engine's), never by the policy
//   thread itself (it would join itself).
// - Listeners are added before Start (ListenerRegistry); they and the install contexts are not
//   owned and must outlive the manager or their registration.
// - Lock order: install contexts mutex, then resources mutex, then the policy handler's mutex;
//   the command queue's mutex is never held with another; no lock is held while a request is
//   sent or a listener or install context is called.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/connection/agent_request.h"
#include "agent/connection/parsed_data.h"
#include "agent/connection/request_key.h"
#include "agent/manager/agent_events.h"
#include "agent/manager/agent_manager.h"
#include "agent/manager/message_layer.h"
#include "agent/manager/policy_handler.h"
#include "agent/manager/scoped.h"
#include "core/lock/mutex.h"
#include "core/thread/thread.h"
#include "core/util/thread_safe_queue.h"

namespace Agent {

class AgentLaunchException;
class AgentServer;

// Interval of the game-list policy, and the key it is filed under.
inline constexpr uint32_t kGameListIntervalMs = 300000;
inline constexpr const char* kGameListPolicyKey = "games list policy";
inline constexpr const char* kPolicyThreadName = "Policy Handler Thread";
// Products that most listener callbacks leave out.
inline constexpr const char* kExcludedClientUid = "client";
inline constexpr const char* kExcludedGameUid = "quarnvale";

// The error reported when the agent cannot be reached or launched: target "agent", code 1 when
// the path that the exception names does not exist, else 2; details "filename" = that path; an
// empty message (the path is already in the details); flag true.
AgentErrorData MakeLaunchError(const AgentLaunchException& exception);

// Back-off between resends while every transport fails but the agent still answers its probe,
// or while it refuses every token (401): the first wait, doubled after each further failure up
// to the cap; a delivered reply other than a 401 starts the sequence again.
inline constexpr uint32_t kSendBackoffFirstMs = 50;
inline constexpr uint32_t kSendBackoffCapMs = 2000;
// The wait after `previousMs` (0: none yet): kSendBackoffFirstMs, then doubled, at most the cap.
uint32_t NextSendBackoffMs(uint32_t previousMs);

// The working records of one send (agent/protocol's send loop): the request descriptor, the
// reply and the parsed reply. Kept by the manager and reused by every send.
struct SendRecords {
    AgentRequest request;
    AgentResponse response;
    ParsedData parsed;
    uint32_t unauthorizedResends = 0;  // of the current send, after 401 replies
    uint32_t failedAttempts = 0;       // of the current send (send_loop.h)
};

// The queue of commands handed to the policy thread, which takes them a batch at a time.
class CommandQueue : public Corvalen::Util::ThreadSafeQueue<std::function<void()>> {
public:
    // Swaps the queued closures with `batch` (which the caller has emptied) under the mutex.
    void SwapInto(std::deque<std::function<void()>>& batch) {
        std::lock_guard<Corvalen::Lock::Mutex> hold(mutex_);
        queue_.swap(batch);
    }
};

class AgentManagerImpl : public AgentManager, public AgentEvents {
public:
    // Takes a reference of `server` (may be null: nothing is connected or shut down then).
    // `layer` (not owned; must outlive the manager) makes and sends the messages; without one
    // the manager schedules nothing it would have to send and creates no game resources.
    // Queues (or sends, see Threads) the beta opt-in request.
    explicit AgentManagerImpl(const Scoped<AgentServer>& server, MessageLayer* layer = nullptr);
    // Stop, then the members are released; queued commands are dropped unrun. Never throws.
    ~AgentManagerImpl() override;
    AgentManagerImpl(const AgentManagerImpl&) = delete;
    AgentManagerImpl& operator=(const AgentManagerImpl&) = delete;

    // --- AgentManager ---
    void Notify(std::function<void(AgentListener*)> closure) override;
    void OnListenerAdded(AgentListener* listener) override;
    void Start() override;
    void Stop() override;
    void RefreshGameList() override;
    void UpdateAgent() override;
    void StartInstall(const std::string& uid, bool stopAll) override;
    void CancelInstall(const std::string& uid) override;
    void StopInstall(const std::string& uid) override;
    void LaunchGame(const std::string& uid) override;
    void LaunchGame(const std::string& uid, const std::string& binaryType,
                    const std::vector<std::string>& arguments) override;
    void StartBackfill(const std::string& uid, bool backgroundDownload) override;
    void CancelBackfill(const std::string& uid) override;
    void StopBackfill(const std::string& uid) override;
    void RequestVersion(const std::string& uid) override;
    void Uninstall(const std::string& uid) override;
    void StartRepair(const std::string& uid, bool stopAll) override;
    void CancelRepair(const std::string& uid) override;
    void StopRepair(const std::string& uid) override;
    void CreateShortcut(const std::string& uid, const std::string& title) override;
    void CancelOperations(const std::string& uid) override;
    void SubmitFormValues(const std::string& uid, const ParsedData& values) override;
    void SubmitLocalRequest(const std::string& uid,
                            const Scoped<LocalRequestInfo>& answer) override;
    void SetBetaOptIn(bool flag) override;
    void RegisterWithInstructions(const std::string& product, const std::string& patchUrl,
                                  const std::string& primaryLocaleHint,
                                  const std::string& patchRegionHint,
                                  const std::string& installFolder,
                                  const std::string& uid) override;
    void Register(const std::string& uid, const std::string& instructions) override;
    bool AddInstallContext(InstallContext* context) override;
    void RemoveInstallContext(InstallContext* context) override;
    void Install(const std::string& uid, const std::string& patchUrl, const std::string& product,
                 const std::string& locale, const std::string& region, InstallType type) override;
    Scoped<GameResource> GetGameResource(const std::string& uid) override;
    Scoped<GameResource> FindGameResource(const std::string& uid) override;
    std::string GetAgentVersion() override;
    std::string GetAgentSession() override;
    std::string GetAgentUserId() override;
    void SetOption(int32_t value) override;
    void SendLocalRequest(const std::string& path, const std::string& body,
                          std::function<void(int)> callback) override;

    // --- the first game list, which raises OnGamesLoaded once (policy thread) ---
    // Files the uids of the first game list (less the excluded ones) as not yet reported; later
    // lists change nothing.
    virtual void InitReportedGames(const std::vector<std::string>& uids);
    // Raises OnGamesLoaded once every filed product has reported.
    virtual void CheckAllGamesReported();
    virtual void MarkGameReported(const std::string& uid);

    // --- AgentEvents (policy thread) ---
    void OnError(const AgentErrorData& error) override;
    void OnRegisterResult(const std::string& uid, int32_t code) override;
    void OnErrorResolved(const std::string& uid, int32_t code) override;
    void OnProgress(const std::string& uid, AgentOpType type,
                    const Scoped<InstallProgressInfo>& progress) override;
    void OnGameData(const std::string& uid, const Scoped<GameData>& data) override;
    void OnPlayableChanged(const std::string& uid) override;
    void OnVersion(const std::string& uid, const std::string& version) override;
    void OnInstallFormAccepted(const std::string& uid) override;
    void OnOperationStatus(const std::string& uid, AgentOpType type,
                           OperationStatus status) override;
    void OnOperationStarted(const std::string& uid, bool newInstall) override;
    void OnInstallComplete(const std::string& uid, const std::string& version,
                           bool newInstall) override;
    void OnInstallFailed(const std::string& uid, bool newInstall) override;
    void OnUpdatePhaseEntered(const std::string& uid) override;
    void OnUpdatePhaseLeft(const std::string& uid) override;
    void OnBackfillStarted(const std::string& uid) override;
    void OnBackfillComplete(const std::string& uid) override;
    void OnInstallFormRequest(const std::string& uid, const Scoped<InstallForm>& form) override;
    void OnInstallParametersNeeded(const std::string& uid) override;
    void OnGameRemoved(const std::string& uid) override;
    void OnGameList(const std::vector<std::string>& uids) override;
    void OnGameReported(const std::string& uid) override;
    void OnRepairStarted(const std::string& uid) override;
    void OnRepairComplete(const std::string& uid, bool success) override;
    void OnRepairFailed(const std::string& uid) override;

    // --- for the message layer and the engine ---
    // The stop request without the join: sets the quit flag (nothing more is sent, a back-off
    // wait ends), wakes the policy thread and interrupts the server (the request or the wait for
    // the agent under way ends at once, agent_server.h). Any thread, at any time before the
    // destructor; Stop does it first. What was interrupted raises no failure.
    void Interrupt();
    // Set by Interrupt and Stop; a send in progress ends after its current step. Any thread.
    bool IsQuitting() const { return quit_.load(std::memory_order_acquire); }
    // The connection (null after Stop). Read on the sending thread.
    const Scoped<AgentServer>& GetServer() const { return server_; }
    const Scoped<PolicyHandler>& GetPolicyHandler() const { return policies_; }
    bool IsPassive() const { return passive_.load(std::memory_order_acquire); }
    bool IsOptedIn() const { return optedIn_.load(std::memory_order_acquire); }
    // The install context registered for `uid`, or null. Any thread.
    InstallContext* FindInstallContext(const std::string& uid);
    // Calls `visit` for every game resource, in key order, under the resources mutex: `visit`
    // may take a resource's lock and the policy handler's mutex (the lock order), but must not
    // take the install contexts mutex, send or call listeners. Any thread.
    void ForEachGameResource(const std::function<void(const Scoped<GameResource>&)>& visit);
    // The agent's own update operation, made by the first UpdateAgent and kept until the
    // manager is destroyed; null before. Any thread (the engine reads it to follow the update).
    Scoped<Operation> GetAgentUpdateOperation() const;
    void SetAgentUpdateOperation(const Scoped<Operation>& operation);

    // --- for the send loop (the sending thread only: the policy thread, or before Start a
    // thread without a core thread record) ---
    // BeginSend gives the records of a new send (its count of 401 resends at 0) and EndSend ends
    // it. A send begun while another is in progress (a listener called from a reply makes a
    // request of its own on the policy thread) gets records of its own, so the outer send's reply
    // is still intact when the inner one returns. Each depth's records are reused by every later
    // send at that depth.
    SendRecords& BeginSend();
    void EndSend();
    // The records of the innermost send in progress (those of the first depth when none is).
    SendRecords& CurrentSendRecords();
    // The back-off sequence (NextSendBackoffMs) over the manager's sends.
    uint32_t TakeSendBackoffMs();
    void ResetSendBackoff();
    // Sleeps for `ms` unless Stop is called first, which ends the wait at once; true when the
    // manager is quitting (then at once, without sleeping). Any thread.
    virtual bool WaitUnlessQuitting(uint32_t ms);

private:
    static intptr_t PolicyThreadEntry(void* manager);
    void PolicyHandlerLoop();
    void RunBatch();
    void SendDuePolicies();

    // The hand-off of a command: the worker at once on the policy thread (or, while there is no
    // policy thread, on a thread without a core thread record); otherwise queued with copies of
    // the arguments.
    template <typename... Params, typename... Args>
    void HandOff(void (AgentManagerImpl::*worker)(Params...), Args&&... args) {
        if (Corvalen::Thread::GetCurrentThreadRecord() ==
            policyThread_.load(std::memory_order_acquire)) {
            (this->*worker)(std::forward<Args>(args)...);
            return;
        }
        Queue(worker, std::forward<Args>(args)...);
    }
    template <typename... Params, typename... Args>
    void Queue(void (AgentManagerImpl::*worker)(Params...), Args&&... args) {
        Enqueue([this, worker, ... copies = std::decay_t<Args>(std::forward<Args>(args))]() {
            (this->*worker)(copies...);
        });
    }
    void Enqueue(std::function<void()> closure);

    // Reconnects and reports a launch failure to the listeners on the calling thread.
    void ReconnectReportingFailure();
    // Whether `uid` is one of the excluded products.
    static bool IsExcluded(const std::string& uid);

    // Workers of the handed-off commands (policy thread); see agent_manager_commands.cpp. Those
    // that act on operations are carried out by the message layer.
    void DoRefreshGameList();
    void DoUpdateAgent();
    void DoStartInstall(const std::string& uid, bool stopAll);
    void DoCancelInstall(const std::string& uid);
    void DoStopInstall(const std::string& uid);
    void DoLaunchGame(const std::string& uid, const std::string& binaryType,
                      const std::vector<std::string>& arguments);
    void DoStartBackfill(const std::string& uid, bool backgroundDownload);
    void DoCancelBackfill(const std::string& uid);
    void DoStopBackfill(const std::string& uid);
    void DoRequestVersion(const std::string& uid);
    void DoUninstall(const std::string& uid);
    void DoStartRepair(const std::string& uid, bool stopAll);
    void DoCancelRepair(const std::string& uid);
    void DoStopRepair(const std::string& uid);
    void DoCreateShortcut(const std::string& uid, const std::string& title);
    void DoCancelOperations(const std::string& uid);
    void DoSubmitFormValues(const std::string& uid, const ParsedData& values);
    void DoSubmitLocalRequest(const std::string& uid, const Scoped<LocalRequestInfo>& answer);
    void DoRegister(const std::string& uid, const std::string& instructions, bool includeUid);
    void DoInstall(const std::string& uid, const std::string& patchUrl, const std::string& product,
                   const std::string& locale, const std::string& region, InstallType type);
    void DoSendLocalRequest(const std::string& path, const std::string& body,
                            const std::function<void(int)>& callback);
    // Logs that a command needs the operations of the product resources, which the message
    // layer (or its absence) does not provide.
    void CommandUnavailable(const char* command, const std::string& uid);

    std::atomic<bool> quit_{false};
    std::map<RequestKey, Scoped<GameResource>> resources_;  // under resourcesMutex_
    Corvalen::Lock::Mutex resourcesMutex_;
    Scoped<AgentServer> server_;  // released by Stop, under serverMutex_
    std::mutex serverMutex_;      // between Stop's release and Interrupt
    Scoped<PolicyHandler> policies_;
    std::atomic<Corvalen::Thread::ThreadRecord*> policyThread_{nullptr};  // one reference held
    mutable std::mutex agentUpdateMutex_;  // guards agentUpdate_ (the pointer, not the object)
    Scoped<Operation> agentUpdate_;
    std::map<std::string, InstallContext*> installContexts_;  // not owned; under its mutex
    Corvalen::Lock::Mutex installContextsMutex_;
    CommandQueue commandQueue_;
    std::deque<std::function<void()>> runningBatch_;  // policy thread only
    // The first game list and what has reported of it (policy thread only).
    bool firstGameListSeen_ = false;
    bool allGamesReported_ = false;
    std::map<std::string, bool> reportedGames_;
    std::atomic<bool> passive_{false};
    std::atomic<bool> optedIn_{false};
    MessageLayer* layer_;  // not owned; may be null
    // The wait of WaitUnlessQuitting, ended by Stop.
    std::mutex quitMutex_;
    std::condition_variable quitSignal_;
    // The send loop's records per depth and its back-off (sending thread only).
    std::vector<std::unique_ptr<SendRecords>> sendRecords_;
    size_t sendDepth_ = 0;
    uint32_t sendBackoffMs_ = 0;
};

}  // namespace Agent
