/*
 * Turns a path into an executable, starts it in one of three ways and has a monitor thread watch
 * for its end. The launching functions all meet in Launch, which picks the way, describes the new
 * process in a Started and passes it to StartMonitor. From there a heap-allocated ProcessMonitor
 * belongs to the thread running MonitorMain. Caller and thread talk through the LaunchResult: the
 * thread polls stopRequested and reports through state, error and exitStatus. What is still open
 * when watching stops goes to HandOver, so a running program outlives its monitor.
 */
#include "core/process/process_launch.h"

#include <unistd.h>

#include <memory>

#include "core/file/file_api.h"
#include "core/format/printf.h"
#include "core/process/process_environment.h"
#include "core/time/time.h"
#include "platform/bundle/bundle.h"
#include "platform/elevator/elevator.h"
#include "platform/launch/launch.h"

namespace Corvalen::Process {
namespace {

using Platform::Launch::ProcessWatch;
using Platform::Launch::ReadOutcome;
using Platform::Launch::WaitOutcome;

// Counted without the terminating null: 1023 characters pass, 1024 are refused.
constexpr size_t kMaxPathLength = 1023;

// How long one monitor pass waits for the end. A child task is looked at often (a stop request
// is seen within this), an application or elevated program as an event wait would.
constexpr int kTaskPassMs = 10;
// Stop requests and the timeout are checked only between passes, so this is also about how late
// they can be noticed: a 350 ms timeout is found expired at the check near 400 ms.
constexpr int kEventPassMs = 100;

// 1: the system launcher passes arguments, 0: it does not, -1: not looked up yet (a caller that
// runs before static initialisation reached this file looks it up itself).
std::atomic<int> g_openApplication{-1};

// The start-up of the module, made by static initialisation.
struct StaticStart {
    StaticStart() { Initialize(); }
};
// g_openApplication is constant-initialised to -1 before any constructor runs, so the value stored
// here is not overwritten by its own initialiser afterwards.
StaticStart g_staticStart;

enum class Way { kTask, kApplication, kElevated };

// Owned by the monitor thread, freed when it ends.
struct ProcessMonitor {
    Way way = Way::kTask;
    std::unique_ptr<ProcessWatch> watch;  // null when the process is unknown
    int outputFd = -1;                    // elevated program's output; owned
    bool readOutput = false;
    // Nanoseconds counted from the start of MonitorMain, 0 for no limit; 32 bits reach about 4.29
    // seconds.
    uint32_t timeout = 0;
    ExitCallback onExit = nullptr;
    void* userData = nullptr;
    LaunchResult* result = nullptr;  // not owned, unless ownsResult
    bool ownsResult = false;
};

// Whatever the monitor still holds goes to a background collector: a program that still runs
// is collected when it ends, an output pipe is drained to its end.
void HandOver(ProcessMonitor* monitor) {
    ProcessWatch* watch = monitor->watch.get();
    const bool running = watch != nullptr && !watch->ended();
    // An instance reused through activateExisting is watched with isChild false: there is nothing
    // for this process to collect, so it is simply let go.
    const bool collect = running && watch->isChild();
    if (collect || monitor->outputFd >= 0) {
        Platform::Launch::ReleaseProcess(collect ? watch->pid() : -1, collect, monitor->outputFd);
    }
    // The descriptor has changed owner; forgetting it keeps it from being closed or passed on a
    // second time.
    monitor->outputFd = -1;
}

// One pass's look at the program: true while it runs. *known is cleared when its end cannot be
// learnt at all.
bool StillRunning(ProcessMonitor* monitor, bool* known) {
    ProcessWatch* watch = monitor->watch.get();
    switch (monitor->way) {
        case Way::kTask:
        case Way::kApplication: {
            if (watch == nullptr) {
                *known = false;
                return false;
            }
            // A failed wait makes this return false just as an end does; only *known tells the two
            // apart.
            const WaitOutcome outcome =
                watch->Wait(monitor->way == Way::kTask ? kTaskPassMs : kEventPassMs);
            *known = outcome != WaitOutcome::kFailed;
            return outcome == WaitOutcome::kRunning;
        }
        case Way::kElevated: {
            // Reading keeps the program from blocking on a full pipe. The drain may already use up
            // the pass, hence the Wait(0) below. Once the pipe has closed, outputFd is -1 and
            // later passes wait on the process alone.
            if (monitor->outputFd >= 0 && monitor->readOutput) {
                if (Platform::Launch::DrainOutput(monitor->outputFd, kEventPassMs) ==
                    ReadOutcome::kClosed) {
                    close(monitor->outputFd);
                    monitor->outputFd = -1;
                }
                // *known stays true here, so without a pid the closing of the pipe counts as a
                // real end and onExit is called for it.
                if (watch == nullptr) {
                    return monitor->outputFd >= 0;  // the end of the output is the end
                }
                const WaitOutcome outcome = watch->Wait(0);
                *known = outcome != WaitOutcome::kFailed;
                return outcome == WaitOutcome::kRunning;
            }
            if (watch == nullptr) {
                *known = false;  // no pid, no output: nothing tells when it ends
                return false;
            }
            const WaitOutcome outcome = watch->Wait(kEventPassMs);
            *known = outcome != WaitOutcome::kFailed;
            return outcome == WaitOutcome::kRunning;
        }
    }
    *known = false;
    return false;
}

intptr_t MonitorMain(void* data) {
    // Takes ownership from StartMonitor, so the monitor is freed on each way out of this function.
    std::unique_ptr<ProcessMonitor> monitor(static_cast<ProcessMonitor*>(data));
    LaunchResult* result = monitor->result;
    if (result == nullptr) {
        return 0;
    }
    const Time::Timestamp start = Time::GetTime();
    intptr_t exitCode = 0;
    for (;;) {
        // Tested before the program is looked at: once a stop request is seen, an end that
        // happened meanwhile is no longer reported and onExit is not called.
        if (result->stopRequested.load() != 0) {
            result->error.store(kErrorStopped);
            break;
        }
        if (monitor->timeout != 0 &&
            Time::GetTime() - start >= static_cast<Time::Timestamp>(monitor->timeout)) {
            result->error.store(kErrorTimeout);
            break;
        }
        bool known = true;
        if (StillRunning(monitor.get(), &known)) {
            continue;
        }
        if (!known) {
            break;  // state stays 1: not known to have ended
        }
        // exitStatus is stored before state, so a reader that sees kStateEnded also gets the final
        // status. The other two ways leave exitStatus as it was.
        if (monitor->way == Way::kTask && monitor->watch->hasStatus()) {
            result->exitStatus.store(monitor->watch->exitStatus());
        }
        // Stored before the callback runs, so onExit already finds the result in kStateEnded.
        result->state.store(kStateEnded);
        if (monitor->onExit != nullptr) {
            monitor->onExit(monitor->userData);
        }
        // The thread's exit value is 1 for a reported end and 0 after a stop, a timeout or an end
        // that could not be learnt.
        exitCode = 1;
        break;
    }
    HandOver(monitor.get());
    // The creator of an owned result keeps no pointer to it once the launch succeeded, so the
    // monitor is its last user.
    if (monitor->ownsResult) {
        delete result;
    }
    return exitCode;
}

// What Launch learnt about the process. Ownership of outputFd travels with it and passes to the
// monitor in StartMonitor.
struct Started {
    Way way;
    pid_t pid;     // -1 when unknown
    bool isChild;  // the caller may collect it
    int outputFd;  // owned; -1 when none
};

// Starts the monitor for `started`, or hands the process over when there is no result.
void StartMonitor(const Started& started, const LaunchOptions& options, LaunchResult* result,
                  bool ownsResult) {
    auto monitor = std::make_unique<ProcessMonitor>();
    monitor->way = started.way;
    // Any pid below 1 leaves watch null, which StillRunning treats as an unknown process.
    if (started.pid > 0) {
        monitor->watch = std::make_unique<ProcessWatch>(started.pid, started.isChild);
    }
    monitor->outputFd = started.outputFd;
    if (result == nullptr) {
        HandOver(monitor.get());
        return;
    }
    monitor->readOutput = options.waitForExit != 0;
    monitor->timeout = options.timeout;
    monitor->onExit = options.onExit;
    monitor->userData = options.userData;
    monitor->result = result;
    monitor->ownsResult = ownsResult;

    char name[64];
    // The pid is read before the thread exists, because a monitor that owns its result may delete
    // it at once. An elevated launch shows whatever pid the result held before.
    String::SNPrintf(name, sizeof name, "Process Monitor Thread (PID: %d)", result->pid.load());
    // Ownership is given up before the thread starts, since MonitorMain may free the monitor
    // before Create has returned.
    ProcessMonitor* handed = monitor.release();
    // An owned result is nobody's to close: the creator's reference goes at once.
    if (!Thread::Create(&MonitorMain, handed, ownsResult ? nullptr : &result->monitor, name, 0,
                        0)) {
        // No thread took the monitor, so it is reclaimed and emptied here. The program is already
        // running, so Launch still returns true; the result just gets no further reports.
        monitor.reset(handed);
        HandOver(monitor.get());
        if (ownsResult) {
            delete result;
        }
        return;
    }
    // ownsResult is tested first because an owned result may already be deleted. The wait lasts
    // until the program ends, the timeout expires, another thread asks for a stop or the end
    // proves unknowable.
    if (!ownsResult && options.waitForExit != 0 && Thread::IsAlive(result->monitor)) {
        Thread::Wait(result->monitor);
    }
}

// "/opt/tool" gives "/opt", "/tool" gives "/" and a bare "tool" gives ".".
std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The key the launched program looks itself up under: its main bundle as it will compute it,
// from the real path of its executable.
bool HandOffKey(const std::string& executable, std::string* key) {
    std::string real;
    if (!ResolvePath(executable, &real)) {
        return false;
    }
    // An executable that belongs to no bundle is keyed by its folder, so /opt/bin/tool goes under
    // /opt/bin.
    if (!Platform::Bundle::FindBundleForExecutable(real, key)) {
        *key = FolderOf(real);
    }
    return true;
}

// A running instance of the bundle other than this process; -1 when there is none.
pid_t FindRunningInstance(const std::string& bundle) {
    // The bundle path is resolved first because the owner of each process is compared with it as a
    // plain string.
    std::string wanted;
    if (!ResolvePath(bundle, &wanted)) {
        return -1;
    }
    const pid_t self = getpid();
    pid_t found = -1;
    Platform::Launch::EnumerateProcesses([&](pid_t pid, const std::string& executable) {
        std::string owner;
        // This process is skipped, so a program that launches its own bundle does not end up
        // watching itself.
        if (pid != self && Platform::Bundle::FindBundleForExecutable(executable, &owner) &&
            owner == wanted) {
            found = pid;
            return false;
        }
        return true;
    });
    return found;
}

// Returns false in every case so that a failing step can end with a single return. state is left
// alone and so stays kStateLaunching.
bool Fail(LaunchResult* result, int32_t error) {
    if (result != nullptr) {
        result->error.store(error);
    }
    return false;
}

// Every step that can fail comes before kStateLaunched is stored and StartMonitor is called. False
// therefore means that no monitor exists and that an owned result is still the caller's to delete.
bool Launch(const char* path, const LaunchOptions* givenOptions, LaunchResult* result,
            bool ownsResult, pid_t* startedPid) {
    static const LaunchOptions kDefaults;
    const LaunchOptions& options = givenOptions != nullptr ? *givenOptions : kDefaults;
    if (result != nullptr) {
        result->state.store(kStateLaunching);
        result->error.store(kErrorNone);
    }
    if (path == nullptr || path[0] == '\0') {
        return Fail(result, kErrorNotFound);
    }
    std::string target(path);
    if (target.size() > kMaxPathLength) {
        return Fail(result, kErrorNotFound);
    }
    for (char& c : target) {
        if (c == '\\') {
            c = '/';
        }
    }
    std::string executable;
    std::string bundle;
    const uint32_t type = File::GetFileType(target.c_str());
    // Every directory is taken for a bundle. A plain file leaves bundle empty, which turns
    // activateExisting off further down.
    if (type == File::FILE_TYPE_DIRECTORY) {
        bundle = target;
        if (!Platform::Bundle::GetBundleExecutable(bundle, &executable)) {
            return Fail(result, kErrorNotFound);
        }
    } else if (type == File::FILE_TYPE_FILE) {
        executable = target;
    } else {
        return Fail(result, kErrorNotFound);
    }

    // kModeNormal matches neither half, so it stays unelevated even in a process with
    // administrator rights.
    const bool elevated =
        options.mode == kModeElevated ||
        (options.mode == kModeAsCaller && Platform::Elevator::RunsAsAdministrator());
    Started started{Way::kTask, -1, true, -1};
    if (elevated) {
        Platform::Elevator::Elevator* elevator = Platform::Elevator::GetElevator();
        switch (elevator->Authorize()) {
            case Platform::Elevator::Authorization::kGranted:
                break;
            case Platform::Elevator::Authorization::kDenied:
            case Platform::Elevator::Authorization::kCanceled:
                return Fail(result, kErrorAuthorizationDenied);
            case Platform::Elevator::Authorization::kFailed:
                return Fail(result, kErrorLaunchFailed);
        }
        const std::vector<std::string> pieces = SplitArguments(options.arguments);
        // Counted after the cut: one string holding 50 non-empty lines is 50 arguments and is
        // refused, while empty pieces do not count.
        if (pieces.size() > static_cast<size_t>(kMaxElevatedArguments)) {
            return Fail(result, kErrorTooManyArguments);
        }
        Platform::Elevator::ElevatedProcess process;
        // Output is captured only if a monitor will read it, and without a result there is no
        // monitor.
        const bool capture = options.waitForExit != 0 && result != nullptr;
        if (!elevator->Run(executable, pieces, capture, &process)) {
            return Fail(result, kErrorLaunchFailed);
        }
        started = Started{Way::kElevated, process.pid, true, process.outputFd};
    } else {
        Platform::Launch::SpawnRequest request;
        request.executable = executable;
        if ((options.launchFlags & kLaunchFlagChildTask) != 0) {
            request.arguments = SplitArguments(options.arguments);
            request.workingDirectory = options.workingDirectory;
            started.way = Way::kTask;
        } else {
            started.way = Way::kApplication;
            if (options.activateExisting != 0 && !bundle.empty()) {
                const pid_t running = FindRunningInstance(bundle);
                if (running > 0) {
                    started.pid = running;
                    // The instance was not started by this call, so its end can be watched but it
                    // is not this launch's child to collect.
                    started.isChild = false;
                }
            }
            // A pid below 1 means no running instance was taken over and a new one must be
            // started.
            if (started.pid < 1 && HasOpenApplication()) {
                request.arguments = options.arguments;  // each string whole
            } else if (started.pid < 1) {
                // The program gets nothing on its command line and reads the hand-off file.
                std::string key;
                std::string text;
                for (const std::string& piece : SplitArguments(options.arguments)) {
                    // Pieces are never empty, so text is empty only before the first one. The
                    // strings "one\n\ntwo\n" and "a b" become "one\ntwo\na b".
                    text += text.empty() ? piece : "\n" + piece;
                }
                // Held from the change of the shared dictionary until the file is written, so
                // launches on other threads cannot mix these steps. It is released before the
                // spawn.
                std::lock_guard<std::recursive_mutex> guard(ArgumentDictionaryLock());
                Platform::Plist::Document* dictionary = GetArgumentDictionary();
                if (!HandOffKey(executable, &key)) {
                    return Fail(result, kErrorLaunchFailed);
                }
                // An empty text still replaces what an earlier launch left for this program.
                dictionary->SetString(key.c_str(), text);
                // Written before Spawn so that the new program finds its arguments as soon as it
                // looks for them.
                if (!WriteHandOffFile(*dictionary)) {
                    return Fail(result, kErrorLaunchFailed);
                }
            }
        }
        if (started.pid < 1) {
            pid_t pid = -1;
            if (!Platform::Launch::Spawn(request, &pid, nullptr, nullptr) || pid < 1) {
                return Fail(result, kErrorLaunchFailed);
            }
            started.pid = pid;
        }
        if (result != nullptr) {
            // Set before StartMonitor, which puts this pid into the thread's name.
            result->pid.store(started.pid);
        }
    }
    if (startedPid != nullptr) {
        *startedPid = started.way == Way::kElevated ? -1 : started.pid;
    }
    if (result != nullptr) {
        // Must come before the monitor starts: stored later, it could overwrite a kStateEnded the
        // monitor had already reported.
        result->state.store(kStateLaunched);
    }
    // With ownsResult set the result may be gone once this returns, so nothing below may touch it.
    StartMonitor(started, options, result, ownsResult);
    return true;
}

bool LaunchConvenient(const char* path, std::vector<std::string> arguments, ExitCallback onExit,
                      void* userData, bool activateExisting, int32_t* pid, bool waitForExit) {
    LaunchOptions options;
    options.arguments = std::move(arguments);
    options.onExit = onExit;
    options.userData = userData;
    options.activateExisting = activateExisting ? 1 : 0;
    options.waitForExit = waitForExit ? 1 : 0;
    pid_t started = -1;
    bool ok;
    if (onExit != nullptr && !waitForExit) {
        // The monitor must outlive this call to report the end: it gets a result of its own.
        auto* result = new LaunchResult();
        // An elevated launch stores no pid, so -1 is what its monitor's name shows.
        result->pid.store(-1);
        ok = Launch(path, &options, result, true, &started);
        if (!ok) {
            delete result;  // no monitor was started
        }
    } else {
        LaunchResult result;
        result.pid.store(-1);
        ok = Launch(path, &options, &result, false, &started);
        // The monitor points at this local result and must be joined before the scope ends. An
        // awaited launch has finished its monitor by now; otherwise watching stops here and the
        // program runs on.
        CloseLaunchResult(&result);
    }
    if (pid != nullptr) {
        *pid = ok ? started : -1;
    }
    return ok;
}

}  // namespace

void Initialize() {
    g_openApplication.store(Platform::Launch::LauncherPassesArguments() ? 1 : 0);
}

bool HasOpenApplication() {
    if (g_openApplication.load() < 0) {
        Initialize();
    }
    return g_openApplication.load() == 1;
}

// For "a\n\nb\n" start moves 0, 2, 3, 5: "a" is taken, the empty piece at 2 is skipped, "b" is
// taken, and 5 is the size, so the loop ends.
std::vector<std::string> SplitArguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> pieces;
    for (const std::string& argument : arguments) {
        for (size_t start = 0; start < argument.size();) {
            size_t end = argument.find('\n', start);
            if (end == std::string::npos) {
                end = argument.size();
            }
            if (end > start) {
                pieces.emplace_back(argument, start, end - start);
            }
            start = end + 1;
        }
    }
    return pieces;
}

bool LaunchApplication(const char* path, const LaunchOptions* options, LaunchResult* result) {
    return Launch(path, options, result, false, nullptr);
}

void CloseLaunchResult(LaunchResult* result) {
    if (result == nullptr) {
        return;
    }
    // Set before the wait below, which would otherwise last as long as the program or its timeout.
    result->stopRequested.store(1);
    if (result->monitor != nullptr) {
        if (Thread::IsAlive(result->monitor)) {
            Thread::Wait(result->monitor);
        }
        Thread::Release(result->monitor);
        // A second call finds null here and does nothing more; a failed launch has no monitor to
        // begin with.
        result->monitor = nullptr;
    }
}

bool LaunchApplicationSimple(const char* path, ExitCallback onExit, void* userData,
                             bool activateExisting, int32_t* pid) {
    return LaunchConvenient(path, {}, onExit, userData, activateExisting, pid, false);
}

bool LaunchApplicationWithArgumentText(const char* path, const char* argumentText,
                                       ExitCallback onExit, void* userData, bool activateExisting,
                                       int32_t* pid, bool waitForExit) {
    std::vector<std::string> arguments;
    if (argumentText != nullptr) {
        // Cut here because an application launch passes each string whole: uncut, the text would
        // arrive as one argument with newlines in it.
        arguments = SplitArguments({argumentText});
    }
    return LaunchConvenient(path, std::move(arguments), onExit, userData, activateExisting, pid,
                            waitForExit);
}

bool LaunchApplicationWithArguments(const char* path, int32_t argumentCount,
                                    const char* const* arguments, ExitCallback onExit,
                                    void* userData, bool activateExisting, int32_t* pid,
                                    bool waitForExit) {
    std::vector<std::string> list;
    for (int32_t i = 0; arguments != nullptr && i < argumentCount; ++i) {
        // A null entry becomes an empty string to keep the later positions. It survives only where
        // strings are passed whole; the hand-off file and an elevated launch drop it in
        // SplitArguments.
        list.emplace_back(arguments[i] != nullptr ? arguments[i] : "");
    }
    return LaunchConvenient(path, std::move(list), onExit, userData, activateExisting, pid,
                            waitForExit);
}

}  // namespace Corvalen::Process
