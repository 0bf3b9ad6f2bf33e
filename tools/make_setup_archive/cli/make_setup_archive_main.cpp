// make-setup-archive: the setup archive of the local run.
//
//   make-setup-archive --output=FILE --agent=PROGRAM [--agent-build=N] [--agent-settings=JSON]
//
// FILE receives an archive holding Agent.app (Contents/Info.plist, Contents/MacOS/agent-sim =
// the bytes of PROGRAM, Contents/Resources/agent-sim.json = JSON when given) and the versioned
// folder Agent.<N>/Agent.app (N defaults to 1), every file with its MD5. The file is written
// through a temporary name and a rename. Exit status 0 on success, 1 with a line on standard
// error otherwise, 2 for a bad command line.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "tools/make_setup_archive/setup_archive.h"

namespace {

bool ReadWhole(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool WriteReplacing(const std::string& path, const std::string& bytes) {
    const std::string temporary = path + ".temp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())))
            return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

int Usage() {
    std::cerr << "usage: make-setup-archive --output=FILE --agent=PROGRAM [--agent-build=N] "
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
        std::cerr << "make-setup-archive: cannot read " << agent << "\n";
        return 1;
    }
    const std::string bytes = SetupArchive::BuildSetupArchive(
        SetupArchive::AgentEntries(build, "agent-sim", program, settings));
    if (!WriteReplacing(output, bytes)) {
        std::cerr << "make-setup-archive: cannot write " << output << "\n";
        return 1;
    }
    return 0;
}
