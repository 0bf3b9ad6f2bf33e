// Agent::GameResource: the client's view of one product that the update agent manages. It keeps
// the product's data as the agent last reported it (GameData), the path of the product's
// game-data request (its link) and the product's operations, one looked up per kind. It files
// the product's game-data policy and version check, creates operations by kind (the factory),
// turns the jobs the agent lists for the product into operations, keeps the user's answer to
// the product's install form and stops operations in bulk.
//
// The manager makes one resource per uid on demand (through its message layer) and keeps it in
// its map; callers hold further references through Agent::Scoped.
//
// Ownership: the resource holds the policy handler (not the other way round). Its game-data
// message holds the resource, and that message's policy lives in the handler, so a non-passive
// resource and the handler keep each other alive until the manager removes the policies when it
// stops. Operations get the handler but never the resource. Every new operation is filed in the
// handler under its request key, due at once.
//
// Threads: GetOrCreateOperation and FindOperation may be called from any thread (the engine's
// glue calls them from the "Bootstrapper" thread); they and every other walk of the operation
// list hold the resource's recursive lock, so two threads asking for the same kind get the same
// operation. Everything else runs on the "Policy Handler Thread": the operations' own functions
// (Stop, SetResponseUri) are only called from there, as the operations require. The link is
// also read under the lock; the game data pointer is fixed at construction. Lock order: this
// resource's lock before the policy handler's mutex.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "agent/connection/parsed_data.h"
#include "agent/connection/request_key.h"
#include "agent/manager/policy_handler.h"
#include "agent/manager/scoped.h"
#include "agent/operations/operation.h"
#include "agent/operations/operation_types.h"
#include "agent/protocol/game_data.h"
#include "agent/protocol/product_records.h"
#include "agent/protocol/product_resource.h"
#include "core/lock/mutex.h"

namespace Agent {

// Interval of a product's game-data policy.
inline constexpr uint32_t kGameDataIntervalMs = 60000;

// The kind of a job the agent lists under `name` (exact, case-sensitive): "install" and
// "update" 1, "version" 2, "gamesession" 3, "repair" 4, "uninstall" 5, "delinstallres" 6,
// "backfill" 7, "move" 8, "modify" 9, "createshortcut" 11, any other name (also "register") 0.
AgentOpType OperationKindFromName(const std::string& name);

class GameResource : public ProductResource {
public:
    // Unless `passive`: finds or creates the version check and gives its policy the check's
    // repeat interval, due at once, then files the game-data message under GetGameDataKey with
    // an interval of kGameDataIntervalMs, also due at once. A null `policies` schedules nothing.
    GameResource(const std::string& uid, const Scoped<PolicyHandler>& policies, bool passive);
    // Releases the operations from the end of the list; the policies filed for them stay in
    // the handler until it drops them.
    ~GameResource() override;

    // --- ProductResource -------------------------------------------------------------------
    const std::string& GetUid() const override { return uid_; }
    // "/game/<uid>" until the game list gives a link (SetLink).
    std::string GetLink() const override;
    Scoped<GameData> GetGameData() const override { return data_; }
    bool SetInstalled(bool installed) override;
    bool SetPlayable(bool playable) override;
    bool IsFirstReportPending() const override;
    void ClearFirstReportPending() override;
    // A passive resource answers false and changes nothing. Otherwise takes `reported` over
    // when it differs, then for each job in order finds or creates the operation of its kind
    // (a new one in OPSTATE_ATTACHED) and stores the reported address when it differs. Jobs of
    // kind 0, 8 or 9 become IgnoredOperations, each found again by the kind its name mapped to,
    // so that repeated reports of one job keep one operation. Returns whether anything changed.
    bool CreateOperationByName(
        const Scoped<GameData>& reported,
        const std::vector<std::pair<std::string, std::string>>& jobs) override;
    // Makes the version check's policy due; nothing when the resource has none (passive).
    void TriggerVersionCheck() override;

    // --- operations --------------------------------------------------------------------------
    // The first operation of `kind` in the list, created to start a job (OPSTATE_NEW) and filed
    // in the handler when there is none. Never null. Kinds without a class of their own (0, 8,
    // 9 and unknown values) give an IgnoredOperation, matched by its reported kind.
    Scoped<Operation> GetOrCreateOperation(AgentOpType kind);
    // The first operation of `kind` in the list, or null; never creates.
    Scoped<Operation> FindOperation(AgentOpType kind) const;
    // A new operation of the class for `kind` over this product's uid and data, not filed
    // anywhere and not added to the list (the factory behind the two above).
    Scoped<Operation> CreateOperation(AgentOpType kind, bool createdToStart) const;
    // A copy of the operation list, in creation order.
    std::vector<Scoped<Operation>> GetOperations() const;

    // --- product data and install form ---------------------------------------------------------
    // "game data <uid>": the key of the game-data policy, which operations make due to refresh
    // the product's data.
    RequestKey GetGameDataKey() const;
    // Stores `link` when it differs; returns whether it did. Policy thread.
    bool SetLink(const std::string& link);
    // Stores `answer` (null: an empty answer) as the product's install-form answer, then finds
    // or creates the install operation and makes its policy due.
    void SubmitLocalRequest(const Scoped<LocalRequestInfo>& answer);
    // Changes single values of the stored answer, key by key ("game_dir", "eula",
    // "expansionLevel", "authentication_key", "primary_language", "add_language",
    // "remove_language", "selected_locale", "selected_locale_audio", "shortcut", "tome_path" or
    // else "tome_torrent", "finalized"); a member missing or of another type is skipped. The
    // install operation is found or created and made due when a change needs the answer sent
    // again, or when nothing changed at all and the values hold a bool "force_interrupt". A
    // changed answer is stored as a new record, so a reference taken before never changes.
    void SubmitFormValues(const ParsedData& values);
    // Stop (not Cancel) on every operation that is not exempt from cancel-all (install, update,
    // register), in list order. Nothing is made due.
    void CancelAll();
    // Before an install or update (1) or a game session (3): Stop on every background download
    // (7). Other kinds stop nothing. Nothing is made due.
    void StopConflicting(AgentOpType kind);

    bool IsPassive() const { return passive_; }

private:
    // Find or create under the lock; a new operation gets the handler, joins the list and is
    // filed due at once.
    Scoped<Operation> FindOrCreate(AgentOpType kind, bool createdToStart);
    // The first match of `kind` in the list, or null; the caller holds the lock.
    Scoped<Operation> FindLocked(AgentOpType kind) const;
    // GetOrCreateOperation(install) and make its policy due.
    void MakeInstallDue();

    // The destructor empties the operation list from its end; the members then go in reverse
    // order: the game data, the handler, the link, the lock, the uid.
    const std::string uid_;
    std::atomic<bool> firstReportPending_{true};
    mutable Corvalen::Lock::Mutex lock_;  // recursive; guards operations_ and link_
    std::string link_;
    std::vector<Scoped<Operation>> operations_;  // creation order
    const Scoped<PolicyHandler> policies_;       // may be null (nothing is scheduled then)
    const Scoped<GameData> data_;                // never null
    const bool passive_;
};

}  // namespace Agent
