// Agent::InstallOperation: has the update agent install a product that is not installed yet
// ("/install" with the install instructions) or update one that is ("/update" with the uid
// alone), and carries the install-form exchange in which the agent asks for the install folder,
// the languages, the licence acceptance and similar choices:
//
//   start -> 201 + "form" -> OnInstallFormRequest -> (answer stored, policy due) -> POST answer
//         -> 200: accepted, poll every 500 ms | other: corrected form, wait for a new answer
//   poll -> progress replies -> state 1200 or 1004: OnInstallComplete, complete
//
// Agent::AgentUpdateOperation follows the agent's update of itself: attached to "/agent" from
// the start, polled there, with its own product data.
//
// Threads: as Agent::Operation. Everything runs on the "Policy Handler Thread" (cycles and the
// manager's command workers that call the setters, Start, Stop and Cancel), except the
// construction, which may happen on the engine's thread under the product resource's lock.
// The records handed to listeners (progress, form, product data) are written on the policy
// thread only; listeners read them there.
#pragma once

#include <cstdint>
#include <string>

#include "agent/manager/scoped.h"
#include "agent/operations/operation.h"
#include "agent/operations/operation_types.h"
#include "agent/protocol/game_data.h"
#include "agent/protocol/product_records.h"

namespace Agent {

class InstallOperation : public Operation {
public:
    // `data`: the product's data, shared with its resource (a null one is replaced by an own,
    // empty record, so the operation never reads through null). New install is true when the
    // data says the product is not installed.
    InstallOperation(const std::string& uid, const Scoped<GameData>& data, bool createdToStart);
    ~InstallOperation() override;

    AgentOpType GetType() const override;  // OPTYPE_INSTALL
    std::string GetName() const override;  // "Update"
    // "/update" when the product's data says it is installed, else "/install".
    std::string GetPath() const override;
    // OnInstallFailed, Complete, status 0 (OnOperationStatus), OnProgress; false, so that the
    // message also reports OnError.
    bool OnErrorReply(AgentEvents& events, const ParsedData& reply, int32_t code) override;
    void OnStartResponse(int64_t status, const ParsedData& reply) override;
    void OnAttachResponse(int64_t status, const ParsedData& reply) override;
    void OnFormResponse(int64_t status, const ParsedData& reply) override;
    void OnPollResponse(int64_t status, const ParsedData& reply) override;
    // Completes, keeping the progress fractions of the last poll; pending events exactly
    // EVENT_GAME_DATA.
    void OnStopResponse(int64_t status, const ParsedData& reply) override;
    // Update: POST GetPath() with {"uid":...}. Install: POST GetPath() with the install body
    // (patch URL, product, dataset [install type, "mac", uid, locale]).
    void PrepareStartRequest(AgentRequest* request) override;
    // POST the response address with the product's stored install-form answer.
    void PrepareFormRequest(AgentRequest* request) override;
    MessageState Begin() override;
    // Reports what the last reply changed and consumes the pending events, so that a later
    // RaiseEvents without a reply in between (a cycle without a send, the agent unreachable)
    // never repeats an earlier reply's events.
    void RaiseEvents(AgentEvents& events) override;
    // Clears the accepted marker and the live progress values (state 1000), completes, sets
    // new install from the product's data, leaves the update phase and sets the policy's
    // interval to GetRepeatInterval.
    void Complete() override;

    // Type INSTRUCTIONS_URL: stores both texts and makes the policy due; INSTRUCTIONS_INLINE is
    // ignored.
    void SetInstructions(InstructionsDataType type, const std::string& patchUrl,
                         const std::string& product);
    // Store the text and make the policy due.
    void SetLocale(const std::string& locale);
    void SetRegion(const std::string& region);
    // Stored for the next install request; nothing is made due.
    void SetInstallType(InstallType type);
    // Starts or resumes the job: clears the cancelled flag; FORM_PENDING: due (the stored
    // answer goes out); STOP_REQUESTED: the stop is withdrawn (RUNNING, or NEW when the agent
    // was never told of the job) and due; COMPLETE: NEW (with fresh records when the product is
    // not installed) and due; NEW and ATTACHED: due (a first request the agent could not take
    // leaves nothing due); RUNNING: nothing.
    void Start();

    const Scoped<GameData>& GetGameData() const { return data_; }
    const Scoped<InstallForm>& GetInstallForm() const { return form_; }
    const Scoped<InstallProgressInfo>& GetProgress() const { return progress_; }
    const std::string& GetPatchUrl() const { return patchUrl_; }
    const std::string& GetProduct() const { return product_; }
    const std::string& GetLocale() const { return locale_; }
    const std::string& GetRegion() const { return region_; }
    InstallType GetInstallType() const { return installType_; }
    bool IsNewInstall() const { return newInstall_; }
    bool IsInUpdatePhase() const { return updatePhase_; }
    bool IsStartedReported() const { return startedReported_; }

protected:
    bool IsInstalled() const;

private:
    Scoped<GameData> data_;
    Scoped<InstallForm> form_;
    Scoped<InstallProgressInfo> progress_;
    std::string patchUrl_;
    std::string product_;
    bool updatePhase_ = false;
    OperationStatus lastStatus_ = OPSTATUS_ENDED;
    int32_t accepted_ = 0;  // OPSTATE_RUNNING once the agent accepted; the next Begin applies it
    bool newInstall_ = false;
    InstallType installType_ = INSTALL_TYPE_TORRENT;
    bool startedReported_ = false;  // never cleared
    std::string locale_;
    std::string region_;
};

// The agent's update of itself: uid "corvalen_update_agent", its own product data, attached
// to "/agent" from the start (the first request is GET "/agent").
class AgentUpdateOperation : public InstallOperation {
public:
    AgentUpdateOperation();

    std::string GetPath() const override;         // "/agent"
    uint32_t GetRepeatInterval() const override;  // kAgentUpdateRepeatMs
    // GET "/agent" answered 404: the agent has no self-update job to follow. The default
    // (start again, as a new install) would leave an operation that has neither product data
    // nor instructions and asks for install parameters nobody can give. Instead the operation
    // completes and raises OnInstallComplete("corvalen_update_agent", "0", false) once, so the
    // engine waiting for the agent's update goes on; nothing more is sent.
    MessageState OnNotFound() override;
    void RaiseEvents(AgentEvents& events) override;

private:
    bool noJobPending_ = false;  // the 404's OnInstallComplete is still to be raised
};

// True when any of the form's five groups carries a non-zero error value.
bool FormHasError(const InstallFormValues& form);
// Copies into `answer` the form's licence acceptance, authentication key, chosen languages (the
// first, or "" when there is none, becomes the primary language) and install folder; the
// expansion level becomes 0. The answer's other fields stay.
void FillAnswerFromForm(const InstallFormValues& form, LocalRequestInfoValues& answer);

}  // namespace Agent
