// setup-archive-layout: the files of the local run's setup archive, laid out in a folder.
//
//   setup-archive-layout --output=FOLDER --agent=PROGRAM [--agent-build=N] [--agent-settings=JSON]
//
// FOLDER receives Agent.app (Contents/Info.plist, Contents/MacOS/agent-sim = the bytes of
// PROGRAM, Contents/Resources/agent-sim.json = JSON when given) and the versioned folder
// Agent.<N>/Agent.app (N defaults to 1); `zqv add <archive> FOLDER` packs them. Exit status 0 on
// success, 1 with a line on standard error otherwise, 2 for a bad command line.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "tools/setup_archive/setup_archive.h"

namespace {

bool ReadWhole(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

int Usage() {
    std::cerr << "usage: setup-archive-layout --output=FOLDER --agent=PROGRAM [--agent-build=N] "
                 "[--agent-settings=JSON]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string output, agent, settings;
    int build = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const size_t equals = argument.find('=');
        if (equals == std::string::npos)
            return Usage();
        const std::string name = argument.substr(0, equals);
        const std::string value = argument.substr(equals + 1);
        if (name == "--output") {
            output = value;
        } else if (name == "--agent") {
            agent = value;
        } else if (name == "--agent-settings") {
            settings = value;
        } else if (name == "--agent-build") {
            try {
                build = std::stoi(value);
            } catch (const std::exception&) {
                return Usage();
            }
        } else {
            return Usage();
        }
    }
    if (output.empty() || agent.empty() || build <= 0)
        return Usage();

    std::string program;
    if (!ReadWhole(agent, &program)) {
        std::cerr << "setup-archive-layout: cannot read " << agent << "\n";
        return 1;
    }
    if (!SetupArchive::WriteEntries(
            SetupArchive::AgentEntries(build, "agent-sim", program, settings), output)) {
        std::cerr << "setup-archive-layout: cannot write below " << output << "\n";
        return 1;
    }
    return 0;
}
