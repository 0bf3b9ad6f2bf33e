#include "crash/handler/crash_handler.h"

#include <cxxabi.h>
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <semaphore.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "core/format/printf.h"
#include "core/string/string_util.h"
#include "crash/dump/crash_dumps.h"
#include "crash/dump/demangle.h"
#include "platform/exception_port/exception_port.h"
#include "platform/process_facts/process_facts.h"
#include "platform/thread_name/thread_name.h"
#include "platform/user_defaults/user_defaults.h"

using Corvalen::String::SNPrintf;
namespace Threads = Platform::ThreadState;
namespace Port = Platform::ExceptionPort;

namespace {

constexpr size_t kReserveSize = 16 * 1024 * 1024;
constexpr size_t kHandlerStackSize = 8 * 1024 * 1024;
// How long parking the other threads may take, all of them together.
constexpr int kParkBoundMs = 2000;
// The hang check: how long the watched thread must sit still, and how often it is looked at.
constexpr int64_t kHangNs = 1000000000;
constexpr long kHangSampleNs = 10000000;
constexpr int kHangFrames = 50;

// Signals handled here directly; the hardware faults come through the exception port.
constexpr int kFatalSignals[] = {SIGILL, SIGTRAP, SIGFPE,  SIGBUS,  SIGSEGV, SIGSYS,
                                 SIGINT, SIGQUIT, SIGABRT, SIGKILL, SIGTERM};
constexpr int kAsyncSignals[] = {SIGINT, SIGQUIT, SIGABRT, SIGKILL, SIGTERM};

std::atomic<CrashCallback> g_callback{nullptr};
// The thread that holds the busy mark (0: none). Atomic, so that two handlers entering at once
// cannot both take it.
std::atomic<uint32_t> g_busy{0};
std::atomic<void*> g_reserve{nullptr};
std::atomic<bool> g_installed{false};
std::atomic<uint32_t> g_exceptionThread{0};
std::atomic<uint32_t> g_fatalExceptionThread{0};
std::atomic<uint32_t> g_asyncThread{0};
std::atomic<uint32_t> g_watched{0};
Threads::ParkedSet g_parked;

// Made when the program is loaded: records the main thread as the watched one.
[[maybe_unused]] const CrashThread g_watchedAtLoad = BlockAsyncSignals();

// The asynchronous signals wait while any handler runs, so that one arriving during a report does
// not break into it on the same thread (SIGABRT from abort() still gets through: abort unblocks
// it).
void AsyncSignalMask(sigset_t* set) {
    sigemptyset(set);
    for (const int signal : kAsyncSignals)
        sigaddset(set, signal);
}

bool IsFaultSignal(int signal) {
    for (const int fault : Port::kFaultSignals) {
        if (fault == signal)
            return true;
    }
    return false;
}

void Append(char* buffer, size_t size, const char* text) {
    Corvalen::String::Append(buffer, text, static_cast<uint32_t>(size));
}

void Copy(char* buffer, size_t size, const char* text) {
    Corvalen::String::Copy(buffer, text, static_cast<uint32_t>(size));
}

void ReleaseReserve() {
    if (void* reserve = g_reserve.exchange(nullptr))
        munmap(reserve, kReserveSize);
}

// A report that does not end in time ends the process with the status a report would give.
void OnReportTimeout(int) {
    _Exit(1);
}

void ArmReportBound() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnReportTimeout;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    alarm(kReportBoundSeconds);
}

void DisarmReportBound() {
    alarm(0);
}

// Takes the busy mark for the calling thread. A thread that already holds it is in trouble in
// the middle of its own report: the process ends there. Any other thread waits until the mark is
// free (bounded: a report ends within kReportBoundSeconds or ends the process).
bool EnterBusy(CrashThread self) {
    for (;;) {
        uint32_t expected = 0;
        if (g_busy.compare_exchange_strong(expected, self, std::memory_order_acq_rel))
            return true;
        if (expected == self)
            _Exit(1);
        timespec timeout{kReportBoundSeconds + 5, 0};
        if (syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_busy), FUTEX_WAIT_PRIVATE, expected,
                    &timeout, nullptr, 0) != 0 &&
            errno == ETIMEDOUT)
            return false;
    }
}

void LeaveBusy() {
    DisarmReportBound();
    g_busy.store(0, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_busy), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
            nullptr, 0);
}

void SuspendOthers() {
    const CrashThread spared[] = {g_exceptionThread.load(), g_fatalExceptionThread.load()};
    Threads::SuspendOtherThreads(spared, 2, kParkBoundMs, &g_parked);
}

// Everything a handler does before it names the event: the reserve goes, the report's bound is
// armed and the image list is read while no thread is parked yet (the loader's lock may be held
// by any thread).
void BeginHandling() {
    ReleaseReserve();
    ArmReportBound();
    RefreshImages();
}

int64_t NowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

uint32_t SampleFrames(CrashThread thread, StackFrame* frames) {
    Threads::ParkedSet one;
    one.count = 0;
    if (!Threads::SuspendThread(thread, kParkBoundMs, &one))
        return 0;
    const uint32_t count = CollectFrames(thread, 0, frames, kHangFrames, false);
    Threads::ResumeThreads(&one);
    return count;
}

// True when the watched thread's stack does not change for kHangNs. The stack is sampled every
// kHangSampleNs (there is no event that would tell of a change); only the frame-pointer chain is
// compared, as what lies on the stack beside it may change while the thread sits still.
bool WatchedThreadHangs(CrashThread watched) {
    StackFrame first[kHangFrames];
    const uint32_t firstCount = SampleFrames(watched, first);
    if (firstCount == 0)
        return false;
    const int64_t start = NowNs();
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        if (NowNs() - start > kHangNs)
            return true;
        next.tv_nsec += kHangSampleNs;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        StackFrame again[kHangFrames];
        const uint32_t count = SampleFrames(watched, again);
        if (count != firstCount)
            return false;
        for (uint32_t i = 0; i < count; ++i) {
            if (again[i].pc != first[i].pc)
                return false;
        }
    }
}

void RestoreSignalHandler(int signal) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = HandleFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESETHAND;
    AsyncSignalMask(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

// The fault port's routine, on one of its server threads.
int MachExceptionHandler(const Port::Message& message) {
    const CrashThread self = Threads::CurrentThread();
    if (g_busy.load(std::memory_order_acquire) == message.thread)
        _Exit(1);  // the thread that reports has faulted: its report cannot be finished
    if (!EnterBusy(self))
        return Port::kFailure;
    BeginHandling();
    SuspendOthers();
    char name[32];
    GetExceptionTypeName(message.type, name, sizeof name);
    char detail[256];
    GetExceptionDetail(message.type, message.codes, static_cast<uint32_t>(message.codeCount),
                       detail, sizeof detail);
    int answer = Port::kFailure;
    if (const CrashCallback callback = g_callback.load()) {
        const int32_t result = callback({name, detail, message.thread, nullptr, 0});
        // Above 0 the fault is passed on: the faulting thread hands it to the signal handlers
        // and then to the handler found at installation, as the kernel would.
        answer = result == 0 ? Port::kSuccess : Port::kFailure;
    }
    Threads::ResumeThreads(&g_parked);
    LeaveBusy();
    return answer;
}

void HandleSignal(int signal, siginfo_t* info, void* context, bool fromFaultPort) {
    const int savedErrno = errno;
    const CrashThread self = Threads::CurrentThread();
    if (!EnterBusy(self)) {
        errno = savedErrno;
        return;
    }
    BeginHandling();
    Threads::Registers registers;
    Threads::RegistersFromContext(context, &registers);
    // The stack and registers of this thread are shown from where the signal interrupted it,
    // not from inside this handler.
    const bool stopped = context != nullptr && Threads::SetStoppedState(registers);
    const pid_t sender = info != nullptr && info->si_code <= 0 ? info->si_pid : 0;
    const bool fromOtherProcess = sender != 0 && sender != getpid();
    const CrashThread watched = g_watched.load();
    const bool hangs =
        fromOtherProcess && watched != 0 && watched != self && WatchedThreadHangs(watched);
    SuspendOthers();

    char name[32];
    GetSignalName(signal, name, sizeof name);
    char detail[256];
    GetSignalDescription(info, detail, sizeof detail);
    CrashThread thread = self;
    bool report = true;
    if (fromOtherProcess) {
        if (hangs) {
            Append(name, sizeof name, " [HANG]");
            thread = watched;
        } else {
            thread = 0;
            report = signal != SIGTERM;
        }
        char process[128];
        GetProcessName(sender, process, sizeof process);
        char from[192];
        SNPrintf(from, sizeof from, " from %s[%u]", process, static_cast<unsigned>(sender));
        Append(detail, sizeof detail, from);
    } else if (signal == SIGABRT) {
        const CrashThread aborting = FindThreadInSymbol("abort");
        thread = aborting != 0 ? aborting : self;
    }

    auto finish = [&] {
        Threads::ResumeThreads(&g_parked);
        if (stopped)
            Threads::ClearStoppedState();
        LeaveBusy();
        errno = savedErrno;
    };
    if (!report) {
        // A SIGTERM while the program works is no crash: the handler stays for the next one.
        finish();
        RestoreSignalHandler(signal);
        return;
    }
    const CrashCallback callback = g_callback.load();
    const int32_t result = callback != nullptr ? callback({name, detail, thread, nullptr, 0}) : 1;
    if (result < 0) {
        kill(getpid(), signal);
        _Exit(1);
    }
    finish();
    if (result > 0 && !fromFaultPort) {
        // The handler was reset on entry: the default action follows.
        struct sigaction fallback;
        std::memset(&fallback, 0, sizeof fallback);
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(signal, &fallback, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        raise(signal);
    }
}

void HandleFaultSignal(int signal, siginfo_t* info, void* context) {
    HandleSignal(signal, info, context, true);
}

// The two exception servers and the asynchronous-signal thread; each reports its id and is
// then never heard of again.
struct ThreadStart {
    const char* name;
    std::atomic<uint32_t>* id;
    sem_t* started;
    bool serve;
    bool takeAsyncSignals;
};

void* HandlerThreadMain(void* parameter) {
    const ThreadStart start = *static_cast<ThreadStart*>(parameter);
    SetCurrentThreadName(start.name);
    Port::EnsureAlternateStack();
    start.id->store(Threads::CurrentThread());
    if (start.takeAsyncSignals) {
        sigset_t set;
        sigemptyset(&set);
        for (const int signal : kAsyncSignals)
            sigaddset(&set, signal);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    sem_post(start.started);
    if (start.serve)
        Port::Serve();
    for (;;)
        pause();
    return nullptr;
}

bool StartHandlerThread(const char* name, std::atomic<uint32_t>* id, bool serve,
                        bool takeAsyncSignals) {
    sem_t started;
    sem_init(&started, 0, 0);
    ThreadStart start{name, id, &started, serve, takeAsyncSignals};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, kHandlerStackSize);
    pthread_t thread;
    const bool made = pthread_create(&thread, &attributes, HandlerThreadMain, &start) == 0;
    pthread_attr_destroy(&attributes);
    if (made) {
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 10;
        while (sem_timedwait(&started, &deadline) != 0 && errno == EINTR) {
        }
    }
    sem_destroy(&started);
    return made && id->load() != 0;
}

bool InstallOnce() {
    void* reserve = mmap(nullptr, kReserveSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (!Threads::Prepare())
        return false;
    PrepareImageNames();
    if (!Port::Install(MachExceptionHandler, HandleFaultSignal)) {
        if (reserve != MAP_FAILED)
            munmap(reserve, kReserveSize);
        return false;
    }
    if (reserve != MAP_FAILED)
        g_reserve.store(reserve);
    StartHandlerThread("Exception Handler", &g_exceptionThread, true, false);
    StartHandlerThread("Fatal Exception Handler", &g_fatalExceptionThread, true, false);

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = HandleFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESETHAND;
    AsyncSignalMask(&action.sa_mask);
    for (const int signal : kFatalSignals) {
        if (!IsFaultSignal(signal))
            sigaction(signal, &action, nullptr);  // refused for SIGKILL, which is fine
    }

    // The installing thread and every thread it starts from now on block the asynchronous
    // signals, so that a signal sent to the process reaches the "Async Signal Handler" thread and
    // the watched thread can be looked at while it stays where it is.
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kAsyncSignals)
        sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    StartHandlerThread("Async Signal Handler", &g_asyncThread, false, true);

    std::set_terminate(HandleTerminate);
    return true;
}

}  // namespace

CrashThread BlockAsyncSignals() {
    const CrashThread self = Threads::CurrentThread();
    g_watched.store(self);
    return self;
}

bool InstallCrashHandler(CrashCallback callback) {
    if (callback == nullptr || IsDebuggerAttached())
        return false;
    bool disabled = false;
    if (Platform::UserDefaults::GetBoolean("DisableExceptionHandler", &disabled) && disabled)
        return false;
    g_callback.store(callback);
    if (g_installed.load())
        return true;
    if (!InstallOnce()) {
        g_callback.store(nullptr);
        return false;
    }
    g_installed.store(true);
    return true;
}

bool IsCrashHandlerInstalled() {
    return g_installed.load();
}

bool IsCrashHandlerBusy() {
    return g_busy.load() != 0;
}

bool IsDebuggerAttached() {
    return Platform::ProcessFacts::IsBeingTraced();
}

CrashThread GetExceptionHandlerThread() {
    return g_exceptionThread.load();
}

void SetCurrentThreadName(const char* name) {
    Platform::ThreadName::SetCurrentThreadName(name);
}

void GetExceptionTypeName(int32_t type, char* buffer, size_t size) {
    static constexpr const char* kNames[] = {"EXC_BAD_ACCESS", "EXC_BAD_INSTRUCTION",
                                             "EXC_ARITHMETIC", "EXC_EMULATION",
                                             "EXC_SOFTWARE",   "EXC_BREAKPOINT",
                                             "EXC_SYSCALL",    "EXC_MACH_SYSCALL",
                                             "EXC_RPC_ALERT",  "EXC_CRASH"};
    if (type >= 1 && type <= 10)
        Copy(buffer, size, kNames[type - 1]);
    else
        SNPrintf(buffer, static_cast<uint32_t>(size), "0x%08X", static_cast<unsigned>(type));
}

void GetExceptionDetail(int32_t type, const int64_t* codes, uint32_t codeCount, char* buffer,
                        size_t size) {
    const int64_t code = codeCount > 0 ? codes[0] : 0;
    const uint64_t address = codeCount > 1 ? static_cast<uint64_t>(codes[1]) : 0;
    static constexpr const char* kArithmetic[] = {
        "EXC_I386_DIV",    "EXC_I386_INTO",  "EXC_I386_NOEXT", "EXC_I386_EXTOVR",
        "EXC_I386_EXTERR", "EXC_I386_EMERR", "EXC_I386_BOUND", "EXC_I386_SSEEXTERR"};
    if (type == Port::kBadAccess && (code == 1 || code == 2)) {
        SNPrintf(buffer, static_cast<uint32_t>(size), "%s at 0x%016llX",
                 code == 1 ? "KERN_INVALID_ADDRESS" : "KERN_PROTECTION_FAILURE",
                 static_cast<unsigned long long>(address));
    } else if (type == Port::kBadInstruction && code == 1) {
        Copy(buffer, size, "EXC_I386_INVOP");
    } else if (type == Port::kArithmetic && code >= 1 && code <= 8) {
        Copy(buffer, size, kArithmetic[code - 1]);
    } else if (type == 6 && (code == 1 || code == 2)) {
        Copy(buffer, size, code == 1 ? "EXC_I386_SGL" : "EXC_I386_BPT");
    } else {
        SNPrintf(buffer, static_cast<uint32_t>(size), "0x%016llX",
                 static_cast<unsigned long long>(code));
    }
}

void GetSignalName(int signal, char* buffer, size_t size) {
    static constexpr const char* kNames[] = {"SIGHUP",  "SIGINT", "SIGQUIT", "SIGILL",  "SIGTRAP",
                                             "SIGABRT", "SIGEMT", "SIGFPE",  "SIGKILL", "SIGBUS",
                                             "SIGSEGV", "SIGSYS", "SIGPIPE"};
    // The names go by signal, not by number: the numbers differ between systems.
    static constexpr int kNumbers[] = {SIGHUP, SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, -1,
                                       SIGFPE, SIGKILL, SIGBUS,  SIGSEGV, SIGSYS,  SIGPIPE};
    for (size_t i = 0; i < sizeof kNumbers / sizeof kNumbers[0]; ++i) {
        if (kNumbers[i] == signal) {
            Copy(buffer, size, kNames[i]);
            return;
        }
    }
    if (signal == SIGTERM) {
        Copy(buffer, size, "SIGTERM");
        return;
    }
    SNPrintf(buffer, static_cast<uint32_t>(size), "%d", signal);
}

void GetSignalDescription(const siginfo_t* info, char* buffer, size_t size) {
    if (size == 0)
        return;
    buffer[0] = '\0';
    if (info == nullptr)
        return;
    const char* description = sigdescr_np(info->si_signo);
    Copy(buffer, size, description != nullptr ? description : "Unknown signal");
    const int signal = info->si_signo;
    if (signal == SIGILL || signal == SIGFPE || signal == SIGBUS || signal == SIGSEGV) {
        char address[48];
        SNPrintf(address, sizeof address, " at 0x%016llX",
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(info->si_addr)));
        Append(buffer, size, address);
    }
}

void HandleFatalSignal(int signal, siginfo_t* info, void* context) {
    HandleSignal(signal, info, context, false);
}

void HandleTerminate() {
    const CrashThread self = Threads::CurrentThread();
    if (!EnterBusy(self))
        return;
    BeginHandling();
    char name[1024] = "UNKNOWN";
    char detail[1024] = "UNKNOWN";
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
        const char* raw = type->name();
        if (!Crash::DemangleType(raw, name, sizeof name))
            Copy(name, sizeof name, raw);
        try {
            throw;
        } catch (const std::exception& exception) {
            Copy(detail, sizeof detail, exception.what());
        } catch (...) {
        }
    }
    // The stack is shown from this handler's caller on: the runtime's terminate path, the throw
    // and its thrower.
    ucontext_t here;
    bool stopped = false;
    uint64_t record[2];
    if (getcontext(&here) == 0) {
        Threads::Registers registers;
        Threads::RegistersFromContext(&here, &registers);
        if (Threads::ReadMemory(registers.rbp, record, sizeof record)) {
            registers.rip = record[1];
            registers.rsp = registers.rbp + 16;
            registers.rbp = record[0];
        }
        stopped = Threads::SetStoppedState(registers);
    }
    SuspendOthers();
    const CrashCallback callback = g_callback.load();
    const int32_t result = callback != nullptr ? callback({name, detail, self, nullptr, 0}) : 1;
    if (result == 0)
        _Exit(1);
    Threads::ResumeThreads(&g_parked);
    if (stopped)
        Threads::ClearStoppedState();
    LeaveBusy();
}
