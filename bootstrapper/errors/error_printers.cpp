/*
 * Formats errors and argument lists as text on a stream, with WriteException handing the error's
 * details to WriteDetails to end the line.
 */
#include "bootstrapper/errors/error_printers.h"

#include <ostream>

#include "bootstrapper/errors/error_code.h"

namespace Bootstrapper {

void WriteException(std::ostream& stream, const BootstrapperException& exception) {
    // Both conditions must hold: code 1000 with agent code 0, or agent code 2300 left under code
    // 12, prints in the engine form.
    if (exception.code == kAgentErrorExceptionCode && exception.agentCode != 0) {
        stream << "AgentException(code=";
        WriteAgentErrorCode(stream, exception.agentCode);
    } else {
        stream << "BootstrapperException(code=";
        WriteBootstrapperErrorCode(stream, exception.code);
    }
    stream << ", details=";
    WriteDetails(stream, exception.details);
}

void WriteDetails(std::ostream& stream, const ErrorDetails& details) {
    stream << '{';
    // Empty before the first pair and a comma from then on, so no comma leads or trails.
    const char* separator = "";
    for (const auto& [key, value] : details) {
        stream << separator << key << '=' << value;
        separator = ",";
    }
    stream << '}';
}

void WriteArgumentList(std::ostream& stream, const std::vector<std::string>& arguments) {
    stream << '{';
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i != 0)
            stream << ", ";
        stream << '[' << i << "]=" << arguments[i];
    }
    stream << '}';
}

}  // namespace Bootstrapper
