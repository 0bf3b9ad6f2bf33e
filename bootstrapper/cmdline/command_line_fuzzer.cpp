// libFuzzer target: outside command lines through collection and parsing.
//
// The input is cut at NUL bytes into process arguments (after a fixed program path); they are
// collected and parsed into the setup options, both as given and as one "--elevated --" single
// argument. Then the built arguments must come back unchanged through the single-argument form
// (BuildElevatedArgument -> CollectArguments -> ParseArguments), the property the elevated
// restart relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bootstrapper/cmdline/installer_command_line.h"

namespace {

using Bootstrapper::CommandLine;
using Bootstrapper::InstallerCommandLine;

void ParseProcess(InstallerCommandLine& line, const std::vector<std::string>& process) {
    std::vector<std::string> collected;
    CommandLine::CollectArguments(process, &collected);
    line.ParseArguments(collected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);

    std::vector<std::string> process = {"/Apps/Setup"};
    for (size_t start = 0; start <= input.size();) {
        size_t end = input.find('\0', start);
        if (end == std::string::npos)
            end = input.size();
        process.push_back(input.substr(start, end - start));
        start = end + 1;
    }

    InstallerCommandLine line;
    ParseProcess(line, process);
    InstallerCommandLine single;
    ParseProcess(single, {"/Apps/Setup", "--elevated --" + input});

    // The round trip of what the first parse kept. A NUL cannot be in a process argument.
    std::vector<std::string> built;
    line.BuildArguments(&built);
    for (const std::string& argument : built) {
        if (argument.find('\0') != std::string::npos)
            return 0;
    }
    InstallerCommandLine copy(line);
    copy.SetElevated(true);
    std::vector<std::string> expected;
    copy.BuildArguments(&expected);

    InstallerCommandLine restarted;
    ParseProcess(restarted, {"/Apps/Setup", Bootstrapper::BuildElevatedArgument(expected)});
    std::vector<std::string> actual;
    restarted.BuildArguments(&actual);
    if (!(restarted.GetOptions() == copy.GetOptions()) || actual != expected)
        std::abort();
    return 0;
}
