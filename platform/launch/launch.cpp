/*
 * Starts child processes, waits for processes to end, and reads facts about them from /proc. Spawn
 * hands back a pid and, on request, the read end of a pipe; the caller then follows the process
 * with ProcessWatch and the pipe with DrainOutput, or gives both to ReleaseProcess, which does the
 * same on a detached thread. ProcessWatch prefers a pidfd and falls back to short sleeps. The
 * /proc readers are split into file access and pure parsing, so that ParseStatFields and
 * ParseProcessStat work on any text.
 */
#include "platform/launch/launch.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Handed to posix_spawn, so a child gets the environment of this process.
extern char** environ;

namespace Platform::Launch {
namespace {

// Without a pidfd, the end is looked for this often.
constexpr int kPollSliceMs = 5;

// Returns -1 when the headers or the running kernel lack the call, or the process is gone;
// ProcessWatch then polls instead.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
    return -1;
}

// Monotonic, so setting the system clock neither shortens nor extends a wait.
uint64_t NowMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// poll() of one descriptor, resumed after signals; timeoutMs < 0 waits without limit. > 0
// readable, 0 time-out, < 0 error.
int PollOne(int fd, int timeoutMs) {
    // The deadline is fixed once and the time left is worked out anew on each turn; otherwise
    // every signal would restart the full time-out.
    const uint64_t deadline = NowMs() + static_cast<uint64_t>(timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        struct pollfd entry = {fd, POLLIN, 0};
        const uint64_t now = NowMs();
        const int left =
            timeoutMs < 0 ? -1 : (now >= deadline ? 0 : static_cast<int>(deadline - now));
        const int ready = poll(&entry, 1, left);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // A result above 0 also covers hang-up and error, so the caller has to read to learn
        // whether there is data.
        return ready;
    }
}

// Reads to the end of the stream instead of asking for a size, since files in /proc report 0. An
// empty file counts as a failure.
bool ReadSmallFile(const std::string& path, std::string* out) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    std::ostringstream bytes;
    bytes << file.rdbuf();
    *out = bytes.str();
    return !out->empty();
}

// The boot time in Unix seconds, from /proc/stat's "btime" line.
bool GetBootTime(int64_t* out) {
    std::ifstream file("/proc/stat");
    std::string line;
    while (std::getline(file, line)) {
        if (line.compare(0, 6, "btime ") == 0) {
            *out = std::strtoll(line.c_str() + 6, nullptr, 10);
            return true;
        }
    }
    return false;
}

// The state letter and fields of /proc/<pid>/stat after the command's closing parenthesis.
bool ReadStatFields(pid_t pid, std::string* command, std::vector<std::string>* fields) {
    std::string text;
    if (pid < 1 || !ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", &text)) {
        return false;
    }
    return ParseStatFields(text, command, fields);
}

}  // namespace

// True when the variable is unset, empty or exactly "0"; any other value, such as "1", turns it
// off.
bool LauncherPassesArguments() {
    const char* value = std::getenv(kHandOffVariable);
    return value == nullptr || value[0] == '\0' || std::strcmp(value, "0") == 0;
}

// Each step runs only while `failure` is 0, so every path reaches the same cleanup below. On
// failure `pid` and `outputFd` are left alone and `error`, if given, gets an errno value.
bool Spawn(const SpawnRequest& request, pid_t* pid, int* outputFd, int* error) {
    int failure = 0;
    if (request.executable.empty() || pid == nullptr ||
        (request.captureOutput && outputFd == nullptr)) {
        failure = EINVAL;
    }
    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of children that other threads start at the same
    // time.
    if (failure == 0 && request.captureOutput && pipe2(pipeFds, O_CLOEXEC) != 0) {
        failure = errno;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    // Only objects whose init succeeded may be destroyed; these flags remember which.
    bool actionsMade = false;
    bool attributesMade = false;
    if (failure == 0) {
        failure = posix_spawn_file_actions_init(&actions);
        actionsMade = failure == 0;
    }
    if (failure == 0) {
        failure = posix_spawnattr_init(&attributes);
        attributesMade = failure == 0;
    }
    if (failure == 0 && request.captureOutput) {
        // File actions run in the order they were added. This copy must come before the closing of
        // all descriptors above 2, which would otherwise close the write end first. The copy on
        // stdout does not inherit close-on-exec.
        failure = posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    }
    if (failure == 0) {
        // Descriptors other threads opened without close-on-exec must not leak into the child.
        failure = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    }
    if (failure == 0 && request.workingDirectory != nullptr) {
        failure = posix_spawn_file_actions_addchdir_np(&actions, request.workingDirectory);
    }
    // A blocked or ignored signal would stay so across exec. The child therefore starts with an
    // empty mask and default actions, except for SIGKILL and SIGSTOP, whose action cannot be set.
    if (failure == 0) {
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        failure = posix_spawnattr_setsigmask(&attributes, &none);
        if (failure == 0) {
            failure = posix_spawnattr_setsigdefault(&attributes, &all);
        }
        if (failure == 0) {
            // Without these flags posix_spawn ignores the mask and the default set.
            failure = posix_spawnattr_setflags(&attributes,
                                               POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        }
    }
    pid_t child = -1;
    if (failure == 0) {
        std::vector<char*> argv;
        // Room for the program name and the closing null: 3 arguments make 5 entries. The pointers
        // refer to the request's strings, which outlive the call.
        argv.reserve(request.arguments.size() + 2);
        argv.push_back(const_cast<char*>(request.executable.c_str()));
        for (const std::string& argument : request.arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        failure = posix_spawn(&child, request.executable.c_str(), &actions, &attributes,
                              argv.data(), environ);
    }
    if (actionsMade) {
        posix_spawn_file_actions_destroy(&actions);
    }
    if (attributesMade) {
        posix_spawnattr_destroy(&attributes);
    }
    // The parent's write end has to go, or a reader would never see the end of the output after
    // the child exits.
    if (pipeFds[1] >= 0) {
        close(pipeFds[1]);
    }
    if (failure != 0) {
        if (pipeFds[0] >= 0) {
            close(pipeFds[0]);
        }
        if (error != nullptr) {
            *error = failure;
        }
        return false;
    }
    *pid = child;
    // From here on the caller owns the read end and has to close it.
    if (request.captureOutput) {
        *outputFd = pipeFds[0];
    }
    return true;
}

// The pidfd is opened at once because it stays tied to this process, even if the number is later
// given to another one.
ProcessWatch::ProcessWatch(pid_t pid, bool isChild) : pid_(pid), isChild_(isChild) {
    if (pid_ > 0) {
        pidfd_ = OpenPidFd(pid_);
    }
}

ProcessWatch::~ProcessWatch() {
    if (pidfd_ >= 0) {
        close(pidfd_);
    }
}

// True once the process has ended. With WNOHANG, waitpid returns 0 for a running child, which
// gives false. exitStatus_ gets the exit code, or the signal number (9 for SIGKILL); hasStatus_
// stays unset when the status was collected elsewhere.
bool ProcessWatch::Collect(int flags) {
    for (;;) {
        int status = 0;
        const pid_t got = waitpid(pid_, &status, flags);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got == pid_) {
            if (WIFEXITED(status)) {
                exitStatus_ = WEXITSTATUS(status);
            } else if (WIFSIGNALED(status)) {
                exitStatus_ = WTERMSIG(status);
            } else {
                return false;  // stopped or continued: still there
            }
            hasStatus_ = true;
            return true;
        }
        // ECHILD: collected elsewhere (or children are not kept), so it has ended.
        return got < 0;
    }
}

// Signal 0 only tests whether the pid exists; EPERM means that it does. A zombie still exists, so
// the state letter is needed as well. fields[0] is there because ReadStatFields succeeds only with
// at least one field.
bool ProcessWatch::LookDead() const {
    if (kill(pid_, 0) != 0 && errno == ESRCH) {
        return true;
    }
    std::string command;
    std::vector<std::string> fields;
    if (!ReadStatFields(pid_, &command, &fields)) {
        return true;
    }
    return fields[0] == "Z" || fields[0] == "X";
}

// Looks at the process before it looks at the clock, so a time-out of 0 still notices an end. A
// negative one also looks just once, unlike in PollOne, where it waits without limit.
WaitOutcome ProcessWatch::Wait(int timeoutMs) {
    if (pid_ < 1) {
        return WaitOutcome::kFailed;
    }
    // A collected pid may be reused, so it must not be asked about again.
    if (ended_) {
        return WaitOutcome::kEnded;
    }
    const uint64_t deadline = NowMs() + static_cast<uint64_t>(timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        if (isChild_ ? Collect(WNOHANG) : (pidfd_ < 0 && LookDead())) {
            ended_ = true;
            return WaitOutcome::kEnded;
        }
        const uint64_t now = NowMs();
        if (now >= deadline) {
            return WaitOutcome::kRunning;
        }
        const int left = static_cast<int>(deadline - now);
        if (pidfd_ >= 0) {
            const int ready = PollOne(pidfd_, left);
            if (ready < 0) {
                return WaitOutcome::kFailed;
            }
            // For a process that is not a child, a readable pidfd is the answer: it becomes
            // readable when the process ends, and there is no status to collect.
            if (ready > 0 && !isChild_) {
                ended_ = true;
                return WaitOutcome::kEnded;
            }
            // A child: the next turn collects it (or times out).
        } else {
            // At most 5 ms, that is 5000000 ns, which fits in the nanosecond field. A signal that
            // cuts the sleep short only brings the next look forward.
            struct timespec pause = {0, static_cast<long>(std::min(left, kPollSliceMs)) * 1000000L};
            nanosleep(&pause, nullptr);
        }
    }
}

// Takes over outputFd. Reading on keeps the child from blocking on a full pipe or failing on a
// closed one, and the wait afterwards keeps it from staying a zombie.
void ReleaseProcess(pid_t pid, bool isChild, int outputFd) {
    try {
        std::thread([pid, isChild, outputFd] {
            if (outputFd >= 0) {
                while (DrainOutput(outputFd, -1) != ReadOutcome::kClosed) {
                }
                close(outputFd);
            }
            if (isChild && pid > 0) {
                ProcessWatch watch(pid, true);
                while (watch.Wait(60000) == WaitOutcome::kRunning) {
                }
            }
        }).detach();
    } catch (...) {
        // No thread: the output pipe is closed (a writer then gets EPIPE) and the child stays a
        // zombie until the process ends.
        if (outputFd >= 0) {
            close(outputFd);
        }
    }
}

// Throws away up to 1024 bytes per call; kData asks for another call. Errors are reported as
// kClosed, so a loop that runs until kClosed also ends on them.
ReadOutcome DrainOutput(int fd, int timeoutMs) {
    if (fd < 0) {
        return ReadOutcome::kClosed;
    }
    const int ready = PollOne(fd, timeoutMs);
    if (ready < 0) {
        return ReadOutcome::kClosed;
    }
    if (ready == 0) {
        return ReadOutcome::kNothing;
    }
    char buffer[1024];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got > 0 ? ReadOutcome::kData : ReadOutcome::kClosed;
    }
}

// Searches for the last closing parenthesis: "12 (a) b) S 1" gives the command "a) b" and the
// fields "S" and "1". Fields are appended, so the vector should be empty on entry.
bool ParseStatFields(const std::string& text, std::string* command,
                     std::vector<std::string>* fields) {
    // "pid (command) state ppid ...": the command may hold blanks and parentheses itself.
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return false;
    }
    if (command != nullptr) {
        *command = text.substr(open + 1, close - open - 1);
    }
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    while (rest >> field) {
        fields->push_back(field);
    }
    return !fields->empty();
}

bool ParseProcessStat(const std::string& text, int64_t bootTimeUnix, long ticksPerSecond,
                      ProcessStat* out) {
    std::string command;
    std::vector<std::string> fields;
    // Field 22 of the record (the start time in clock ticks after boot) is the 20th after the
    // command: a string of decimal digits.
    if (!ParseStatFields(text, &command, &fields) || fields.size() < 20) {
        return false;
    }
    const std::string& start = fields[19];
    // strtoull would accept blanks and signs, so only digits may pass. 20 digits are the most a
    // 64-bit number has; larger values of that length, such as 99999999999999999999, are caught by
    // ERANGE.
    if (start.empty() || start.size() > 20 ||
        start.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    // strtoull sets errno only on failure, so an old value has to be cleared first.
    errno = 0;
    const unsigned long long ticks = std::strtoull(start.c_str(), nullptr, 10);
    if (errno == ERANGE) {
        return false;
    }
    if (out != nullptr) {
        out->command = command;
        out->startTicks = ticks;
        // A record may name any start: the sum is only made when it fits.
        const uint64_t seconds =
            ticksPerSecond > 0 ? ticks / static_cast<uint64_t>(ticksPerSecond) : 0;
        // 12345 ticks at 100 per second are 123 seconds; with a boot time of 1700000000 the start
        // is 1700000123. 0 stands for unknown.
        out->startTimeUnix = ticksPerSecond > 0 && bootTimeUnix > 0 &&
                                     seconds <= static_cast<uint64_t>(INT64_MAX - bootTimeUnix)
                                 ? bootTimeUnix + static_cast<int64_t>(seconds)
                                 : 0;
    }
    return true;
}

bool ReadProcessStat(pid_t pid, ProcessStat* out) {
    std::string text;
    if (pid < 1 || !ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", &text)) {
        return false;
    }
    int64_t boot = 0;
    // Without a boot time the record is still parsed: startTicks is filled in and startTimeUnix
    // becomes 0.
    if (out != nullptr && !GetBootTime(&boot)) {
        boot = 0;
    }
    return ParseProcessStat(text, boot, sysconf(_SC_CLK_TCK), out);
}

bool GetProcessExecutable(pid_t pid, std::string* out) {
    if (pid < 1 || out == nullptr) {
        return false;
    }
    std::vector<char> buffer(PATH_MAX + 1);
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = readlink(link.c_str(), buffer.data(), buffer.size() - 1);
    // A link that fills the whole space offered may have been cut off, so it is refused.
    if (length <= 0 || static_cast<size_t>(length) >= buffer.size() - 1) {
        return false;
    }
    std::string path(buffer.data(), static_cast<size_t>(length));
    static const std::string kDeleted = " (deleted)";
    // The kernel adds this suffix once the file has been unlinked: "/opt/tool (deleted)" is
    // returned as "/opt/tool".
    if (path.size() > kDeleted.size() &&
        path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        path.resize(path.size() - kDeleted.size());
    }
    *out = path;
    return true;
}

void EnumerateProcesses(const ProcessVisitor& visitor) {
    DIR* folder = opendir("/proc");
    if (folder == nullptr) {
        return;
    }
    while (struct dirent* entry = readdir(folder)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Skips entries that are not entirely a number, such as "self".
        if (end == entry->d_name || *end != '\0' || pid < 1 || pid > INT_MAX) {
            continue;
        }
        std::string executable;
        // Kernel threads, processes that have just ended and those whose link may not be read are
        // passed over.
        if (!GetProcessExecutable(static_cast<pid_t>(pid), &executable)) {
            continue;
        }
        // A false result from the visitor stops the walk; break rather than return, so that the
        // folder is still closed.
        if (!visitor(static_cast<pid_t>(pid), executable)) {
            break;
        }
    }
    closedir(folder);
}

}  // namespace Platform::Launch
