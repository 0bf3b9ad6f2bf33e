// The program the process tests launch. It takes its orders from its argument list as
// Corvalen::Process::GetCommandLine gives it (so orders handed over through the hand-off file
// work too), and carries them out in this order:
//
//   --wait-for=PATH   waits (up to 10 s) until PATH exists
//   --temp-dir=PATH   creates a unique temporary folder and writes its path to PATH
//   --write=PATH      writes a report to PATH: "arg=<argument>" for every argument after the
//                     program's own, "raw=<argument>" for every argument the system passed
//                     (main's argv, program included), then "cwd=", "bundle=", "pid=" and
//                     "ppid=" lines; a newline inside a value is written as "\n"
//   --output=TEXT     prints TEXT and a newline on standard output, 3 times
//   --sleep           sleeps until killed
//   --raise=N         raises signal N
//   --exit=N          ends with exit code N (default 0)
//
// Files are written under a temporary name and renamed, so a reader sees them whole.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "core/process/process_environment.h"

namespace {

bool WriteWhole(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".partial";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file) {
            return false;
        }
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

std::string Escaped(const char* text) {
    std::string out;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '\n') {
            out += "\\n";
        } else {
            out += *c;
        }
    }
    return out;
}

bool Option(const char* argument, const char* name, std::string* value) {
    const size_t n = std::strlen(name);
    if (std::strncmp(argument, name, n) != 0) {
        return false;
    }
    *value = argument + n;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Corvalen::Process::CommandLine commandLine;
    if (!Corvalen::Process::GetCommandLine(&commandLine)) {
        return 100;
    }
    std::string waitFor, tempDir, write, output, value;
    bool sleep = false;
    int raise = 0;
    int exitCode = 0;
    for (size_t i = 1; i < commandLine.argv.size(); ++i) {
        const char* argument = commandLine.argv[i];
        if (Option(argument, "--wait-for=", &value)) {
            waitFor = value;
        } else if (Option(argument, "--temp-dir=", &value)) {
            tempDir = value;
        } else if (Option(argument, "--write=", &value)) {
            write = value;
        } else if (Option(argument, "--output=", &value)) {
            output = value;
        } else if (std::strcmp(argument, "--sleep") == 0) {
            sleep = true;
        } else if (Option(argument, "--raise=", &value)) {
            raise = std::atoi(value.c_str());
        } else if (Option(argument, "--exit=", &value)) {
            exitCode = std::atoi(value.c_str());
        }
    }

    if (!waitFor.empty()) {
        // Spins rather than sleeps, so that processes waiting for the same file go on within
        // microseconds of each other.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (access(waitFor.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
    }
    if (!tempDir.empty()) {
        char path[1024];
        if (!Corvalen::Process::CreateUniqueTempDirectory(nullptr, path, sizeof path)) {
            return 101;
        }
        WriteWhole(tempDir, path);
    }
    if (!write.empty()) {
        std::string report;
        for (size_t i = 1; i < commandLine.argv.size(); ++i) {
            report += "arg=" + Escaped(commandLine.argv[i]) + "\n";
        }
        for (int i = 0; i < argc; ++i) {
            report += "raw=" + Escaped(argv[i]) + "\n";
        }
        char cwd[PATH_MAX];
        report += std::string("cwd=") + (getcwd(cwd, sizeof cwd) != nullptr ? cwd : "") + "\n";
        char bundle[1024] = "";
        Corvalen::Process::GetMainBundlePath(bundle, sizeof bundle);
        report += std::string("bundle=") + bundle + "\n";
        report += "pid=" + std::to_string(getpid()) + "\n";
        report += "ppid=" + std::to_string(getppid()) + "\n";
        if (!WriteWhole(write, report)) {
            return 102;
        }
    }
    if (!output.empty()) {
        for (int i = 0; i < 3; ++i) {
            std::printf("%s\n", output.c_str());
        }
        std::fflush(stdout);
    }
    while (sleep) {
        pause();
    }
    if (raise != 0) {
        signal(raise, SIG_DFL);
        ::raise(raise);
    }
    return exitCode;
}
