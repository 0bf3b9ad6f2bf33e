// The time a program takes, and the rate text, for the benchmarks that time this system's work
// beside a command-line tool doing the same.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace ostv::testing {

// Runs `arguments` (the program looked up on PATH) and waits for it; its time in seconds, or a
// negative value when it cannot start or does not end with status 0.
inline double TimedProgramRun(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// "<rate> MB/s" of `bytes` in `seconds`, right-aligned in 12 characters; "failed" for a time that
// is not positive (a failed run).
inline std::string RateText(int64_t bytes, double seconds) {
    if (seconds <= 0)
        return "    failed";
    char text[64];
    std::snprintf(text, sizeof text, "%7.1f MB/s", static_cast<double>(bytes) / seconds / 1e6);
    return text;
}

}  // namespace ostv::testing
