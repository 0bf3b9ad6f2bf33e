// Agent::CreateShortcutOperation: has the update agent create a desktop shortcut for a product
// (kind 11, "CreateShortcut"). POST "/createshortcut" with the uid and the title, sent again
// every time the policy comes due (the shortcut command makes it due); replies are not examined
// and nothing is reported.
//
// Threads: everything runs on the "Policy Handler Thread" (see Agent::Operation); GetState may
// be read from any thread.
#pragma once

#include <string>

#include "agent/manager/scoped.h"
#include "agent/operations/operation.h"
#include "agent/protocol/game_data.h"

namespace Agent {

class CreateShortcutOperation : public Operation {
public:
    // Keeps no product data: `data` is ignored.
    CreateShortcutOperation(const std::string& uid, const Scoped<GameData>& data,
                            bool createdToStart);
    ~CreateShortcutOperation() override;

    AgentOpType GetType() const override;  // OPTYPE_CREATE_SHORTCUT
    std::string GetName() const override;  // "CreateShortcut"
    std::string GetPath() const override;  // "/createshortcut"

    // POST "/createshortcut" with {"uid" : "<uid>","title" : "<title>"}.
    void PrepareStartRequest(AgentRequest* request) override;
    // A complete operation becomes OPSTATE_NEW again; always MESSAGE_PREPARE.
    MessageState Begin() override;
    // Nothing.
    void RaiseEvents(AgentEvents& events) override;

    // Stores the title; the shortcut command then makes the policy due.
    void SetTitle(const std::string& title) { title_ = title; }
    const std::string& GetTitle() const { return title_; }

private:
    std::string title_;
};

}  // namespace Agent
