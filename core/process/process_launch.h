// Starting other programs and watching them end.
//
// LaunchApplication starts an application bundle (its Info.plist's CFBundleExecutable in
// Contents/MacOS) or an executable file in one of three ways:
// - as an application (the default): started with posix_spawn, each argument string passed
//   whole; where the system launcher passes no arguments (HasOpenApplication() false, see
//   Platform::Launch::kHandOffVariable) the program gets none on its command line and the
//   arguments, cut at "\n", go through the argument hand-off file (process_environment.h) under
//   the real path of the program's bundle;
// - as a child task (launchFlags bit 0): started with posix_spawn in the working folder given,
//   each argument string cut at "\n" into arguments, empty pieces dropped;
// - with administrator rights (mode 2, or mode 0 in a process that has them already): through
//   the process-wide Platform::Elevator, with the arguments cut as for a child task.
// No way passes anything through a shell.
//
// Reading a result: a caller may read state, error, pid and exitStatus at any time, from any
// thread (they are atomics). A launch that returns false always leaves a non-zero error (and
// state 2); a true launch leaves error 0 and state 1 until the monitor reports an end (state 0)
// or stops (error 6 or 7, state still 1). state 0 means the program is known to have ended: the
// monitor of every way watches the started process itself, so also a not-awaited elevated
// launch stays at state 1 while its program runs. Only where an elevator cannot name the process
// it started (pid -1 and no output read) is its end unknown: the monitor then ends at once
// leaving state 1 ("not known to have ended") and never calls onExit. Nothing here throws or sets
// the last error.
//
// Lifetime: a result given to LaunchApplication must stay alive, and must not be reused, until
// CloseLaunchResult has returned for it.
//
// Threads: launches may be made from any thread at once. onExit runs on the monitor thread;
// CloseLaunchResult may be called from any thread except that one (it waits for the monitor).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/thread/thread.h"

namespace Corvalen::Process {

using ExitCallback = void (*)(void* userData);

// Launch modes.
inline constexpr int32_t kModeAsCaller = 0;  // elevated when the process has the rights already
inline constexpr int32_t kModeNormal = 1;    // never elevated
inline constexpr int32_t kModeElevated = 2;  // always elevated

// launchFlags bit 0: start the executable directly as a child task.
inline constexpr uint32_t kLaunchFlagChildTask = 1u << 0;

// Most arguments an elevated launch passes.
inline constexpr int32_t kMaxElevatedArguments = 49;

// LaunchResult::state.
inline constexpr int32_t kStateEnded = 0;
inline constexpr int32_t kStateLaunched = 1;
inline constexpr int32_t kStateLaunching = 2;

// LaunchResult::error.
inline constexpr int32_t kErrorNone = 0;
inline constexpr int32_t kErrorNotFound = 1;  // neither a file nor a bundle with an executable
inline constexpr int32_t kErrorTooManyArguments = 2;  // elevated launch with 50 or more arguments
inline constexpr int32_t kErrorLaunchFailed = 3;      // the start or the authorisation failed
inline constexpr int32_t kErrorAuthorizationDenied = 5;  // the user denied or cancelled
inline constexpr int32_t kErrorTimeout = 6;              // the monitor's timeout expired
inline constexpr int32_t kErrorStopped = 7;              // the monitor was asked to stop

// All fields zero or empty unless the caller sets them.
struct LaunchOptions {
    std::vector<std::string> arguments;
    const char* workingDirectory = nullptr;  // child-task way only; not owned
    int32_t mode = kModeAsCaller;
    uint8_t waitForExit = 0;  // wait for the monitor before returning; elevated: read the output
    // Application way: set = a running instance of the bundle is used instead of starting a new
    // one (its end is watched, it gets no arguments); clear = always a new instance.
    uint8_t activateExisting = 0;
    uint32_t timeout = 0;  // wall-clock nanoseconds after which the monitor gives up; 0 = never
    ExitCallback onExit = nullptr;  // called once on the monitor thread when the program ended
    void* userData = nullptr;       // not owned
    uint32_t launchFlags = 0;
};

struct LaunchResult {
    std::atomic<int32_t> state{kStateEnded};
    std::atomic<int32_t> error{kErrorNone};
    // The started program (application and child-task ways; the instance used with
    // activateExisting); elevated launches leave it unchanged.
    std::atomic<int32_t> pid{0};
    // Child-task way only: the exit code, or the number of the signal that ended it.
    std::atomic<int32_t> exitStatus{0};
    std::atomic<uint8_t> stopRequested{0};
    // The monitor thread; the result holds the creator's reference (CloseLaunchResult drops it).
    Thread::ThreadRecord* monitor = nullptr;
};

// Process-wide start-up, also run by static initialisation: notes whether the system launcher
// passes arguments (Platform::Launch::LauncherPassesArguments). May be called again (tests).
void Initialize();
// Whether application launches pass arguments directly (else through the hand-off file).
bool HasOpenApplication();

// Starts the program at `path` ("\" counts as "/"; at most 1023 characters, a longer path is
// refused with error 1 rather than cut). With a result, a monitor thread named
// "Process Monitor Thread (PID: <pid>)" watches the program and reports its end; without one no
// monitor is made and onExit is never called. False when the path is no file or bundle with an
// executable (1), the elevation is refused (5) or fails (3), an elevated launch has too many
// arguments (2), or the program cannot be started (3).
bool LaunchApplication(const char* path, const LaunchOptions* options, LaunchResult* result);

// Stops the result's monitor (it ends at its next pass, within about 100 ms) and waits for it,
// then drops the result's reference to it. The program itself is left running.
void CloseLaunchResult(LaunchResult* result);

// Convenience forms: mode 0, no waiting unless asked. *pid (may be null) receives the program's
// pid, -1 when unknown. When onExit is given and the launch does not wait, the monitor keeps
// running on a result of its own and calls onExit when the program ends; otherwise the result
// is closed before returning.
bool LaunchApplicationSimple(const char* path, ExitCallback onExit, void* userData,
                             bool activateExisting, int32_t* pid);
// The text is cut at "\n" into arguments, empty pieces dropped.
bool LaunchApplicationWithArgumentText(const char* path, const char* argumentText,
                                       ExitCallback onExit, void* userData, bool activateExisting,
                                       int32_t* pid, bool waitForExit);
bool LaunchApplicationWithArguments(const char* path, int32_t argumentCount,
                                    const char* const* arguments, ExitCallback onExit,
                                    void* userData, bool activateExisting, int32_t* pid,
                                    bool waitForExit);

// Cuts every string at "\n" into its non-empty pieces.
std::vector<std::string> SplitArguments(const std::vector<std::string>& arguments);

}  // namespace Corvalen::Process
