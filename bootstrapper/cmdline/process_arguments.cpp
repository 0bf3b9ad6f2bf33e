/*
 * Copies the process library's argument list into the caller's own strings, which outlive the
 * local commandLine.
 */
#include "bootstrapper/cmdline/process_arguments.h"

#include "core/process/process_environment.h"

namespace Bootstrapper {

bool GetProcessArguments(std::vector<std::string>* out) {
    Corvalen::Process::CommandLine commandLine;
    if (!Corvalen::Process::GetCommandLine(&commandLine))
        return false;
    for (const char* argument : commandLine.argv) {
        // Constructing a std::string from null is undefined, so null entries are skipped.
        if (argument)
            out->emplace_back(argument);
    }
    return true;
}

}  // namespace Bootstrapper
