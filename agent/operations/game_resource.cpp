/*
 * Keeps one product's operations and install-form answer, and gets work done by making policies
 * due in the shared handler rather than by sending requests itself. A kind, asked for directly or
 * mapped from a job name, leads through one find-or-create path to a table of makers, and a new
 * operation is listed and scheduled in the same step. Form values pass through a table of key
 * handlers onto a copy of the stored answer, and the collected bits decide whether to store it and
 * whether to wake the install operation. The recursive lock covers the operation list and the
 * link, so locked functions may call each other.
 */
#include "agent/operations/game_resource.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>

#include "agent/json/getters.h"
#include "agent/manager/policy.h"
#include "agent/operations/backfill_operation.h"
#include "agent/operations/create_shortcut_operation.h"
#include "agent/operations/delete_install_resource_operation.h"
#include "agent/operations/execute_operation.h"
#include "agent/operations/install_operation.h"
#include "agent/operations/register_operation.h"
#include "agent/operations/repair_operation.h"
#include "agent/operations/uninstall_operation.h"
#include "agent/operations/version_operation.h"
#include "agent/protocol/agent_protocol.h"
#include "agent/protocol/game_message.h"

namespace Agent {
namespace {

// --- the factory -----------------------------------------------------------------------------

using OperationMaker = Scoped<Operation> (*)(const std::string& uid, const Scoped<GameData>& data,
                                             bool createdToStart);

// Gives the operation classes one function type so that they fit in a constexpr table. A class
// listed there has to be constructible from these three arguments.
template <typename T>
Scoped<Operation> MakeOperation(const std::string& uid, const Scoped<GameData>& data,
                                bool createdToStart) {
    return MakeScoped<T>(uid, data, createdToStart);
}

struct FactoryEntry {
    AgentOpType kind;
    OperationMaker make;
};

// The kinds with a class of their own; every other kind is an IgnoredOperation.
constexpr FactoryEntry kFactory[] = {
    {OPTYPE_INSTALL, &MakeOperation<InstallOperation>},
    {OPTYPE_VERSION, &MakeOperation<VersionOperation>},
    {OPTYPE_GAME_SESSION, &MakeOperation<ExecuteOperation>},
    {OPTYPE_REPAIR, &MakeOperation<RepairOperation>},
    {OPTYPE_UNINSTALL, &MakeOperation<UninstallOperation>},
    {OPTYPE_DELETE_INSTALL_RESOURCE, &MakeOperation<DeleteInstallResourceOperation>},
    {OPTYPE_BACKFILL, &MakeOperation<BackfillOperation>},
    {OPTYPE_REGISTER, &MakeOperation<RegisterOperation>},
    {OPTYPE_CREATE_SHORTCUT, &MakeOperation<CreateShortcutOperation>},
};

// Null is a normal answer and means that the kind has no class; CreateOperation and Matches both
// branch on it, so they agree on which kinds are ignored ones.
const FactoryEntry* FindFactoryEntry(AgentOpType kind) {
    for (const FactoryEntry& entry : kFactory) {
        if (entry.kind == kind)
            return &entry;
    }
    return nullptr;
}

// The reported kind an IgnoredOperation made for `kind` keeps: "move" and "modify" keep theirs,
// every other kind without a class counts as 0 (so an unknown name, "register" included, and
// a request for an unknown kind value share one ignored operation).
AgentOpType IgnoredKindOf(AgentOpType kind) {
    // The || binds tighter than the ?:, so this reads as (move or modify) ? kind : none.
    return kind == OPTYPE_MOVE || kind == OPTYPE_MODIFY ? kind : OPTYPE_NONE;
}

// Whether `operation` is the one looked up for `kind`. An IgnoredOperation answers GetType 0
// whatever name it was made for, so it is matched by the kind it keeps; that stops every new
// report of a "move" or "modify" job from adding another operation.
bool Matches(const Operation& operation, AgentOpType kind) {
    // For OPTYPE_MOVE an IgnoredOperation that keeps "move" matches and one that keeps "modify"
    // does not; an operation of another class falls through to the plain type comparison.
    if (FindFactoryEntry(kind) == nullptr) {
        if (const auto* ignored = dynamic_cast<const IgnoredOperation*>(&operation))
            return ignored->GetReportedKind() == IgnoredKindOf(kind);
    }
    return operation.GetType() == kind;
}

// --- reported job names ----------------------------------------------------------------------

struct NameEntry {
    std::string_view name;
    AgentOpType kind;
};

// "install" and "update" share a kind and therefore one operation. A name added here without a
// kFactory entry for its kind gives an IgnoredOperation.
constexpr NameEntry kReportedNames[] = {
    {"install", OPTYPE_INSTALL},
    {"update", OPTYPE_INSTALL},
    {"version", OPTYPE_VERSION},
    {"gamesession", OPTYPE_GAME_SESSION},
    {"repair", OPTYPE_REPAIR},
    {"uninstall", OPTYPE_UNINSTALL},
    {"delinstallres", OPTYPE_DELETE_INSTALL_RESOURCE},
    {"backfill", OPTYPE_BACKFILL},
    {"move", OPTYPE_MOVE},
    {"modify", OPTYPE_MODIFY},
    {"createshortcut", OPTYPE_CREATE_SHORTCUT},
};

// --- install-form values ---------------------------------------------------------------------

// The two change bits of SubmitFormValues.
constexpr uint32_t kResend = 1;   // the answer is to be sent again
// Set alone by "expansionLevel": the answer is stored but the install operation is not woken. A
// resend bit also leads to storing, because that test is for any bit at all.
constexpr uint32_t kChanged = 2;  // a value changed
constexpr uint32_t kBoth = kResend | kChanged;

// Applies one key of the values to the answer; true when the answer changed. A member that is
// missing or of another type changes nothing.
using FormKeyApply = bool (*)(const json::Object& values, LocalRequestInfoValues& answer);

// Equal text counts as no change, so submitting the same form twice does not send the answer
// again.
bool ApplyString(const json::Object& values, std::string_view key, std::string& field) {
    std::string text;
    if (!json::GetJsonString(values, key, text) || text == field)
        return false;
    field = std::move(text);
    return true;
}

bool ApplyBool(const json::Object& values, std::string_view key, bool& field) {
    bool flag = false;
    if (!json::GetJsonBool(values, key, flag) || flag == field)
        return false;
    field = flag;
    return true;
}

// Value and kind are compared together: the same text moved from "tome_path" to "tome_torrent" is
// a change, because the kind differs.
bool ApplyTome(const json::Object& values, std::string_view key, int32_t kind,
               LocalRequestInfoValues& answer) {
    std::string text;
    if (!json::GetJsonString(values, key, text))
        return false;
    if (text == answer.tomeValue && kind == answer.tomeKind)
        return false;
    answer.tomeValue = std::move(text);
    answer.tomeKind = kind;
    return true;
}

struct FormKey {
    uint32_t bits;  // collected when the key changed the answer
    // A plain function pointer, so the lambdas in the table must not capture anything.
    FormKeyApply apply;
};

// In the order the keys are applied ("add_language" before "remove_language" matters).
const FormKey kFormKeys[] = {
    {kBoth, [](const json::Object& v,
               LocalRequestInfoValues& a) { return ApplyString(v, "game_dir", a.gameDir); }},
    {kResend, [](const json::Object& v,
                 LocalRequestInfoValues& a) { return ApplyBool(v, "eula", a.eulaAccepted); }},
    {kChanged,
     [](const json::Object& v, LocalRequestInfoValues& a) {
         int level = 0;  // truncated toward zero, clamped to the 32-bit range
         if (!json::GetJsonInt(v, "expansionLevel", level) || level == a.expansionLevel)
             return false;
         a.expansionLevel = level;
         return true;
     }},
    {kResend,
     [](const json::Object& v, LocalRequestInfoValues& a) {
         return ApplyString(v, "authentication_key", a.authenticationKey);
     }},
    {kBoth,
     [](const json::Object& v, LocalRequestInfoValues& a) {
         return ApplyString(v, "primary_language", a.primaryLanguage);
     }},
    {kBoth,
     [](const json::Object& v, LocalRequestInfoValues& a) {
         std::string language;
         if (!json::GetJsonString(v, "add_language", language))
             return false;
         // A language already in the list is not added twice and sets no bits.
         if (std::find(a.languages.begin(), a.languages.end(), language) != a.languages.end())
             return false;
         a.languages.push_back(std::move(language));
         return true;
     }},
    {kBoth,
     [](const json::Object& v, LocalRequestInfoValues& a) {
         std::string language;
         if (!json::GetJsonString(v, "remove_language", language))
             return false;
         // Takes out every copy of the language. If one form both adds and removes "deDE" while
         // the list is {"enUS"}, the add appends it and this erases it again: the list ends as it
         // began, yet both bits are set and the answer is sent again.
         return std::erase(a.languages, language) > 0;
     }},
    {kBoth, [](const json::Object& v,
               LocalRequestInfoValues& a) { return ApplyString(v, "selected_locale", a.locale); }},
    {kBoth,
     [](const json::Object& v, LocalRequestInfoValues& a) {
         return ApplyString(v, "selected_locale_audio", a.audioLocale);
     }},
    {kBoth, [](const json::Object& v,
               LocalRequestInfoValues& a) { return ApplyString(v, "shortcut", a.shortcut); }},
    {kBoth,
     [](const json::Object& v, LocalRequestInfoValues& a) {
         // "tome_torrent" counts only when "tome_path" is missing altogether.
         if (json::FindJsonMember(v, "tome_path") != nullptr)
             return ApplyTome(v, "tome_path", kTomeKindPath, a);
         // Presence alone decides, not type: with "tome_path" as the number 7 and "tome_torrent"
         // as a string, the path branch is taken, fails on the type and leaves the answer as it
         // was.
         return ApplyTome(v, "tome_torrent", kTomeKindTorrent, a);
     }},
    {kBoth, [](const json::Object& v,
               LocalRequestInfoValues& a) { return ApplyBool(v, "finalized", a.finalized); }},
};

}  // namespace

AgentOpType OperationKindFromName(const std::string& name) {
    for (const NameEntry& entry : kReportedNames) {
        if (entry.name == name)
            return entry.kind;
    }
    return OPTYPE_NONE;
}

GameResource::GameResource(const std::string& uid, const Scoped<PolicyHandler>& policies,
                           bool passive)
    : uid_(uid),
      link_(MakeGameDataPath(uid)),
      policies_(policies),
      data_(MakeScoped<GameData>(uid)),
      passive_(passive) {
    // The uid, link and game data are set by now, so a resource that stops here still answers for
    // them; it just schedules nothing.
    if (passive_ || !policies_)
        return;

    // Comes first because creating the operation files its policy, and the two calls below address
    // that policy by its request key.
    Scoped<Operation> version = GetOrCreateOperation(OPTYPE_VERSION);
    policies_->SetInterval(version->GetRequestKey(), kVersionRepeatMs);
    policies_->TriggerNow(version->GetRequestKey());

    // The message holds this resource from here on (see the ownership note in the header). The
    // reference it takes keeps the count above zero, so no Scoped made here can delete us.
    Scoped<ProductResource> self(this);
    Scoped<BaseMessage> message = MakeScoped<GameMessage>(self);
    // Filed as the last step, with all members set, because the message gives the handler a way to
    // reach this resource.
    policies_->AddPolicy(GetGameDataKey(), MakeScoped<Policy>(message, kGameDataIntervalMs));
}

// The loop fixes the release order, newest first. An operation that someone else still references
// outlives this list. The lock guard ends with the body, before the mutex member itself is
// destroyed.
GameResource::~GameResource() {
    std::lock_guard<Corvalen::Lock::Mutex> hold(lock_);
    while (!operations_.empty())
        operations_.pop_back();
}

// Returns a copy made under the lock, since SetLink may replace the string while another thread is
// using the result.
std::string GameResource::GetLink() const {
    std::lock_guard<Corvalen::Lock::Mutex> hold(lock_);
    return link_;
}

bool GameResource::SetLink(const std::string& link) {
    std::lock_guard<Corvalen::Lock::Mutex> hold(lock_);
    if (link_ == link)
        return false;
    link_ = link;
    return true;
}

bool GameResource::SetInstalled(bool installed) {
    return data_->SetInstalled(installed);
}

bool GameResource::SetPlayable(bool playable) {
    return data_->SetPlayable(playable);
}

// Pairs with the release store in ClearFirstReportPending: a thread that reads false here also
// sees what the clearing thread wrote before it.
bool GameResource::IsFirstReportPending() const {
    return firstReportPending_.load(std::memory_order_acquire);
}

void GameResource::ClearFirstReportPending() {
    firstReportPending_.store(false, std::memory_order_release);
}

RequestKey GameResource::GetGameDataKey() const {
    return data_->GetKey();
}

// Touches neither the list nor the lock. Operations with a class share this product's GameData
// object; an ignored one gets just the uid and its kept kind, and createdToStart has no effect on
// it.
Scoped<Operation> GameResource::CreateOperation(AgentOpType kind, bool createdToStart) const {
    if (const FactoryEntry* entry = FindFactoryEntry(kind))
        return entry->make(uid_, data_, createdToStart);
    return MakeScoped<IgnoredOperation>(uid_, IgnoredKindOf(kind));
}

Scoped<Operation> GameResource::FindLocked(AgentOpType kind) const {
    for (const Scoped<Operation>& operation : operations_) {
        if (Matches(*operation, kind))
            return operation;
    }
    return Scoped<Operation>();
}

// Search and insertion happen under one lock, otherwise two threads could both miss and add the
// same kind twice. CreateOperationByName calls this with the lock already held, which works
// because the mutex is recursive.
Scoped<Operation> GameResource::FindOrCreate(AgentOpType kind, bool createdToStart) {
    std::lock_guard<Corvalen::Lock::Mutex> hold(lock_);
    // An operation found here keeps its state: createdToStart matters for a new one only.
    if (Scoped<Operation> found = FindLocked(kind))
        return found;

    Scoped<Operation> operation = CreateOperation(kind, createdToStart);
    // The handler is set before the operation is scheduled, because scheduling makes it due at
    // once.
    operation->SetPolicyHandler(policies_);
    operations_.push_back(operation);
    // Runs with the resource's lock held, which sets the order: this lock first, then the
    // handler's mutex. Taking them the other way round elsewhere could deadlock.
    if (policies_)
        ScheduleOperation(policies_, operation);
    return operation;
}

Scoped<Operation> GameResource::GetOrCreateOperation(AgentOpType kind) {
    return FindOrCreate(kind, true);
}

Scoped<Operation> GameResource::FindOperation(AgentOpType kind) const {
    std::lock_guard<Corvalen::Lock::Mutex> hold(lock_);
    return FindLocked(kind);
}

// Callers walk their own copy without the lock; its references keep the operations alive, but
// operations added later are not in it.
std::vector<Scoped<Operation>> GameResource::GetOperations() const {
    std::lock_guard<Corvalen::Lock::Mutex> hold(lock_);
    return operations_;
}

bool GameResource::CreateOperationByName(
    const Scoped<GameData>& reported,
    const std::vector<std::pair<std::string, std::string>>& jobs) {
    if (passive_)
        return false;

    // A null `reported` skips the data and still lets the jobs below be handled.
    bool changed = reported && data_->SetServerData(reported->GetServerData());

    std::lock_guard<Corvalen::Lock::Mutex> hold(lock_);
    for (const auto& [name, address] : jobs) {
        // False, because the agent already has this job and a new operation should follow it, not
        // start it.
        Scoped<Operation> operation = FindOrCreate(OperationKindFromName(name), false);
        // Repeating a report with the same address changes nothing. With the jobs {"install",
        // "/a"} and {"update", "/b"} both rounds reach the same operation, which ends up with
        // "/b".
        if (operation->GetResponseUri() != address) {
            operation->SetResponseUri(address);
            changed = true;
        }
    }
    return changed;
}

void GameResource::TriggerVersionCheck() {
    // Looks up without creating, so a passive resource does not gain a version check from this
    // call.
    Scoped<Operation> version = FindOperation(OPTYPE_VERSION);
    if (version && policies_)
        policies_->TriggerNow(version->GetRequestKey());
}

void GameResource::MakeInstallDue() {
    Scoped<Operation> install = GetOrCreateOperation(OPTYPE_INSTALL);
    // A newly created operation is due already; the trigger is for one that existed before and may
    // be waiting out its interval.
    if (policies_)
        policies_->TriggerNow(install->GetRequestKey());
}

void GameResource::SubmitLocalRequest(const Scoped<LocalRequestInfo>& answer) {
    // Stored before the install operation is made due, so that its next cycle finds the new
    // answer.
    data_->SetLocalRequest(answer);
    MakeInstallDue();
}

void GameResource::SubmitFormValues(const ParsedData& values) {
    // Changed on a copy and stored whole, so the engine's thread, which may hold the answer it
    // read before, never sees a record change under it.
    Scoped<LocalRequestInfo> answer = MakeScoped<LocalRequestInfo>(*data_->GetLocalRequest());
    uint32_t bits = 0;
    // The keys work on the same copy in table order, so a later key sees what an earlier one did,
    // and one bad member does not stop the rest.
    for (const FormKey& key : kFormKeys) {
        if (key.apply(values.object, *answer))
            bits |= key.bits;
    }
    if (bits != 0)
        data_->SetLocalRequest(answer);

    bool interrupt = false;
    // With no change at all, "force_interrupt" has to be present as a bool, and its value is not
    // looked at: false wakes the install operation just as true does. When just "expansionLevel"
    // changed, bits is 2, both tests fail and the install operation is left alone.
    if ((bits & kResend) != 0 ||
        (bits == 0 && json::GetJsonBool(values.object, "force_interrupt", interrupt))) {
        MakeInstallDue();
    }
}

void GameResource::CancelAll() {
    std::lock_guard<Corvalen::Lock::Mutex> hold(lock_);
    // The lock keeps other threads off the list but, being recursive, not this one: nothing called
    // from the loop may add an operation, as that could invalidate the iteration.
    for (const Scoped<Operation>& operation : operations_) {
        if (!operation->IsExemptFromCancelAll())
            operation->Stop();
    }
}

void GameResource::StopConflicting(AgentOpType kind) {
    if (kind != OPTYPE_INSTALL && kind != OPTYPE_GAME_SESSION)
        return;
    std::lock_guard<Corvalen::Lock::Mutex> hold(lock_);
    for (const Scoped<Operation>& operation : operations_) {
        // Compares the type alone and does not ask IsExemptFromCancelAll, so that exemption has no
        // say here.
        if (operation->GetType() == OPTYPE_BACKFILL)
            operation->Stop();
    }
}

}  // namespace Agent
