// Running a program that crashes on request (a "victim") in a child process, for the tests of
// crash reporting: its start with a given environment, the "ready" line it writes once set up,
// its end within a bound, and the reporters it started, which this process waits for as their
// subreaper. Also the bundle layout the victims run in and the reading of Inspector blocks.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/file_contents.h"

namespace ostv::testing {

inline constexpr int kVictimBoundMs = 60000;

// The Info.plist of a bundle whose executable is `executable`.
inline std::string VictimInfoPlist(const std::string& executable, const std::string& identifier) {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                  "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                  "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>%s</string>"
                  "<key>CFBundleIdentifier</key><string>%s</string></dict></plist>\n",
                  executable.c_str(), identifier.c_str());
    return text;
}

// Lays out `bundle` (X.app) with `program` copied in as its executable.
inline void MakeVictimBundle(const std::string& bundle, const std::string& program,
                             const std::string& identifier) {
    namespace fs = std::filesystem;
    const std::string name = fs::path(program).filename().string();
    fs::create_directories(bundle + "/Contents/MacOS");
    WriteFile(bundle + "/Contents/Info.plist", VictimInfoPlist(name, identifier));
    fs::copy_file(program, bundle + "/Contents/MacOS/" + name,
                  fs::copy_options::overwrite_existing);
}

// True when the sanitizer in use takes signals over, so that threads cannot be parked for a
// handler.
constexpr bool SanitizerHandlesSignals() {
#if defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return true;
#endif
#endif
    return false;
}

// Makes this process the subreaper of what its children start, so that a crashed victim's
// reporter, which outlives it, can be waited for instead of guessed at.
inline bool BecomeSubreaper() {
    return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

class VictimRun {
public:
    VictimRun() = default;
    ~VictimRun() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (toChild_ >= 0)
            close(toChild_);
        if (fromChild_ >= 0)
            close(fromChild_);
    }
    VictimRun(const VictimRun&) = delete;
    VictimRun& operator=(const VictimRun&) = delete;

    // Starts `program` with `mode` as its argument in `folder`, with `variables` ("NAME=value")
    // replacing those of this process of the same names and its standard error going to
    // `errorPath` when one is given; true once it said it is ready.
    bool Start(const std::string& program, const std::string& mode, const std::string& folder,
               const std::vector<std::string>& variables, const std::string& errorPath = "") {
        int input[2], output[2];
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
            return false;
        std::vector<std::string> environment = variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            bool replaced = false;
            for (const std::string& variable : variables)
                replaced = replaced || text.compare(0, variable.find('=') + 1, variable, 0,
                                                    variable.find('=') + 1) == 0;
            if (!replaced)
                environment.push_back(text);
        }
        std::vector<char*> envp;
        for (std::string& text : environment)
            envp.push_back(text.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(input[0], STDIN_FILENO);
            dup2(output[1], STDOUT_FILENO);
            if (!errorPath.empty()) {
                const int error = open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (error < 0 || dup2(error, STDERR_FILENO) < 0)
                    _exit(125);
            }
            if (chdir(folder.c_str()) != 0)
                _exit(126);
            execle(program.c_str(), "victim", mode.c_str(), nullptr, envp.data());
            _exit(127);
        }
        close(input[0]);
        close(output[1]);
        toChild_ = input[1];
        fromChild_ = output[0];
        char ready[6] = {};
        size_t got = 0;
        while (got < sizeof ready) {
            pollfd wait{fromChild_, POLLIN, 0};
            if (poll(&wait, 1, kVictimBoundMs) <= 0)
                return false;
            const ssize_t n = read(fromChild_, ready + got, sizeof ready - got);
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return std::string(ready, sizeof ready) == "ready\n";
    }

    pid_t Pid() const { return pid_; }
    // The test reaped the victim itself.
    void Reaped() { pid_ = -1; }

    void Say(const std::string& line) {
        ASSERT_EQ(write(toChild_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // Waits for the victim to end, within the bound, and then for the reporters it started
    // (they become this process's children when it ends); the victim's wait status, or -1.
    int Wait() {
        const int status = WaitFor(pid_);
        if (status == -1)
            return -1;
        pid_ = -1;
        for (const pid_t child : Children())
            WaitFor(child);
        return status;
    }

private:
    static int WaitFor(pid_t pid) {
        const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (handle >= 0) {
            pollfd ended{handle, POLLIN, 0};
            poll(&ended, 1, kVictimBoundMs);
            close(handle);
        }
        int status = 0;
        return waitpid(pid, &status, WNOHANG) == pid ? status : -1;
    }

    static std::vector<pid_t> Children() {
        std::vector<pid_t> children;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::istringstream list(ReadFile(task.path().string() + "/children"));
            pid_t child = 0;
            while (list >> child)
                children.push_back(child);
        }
        return children;
    }

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
};

// The keys of a report's Inspector blocks, in file order.
inline std::vector<std::string> BlockKeys(const std::string& report) {
    std::vector<std::string> keys;
    const std::regex opener("<([A-Za-z.]+):>\r\n");
    for (auto it = std::sregex_iterator(report.begin(), report.end(), opener);
         it != std::sregex_iterator(); ++it)
        keys.push_back((*it)[1]);
    return keys;
}

inline std::string BlockValue(const std::string& report, const std::string& key) {
    const std::string open = "<" + key + ":>\r\n";
    const std::string close = "\r\n<:" + key + ">\r\n\r\n";
    const size_t begin = report.find(open);
    if (begin == std::string::npos)
        return "";
    const size_t end = report.find(close, begin + open.size());
    return end == std::string::npos ? ""
                                    : report.substr(begin + open.size(), end - begin - open.size());
}

// The names of the files in `folder` (none when it is missing).
inline std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    return names;
}

}  // namespace ostv::testing
