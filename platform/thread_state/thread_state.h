// The threads of the own process, seen the way a crash handler needs them: listed, named,
// stopped ("parked") so that their registers and stacks can be read, and resumed.
//
// A thread is named by its kernel thread id. Parking sends a real-time signal (tgkill) to each
// thread; its handler copies the thread's registers at the moment the signal arrived and then
// waits until it is released. A thread that blocks the signal, or does not answer within the
// bound, is simply not parked. A thread stopped by other means (a fault handler that waits for
// its answer) can lend its registers with SetStoppedState, so that it reads like a parked one.
//
// Everything except Prepare() is async-signal-safe: no allocation, no lock, only system calls
// and atomics, so a crash handler may use it while other threads are stopped anywhere.
//
// Threads: any thread. One caller at a time may park threads (the crash handler's busy mark
// guarantees it); reading states may overlap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Platform::ThreadState {

using ThreadId = uint32_t;  // kernel thread id; 0 means none

// Registers of one x86-64 thread.
struct Registers {
    uint64_t rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip, rflags, cs, fs, gs;
    bool hasFloat;  // the float fields below were read
    uint32_t mxcsr;
    uint32_t mxcsrMask;
    uint32_t xmm[16][4];  // each register's four 32-bit words in memory order
};

// Most threads that one park can hold; threads beyond it are left running.
inline constexpr int kMaxThreads = 512;

// Installs the handler of the parking signal. Call once before the first park (not from a
// signal handler); later calls do nothing. False when the handler cannot be installed.
bool Prepare();

// The calling thread's id.
ThreadId CurrentThread();

// Up to `capacity` ids of the process's live threads, in the kernel's order; the count written.
int ListThreads(ThreadId* ids, int capacity);

// The thread's name as the system keeps it (cut to `size` - 1 bytes); false when the thread is
// gone or has no name.
bool GetThreadName(ThreadId thread, char* buffer, size_t size);

// Reads `size` bytes of the own process at `address` into `out`; false, with `out` unspecified,
// when any of them is not readable. Never faults.
bool ReadMemory(uint64_t address, void* out, size_t size);
bool IsReadable(uint64_t address, size_t size);

// The registers held in a signal handler's context argument (a ucontext_t).
void RegistersFromContext(const void* signalContext, Registers* out);

// Threads held by one SuspendThreads call.
struct ParkedSet {
    ThreadId threads[kMaxThreads];
    int count;
};

// Parks every thread of the process except the calling one and the `spared` ones, and also every
// thread registered with SetStoppedState or parked already by an earlier call (those are
// stopped already, and the earlier call releases them). Waits for each to answer, all within
// `boundMs` in total. Fills `out` with the threads parked; returns their number.
int SuspendOtherThreads(const ThreadId* spared, int sparedCount, int boundMs, ParkedSet* out);
// Parks the one thread; true when it answered within the bound, or when it is held already
// (parked by an earlier call or registered as stopped: then it is not added to `out`).
bool SuspendThread(ThreadId thread, int boundMs, ParkedSet* out);
// Releases every thread of the set and empties it.
void ResumeThreads(ParkedSet* set);

// The registers of a parked thread, or of one registered with SetStoppedState; false for a thread
// that is neither (a running thread's registers cannot be read).
bool GetRegisters(ThreadId thread, Registers* out);

// True while some thread is parked or registered as stopped: it may be stopped inside the
// dynamic loader or the allocator, so their locks must not be waited for.
bool AnyThreadHeld();

// Registers the calling thread as stopped with the given registers until ClearStoppedState (a
// fault handler that waits for its answer, or a signal handler reporting its own thread). A
// thread registered twice keeps the first registers. False when the table is full.
bool SetStoppedState(const Registers& registers);
void ClearStoppedState();

}  // namespace Platform::ThreadState
