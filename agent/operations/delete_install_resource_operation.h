// Agent::DeleteInstallResourceOperation: has the update agent remove what it kept to install a
// product (kind 6, "delinstallres"). DELETE "/install/<uid>" (the uid percent-encoded), sent
// again every time the policy comes due (the uninstall command makes it due); replies are not
// examined and nothing is reported.
//
// Threads: everything runs on the "Policy Handler Thread" (see Agent::Operation); GetState may
// be read from any thread.
#pragma once

#include <string>

#include "agent/manager/scoped.h"
#include "agent/operations/operation.h"
#include "agent/protocol/game_data.h"

namespace Agent {

class DeleteInstallResourceOperation : public Operation {
public:
    // Keeps no product data: `data` is ignored.
    DeleteInstallResourceOperation(const std::string& uid, const Scoped<GameData>& data,
                                   bool createdToStart);
    ~DeleteInstallResourceOperation() override;

    AgentOpType GetType() const override;  // OPTYPE_DELETE_INSTALL_RESOURCE
    std::string GetName() const override;  // "delinstallres"
    std::string GetPath() const override;  // "/install"

    // MESSAGE_DONE: the request is not sent again in the same cycle.
    MessageState OnNotFound() override;
    // DELETE the delete path, no body.
    void PrepareStartRequest(AgentRequest* request) override;
    // As the base, except that an operation that the error path, a third rejection or an
    // unreachable agent completed is made new again, so the request still goes out whenever
    // the policy comes due.
    MessageState Begin() override;
    // Nothing.
    void RaiseEvents(AgentEvents& events) override;

    // "/install/<uid percent-encoded>".
    const std::string& GetDeletePath() const { return path_; }

private:
    const std::string path_;
};

}  // namespace Agent
