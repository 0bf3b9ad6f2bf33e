/*
 * The public constructors all end in the protected four-argument one, so the class chosen at the
 * throw fixes fatal, and only AgentException passes on an agentCode other than 0.
 */
#include "bootstrapper/errors/bootstrapper_exception.h"

#include <utility>

namespace Bootstrapper {

BootstrapperException::BootstrapperException(int32_t code, ErrorDetails details)
    : BootstrapperException(code, 0, std::move(details), false) {}

BootstrapperException::BootstrapperException(int32_t code, int32_t agentCode, ErrorDetails details,
                                             bool fatal)
    : code(code), agentCode(agentCode), details(std::move(details)), fatal(fatal) {}

BootstrapperException::~BootstrapperException() = default;

AgentException::AgentException(int32_t agentCode, ErrorDetails details)
    : BootstrapperException(kAgentErrorExceptionCode, agentCode, std::move(details), false) {}

AgentException::~AgentException() = default;

NativeException::NativeException(int32_t code, ErrorDetails details)
    : BootstrapperException(code, 0, std::move(details), true) {}

NativeException::~NativeException() = default;

// AgentException(7) gives 7 and BootstrapperException(2000) gives 0. An agent error whose own code
// is 0 also gives 0, so test code to tell them apart.
int32_t GetAgentErrorCode(const BootstrapperException& exception) {
    return exception.code == kAgentErrorExceptionCode ? exception.agentCode : 0;
}

}  // namespace Bootstrapper
