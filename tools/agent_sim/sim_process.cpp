/*
 * Starts a bundle's executable as a child process and follows it until it has been reaped. Start
 * notes which port file is already there and spawns the child, and WaitForPort then polls for a
 * different file. The waiting and ending methods go through Collect, which is where waitpid is
 * called and the exit status recorded. Its ended_ flag keeps later calls from signalling or
 * waiting for a pid that the system may have given to another process.
 */
#include "tools/agent_sim/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/agent_sim/sim_bundle.h"

extern char** environ;

namespace AgentSim {

namespace {

// The steady clock keeps deadlines right when the wall clock is set.
uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

SimProcess::~SimProcess() {
    Kill();
}

bool SimProcess::Start(const std::string& bundle, const std::vector<std::string>& arguments,
                       std::string* error, const std::string& portFile) {
    // pid_ keeps its value after the child has ended, so one object runs at most one process. A
    // Start that failed may be tried again.
    if (pid_ > 0) {
        *error = "already started";
        return false;
    }
    portFile_ = portFile.empty() ? PortFilePath(bundle, "") : portFile;
    struct stat info {};
    // Has to happen before the spawn, since the child may replace the file at once and its new
    // file would then be taken for the stale one.
    staleFile_ = stat(portFile_.c_str(), &info) == 0;
    staleDevice_ = info.st_dev;
    staleInode_ = info.st_ino;
    std::string executable;
    if (!BundleExecutable(bundle, &executable)) {
        *error = "no executable named in " + bundle + "/Contents/Info.plist";
        return false;
    }
    std::vector<std::string> strings;
    strings.push_back(executable);
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into these strings, so the list must be complete first: growing it could move
    // them.
    for (std::string& text : strings) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int result = posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv.data(), environ);
    // posix_spawn returns the error number itself and does not report through errno.
    if (result != 0) {
        *error = "cannot start " + executable + ": " + std::strerror(result);
        return false;
    }
    pid_ = pid;
    ended_ = false;
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return true;
}

// Returns whether the child has ended, and reaps it at most once. Without block, waitpid gives 0
// while the child runs, which differs from pid_ and so means false.
bool SimProcess::Collect(bool block) {
    if (pid_ <= 0 || ended_) {
        return ended_;
    }
    int status = 0;
    pid_t done;
    do {
        done = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done != pid_) {
        return false;
    }
    ended_ = true;
    // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (pidfd_ >= 0) {
        close(pidfd_);
        pidfd_ = -1;
    }
    return true;
}

bool SimProcess::WaitForExit(uint32_t timeoutMs, int* status) {
    if (pid_ <= 0) {
        return false;
    }
    const uint64_t deadline = NowMs() + timeoutMs;
    while (!Collect(false)) {
        uint64_t now = NowMs();
        if (now >= deadline) {
            return false;
        }
        int left = static_cast<int>(deadline - now);
        if (pidfd_ >= 0) {
            pollfd entry{pidfd_, POLLIN, 0};
            // A pidfd becomes readable when the process ends. The result is not needed, because
            // the loop asks Collect again after a wake-up, an interruption or a timeout.
            poll(&entry, 1, left);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 5)));
        }
    }
    if (status) {
        *status = status_;
    }
    return true;
}

bool SimProcess::WaitForPort(uint32_t timeoutMs, uint16_t* port) {
    const uint64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        // The stand-in renames a new file into place, so a stale one keeps its identity.
        struct stat info {};
        // Device and inode together identify a file, so a new one under the same path counts as
        // fresh.
        bool fresh = stat(portFile_.c_str(), &info) == 0 &&
                     !(staleFile_ && info.st_dev == staleDevice_ && info.st_ino == staleInode_);
        std::ifstream in(portFile_, std::ios::binary);
        if (fresh && in) {
            std::ostringstream text;
            text << in.rdbuf();
            const std::string content = text.str();
            // The line feed marks the number as complete: "11" could be the start of "1120".
            if (!content.empty() && content.back() == '\n') {
                long value = std::strtol(content.c_str(), nullptr, 10);
                if (value > 0 && value < 65536) {
                    *port = static_cast<uint16_t>(value);
                    return true;
                }
            }
        }
        // A stand-in that ended will never write it.
        if (!running() || Collect(false) || NowMs() >= deadline) {
            return false;
        }
        // The file comes through a rename, so a short look-again interval is all this costs.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void SimProcess::Terminate(uint32_t graceMs, int* status) {
    if (pid_ <= 0) {
        return;
    }
    if (!ended_) {
        kill(pid_, SIGTERM);
        if (!WaitForExit(graceMs, nullptr)) {
            // SIGKILL cannot be caught or ignored, so the blocking Collect that follows does not
            // depend on the child's cooperation.
            kill(pid_, SIGKILL);
            Collect(true);
        }
    }
    if (status) {
        *status = status_;
    }
}

void SimProcess::Kill() {
    if (pid_ <= 0) {
        return;
    }
    // Tries to reap first, so a child that has already ended keeps its own exit status and gets no
    // signal.
    if (!ended_ && !Collect(false)) {
        kill(pid_, SIGKILL);
        Collect(true);
    }
    // Collect closes the descriptor when it reaps the child, so this matters when waitpid failed.
    if (pidfd_ >= 0) {
        close(pidfd_);
        pidfd_ = -1;
    }
}

}  // namespace AgentSim
