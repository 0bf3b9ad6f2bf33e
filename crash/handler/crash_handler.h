// The crash handler: every way in which the process dies of an error (a hardware fault, a fatal
// signal, an asynchronous signal sent by another process, a call of the terminate handler, such
// as for an uncaught exception) becomes one call of a report callback.
//
// Hardware faults reach the callback through the exception port (platform/exception_port) on one
// of its two server threads, "Exception Handler" and "Fatal Exception Handler"; other fatal
// signals on the thread that got them; asynchronous signals (SIGINT, SIGQUIT, SIGTERM) sent to
// the process on the "Async Signal Handler" thread, since the installing thread and the threads
// it starts later block them; the terminate handler on the thread that called it.
//
// One handler reports at a time (an atomic busy mark). While it does, every other thread but the
// two exception servers is parked, so the callback reads a frozen process and must do only
// async-signal-safe work (no allocation, no lock): the dumps of crash/dump are made for that.
// A handler reached while another one reports waits until that report ends (the report ends the
// process in practice). A fault or abort in the reporting thread itself, and a report that takes
// longer than kReportBoundSeconds, end the process at once with status 1.
//
// Threads: InstallCrashHandler from any thread, not concurrently with itself.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "crash/dump/stack_frames.h"

struct CrashEvent {
    const char* name;          // what happened: exception kind, signal, or exception type
    const char* detail;        // one line: codes and address, signal description, what()
    CrashThread thread;        // whose stack the report shows; 0 when none is known
    const StackFrame* frames;  // frames captured by the handler, or none
    uint32_t frameCount;
};

// Greater than 0: not handled, carry on with the default treatment; 0: handled; below 0: end
// the process now.
using CrashCallback = int32_t (*)(const CrashEvent& event);

inline constexpr int kReportBoundSeconds = 60;

// Records the calling thread as the watched thread, whose hang an asynchronous signal from
// another process is checked for. Runs when the program is loaded, on the main thread; blocks
// nothing (the asynchronous signals are blocked only once handlers are installed, so a process
// without crash handler still ends on SIGTERM). Returns the thread.
CrashThread BlockAsyncSignals();

// Installs every handler with the callback (required); a later call only replaces the callback.
// Installs nothing and returns false with a debugger attached, with the user default
// "DisableExceptionHandler" set to true, or when the fault handlers cannot be installed; true
// when the handlers are in place.
bool InstallCrashHandler(CrashCallback callback);
bool IsCrashHandlerInstalled();
// True while a handler holds the busy mark (it is handling an event).
bool IsCrashHandlerBusy();

// True when a debugger (any tracer) is attached.
bool IsDebuggerAttached();
// The "Exception Handler" thread; 0 before it runs.
CrashThread GetExceptionHandlerThread();
void SetCurrentThreadName(const char* name);

// Names, cut to the buffer.
void GetExceptionTypeName(int32_t type, char* buffer, size_t size);
void GetSignalName(int signal, char* buffer, size_t size);
void GetSignalDescription(const siginfo_t* info, char* buffer, size_t size);
// The detail text of an exception of `type` with its codes.
void GetExceptionDetail(int32_t type, const int64_t* codes, uint32_t codeCount, char* buffer,
                        size_t size);

// The handlers, for the platform layer and tests.
void HandleFatalSignal(int signal, siginfo_t* info, void* context);
void HandleTerminate();
