// Agent::GameData: one product's data as the agent client holds it: the key of the product's
// game-data policy, the product record the agent last reported (ServerData) and the user's
// stored answer to the product's install form (LocalRequestInfo). One per product, owned by its
// game resource and handed to listeners through Agent::Scoped.
//
// The product record is replaced, never edited in place, when a game-data reply differs
// (SetServerData); the change-tracking readers of running operations update the record they
// are given in place (reply_readers.h).
//
// Threads: the record and answer pointers are swapped under a mutex, so any thread may take
// a reference (GetServerData, GetLocalRequest) while the "Policy Handler Thread" replaces them;
// the fields of a record are written on the policy thread only.
#pragma once

#include <mutex>
#include <string>

#include "agent/connection/request_key.h"
#include "agent/manager/scoped.h"
#include "agent/protocol/product_records.h"
#include "core/lock/ref_counted.h"

namespace Agent {

// The key of a product's game-data policy: "game data <uid>" (cut as every key text is).
// Also used for a uid that has no GameData, to make that product's game-data policy due.
RequestKey MakeGameDataKey(const std::string& uid);

class GameData : public Corvalen::Lock::RefCounted {
public:
    // A default (unfilled) product record and an empty answer.
    explicit GameData(const std::string& uid);
    ~GameData() override = default;

    const RequestKey& GetKey() const { return key_; }

    // The record held now; never null.
    Scoped<ServerData> GetServerData() const;
    // When `record` differs from the record held (ServerDataValues equality), holds `record`
    // instead; either way the record held afterwards is marked filled. Returns whether they
    // differed. A null record changes nothing and returns false.
    bool SetServerData(const Scoped<ServerData>& record);
    // Holds `record` (not null) whatever it holds now.
    void ReplaceServerData(const Scoped<ServerData>& record);
    // Set that flag of the record held; return whether it changed.
    bool SetInstalled(bool installed);
    bool SetPlayable(bool playable);

    // The stored install-form answer; never null.
    Scoped<LocalRequestInfo> GetLocalRequest() const;
    // Holds `answer` (null: a new empty answer).
    void SetLocalRequest(const Scoped<LocalRequestInfo>& answer);

private:
    const RequestKey key_;
    mutable std::mutex mutex_;  // guards the two pointers, not the records' fields
    Scoped<ServerData> server_;
    Scoped<LocalRequestInfo> answer_;
};

}  // namespace Agent
