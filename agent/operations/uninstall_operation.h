// Agent::UninstallOperation: has the update agent remove a product (kind 5, "Uninstall").
// DELETE "/game/<uid>" (the uid percent-encoded); a start reply with "response_uri" is polled
// every 1000 ms until "uninstall_complete" is true, which clears the product's data and stored
// install-form answer. A product the agent does not know (HTTP 404) ends the operation in
// OPSTATE_GONE with OnError 2421, and nothing more is sent for it.
//
// Threads: everything runs on the "Policy Handler Thread" (see Agent::Operation); GetState may
// be read from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "agent/manager/scoped.h"
#include "agent/operations/operation.h"
#include "agent/protocol/game_data.h"

namespace Agent {

// The code of the error raised when the agent does not know the product to uninstall.
inline constexpr int32_t kUninstallUnknownProductError = 2421;

class UninstallOperation : public Operation {
public:
    // `data`: the product's data (a null one is replaced by a fresh GameData of `uid`).
    UninstallOperation(const std::string& uid, const Scoped<GameData>& data, bool createdToStart);
    ~UninstallOperation() override;

    AgentOpType GetType() const override;  // OPTYPE_UNINSTALL
    std::string GetName() const override;  // "Uninstall"
    std::string GetPath() const override;  // "/game"

    // OPSTATE_GONE; the product's data and stored answer are replaced by empty ones;
    // MESSAGE_EVENTS (the error is raised).
    MessageState OnNotFound() override;
    // With "response_uri": OPSTATE_RUNNING and polls every 1000 ms; without one HTTP 200
    // completes. EVENT_GAME_DATA.
    void OnStartResponse(int64_t status, const ParsedData& reply) override;
    // Only a bool "uninstall_complete" counts (pending events then exactly EVENT_PROGRESS);
    // true completes, clears the product's data and answer and sets GetRepeatInterval.
    void OnPollResponse(int64_t status, const ParsedData& reply) override;
    // DELETE the uninstall path, no body.
    void PrepareStartRequest(AgentRequest* request) override;
    // MESSAGE_DONE in OPSTATE_COMPLETE and OPSTATE_GONE, else MESSAGE_PREPARE.
    MessageState Begin() override;
    // OPSTATE_GONE: OnError(uid, 2421, flag true). OPSTATE_COMPLETE with the product not
    // installed: OnGameRemoved(uid).
    void RaiseEvents(AgentEvents& events) override;

    // From OPSTATE_COMPLETE to OPSTATE_NEW and the policy made due; otherwise nothing (a gone
    // uninstall stays gone).
    void Start();

    // "/game/<uid percent-encoded>".
    const std::string& GetUninstallPath() const { return path_; }
    const Scoped<GameData>& GetGameData() const { return data_; }

private:
    // The product's data becomes a new default record (not installed) and its stored answer a
    // new empty one.
    void ClearProductData();

    const std::string path_;
    Scoped<GameData> data_;
};

}  // namespace Agent
