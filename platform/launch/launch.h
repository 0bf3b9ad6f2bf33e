// Starting programs and watching them: posix_spawn of an executable (never through a shell, never
// looked up on PATH), the end of a process seen through a pidfd (waitpid polling where the kernel
// has none), and facts about running processes read from /proc.
//
// Children are the caller's to collect: a child that ends while nobody waits for it stays a
// zombie until ReleaseProcess or a ProcessWatch collects it.
//
// Threads: any thread. A ProcessWatch is used by one thread at a time. Nothing here throws or sets
// the core library's last error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Platform::Launch {

// Environment variable: when set to anything but "" or "0", programs opened as applications get
// no arguments from the system launcher and take them from the argument hand-off file instead
// (the way of systems whose launcher cannot pass arguments). Children inherit it, so launcher
// and launched program agree.
inline constexpr const char* kHandOffVariable = "OSTV_LAUNCH_HANDOFF";

// False when kHandOffVariable asks for the hand-off way (read on every call).
bool LauncherPassesArguments();

struct SpawnRequest {
    std::string executable;                  // the program and argv[0]
    std::vector<std::string> arguments;      // argv[1...], each passed as it is
    const char* workingDirectory = nullptr;  // null: the caller's; not owned
    bool captureOutput = false;              // standard output into a pipe (see Spawn)
};

// Starts the program. The child gets the caller's environment, standard input and error, default
// signal dispositions and an empty signal mask; every descriptor above 2 is closed in it. With
// captureOutput its standard output is a pipe whose read end (close-on-exec) goes to *outputFd
// (the caller closes it); otherwise it shares the caller's. False when the system refuses or the
// program cannot be executed (missing, not executable, bad working folder); *error, when given,
// receives the errno then.
bool Spawn(const SpawnRequest& request, pid_t* pid, int* outputFd, int* error);

enum class WaitOutcome { kRunning, kEnded, kFailed };

// Watches one process for its end. For a child of the caller the end also collects it (no
// zombie stays) and gives its status; another process's end is seen without a status. The pid
// must stay valid while the watch lives: a child is, until collected here or elsewhere.
class ProcessWatch {
public:
    ProcessWatch(pid_t pid, bool isChild);
    ~ProcessWatch();  // closes the pidfd; never waits for, kills or collects the process
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    // Waits up to timeoutMs (0: one look, no waiting) for the end. Once it has answered kEnded
    // it keeps answering kEnded at once. kFailed for a pid below 1.
    WaitOutcome Wait(int timeoutMs);

    pid_t pid() const { return pid_; }
    bool isChild() const { return isChild_; }
    // After kEnded of a child: its exit code, or the signal number when a signal ended it.
    bool hasStatus() const { return hasStatus_; }
    int exitStatus() const { return exitStatus_; }
    bool ended() const { return ended_; }

private:
    bool Collect(int flags);  // waitpid; true once the child has ended
    bool LookDead() const;    // the non-child has ended (no pidfd)

    pid_t pid_;
    bool isChild_;
    int pidfd_ = -1;
    bool ended_ = false;
    bool hasStatus_ = false;
    int exitStatus_ = 0;
};

// Hands the process over and returns at once: a detached thread reads `outputFd` (when >= 0) to
// its end, throwing the bytes away so the program never blocks on a full pipe, closes it and,
// for a child, collects its end.
void ReleaseProcess(pid_t pid, bool isChild, int outputFd);

enum class ReadOutcome { kData, kNothing, kClosed };

// Waits up to timeoutMs for output on the pipe and reads what is there (at most 1024 bytes),
// throwing it away. kNothing on time-out, kClosed at its end or on an error.
ReadOutcome DrainOutput(int fd, int timeoutMs);

// From /proc/<pid>/stat.
struct ProcessStat {
    std::string command;        // the kernel's short name of the program (at most 15 bytes)
    int64_t startTimeUnix = 0;  // whole seconds since 1970
    // The start in clock ticks after boot (the record's own unit): orders two processes started
    // within the same second.
    uint64_t startTicks = 0;
};
// False when the process does not exist or its record cannot be read.
bool ReadProcessStat(pid_t pid, ProcessStat* out);

// The parsers of a /proc/<pid>/stat record, "pid (command) state ppid ... starttime ...": the
// command is what lies between the first "(" and the last ")" (it may hold blanks and
// parentheses), the fields are the words after it. The text is outside input: anything else
// (no parentheses, fewer than 20 fields after them, a start that is no decimal number of at
// most 64 bits) is refused with false and *out unchanged; never a crash.
bool ParseStatFields(const std::string& text, std::string* command,
                     std::vector<std::string>* fields);
// The ProcessStat of a record; `bootTimeUnix` and `ticksPerSecond` (the clock's tick rate) make
// the start's Unix time, 0 when either is unknown (0) or the sum would not fit.
bool ParseProcessStat(const std::string& text, int64_t bootTimeUnix, long ticksPerSecond,
                      ProcessStat* out);

// The real path of the process's executable (a " (deleted)" mark removed); false when the
// process is gone, is a zombie or cannot be inspected.
bool GetProcessExecutable(pid_t pid, std::string* out);

// Calls `visitor` for every process whose executable can be read (GetProcessExecutable), in
// /proc's order, until it answers false.
using ProcessVisitor = std::function<bool(pid_t pid, const std::string& executable)>;
void EnumerateProcesses(const ProcessVisitor& visitor);

}  // namespace Platform::Launch
