// A program that crashes on request, for the crash-reporting tests. It sets crash reporting up
// as the engine does (SetupCrashReporting; the main bundle comes from OSTV_MAIN_BUNDLE) and then
// does what its first argument asks:
//
//   segv-thread   a second thread reads from an address where nothing is mapped
//   abort         abort()
//   overflow      unbounded recursion
//   overflow-core-thread  unbounded recursion on a thread the core library started
//   throw         an exception nobody catches
//   wait          the main thread waits (for SIGTERM from the test)
//   busy          the main thread keeps working until "stop" arrives on standard input, then
//                 waits until no signal is pending or being handled and exits with 0
//   go-segv       waits for "go" on standard input before setting up, then segfaults (so that a
//                 test can attach as a debugger first)
//   report-faults the report-info callback itself faults, during the report of a segfault
//
// It writes "ready\n" to standard output once set up (before the crash); when the set-up installs
// nothing it says "setup failed" on standard error and goes on all the same.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/thread/thread.h"
#include "crash/handler/crash_handler.h"
#include "crash/setup_crash_reporting.h"

namespace {

// Nothing is mapped at 16; reading there faults (a null pointer would be caught by the
// undefined-behaviour sanitizer before the read).
volatile int* volatile g_nowhere = reinterpret_cast<int*>(16);
volatile int g_sink = 0;

bool ReadVersion(const char*, int32_t* major, int32_t* minor, int32_t* build, int32_t* revision) {
    *major = 1;
    *minor = 2;
    *build = 3;
    *revision = 4;
    return true;
}

void Ready() {
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
}

bool Setup() {
    SetCrashReportVersionReader(ReadVersion);
    if (SetupCrashReporting("/nonexistent", 0))
        return true;
    std::fputs("setup failed\n", stderr);
    return false;
}

__attribute__((noinline)) void CrashOnNullPointer() {
    g_sink = *g_nowhere;
}

void* CrashingThread(void*) {
    CrashOnNullPointer();
    return nullptr;
}

void FaultingReportInfo(CrashReportInfo&, CrashReportFile&) {
    g_sink = *g_nowhere;
}

__attribute__((noinline)) void CrashByAbort() {
    std::abort();
}

volatile int g_limit = 1 << 30;  // never reached: the stack runs out first

__attribute__((noinline)) int OverflowStack(int depth) {
    volatile char room[256];
    room[0] = static_cast<char>(depth);
    if (depth >= g_limit)
        return room[0];
    return OverflowStack(depth + 1) + room[0];
}

intptr_t OverflowOnCoreThread(void*) {
    return OverflowStack(0);
}

__attribute__((noinline)) void ThrowUncaught() {
    throw std::runtime_error("nobody catches this");
}

__attribute__((noinline)) void WaitForSignal() {
    for (;;)
        pause();
}

bool LineArrived(const char* expected) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, 0) <= 0)
        return false;
    char line[64] = {};
    const ssize_t got = read(STDIN_FILENO, line, sizeof line - 1);
    return got > 0 && std::strncmp(line, expected, std::strlen(expected)) == 0;
}

bool SignalPending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGTERM) == 1;
}

__attribute__((noinline)) int Work(int round) {
    return round % 2 == 0 ? Work(round + 1) / 2 : round;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "go-segv") {
        Ready();
        char line[16];
        if (read(STDIN_FILENO, line, sizeof line) <= 0)
            return 2;
        Setup();
        CrashOnNullPointer();
        return 2;
    }
    Setup();
    Ready();
    if (mode == "segv-thread") {
        pthread_t thread;
        pthread_create(&thread, nullptr, CrashingThread, nullptr);
        pthread_join(thread, nullptr);
    } else if (mode == "report-faults") {
        CrashReporter::Instance().Install(FaultingReportInfo);
        CrashOnNullPointer();
    } else if (mode == "abort") {
        CrashByAbort();
    } else if (mode == "overflow") {
        return OverflowStack(0);
    } else if (mode == "overflow-core-thread") {
        Corvalen::Thread::ThreadRecord* thread = nullptr;
        if (Corvalen::Thread::Create(OverflowOnCoreThread, nullptr, &thread, "Overflowing", 0, 0))
            Corvalen::Thread::Join(thread);
    } else if (mode == "throw") {
        ThrowUncaught();
    } else if (mode == "wait") {
        WaitForSignal();
    } else if (mode == "busy") {
        // Most of the time goes to the work itself, between checks: a thread that spends it in
        // the same system call looks still to the hang watch, whose samples would keep finding
        // the same stack.
        unsigned round = 0;  // wraps, unlike an int
        const auto workAWhile = [&round] {
            for (int i = 0; i < 100000; ++i)
                g_sink = Work(static_cast<int>(round++ % 64));
        };
        do
            workAWhile();
        while (!LineArrived("stop"));
        // The SIGTERM sent before "stop" must have been taken and handled before the answer.
        while (SignalPending() || IsCrashHandlerBusy())
            workAWhile();
        return 0;
    }
    return 2;
}
