#include "platform/elevator/elevator.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include "platform/launch/launch.h"

namespace Platform::Elevator {
namespace {

std::atomic<Elevator*> g_testElevator{nullptr};
// -1 means no override; 0 and 1 force the answer of RunsAsAdministrator.
std::atomic<int> g_administratorOverride{-1};

// The first of the fixed places that holds an executable file; "" when none does. PATH is not
// searched: its value is the caller's environment, not the system's.
std::string FindSystemTool(const char* name) {
    for (const char* folder : {"/usr/bin/", "/bin/"}) {
        const std::string path = std::string(folder) + name;
        struct stat info;
        // stat follows links, so a link to a regular file counts. The file type is tested too
        // because a directory can also pass X_OK.
        if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return std::string();
}

bool Start(const std::string& program, const std::vector<std::string>& arguments,
           bool captureOutput, ElevatedProcess* out) {
    if (out == nullptr) {
        return false;
    }
    Launch::SpawnRequest request;
    request.executable = program;
    request.arguments = arguments;
    request.captureOutput = captureOutput;
    pid_t pid = -1;
    int outputFd = -1;
    // Spawn fills locals, so *out is left untouched on failure. Without capture no descriptor is
    // asked for and outputFd stays -1.
    if (!Launch::Spawn(request, &pid, captureOutput ? &outputFd : nullptr, nullptr)) {
        return false;
    }
    out->pid = pid;
    out->outputFd = outputFd;
    return true;
}

// Waits for a tool's end and gives its exit code (-1 when it did not exit normally).
int WaitForTool(pid_t pid) {
    Launch::ProcessWatch watch(pid, true);
    // A wait that runs out only starts the next one, so there is no overall limit: the user may
    // take any time to answer the question.
    while (watch.Wait(60000) == Launch::WaitOutcome::kRunning) {
    }
    return watch.hasStatus() ? watch.exitStatus() : -1;
}

// "pid,start-time,uid" of this process as pkcheck wants it; start time in clock ticks after boot
// (field 22 of /proc/self/stat).
std::string DescribeSelfForPolkit() {
    std::ifstream file("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Field 2 is the command name in parentheses, which may itself contain spaces and ")".
    // Counting therefore starts behind the last ")": in "42 (a b) c) S 1" field 3 is "S".
    const size_t close = text.rfind(')');
    std::string start;
    if (close != std::string::npos) {
        size_t position = close + 1;
        for (int field = 3; field <= 22 && position < text.size(); ++field) {
            while (position < text.size() && text[position] == ' ') {
                ++position;
            }
            // Each round skips the blanks before a field and finds its end; only field 22 is
            // copied, the others just move the position on.
            const size_t end = text.find(' ', position);
            if (field == 22) {
                start = text.substr(position, end == std::string::npos ? end : end - position);
            }
            position = end == std::string::npos ? text.size() : end;
        }
    }
    return std::to_string(getpid()) + "," + start + "," + std::to_string(getuid());
}

// The variables are read on every call, so a change takes effect at the next GetElevator. Null
// means that the system elevator is to be used.
StandInElevator* EnvironmentStandIn() {
    const char* choice = std::getenv(kElevatorVariable);
    if (choice == nullptr) {
        return nullptr;
    }
    Authorization answer;
    if (std::strcmp(choice, "allow") == 0) {
        answer = Authorization::kGranted;
    } else if (std::strcmp(choice, "deny") == 0) {
        answer = Authorization::kDenied;
    } else if (std::strcmp(choice, "cancel") == 0) {
        answer = Authorization::kCanceled;
    } else if (std::strcmp(choice, "fail") == 0) {
        answer = Authorization::kFailed;
    } else {
        return nullptr;
    }
    const char* record = std::getenv(kRecordVariable);
    // The choice is one of four words without a line break, so two different pairs never share a
    // key. An unset record and an empty one do share it, as both mean no file.
    const std::string key = std::string(choice) + '\n' + (record != nullptr ? record : "");
    // One stand-in per answer and record file for the process's life, never freed: callers may
    // still hold the one they were given.
    static std::mutex lock;
    static auto* made = new std::map<std::string, std::unique_ptr<StandInElevator>>();
    std::lock_guard<std::mutex> guard(lock);
    std::unique_ptr<StandInElevator>& slot = (*made)[key];
    if (!slot) {
        slot = std::make_unique<StandInElevator>(answer, false, record != nullptr ? record : "");
    }
    return slot.get();
}

}  // namespace

Authorization SystemElevator::Authorize() {
    if (geteuid() == 0) {
        return Authorization::kGranted;
    }
    // Looked up before anything is asked: without pkexec Run could not use a granted right.
    const std::string pkexec = FindSystemTool("pkexec");
    if (pkexec.empty()) {
        return Authorization::kFailed;
    }
    const std::string pkcheck = FindSystemTool("pkcheck");
    if (pkcheck.empty()) {
        return Authorization::kGranted;  // pkexec asks by itself when it runs
    }
    // Started without capture, so there is no descriptor to close afterwards.
    ElevatedProcess tool;
    if (!Start(pkcheck,
               {"--action-id", "org.freedesktop.policykit.exec", "--process",
                DescribeSelfForPolkit(), "--allow-user-interaction"},
               false, &tool)) {
        return Authorization::kFailed;
    }
    // pkcheck: 0 authorised, 1 not authorised, 2 no agent to ask, 3 question dismissed.
    switch (WaitForTool(tool.pid)) {
        case 0:
            return Authorization::kGranted;
        case 1:
            return Authorization::kDenied;
        case 3:
            return Authorization::kCanceled;
        // Takes in code 2, any other code, and the -1 of a tool that did not exit normally.
        default:
            return Authorization::kFailed;
    }
}

bool SystemElevator::Run(const std::string& executable, const std::vector<std::string>& arguments,
                         bool captureOutput, ElevatedProcess* out) {
    if (geteuid() == 0) {
        // Root needs neither pkexec nor the absolute path demanded below.
        return Start(executable, arguments, captureOutput, out);
    }
    const std::string pkexec = FindSystemTool("pkexec");
    if (pkexec.empty() || executable.empty() || executable[0] != '/') {
        return false;  // pkexec runs programs by absolute path only
    }
    std::vector<std::string> all;
    all.reserve(arguments.size() + 1);
    // pkexec takes the program as its first argument: "/bin/echo" with {"a"} becomes pkexec with
    // {"/bin/echo", "a"}.
    all.push_back(executable);
    all.insert(all.end(), arguments.begin(), arguments.end());
    return Start(pkexec, all, captureOutput, out);
}

StandInElevator::StandInElevator(Authorization answer, bool runFails, std::string recordFile)
    : answer_(answer), runFails_(runFails), recordFile_(std::move(recordFile)) {}

Authorization StandInElevator::Authorize() {
    std::lock_guard<std::mutex> guard(lock_);
    ++authorizeCount_;
    return answer_;
}

bool StandInElevator::Run(const std::string& executable, const std::vector<std::string>& arguments,
                          bool captureOutput, ElevatedProcess* out) {
    std::vector<std::string> list;
    list.push_back(executable);
    list.insert(list.end(), arguments.begin(), arguments.end());
    {
        // Held over both records, so lists from several threads do not mix in the file and keep
        // the same order as runs_. It is released before the program is started.
        std::lock_guard<std::mutex> guard(lock_);
        runs_.push_back(list);
        if (!recordFile_.empty()) {
            // Opened in append mode for each call and closed at the end of this block, so earlier
            // lists stay and this one is written out before the program starts.
            std::ofstream file(recordFile_, std::ios::app | std::ios::binary);
            for (const std::string& item : list) {
                file << item << '\n';
            }
            file << '\n';
        }
    }
    // With runFails_ set nothing is spawned, but the list has been recorded by then.
    return !runFails_ && Start(executable, arguments, captureOutput, out);
}

int StandInElevator::authorizeCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return authorizeCount_;
}

std::vector<std::vector<std::string>> StandInElevator::runs() const {
    std::lock_guard<std::mutex> guard(lock_);
    // A copy made under the lock, which later runs do not change.
    return runs_;
}

Elevator* GetElevator() {
    if (Elevator* test = g_testElevator.load()) {
        return test;
    }
    if (StandInElevator* standIn = EnvironmentStandIn()) {
        return standIn;
    }
    // Created on first use and never deleted, so the borrowed pointer stays valid even while the
    // process shuts down.
    static SystemElevator* system = new SystemElevator();
    return system;
}

void SetElevatorForTesting(Elevator* elevator) {
    g_testElevator.store(elevator);
}

// The override comes first, then the variable, then the effective user. This only reports:
// SystemElevator checks geteuid itself and is not affected by either seam.
bool RunsAsAdministrator() {
    const int forced = g_administratorOverride.load();
    if (forced >= 0) {
        return forced == 1;
    }
    const char* normal = std::getenv(kNormalUserVariable);
    if (normal != nullptr && normal[0] != '\0' && std::strcmp(normal, "0") != 0) {
        return false;
    }
    return geteuid() == 0;
}

void SetRunsAsAdministratorForTesting(int value) {
    g_administratorOverride.store(value);
}

}  // namespace Platform::Elevator
