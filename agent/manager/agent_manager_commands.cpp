// The commands of the manager: each hands its worker to the policy thread (HandOff), and the
// workers do the work there.
//
// The workers that act on a product's operations (installs, launches, repairs, registration and
// the rest) are carried out by the message layer, which defines the operations; a layer without
// operations (or no layer at all) leaves them logging that the command could not be carried out.
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/manager/agent_manager_impl.h"
#include "bootstrapper/log/log.h"

namespace Agent {

// --- hand-offs ----------------------------------------------------------------------------------

void AgentManagerImpl::RefreshGameList() {
    // Takes no uid, since the worker acts on the one game-list policy rather than on a product.
    HandOff(&AgentManagerImpl::DoRefreshGameList);
}

void AgentManagerImpl::UpdateAgent() {
    HandOff(&AgentManagerImpl::DoUpdateAgent);
}

// A call such as StartInstall("abc", true) hands both values to DoStartInstall, which passes them
// with the manager to the layer's StartInstall. If the layer answers false, the only trace left
// here is a log line, as the caller has nothing to inspect. A new product command needs the same
// three pieces: a hand-off, a worker and a layer default returning false.
void AgentManagerImpl::StartInstall(const std::string& uid, bool stopAll) {
    HandOff(&AgentManagerImpl::DoStartInstall, uid, stopAll);
}

void AgentManagerImpl::CancelInstall(const std::string& uid) {
    HandOff(&AgentManagerImpl::DoCancelInstall, uid);
}

// Stop and cancel stay separate all the way down, with a worker and a layer call each. What
// distinguishes them is decided by the layer, so neither may be routed through the other here.
void AgentManagerImpl::StopInstall(const std::string& uid) {
    HandOff(&AgentManagerImpl::DoStopInstall, uid);
}

// Goes through the longer overload, so both forms share one worker. The layer therefore sees an
// empty binary type and an empty argument list for a plain launch, and has to accept both.
void AgentManagerImpl::LaunchGame(const std::string& uid) {
    LaunchGame(uid, std::string(), std::vector<std::string>());
}

void AgentManagerImpl::LaunchGame(const std::string& uid, const std::string& binaryType,
                                  const std::vector<std::string>& arguments) {
    HandOff(&AgentManagerImpl::DoLaunchGame, uid, binaryType, arguments);
}

void AgentManagerImpl::StartBackfill(const std::string& uid, bool backgroundDownload) {
    HandOff(&AgentManagerImpl::DoStartBackfill, uid, backgroundDownload);
}

void AgentManagerImpl::CancelBackfill(const std::string& uid) {
    HandOff(&AgentManagerImpl::DoCancelBackfill, uid);
}

void AgentManagerImpl::StopBackfill(const std::string& uid) {
    HandOff(&AgentManagerImpl::DoStopBackfill, uid);
}

void AgentManagerImpl::RequestVersion(const std::string& uid) {
    HandOff(&AgentManagerImpl::DoRequestVersion, uid);
}

void AgentManagerImpl::Uninstall(const std::string& uid) {
    HandOff(&AgentManagerImpl::DoUninstall, uid);
}

void AgentManagerImpl::StartRepair(const std::string& uid, bool stopAll) {
    HandOff(&AgentManagerImpl::DoStartRepair, uid, stopAll);
}

void AgentManagerImpl::CancelRepair(const std::string& uid) {
    HandOff(&AgentManagerImpl::DoCancelRepair, uid);
}

void AgentManagerImpl::StopRepair(const std::string& uid) {
    HandOff(&AgentManagerImpl::DoStopRepair, uid);
}

void AgentManagerImpl::CreateShortcut(const std::string& uid, const std::string& title) {
    HandOff(&AgentManagerImpl::DoCreateShortcut, uid, title);
}

void AgentManagerImpl::CancelOperations(const std::string& uid) {
    HandOff(&AgentManagerImpl::DoCancelOperations, uid);
}

void AgentManagerImpl::SubmitFormValues(const std::string& uid, const ParsedData& values) {
    HandOff(&AgentManagerImpl::DoSubmitFormValues, uid, values);
}

// Uses Queue where the other commands use HandOff, because an answer must be queued even when it
// is submitted from the policy thread. Changing this to HandOff would give up that guarantee.
void AgentManagerImpl::SubmitLocalRequest(const std::string& uid,
                                          const Scoped<LocalRequestInfo>& answer) {
    Queue(&AgentManagerImpl::DoSubmitLocalRequest, uid, answer);
}

// Differs from Register in that the instruction text is first made from the separate values. An
// empty patchUrl ends the call silently, with neither a log line nor a registration. The other
// strings are not checked here, so empty ones go on to the layer as they are.
void AgentManagerImpl::RegisterWithInstructions(
    const std::string& product, const std::string& patchUrl, const std::string& primaryLocaleHint,
    const std::string& patchRegionHint, const std::string& installFolder, const std::string& uid) {
    if (patchUrl.empty())
        return;  // nothing to register
    // The text is built here, on the calling thread; only the registration is handed on.
    std::string text;
    // The null test must come first, as it guards the call after it. This is a direct use of the
    // layer on the calling thread, while the workers use it on the policy thread, so an
    // implementation of MakeRegisterInstructions must cope with being called from either side.
    // When it returns false, the content of text is ignored and nothing is handed on.
    if (layer_ == nullptr ||
        !layer_->MakeRegisterInstructions(product, patchUrl, primaryLocaleHint, patchRegionHint,
                                          installFolder, &text)) {
        CommandUnavailable("RegisterWithInstructions", uid);
        return;
    }
    // The false becomes includeUid in DoRegister; Register passes true for caller-supplied
    // instructions. That flag is the one thing that tells the two routes apart once they share the
    // worker. The text is moved because it is not needed here afterwards.
    HandOff(&AgentManagerImpl::DoRegister, uid, std::move(text), false);
}

void AgentManagerImpl::Register(const std::string& uid, const std::string& instructions) {
    HandOff(&AgentManagerImpl::DoRegister, uid, instructions, true);
}

// The order is patchUrl, then product, whereas RegisterWithInstructions takes product, then
// patchUrl. All of these are strings, so the compiler accepts a swapped pair without complaint.
// The same order has to hold in DoInstall and in the layer's Install.
void AgentManagerImpl::Install(const std::string& uid, const std::string& patchUrl,
                               const std::string& product, const std::string& locale,
                               const std::string& region, InstallType type) {
    HandOff(&AgentManagerImpl::DoInstall, uid, patchUrl, product, locale, region, type);
}

void AgentManagerImpl::SendLocalRequest(const std::string& path, const std::string& body,
                                        std::function<void(int)> callback) {
    // The callback arrived by value, so it can be moved on; it must not be used in this method
    // after this line.
    HandOff(&AgentManagerImpl::DoSendLocalRequest, path, body, std::move(callback));
}

// --- workers ------------------------------------------------------------------------------------

void AgentManagerImpl::DoRefreshGameList() {
    // The policy is looked up by key on each refresh instead of being kept as a member. If none is
    // registered under the key, for instance before Start has run, the refresh ends without a log
    // line or an event.
    Scoped<Policy> policy = policies_->FindPolicy(MakeRequestKey(kGameListPolicyKey));
    if (!policy)
        return;
    bool fresh = true;
    {
        // The policy is touched only under the mutex of the policy set. The inner braces end the
        // lock before Wake is called, so the lock covers just the staleness check; the result is
        // carried out of the block in fresh.
        std::lock_guard<Corvalen::Lock::Mutex> hold(policies_->GetMutex());
        fresh = policy->TriggerIfStale(kMinimumIntervalMs);
    }
    // The wake-up follows only a false result from TriggerIfStale. With a true result the call
    // changes nothing further, so repeated refresh commands do not each wake the policies.
    if (!fresh)
        policies_->Wake();
}

void AgentManagerImpl::DoSendLocalRequest(const std::string& path, const std::string& body,
                                          const std::function<void(int)>& callback) {
    // This command has no uid, so it logs the path itself instead of using CommandUnavailable.
    if (layer_ == nullptr) {
        OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_ERROR)
            << "Agent manager: no message layer to send " << path;
        return;
    }
    // The body alone selects the method: an empty one gives GET, and any text, even "{}", gives
    // POST. A POST with an empty body therefore cannot be sent this way. The callback travels with
    // the message, and this method does not call it.
    Scoped<BaseMessage> message =
        layer_->NewSimpleMessage(path, body.empty() ? "GET" : "POST", body, callback);
    // The layer may decline to make a message by returning null, in which case nothing is sent.
    // Otherwise the layer does the sending and any retries, with the manager passed along.
    if (message)
        layer_->SendMessageWithRetry(this, message);
}

// Only logs: it throws nothing and raises no event, so listeners do not learn of the failure from
// here. With "StartInstall" and "abc" the line reads "Agent manager: StartInstall (abc) needs
// product operations, which are not available". It runs on the policy thread for the workers and
// on the calling thread for RegisterWithInstructions.
void AgentManagerImpl::CommandUnavailable(const char* command, const std::string& uid) {
    OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_ERROR)
        << "Agent manager: " << command << " (" << uid
        << ") needs product operations, which are not available";
}

// The product workers below follow this shape. The || tests for a missing layer before calling it,
// and a false answer is treated just like no layer at all. A true answer means the layer took the
// command on, not that the agent has finished it; the outcome comes later through the listeners.
// The empty uid here shows as "()" in the log.
void AgentManagerImpl::DoUpdateAgent() {
    if (layer_ == nullptr || !layer_->UpdateAgent(this))
        CommandUnavailable("UpdateAgent", "");
}

void AgentManagerImpl::DoStartInstall(const std::string& uid, bool stopAll) {
    if (layer_ == nullptr || !layer_->StartInstall(this, uid, stopAll)) {
        CommandUnavailable("StartInstall", uid);
    }
}

void AgentManagerImpl::DoCancelInstall(const std::string& uid) {
    if (layer_ == nullptr || !layer_->CancelInstall(this, uid)) {
        CommandUnavailable("CancelInstall", uid);
    }
}

void AgentManagerImpl::DoStopInstall(const std::string& uid) {
    if (layer_ == nullptr || !layer_->StopInstall(this, uid)) {
        CommandUnavailable("StopInstall", uid);
    }
}

// Neither the binary type nor the arguments appear in the log line when the launch cannot be
// carried out; only the uid does.
void AgentManagerImpl::DoLaunchGame(const std::string& uid, const std::string& binaryType,
                                    const std::vector<std::string>& arguments) {
    if (layer_ == nullptr || !layer_->LaunchGame(this, uid, binaryType, arguments)) {
        CommandUnavailable("LaunchGame", uid);
    }
}

void AgentManagerImpl::DoStartBackfill(const std::string& uid, bool backgroundDownload) {
    if (layer_ == nullptr || !layer_->StartBackfill(this, uid, backgroundDownload)) {
        CommandUnavailable("StartBackfill", uid);
    }
}

void AgentManagerImpl::DoCancelBackfill(const std::string& uid) {
    if (layer_ == nullptr || !layer_->CancelBackfill(this, uid)) {
        CommandUnavailable("CancelBackfill", uid);
    }
}

void AgentManagerImpl::DoStopBackfill(const std::string& uid) {
    if (layer_ == nullptr || !layer_->StopBackfill(this, uid)) {
        CommandUnavailable("StopBackfill", uid);
    }
}

void AgentManagerImpl::DoRequestVersion(const std::string& uid) {
    if (layer_ == nullptr || !layer_->RequestVersion(this, uid)) {
        CommandUnavailable("RequestVersion", uid);
    }
}

void AgentManagerImpl::DoUninstall(const std::string& uid) {
    if (layer_ == nullptr || !layer_->Uninstall(this, uid))
        CommandUnavailable("Uninstall", uid);
}

// stopAll is passed through unread, as in DoStartInstall, so its effect rests entirely with the
// layer.
void AgentManagerImpl::DoStartRepair(const std::string& uid, bool stopAll) {
    if (layer_ == nullptr || !layer_->StartRepair(this, uid, stopAll)) {
        CommandUnavailable("StartRepair", uid);
    }
}

void AgentManagerImpl::DoCancelRepair(const std::string& uid) {
    if (layer_ == nullptr || !layer_->CancelRepair(this, uid)) {
        CommandUnavailable("CancelRepair", uid);
    }
}

void AgentManagerImpl::DoStopRepair(const std::string& uid) {
    if (layer_ == nullptr || !layer_->StopRepair(this, uid))
        CommandUnavailable("StopRepair", uid);
}

void AgentManagerImpl::DoCreateShortcut(const std::string& uid, const std::string& title) {
    if (layer_ == nullptr || !layer_->CreateShortcut(this, uid, title)) {
        CommandUnavailable("CreateShortcut", uid);
    }
}

void AgentManagerImpl::DoCancelOperations(const std::string& uid) {
    if (layer_ == nullptr || !layer_->CancelOperations(this, uid)) {
        CommandUnavailable("CancelOperations", uid);
    }
}

// The values are not inspected here. An implementation should return false only when it cannot
// carry out the command, since false is logged as missing operations and not as a bad form.
void AgentManagerImpl::DoSubmitFormValues(const std::string& uid, const ParsedData& values) {
    if (layer_ == nullptr || !layer_->SubmitFormValues(this, uid, values)) {
        CommandUnavailable("SubmitFormValues", uid);
    }
}

void AgentManagerImpl::DoSubmitLocalRequest(const std::string& uid,
                                            const Scoped<LocalRequestInfo>& answer) {
    if (layer_ == nullptr || !layer_->SubmitLocalRequest(this, uid, answer)) {
        CommandUnavailable("SubmitLocalRequest", uid);
    }
}

// Serves both registration commands, so a failed RegisterWithInstructions that got this far is
// logged under the name "Register". A failure while making the text is logged under its own name,
// which tells the two stages apart.
void AgentManagerImpl::DoRegister(const std::string& uid, const std::string& instructions,
                                  bool includeUid) {
    if (layer_ == nullptr || !layer_->Register(this, uid, instructions, includeUid)) {
        CommandUnavailable("Register", uid);
    }
}

void AgentManagerImpl::DoInstall(const std::string& uid, const std::string& patchUrl,
                                 const std::string& product, const std::string& locale,
                                 const std::string& region, InstallType type) {
    if (layer_ == nullptr || !layer_->Install(this, uid, patchUrl, product, locale, region, type)) {
        CommandUnavailable("Install", uid);
    }
}

// --- the message layer's defaults: no operations ------------------------------------------------

bool MessageLayer::UpdateAgent(AgentManagerImpl* /*manager*/) {
    // Returning false is how a default says "not supported": the matching worker then logs the
    // command's name. An override that handles the command has to return true, or the log will
    // claim the operation is unavailable although it was carried out.
    return false;
}

bool MessageLayer::StartInstall(AgentManagerImpl* /*manager*/, const std::string& /*uid*/,
                                bool /*stopAll*/) {
    return false;
}

bool MessageLayer::CancelInstall(AgentManagerImpl* /*manager*/, const std::string& /*uid*/) {
    return false;
}

bool MessageLayer::StopInstall(AgentManagerImpl* /*manager*/, const std::string& /*uid*/) {
    return false;
}

bool MessageLayer::LaunchGame(AgentManagerImpl* /*manager*/, const std::string& /*uid*/,
                              const std::string& /*binaryType*/,
                              const std::vector<std::string>& /*arguments*/) {
    return false;
}

bool MessageLayer::StartBackfill(AgentManagerImpl* /*manager*/, const std::string& /*uid*/,
                                 bool /*backgroundDownload*/) {
    return false;
}

bool MessageLayer::CancelBackfill(AgentManagerImpl* /*manager*/, const std::string& /*uid*/) {
    return false;
}

bool MessageLayer::StopBackfill(AgentManagerImpl* /*manager*/, const std::string& /*uid*/) {
    return false;
}

bool MessageLayer::RequestVersion(AgentManagerImpl* /*manager*/, const std::string& /*uid*/) {
    return false;
}

bool MessageLayer::Uninstall(AgentManagerImpl* /*manager*/, const std::string& /*uid*/) {
    return false;
}

bool MessageLayer::StartRepair(AgentManagerImpl* /*manager*/, const std::string& /*uid*/,
                               bool /*stopAll*/) {
    return false;
}

bool MessageLayer::CancelRepair(AgentManagerImpl* /*manager*/, const std::string& /*uid*/) {
    return false;
}

bool MessageLayer::StopRepair(AgentManagerImpl* /*manager*/, const std::string& /*uid*/) {
    return false;
}

bool MessageLayer::CreateShortcut(AgentManagerImpl* /*manager*/, const std::string& /*uid*/,
                                  const std::string& /*title*/) {
    return false;
}

bool MessageLayer::CancelOperations(AgentManagerImpl* /*manager*/, const std::string& /*uid*/) {
    return false;
}

bool MessageLayer::SubmitFormValues(AgentManagerImpl* /*manager*/, const std::string& /*uid*/,
                                    const ParsedData& /*values*/) {
    return false;
}

bool MessageLayer::SubmitLocalRequest(AgentManagerImpl* /*manager*/, const std::string& /*uid*/,
                                      const Scoped<LocalRequestInfo>& /*answer*/) {
    return false;
}

// Receives the finished text from either registration route, so an override cannot tell them apart
// except by includeUid.
bool MessageLayer::Register(AgentManagerImpl* /*manager*/, const std::string& /*uid*/,
                            const std::string& /*text*/, bool /*includeUid*/) {
    return false;
}

bool MessageLayer::Install(AgentManagerImpl* /*manager*/, const std::string& /*uid*/,
                           const std::string& /*patchUrl*/, const std::string& /*product*/,
                           const std::string& /*locale*/, const std::string& /*region*/,
                           InstallType /*type*/) {
    return false;
}

// Leaves *text untouched and returns false, which stops RegisterWithInstructions before anything
// is handed to the policy thread. A layer that overrides Register but not this one still supports
// the Register command, but not RegisterWithInstructions. An override must fill *text before
// returning true, because the caller hands it on without looking at it.
bool MessageLayer::MakeRegisterInstructions(const std::string& /*product*/,
                                            const std::string& /*patchUrl*/,
                                            const std::string& /*primaryLocaleHint*/,
                                            const std::string& /*patchRegionHint*/,
                                            const std::string& /*installFolder*/,
                                            std::string* /*text*/) {
    return false;
}

}  // namespace Agent
