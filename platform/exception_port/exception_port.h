// An exception port for hardware faults. A thread that faults (bad memory access, bad
// instruction, arithmetic error) does not run crash code on its own damaged stack: its signal
// handler, on the thread's alternate signal stack, writes a message to the port and waits for
// the answer, while a handler thread that serves the port runs the raise routine. Any number of
// threads may serve one port; each message is taken by one of them, so a second server takes
// the faults of a first one that is busy or has faulted itself.
//
// While it waits, the faulting thread lends its registers at the fault to the thread-state layer
// (SetStoppedState), so the handler reads it like a parked thread.
//
// The answer decides what the faulting thread does: kSuccess resumes it where it stopped; any
// other answer hands the fault to the signal fallback given to Install (on the faulting thread,
// with the signal's own arguments) and then to the handler that was in place before Install, or
// to the system's default action, which ends the process by the signal. A fault signal sent by a
// process or by raise() is no hardware fault: it goes to the fallback at once.
//
// Threads: Install once, from any thread, before serving; Serve on as many handler threads as
// wanted. The fault handler itself is async-signal-safe.
#pragma once

#include <signal.h>

#include <cstdint>

#include "platform/thread_state/thread_state.h"

namespace Platform::ExceptionPort {

// Kinds of exception (the numbering of the system the design comes from).
inline constexpr int32_t kBadAccess = 1;
inline constexpr int32_t kBadInstruction = 2;
inline constexpr int32_t kArithmetic = 3;

// Answers of the raise routine.
inline constexpr int kSuccess = 0;
inline constexpr int kInvalidArgument = 4;
inline constexpr int kFailure = 5;

// First codes of a bad access.
inline constexpr int64_t kInvalidAddress = 1;     // nothing mapped there
inline constexpr int64_t kProtectionFailure = 2;  // mapped, but not with that access
inline constexpr int64_t kMemoryError = 10;       // the object behind the mapping is gone
// First codes of the other kinds.
inline constexpr int64_t kInvalidOperation = 1;  // bad instruction
inline constexpr int64_t kDivide = 1;            // integer division by zero
inline constexpr int64_t kOverflow = 2;          // integer overflow
inline constexpr int64_t kSseError = 8;          // floating-point error

struct Message {
    ThreadState::ThreadId thread;  // the faulting thread
    int32_t type;                  // kBadAccess, kBadInstruction or kArithmetic
    int64_t codes[2];              // [0] as above, [1] the fault address
    int32_t codeCount;             // 2
    int32_t signal;                // the signal behind it
};

// Runs on a server thread for each message; kSuccess or another answer as above.
using RaiseRoutine = int (*)(const Message& message);
// Runs on the faulting thread when the routine did not handle the fault.
using SignalFallback = void (*)(int signal, siginfo_t* info, void* context);

// The signals taken over.
inline constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

// Ports of their own. Faults go to one port at a time, the task's port: the one named by the
// latest SetTaskPort (or Install), as a newer exception handler takes the faults over from an
// older one. A port whose only server faults cannot answer that fault: such a fault goes to the
// port's fallback at once.
using PortId = int32_t;
inline constexpr PortId kNoPort = -1;
inline constexpr int kMaxPorts = 16;
inline constexpr int kMaxServersPerPort = 8;

// Makes a port with its routine and fallback (the fallback may be null); kNoPort when no more
// ports can be made or the pipe behind it cannot.
PortId CreatePort(RaiseRoutine routine, SignalFallback fallback);
// Installs the fault handler for kFaultSignals on first use, keeping the handlers found, and
// makes `port` the task's port. The calling thread gets an alternate stack. False for an unknown
// port or when the fault handler cannot be installed (nothing is then left installed).
bool SetTaskPort(PortId port);
// Serves `port` on the calling thread for ever; returns (false) only for an unknown port.
bool ServePort(PortId port);

// Makes the port of the first call and makes it the task's port. Once per process: later calls
// change nothing and answer the first result. False when the port or a handler could not be
// made (nothing is then left installed).
bool Install(RaiseRoutine routine, SignalFallback fallback);
bool IsInstalled();

// Serves Install's port on the calling thread for ever; returns (false) only when there is none.
bool Serve();

// Gives the calling thread an alternate signal stack when it has none (or one too small), so
// that a fault from a stack overflow can still be handled. True when the thread has one
// afterwards.
bool EnsureAlternateStack();
// Gives back the alternate stack EnsureAlternateStack made for the calling thread, putting back
// the one it replaced; nothing when it made none. Call it on the thread's way out, not from a
// signal handler running on that stack.
void ReleaseAlternateStack();

// How long a faulting thread waits for its answer before it takes the fallback.
inline constexpr int kAnswerBoundMs = 90000;

}  // namespace Platform::ExceptionPort
