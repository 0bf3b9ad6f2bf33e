// Agent::ProductResource: what a product's game-data message (GameMessage) needs of the product's
// resource. Agent::GameResource, the client's view of one product, implements it; the message
// holds the resource through this interface so it does not depend on the operations the
// resource keeps.
//
// Threads: every call comes from the "Policy Handler Thread", from the message's reply
// handling.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "agent/manager/scoped.h"
#include "agent/protocol/game_data.h"
#include "core/lock/ref_counted.h"

namespace Agent {

class ProductResource : public Corvalen::Lock::RefCounted {
public:
    ~ProductResource() override = default;

    virtual const std::string& GetUid() const = 0;
    // The path of the product's game-data request.
    virtual std::string GetLink() const = 0;
    // The product's data; never null.
    virtual Scoped<GameData> GetGameData() const = 0;
    // Set that flag of the product's data; return whether it changed.
    virtual bool SetInstalled(bool installed) = 0;
    virtual bool SetPlayable(bool playable) = 0;
    // True until the product's data has been reported once; ClearFirstReportPending ends it.
    virtual bool IsFirstReportPending() const = 0;
    virtual void ClearFirstReportPending() = 0;
    // Takes `reported` over as the product's data when it differs (GameData::SetServerData) and
    // attaches the jobs the agent reported, (operation name, address) in reply order. Returns
    // whether anything changed.
    virtual bool CreateOperationByName(
        const Scoped<GameData>& reported,
        const std::vector<std::pair<std::string, std::string>>& jobs) = 0;
    // Makes the product's version check due at once.
    virtual void TriggerVersionCheck() = 0;
};

}  // namespace Agent
