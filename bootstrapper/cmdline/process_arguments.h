// The process's own argument list as texts, for the command-line parser.
#pragma once

#include <string>
#include <vector>

namespace Bootstrapper {

// Appends the program path and then the arguments of this process, as
// Corvalen::Process::GetCommandLine gives them (without the system's "-psn_" arguments, with
// those a launcher handed over). False, and nothing appended, when they cannot be read. Any
// thread.
bool GetProcessArguments(std::vector<std::string>* out);

}  // namespace Bootstrapper
