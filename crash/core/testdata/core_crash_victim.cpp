// A program set up with the core crash reporter that then fails as its first argument asks, for
// the core reporter's tests (the main bundle comes from OSTV_MAIN_BUNDLE):
//
//   segv          the main thread reads from an address where nothing is mapped
//   segv-thread   a second thread does
//   report-error  ReportError of an assertion failure ("victim.cpp", line 77, "x == y"), exit 7
//   assert        a failed assertion through the default handler (no set-up)
//
// It writes "ready\n" to standard output before it fails.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "crash/core/core_reporter.h"
#include "crash/core/debug_output.h"
#include "crash/core/error_record.h"

namespace {

// Nothing is mapped at 16 (a null pointer would be caught by the undefined-behaviour sanitizer
// before the read).
volatile int* volatile g_nowhere = reinterpret_cast<int*>(16);
volatile int g_sink = 0;

void Ready() {
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
}

__attribute__((noinline)) void ReadNowhere() {
    g_sink = *g_nowhere;
}

void* ReadNowhereOnAThread(void*) {
    ReadNowhere();
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "assert") {
        Ready();
        Corvalen::Debug::AssertFormatted("p != 0", "bad", "victim\\core\\file.cpp", 12);
        return 2;
    }
    Corvalen::Debug::SetupRelease("Victim", 1234, 42);
    Ready();
    if (mode == "segv") {
        ReadNowhere();
    } else if (mode == "segv-thread") {
        pthread_t thread;
        pthread_create(&thread, nullptr, ReadNowhereOnAThread, nullptr);
        pthread_join(thread, nullptr);
    } else if (mode == "report-error") {
        Corvalen::Debug::ReportError(Corvalen::Debug::kAssertionFailure, "victim.cpp", 77, "x == y",
                                     7);
    }
    return 2;
}
