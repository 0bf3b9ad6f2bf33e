/*
 * Turns a hardware fault on one thread into a message that another thread answers. FaultHandler,
 * on the faulting thread, writes an Envelope into the pipe of the port named by g_taskPort and
 * sleeps on a futex; ServePort reads the envelope, runs the port's routine, stores the answer
 * through the pointers inside and wakes the sleeper. The answer and the futex word lie on the
 * faulting thread's stack, so both sides belong to one process. Any answer but kSuccess leads to
 * the port's fallback and then to PassOn. A port has to come from CreatePort before SetTaskPort or
 * ServePort accepts its number.
 */
#include "platform/exception_port/exception_port.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace Platform::ExceptionPort {
namespace {

// 256 KiB, without the guard page. A stack the thread already has is accepted from a quarter of
// this, 64 KiB.
constexpr size_t kAlternateStackSize = 256 * 1024;

// What travels through the pipe: the message and where the faulting thread waits for its answer.
struct Envelope {
    Message message;
    std::atomic<uint32_t>* done;  // set to 1 with the answer
    int* answer;
};

// Nothing here removes a port or closes its pipe, so a pointer from PortOf stays good for the life
// of the process, also inside the signal handler.
struct Port {
    int readEnd = -1;
    int writeEnd = -1;
    RaiseRoutine routine = nullptr;
    SignalFallback fallback = nullptr;
    // 0 marks a slot that is not filled yet; IsSoleServer skips it.
    std::atomic<ThreadState::ThreadId> servers[kMaxServersPerPort] = {};
    // Counts every call of ServePort, so it can pass kMaxServersPerPort; a loop over servers needs
    // the array bound as well.
    std::atomic<int> serverCount{0};
};

Port g_ports[kMaxPorts];
std::atomic<int> g_portCount{0};          // ports made; a slot is complete once counted
std::atomic<PortId> g_taskPort{kNoPort};  // where faults go
std::mutex g_portLock;                    // serialises CreatePort and the handler installation
// Same order as kFaultSignals; IndexOf gives the place of a signal in both.
struct sigaction g_previous[sizeof kFaultSignals / sizeof kFaultSignals[0]];
std::atomic<bool> g_handlerInstalled{false};
std::once_flag g_once;
bool g_installResult = false;
PortId g_installPort = kNoPort;

// The alternate stack EnsureAlternateStack made for this thread, and the one it replaced.
struct MadeStack {
    // Start of the whole mapping, guard page included, as munmap needs it; null while this thread
    // has no stack made here.
    void* block;
    size_t size;
    stack_t replaced;
};
thread_local MadeStack t_made{nullptr, 0, {}};

// Takes no lock, since FaultHandler calls it. The acquire load pairs with the release store in
// CreatePort: a number below the count names a slot whose fields are filled in. kNoPort is
// negative and gives null.
Port* PortOf(PortId port) {
    if (port < 0 || port >= g_portCount.load(std::memory_order_acquire))
        return nullptr;
    return &g_ports[port];
}

// True when `thread` serves the port and no other thread does: nobody could answer its fault.
bool IsSoleServer(const Port& port, ThreadState::ThreadId thread) {
    const int count = port.serverCount.load(std::memory_order_acquire);
    bool serves = false;
    int others = 0;
    for (int i = 0; i < count && i < kMaxServersPerPort; ++i) {
        const ThreadState::ThreadId server = port.servers[i].load(std::memory_order_acquire);
        if (server == thread)
            serves = true;
        else if (server != 0)
            ++others;
    }
    // With servers {A}, a fault on A gives true and one on C gives false, as A can answer it. With
    // {A, B}, a fault on A gives false, because B can take it.
    return serves && others == 0;
}

long Futex(std::atomic<uint32_t>* word, int operation, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), operation, value, timeout, nullptr,
                   0);
}

// The monotonic clock does not jump when the wall clock is set, so the deadline in FaultHandler
// keeps its length.
int64_t NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int IndexOf(int signal) {
    for (size_t i = 0; i < sizeof kFaultSignals / sizeof kFaultSignals[0]; ++i) {
        if (kFaultSignals[i] == signal)
            return static_cast<int>(i);
    }
    return -1;
}

void Describe(int signal, const siginfo_t* info, Message* message) {
    message->codeCount = 2;
    // For a bad access this is the address touched; for SIGILL and SIGFPE the system puts the
    // address of the failing instruction here.
    message->codes[1] = static_cast<int64_t>(reinterpret_cast<uintptr_t>(info->si_addr));
    message->signal = signal;
    switch (signal) {
        case SIGSEGV:
            message->type = kBadAccess;
            message->codes[0] = info->si_code == SEGV_ACCERR ? kProtectionFailure : kInvalidAddress;
            break;
        case SIGBUS:
            message->type = kBadAccess;
            // A misaligned access counts as a protection failure. Other bus errors, such as
            // touching a mapped file beyond its end, become kMemoryError.
            message->codes[0] = info->si_code == BUS_ADRALN ? kProtectionFailure : kMemoryError;
            break;
        case SIGILL:
            message->type = kBadInstruction;
            message->codes[0] = kInvalidOperation;
            break;
        default:
            message->type = kArithmetic;
            message->codes[0] = info->si_code == FPE_INTDIV   ? kDivide
                                : info->si_code == FPE_INTOVF ? kOverflow
                                                              : kSseError;
            break;
    }
}

// Hands the fault to the handler found at install, or lets the default action end the process.
// For a hardware fault the return from the signal handler repeats the faulting instruction, which
// then meets the handler or action restored here.
void PassOn(int signal, siginfo_t* info, void* context) {
    const int index = IndexOf(signal);
    const struct sigaction* previous = index >= 0 ? &g_previous[index] : nullptr;
    // SA_SIGINFO tells which of the two handler forms was registered, and so with which arguments
    // it must be called.
    if (previous != nullptr && (previous->sa_flags & SA_SIGINFO) != 0 &&
        previous->sa_sigaction != nullptr) {
        previous->sa_sigaction(signal, info, context);
        return;
    }
    // An ignored signal is treated like the default action: both go on to the reset below.
    if (previous != nullptr && previous->sa_handler != SIG_DFL && previous->sa_handler != SIG_IGN &&
        previous->sa_handler != nullptr) {
        previous->sa_handler(signal);
        return;
    }
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    // Codes of 0 and below mark signals sent by kill, raise or sigqueue; the kernel uses positive
    // ones for faults.
    if (info->si_code <= 0) {
        // Sent, not caused: returning would not repeat it.
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        // raise acts before it returns only when this thread does not block the signal.
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        raise(signal);
    }
}

void FaultHandler(int signal, siginfo_t* info, void* context) {
    // write and futex change errno, and a resumed thread may have been stopped between a failed
    // call and its own look at errno.
    const int savedErrno = errno;
    // Starts as a failure, so each path that sends no message ends in the fallback.
    int answer = kFailure;
    const Port* port = PortOf(g_taskPort.load(std::memory_order_acquire));
    const ThreadState::ThreadId self = ThreadState::CurrentThread();
    if (info != nullptr && info->si_code > 0 && port != nullptr && port->writeEnd >= 0 &&
        !IsSoleServer(*port, self)) {
        ThreadState::Registers registers;
        ThreadState::RegistersFromContext(context, &registers);
        // Has to come before the write: a server may run the routine and ask for these registers
        // as soon as the envelope is in the pipe.
        ThreadState::SetStoppedState(registers);
        std::atomic<uint32_t> done{0};
        Envelope envelope;
        std::memset(&envelope, 0, sizeof envelope);
        envelope.message.thread = self;
        Describe(signal, info, &envelope.message);
        envelope.done = &done;
        envelope.answer = &answer;
        ssize_t wrote;
        do {
            // Pipe writes up to PIPE_BUF are not split, so envelopes from threads that fault
            // together do not mix and a server reads whole ones.
            wrote = write(port->writeEnd, &envelope, sizeof envelope);
        } while (wrote < 0 && errno == EINTR);
        if (wrote == static_cast<ssize_t>(sizeof envelope)) {
            const int64_t deadline = NowMs() + kAnswerBoundMs;
            // The futex wait can end early, for instance through a signal, so the word is tested
            // again and the remaining time worked out anew on each round.
            while (done.load(std::memory_order_acquire) == 0) {
                const int64_t left = deadline - NowMs();
                if (left <= 0) {
                    answer = kFailure;
                    break;
                }
                // With 59500 ms left this is 59 s and 500000000 ns.
                timespec timeout{static_cast<time_t>(left / 1000),
                                 static_cast<long>(left % 1000) * 1000000};
                // The kernel sleeps only if the word is still 0, so an answer that arrives between
                // the test above and this call is not missed.
                Futex(&done, FUTEX_WAIT_PRIVATE, 0, &timeout);
            }
        }
        ThreadState::ClearStoppedState();
        if (done.load(std::memory_order_acquire) == 0) {
            // The server never answered: it must not write into this frame once it is gone.
            answer = kFailure;
        }
    }
    // On kSuccess the handler just returns, and the faulting instruction runs again with whatever
    // the routine changed.
    if (answer != kSuccess) {
        if (port != nullptr && port->fallback != nullptr)
            port->fallback(signal, info, context);
        PassOn(signal, info, context);
    }
    errno = savedErrno;
}

// With g_portLock held.
bool InstallHandlerLocked() {
    // Installing twice would store FaultHandler as its own predecessor in g_previous, and PassOn
    // would then call it without end.
    if (g_handlerInstalled.load(std::memory_order_acquire))
        return true;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = FaultHandler;
    // SA_ONSTACK moves the handler to the alternate stack, which a stack overflow needs.
    // SA_NODEFER keeps the signal unblocked, so a second fault of the same kind inside the handler
    // enters it again instead of ending the process.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    size_t installed = 0;
    for (; installed < sizeof kFaultSignals / sizeof kFaultSignals[0]; ++installed) {
        if (sigaction(kFaultSignals[installed], &action, &g_previous[installed]) != 0)
            break;
    }
    if (installed == sizeof kFaultSignals / sizeof kFaultSignals[0]) {
        g_handlerInstalled.store(true, std::memory_order_release);
        return true;
    }
    // Undoes only what was installed: after a failure at index 2, indexes 1 and 0 are put back.
    while (installed-- > 0)
        sigaction(kFaultSignals[installed], &g_previous[installed], nullptr);
    return false;
}

}  // namespace

PortId CreatePort(RaiseRoutine routine, SignalFallback fallback) {
    std::lock_guard<std::mutex> hold(g_portLock);
    const int index = g_portCount.load(std::memory_order_relaxed);
    if (index >= kMaxPorts)
        return kNoPort;
    int ends[2];
    // Close-on-exec keeps programs started by this process from inheriting the pipe.
    if (pipe2(ends, O_CLOEXEC) != 0)
        return kNoPort;
    Port& port = g_ports[index];
    port.readEnd = ends[0];
    port.writeEnd = ends[1];
    port.routine = routine;
    port.fallback = fallback;
    // Stored last: this is what makes the slot visible to PortOf, which reads without the lock.
    g_portCount.store(index + 1, std::memory_order_release);
    return index;
}

bool SetTaskPort(PortId port) {
    if (PortOf(port) == nullptr)
        return false;
    // Concerns the calling thread alone, so it runs outside the lock. Other threads that want an
    // alternate stack must call it themselves.
    EnsureAlternateStack();
    std::lock_guard<std::mutex> hold(g_portLock);
    if (!InstallHandlerLocked())
        return false;
    // Published only once the handlers are in place; on failure the earlier task port stays.
    g_taskPort.store(port, std::memory_order_release);
    return true;
}

bool ServePort(PortId id) {
    Port* port = PortOf(id);
    if (port == nullptr)
        return false;
    // Each server takes its own slot. Calls from the ninth on (slot 8 and up) still serve, but are
    // not listed in servers.
    const int slot = port->serverCount.fetch_add(1, std::memory_order_acq_rel);
    if (slot < kMaxServersPerPort)
        port->servers[slot].store(ThreadState::CurrentThread(), std::memory_order_release);
    for (;;) {
        Envelope envelope;
        ssize_t got;
        do {
            got = read(port->readEnd, &envelope, sizeof envelope);
        } while (got < 0 && errno == EINTR);
        if (got != static_cast<ssize_t>(sizeof envelope))
            continue;
        // A port without a routine answers kFailure, so the faulting thread need not wait out its
        // time.
        const int answer = port->routine != nullptr ? port->routine(envelope.message) : kFailure;
        *envelope.answer = answer;
        // Comes after the answer is written: the release store lets the waiter, once it sees 1,
        // read the finished answer.
        envelope.done->store(1, std::memory_order_release);
        Futex(envelope.done, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
    }
}

bool Install(RaiseRoutine routine, SignalFallback fallback) {
    // Callers that arrive during the first call wait here until it has finished, so they all
    // return its result.
    std::call_once(g_once, [&] {
        const PortId port = CreatePort(routine, fallback);
        g_installResult = port != kNoPort && SetTaskPort(port);
        if (g_installResult)
            g_installPort = port;
    });
    return g_installResult;
}

// Tells about Install alone: a port set directly through SetTaskPort does not make this true.
bool IsInstalled() {
    return g_installResult && g_installPort != kNoPort;
}

bool Serve() {
    // Stays with Install's port even when a later SetTaskPort has sent the faults elsewhere.
    return IsInstalled() && ServePort(g_installPort);
}

bool EnsureAlternateStack() {
    stack_t current;
    const bool known = sigaltstack(nullptr, &current) == 0;
    if (known && (current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= kAlternateStackSize / 4)
        return true;
    // One guard page below the stack, so that overrunning it faults instead of writing over
    // whatever lies there.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // With 4096-byte pages this maps 266240 bytes. Stacks grow downwards, so the guard is the
    // lowest page and the usable part starts one page in.
    void* block = mmap(nullptr, kAlternateStackSize + page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        return false;
    mprotect(block, page, PROT_NONE);
    stack_t stack;
    stack.ss_sp = static_cast<char*>(block) + page;
    stack.ss_size = kAlternateStackSize;
    stack.ss_flags = 0;
    // The system refuses the change while the thread runs on its present alternate stack; the new
    // mapping is then dropped and the old stack stays.
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(block, kAlternateStackSize + page);
        return false;
    }
    if (t_made.block != nullptr) {
        // Ours was replaced by someone else's that was too small, and is replaced again now.
        munmap(t_made.block, t_made.size);
    } else {
        // Saved only with the first stack made here, so ReleaseAlternateStack goes back to what
        // the thread had before that one.
        t_made.replaced = current;
        if (!known)
            t_made.replaced.ss_flags = SS_DISABLE;
    }
    t_made.block = block;
    t_made.size = kAlternateStackSize + page;
    return true;
}

void ReleaseAlternateStack() {
    if (t_made.block == nullptr)
        return;
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK) != 0)
        return;  // running on it: it cannot go now
    stack_t previous = t_made.replaced;
    if ((previous.ss_flags & SS_DISABLE) != 0) {
        previous.ss_sp = nullptr;
        previous.ss_size = 0;
        previous.ss_flags = SS_DISABLE;
    }
    // The system must let go of the block before it is unmapped. If the earlier stack cannot be
    // put back, the alternate stack is switched off instead.
    if (sigaltstack(&previous, nullptr) != 0) {
        stack_t off{nullptr, SS_DISABLE, 0};
        if (sigaltstack(&off, nullptr) != 0)
            return;  // the system still holds it: it stays mapped
    }
    munmap(t_made.block, t_made.size);
    // The null block makes a second release do nothing and lets a later EnsureAlternateStack
    // record afresh what it replaces.
    t_made = {nullptr, 0, {}};
}

}  // namespace Platform::ExceptionPort
