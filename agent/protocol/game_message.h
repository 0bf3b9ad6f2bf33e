// Agent::GameMessage: GET a product's link, polled by the product's game-data policy (every
// 60000 ms). A 2xx reply marks the product installed, takes the reported data over when it
// differs and attaches the jobs the agent lists; HTTP 404 removes the product's data. The
// events that follow are raised in RaiseEvents (GetKind 2), by the pending flags below.
//
// Threads: as Agent::Message.
#pragma once

#include <cstdint>
#include <string>

#include "agent/manager/scoped.h"
#include "agent/protocol/message.h"
#include "agent/protocol/product_resource.h"

namespace Agent {

class GameMessage : public Message {
public:
    // Pending-event flags.
    static constexpr uint32_t kFlagGameData = 1;      // OnGameData
    static constexpr uint32_t kFlagPlayable = 2;      // OnPlayableChanged
    static constexpr uint32_t kFlagRemoved = 8;       // OnGameRemoved
    static constexpr uint32_t kFlagFirstReport = 16;  // OnGameReported

    // The uid of the scratch record a reply is read into before the product takes it over.
    static constexpr const char* kScratchUid = "_TEMPORARY_";

    // Holds a reference of `resource` (not null).
    explicit GameMessage(const Scoped<ProductResource>& resource);

    // The resource's link.
    std::string GetPath() const override;
    void OnResponse(int64_t status, const ParsedData& reply) override;
    int32_t GetKind() const override;
    void OnNotFound() override;
    // OnGameData, OnPlayableChanged, OnGameRemoved, OnGameReported, in that order, by flag.
    void RaiseEvents(AgentEvents& events) override;
    // True for the first rejection (HTTP 400 or 405) in the message's life only.
    bool ShouldRetry() override;
    // The product's uid: an agent that gives nothing usable about a product fails the waits on
    // that product, not those on the agent's own update.
    std::string GetErrorTarget() const override;

    uint32_t GetPendingFlags() const { return flags_; }

private:
    // Flag 16 when the resource's first report is pending (which it then clears), and the
    // state that follows: MESSAGE_EVENTS with any flag set, else MESSAGE_DONE.
    void FinishReply();

    Scoped<ProductResource> resource_;
    int32_t retries_ = 0;  // never set back
    uint32_t flags_ = 0;
};

}  // namespace Agent
