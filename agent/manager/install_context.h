// Agent::InstallContext: how one install asks the setup program for its parameters and its
// install form. The engine implements it; the manager keeps a plain pointer per product uid
// (AgentManager::AddInstallContext) and never owns it: the engine keeps the context alive until
// it removes it or destroys the manager.
//
// Threads: the getters are read on the thread that calls AddInstallContext; the On... callbacks
// run on the "Policy Handler Thread", after the manager has released its install-contexts lock,
// so they may add or remove contexts.
#pragma once

#include <string>

#include "agent/manager/agent_types.h"
#include "agent/manager/scoped.h"

namespace Agent {

class InstallContext {
public:
    virtual ~InstallContext() = default;

    virtual std::string GetUid() = 0;
    virtual std::string GetInstructionsPatchUrl() = 0;
    virtual std::string GetInstructionsProduct() = 0;
    virtual std::string GetLocale() = 0;
    virtual std::string GetRegion() = 0;
    virtual InstallType GetInstallType() = 0;
    // The manager has registered the context.
    virtual void OnAdded() = 0;
    // The agent asks for the install form.
    virtual void OnInstallFormRequest(const Scoped<InstallForm>& form) = 0;
    // An install operation of the product is about to start without instructions.
    virtual void OnInstallParametersNeeded() = 0;
    virtual void OnInstallStarted() = 0;
};

}  // namespace Agent
