/*
 * Stops other threads by signal and exchanges their registers through fixed global tables, so that
 * nothing is allocated or locked. A parker claims a slot, writes the thread id, sends the signal
 * and waits on the slot's state word. The signalled thread finds its slot in the handler, copies
 * its registers, marks itself parked and sleeps on the same word until it is released or its bound
 * runs out. A second table holds threads that registered their own registers, and lookups consult
 * both. Prepare() must have succeeded before any park, since the suspend calls refuse to signal
 * without it.
 */
#include "platform/thread_state/thread_state.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace Platform::ThreadState {
namespace {

// The parking signal: high in the real-time range, away from SIGRTMIN, which libraries and timer
// code like to take.
int ParkSignal() {
    return SIGRTMAX - 3;
}

// A thread waits this long for its release before it goes on by itself, so that a park whose
// owner vanished cannot hold a thread for ever.
constexpr int kParkedBoundMs = 120000;

// A slot normally runs through these values in order and back to kFree. The moves out of kFree and
// kRequested are compare-exchanges because two sides may compete for them; the rest are plain
// stores by whichever side owns the slot at that point.
enum SlotState : uint32_t {
    kFree = 0,
    kClaimed = 1,    // the parker is filling in the thread id
    kRequested = 2,  // signal sent, no answer yet
    kAnswering = 3,  // the thread is copying its registers
    kParked = 4,     // registers valid, the thread waits
    kReleased = 5,   // the thread may go; it frees the slot on its way out
};

// The state word is also the futex that both sides sleep on. The registers are written only by the
// signalled thread while the state is kAnswering, and the release store of kParked publishes them,
// so they must not be read in any other state.
struct Slot {
    std::atomic<uint32_t> state{kFree};
    std::atomic<uint32_t> thread{0};
    Registers registers;
};

// An entry is taken by writing the thread id, then its registers are filled in, then `ready` is
// set. A reader needs both a matching id and a nonzero `ready`, otherwise it could copy
// half-written registers.
struct StoppedEntry {
    std::atomic<uint32_t> thread{0};
    std::atomic<uint32_t> ready{0};
    Registers registers;
};

// With 64 threads registered at once, the next one is refused.
constexpr int kStoppedCapacity = 64;

// These tables have static storage because the signal handler must reach them without any argument
// being passed and without allocating.
Slot g_slots[kMaxThreads];
StoppedEntry g_stopped[kStoppedCapacity];
std::atomic<bool> g_prepared{false};

long Futex(std::atomic<uint32_t>* word, int operation, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), operation, value, timeout, nullptr,
                   0);
}

// INT32_MAX wakes every waiter on the word. The private futex operations work only between threads
// of one process, which is all that is needed here.
void Wake(std::atomic<uint32_t>* word) {
    Futex(word, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
}

// The monotonic clock keeps deadlines right when the wall clock is changed. 12 s and 345678901 ns
// give 12345.
int64_t NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits while *word holds `value`, at most until `deadlineMs` (CLOCK_MONOTONIC); false once the
// deadline has passed.
bool WaitWhile(std::atomic<uint32_t>* word, uint32_t value, int64_t deadlineMs) {
    // The value is tested before the clock, so a word that has already changed counts as success
    // even after the deadline. The kernel compares the word again before it sleeps, so a change
    // between the load and the call is not missed. Early wake-ups and interruptions simply go
    // round the loop.
    while (word->load(std::memory_order_acquire) == value) {
        const int64_t left = deadlineMs - NowMs();
        if (left <= 0)
            return false;
        // The futex timeout is relative, so the time left is worked out anew on each round. 1500
        // ms left become 1 s and 500000000 ns.
        timespec timeout{static_cast<time_t>(left / 1000),
                         static_cast<long>(left % 1000) * 1000000};
        Futex(word, FUTEX_WAIT_PRIVATE, value, &timeout);
    }
    return true;
}

pid_t Tid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Runs on the thread being parked, at whatever point the signal interrupted it. Without a matching
// request, for instance when the parker has given up, it returns at once and the thread carries
// on.
void ParkHandler(int, siginfo_t*, void* context) {
    // The interrupted code may be about to read errno, which the system calls below can overwrite.
    const int savedErrno = errno;
    const uint32_t self = static_cast<uint32_t>(Tid());
    for (Slot& slot : g_slots) {
        if (slot.thread.load(std::memory_order_acquire) != self)
            continue;
        uint32_t expected = kRequested;
        // This competes with the parker's withdrawal in AwaitPark: only one side can move the slot
        // out of kRequested. Winning here obliges the parker to wait for the registers.
        if (!slot.state.compare_exchange_strong(expected, kAnswering, std::memory_order_acq_rel))
            continue;
        RegistersFromContext(context, &slot.registers);
        slot.state.store(kParked, std::memory_order_release);
        Wake(&slot.state);
        // Ends on release or after kParkedBoundMs. The slot is freed below in both cases, and the
        // thread goes on.
        WaitWhile(&slot.state, kParked, NowMs() + kParkedBoundMs);
        // The id is cleared while the slot is still owned. After kFree is stored another parker
        // may claim the slot, and a late clear would wipe out its id.
        slot.thread.store(0, std::memory_order_relaxed);
        slot.state.store(kFree, std::memory_order_release);
        break;
    }
    errno = savedErrno;
}

bool IsIn(ThreadId thread, const ThreadId* list, int count) {
    for (int i = 0; i < count; ++i) {
        if (list[i] == thread)
            return true;
    }
    return false;
}

bool IsStopped(ThreadId thread) {
    for (const StoppedEntry& entry : g_stopped) {
        if (entry.thread.load(std::memory_order_acquire) == thread &&
            entry.ready.load(std::memory_order_acquire) != 0)
            return true;
    }
    return false;
}

// Claims a slot for the thread and sends it the parking signal; the slot, or null when none is
// free or the thread is gone.
Slot* RequestPark(ThreadId thread) {
    for (Slot& slot : g_slots) {
        uint32_t expected = kFree;
        if (!slot.state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel))
            continue;
        // The id and the kRequested state must both be in place before the signal goes out. The
        // handler looks for exactly this pair and would otherwise return without parking.
        slot.thread.store(thread, std::memory_order_release);
        slot.state.store(kRequested, std::memory_order_release);
        // The send fails when, for example, the thread has ended since it was listed. No handler
        // will run for this request, so the slot is given back here.
        if (syscall(SYS_tgkill, getpid(), static_cast<pid_t>(thread), ParkSignal()) != 0) {
            slot.thread.store(0, std::memory_order_relaxed);
            slot.state.store(kFree, std::memory_order_release);
            return nullptr;
        }
        return &slot;
    }
    return nullptr;
}

// Waits for the thread of a requested slot to answer; true when it is parked.
bool AwaitPark(Slot* slot, int64_t deadlineMs) {
    for (;;) {
        WaitWhile(&slot->state, kRequested, deadlineMs);
        uint32_t state = slot->state.load(std::memory_order_acquire);
        if (state == kAnswering) {
            // It is copying its registers, which takes no time: wait for the end of that.
            WaitWhile(&slot->state, kAnswering, NowMs() + 1000);
            state = slot->state.load(std::memory_order_acquire);
        }
        if (state == kParked)
            return true;
        // The slot has left kRequested without being seen as parked, so there is no request left
        // to withdraw.
        if (state != kRequested)
            return false;
        uint32_t expected = kRequested;
        // If this exchange fails, the handler has just taken the request. The loop then goes round
        // and collects the answer although the deadline has passed.
        if (slot->state.compare_exchange_strong(expected, kFree, std::memory_order_acq_rel)) {
            // No answer in time: the slot is given up; should the signal still arrive, the
            // thread finds no request and goes on.
            slot->thread.store(0, std::memory_order_relaxed);
            return false;
        }
    }
}

// Matches kParked only; a slot still in kAnswering has registers that are being written. Callers
// must not pass 0, the id that unused slots carry.
Slot* FindParked(ThreadId thread) {
    for (Slot& slot : g_slots) {
        if (slot.thread.load(std::memory_order_acquire) == thread &&
            slot.state.load(std::memory_order_acquire) == kParked)
            return &slot;
    }
    return nullptr;
}

}  // namespace

bool Prepare() {
    if (g_prepared.load(std::memory_order_acquire))
        return true;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = ParkHandler;
    // SA_SIGINFO makes the kernel pass the context that holds the registers. SA_RESTART lets many
    // interrupted system calls resume instead of failing with EINTR in code that knows nothing of
    // parking.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(ParkSignal(), &action, nullptr) != 0)
        return false;
    // Set only after sigaction succeeded, because the suspend functions take it as leave to send
    // the signal.
    g_prepared.store(true, std::memory_order_release);
    return true;
}

ThreadId CurrentThread() {
    return static_cast<ThreadId>(Tid());
}

// Reads the directory with the raw system call because opendir allocates. When the folder cannot
// be opened the result is 0; ids beyond `capacity` are dropped.
int ListThreads(ThreadId* ids, int capacity) {
    const int folder = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return 0;
    int count = 0;
    alignas(8) char buffer[4096];
    for (;;) {
        const long got = syscall(SYS_getdents64, folder, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            // Advance before any `continue`, or a skipped entry such as "." would be read for
            // ever.
            at += entry->d_reclen;
            uint32_t value = 0;
            const char* name = entry->d_name;
            if (*name < '0' || *name > '9')
                continue;
            for (; *name >= '0' && *name <= '9'; ++name)
                value = value * 10 + static_cast<uint32_t>(*name - '0');
            if (*name == '\0' && count < capacity)
                ids[count++] = value;
        }
    }
    close(folder);
    return count;
}

bool GetThreadName(ThreadId thread, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return false;
    buffer[0] = '\0';
    // Integer formatting into a buffer allocates nothing and takes no lock.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%u/comm", thread);
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    char name[64];
    ssize_t got;
    do {
        got = read(file, name, sizeof name - 1);
    } while (got < 0 && errno == EINTR);
    close(file);
    if (got <= 0)
        return false;
    size_t end = static_cast<size_t>(got);
    // The kernel ends the name with a newline. "state-waiter" arrives as 13 bytes and is trimmed
    // to 12; with a `size` of 8 the caller then gets "state-w".
    while (end > 0 && (name[end - 1] == '\n' || name[end - 1] == '\0'))
        --end;
    if (end == 0)
        return false;
    if (end > size - 1)
        end = size - 1;
    std::memcpy(buffer, name, end);
    buffer[end] = '\0';
    return true;
}

bool ReadMemory(uint64_t address, void* out, size_t size) {
    if (size == 0)
        return true;
    if (address == 0 || out == nullptr)
        return false;
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    // The kernel does the copy and reports an unreadable address as an error, where a direct load
    // would raise a signal. A range that is readable only in part gives a short count, which also
    // yields false.
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// Probes by really copying, in steps of up to 256 bytes: 600 bytes take reads of 256, 256 and 88.
// A size of 0 counts as readable.
bool IsReadable(uint64_t address, size_t size) {
    char probe[256];
    while (size > 0) {
        const size_t step = size < sizeof probe ? size : sizeof probe;
        if (!ReadMemory(address, probe, step))
            return false;
        address += step;
        size -= step;
    }
    return true;
}

void RegistersFromContext(const void* signalContext, Registers* out) {
    // Everything starts at zero, so a null context yields all-zero registers with hasFloat false.
    std::memset(out, 0, sizeof *out);
    if (signalContext == nullptr)
        return;
    const auto* context = static_cast<const ucontext_t*>(signalContext);
    const greg_t* g = context->uc_mcontext.gregs;
    out->rax = static_cast<uint64_t>(g[REG_RAX]);
    out->rbx = static_cast<uint64_t>(g[REG_RBX]);
    out->rcx = static_cast<uint64_t>(g[REG_RCX]);
    out->rdx = static_cast<uint64_t>(g[REG_RDX]);
    out->rdi = static_cast<uint64_t>(g[REG_RDI]);
    out->rsi = static_cast<uint64_t>(g[REG_RSI]);
    out->rbp = static_cast<uint64_t>(g[REG_RBP]);
    out->rsp = static_cast<uint64_t>(g[REG_RSP]);
    out->r8 = static_cast<uint64_t>(g[REG_R8]);
    out->r9 = static_cast<uint64_t>(g[REG_R9]);
    out->r10 = static_cast<uint64_t>(g[REG_R10]);
    out->r11 = static_cast<uint64_t>(g[REG_R11]);
    out->r12 = static_cast<uint64_t>(g[REG_R12]);
    out->r13 = static_cast<uint64_t>(g[REG_R13]);
    out->r14 = static_cast<uint64_t>(g[REG_R14]);
    out->r15 = static_cast<uint64_t>(g[REG_R15]);
    out->rip = static_cast<uint64_t>(g[REG_RIP]);
    out->rflags = static_cast<uint64_t>(g[REG_EFL]);
    // cs, gs and fs share one word, 16 bits each.
    const uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
    // A word of 0x002B000000000033 gives cs 0x33, gs 0 and fs 0; the top 16 bits are not kept.
    out->cs = segments & 0xFFFF;
    out->gs = (segments >> 16) & 0xFFFF;
    out->fs = (segments >> 32) & 0xFFFF;
    const auto* fp = context->uc_mcontext.fpregs;
    if (fp != nullptr) {
        out->hasFloat = true;
        out->mxcsr = fp->mxcsr;
        out->mxcsrMask = fp->mxcr_mask;
        for (int i = 0; i < 16; ++i) {
            for (int j = 0; j < 4; ++j)
                out->xmm[i][j] = fp->_xmm[i].element[j];
        }
    }
}

bool SuspendThread(ThreadId thread, int boundMs, ParkedSet* out) {
    // An unhandled real-time signal ends the process by default, hence the refusal before
    // Prepare(). Parking the calling thread would leave nobody to release it.
    if (out == nullptr || thread == 0 || thread == CurrentThread() || !g_prepared.load())
        return false;
    // A parked thread sits in the handler with the parking signal blocked, so a second request
    // would go unanswered for the whole bound.
    if (FindParked(thread) != nullptr || IsStopped(thread))
        return true;  // held already; the earlier park releases it
    if (out->count >= kMaxThreads)
        return false;
    Slot* slot = RequestPark(thread);
    if (slot == nullptr || !AwaitPark(slot, NowMs() + boundMs))
        return false;
    // Appends to the set, so the caller must have set `count` before the first call, normally to
    // 0.
    out->threads[out->count++] = thread;
    return true;
}

int SuspendOtherThreads(const ThreadId* spared, int sparedCount, int boundMs, ParkedSet* out) {
    if (out == nullptr)
        return 0;
    out->count = 0;
    if (!g_prepared.load())
        return 0;
    // The three arrays take 8 KB of stack (512 ids twice at 4 bytes, 512 pointers at 8), and
    // ListThreads needs another 4 KB. A caller on a signal stack needs room for that.
    ThreadId threads[kMaxThreads];
    const int count = ListThreads(threads, kMaxThreads);
    const ThreadId self = CurrentThread();
    Slot* requested[kMaxThreads];
    ThreadId requestedThreads[kMaxThreads];
    int requestedCount = 0;
    // Signal every thread first and collect the answers afterwards, so that the bound is spent
    // once for all of them rather than once each.
    for (int i = 0; i < count; ++i) {
        const ThreadId thread = threads[i];
        if (thread == self || IsIn(thread, spared, sparedCount) || IsStopped(thread) ||
            FindParked(thread) != nullptr)
            continue;
        if (Slot* slot = RequestPark(thread)) {
            requested[requestedCount] = slot;
            requestedThreads[requestedCount++] = thread;
        }
    }
    // The bound starts once all signals are out. Threads that answered while an earlier one used
    // up the time are still counted, since AwaitPark looks at the state first.
    const int64_t deadline = NowMs() + boundMs;
    for (int i = 0; i < requestedCount; ++i) {
        if (AwaitPark(requested[i], deadline))
            out->threads[out->count++] = requestedThreads[i];
    }
    return out->count;
}

void ResumeThreads(ParkedSet* set) {
    if (set == nullptr)
        return;
    for (int i = 0; i < set->count; ++i) {
        if (Slot* slot = FindParked(set->threads[i])) {
            // Set to kReleased rather than kFree, so that nobody claims the slot before its thread
            // has left the wait and freed it itself.
            slot->state.store(kReleased, std::memory_order_release);
            Wake(&slot->state);
        }
    }
    // An emptied set makes a second call harmless.
    set->count = 0;
}

bool GetRegisters(ThreadId thread, Registers* out) {
    // Unused entries carry id 0, so 0 must not be looked up. The table of registered threads comes
    // first: its registers win if a thread is in both.
    if (out == nullptr || thread == 0)
        return false;
    for (const StoppedEntry& entry : g_stopped) {
        if (entry.thread.load(std::memory_order_acquire) == thread &&
            entry.ready.load(std::memory_order_acquire) != 0) {
            *out = entry.registers;
            return true;
        }
    }
    if (const Slot* slot = FindParked(thread)) {
        *out = slot->registers;
        return true;
    }
    return false;
}

bool AnyThreadHeld() {
    for (const Slot& slot : g_slots) {
        const uint32_t state = slot.state.load(std::memory_order_acquire);
        // Requests still under way count as held, which errs towards caution. A released thread no
        // longer counts, even if it has not yet woken.
        if (state != kFree && state != kReleased)
            return true;
    }
    for (const StoppedEntry& entry : g_stopped) {
        if (entry.thread.load(std::memory_order_acquire) != 0)
            return true;
    }
    return false;
}

bool SetStoppedState(const Registers& registers) {
    const ThreadId self = CurrentThread();
    // Only the thread itself enters its id, so no other thread can add a duplicate between this
    // search and the claim below.
    for (const StoppedEntry& entry : g_stopped) {
        if (entry.thread.load(std::memory_order_acquire) == self)
            return true;
    }
    for (StoppedEntry& entry : g_stopped) {
        uint32_t expected = 0;
        if (!entry.thread.compare_exchange_strong(expected, self, std::memory_order_acq_rel))
            continue;
        entry.registers = registers;
        // Must come last: it tells readers that the registers are complete.
        entry.ready.store(1, std::memory_order_release);
        return true;
    }
    return false;
}

void ClearStoppedState() {
    const ThreadId self = CurrentThread();
    for (StoppedEntry& entry : g_stopped) {
        if (entry.thread.load(std::memory_order_acquire) == self) {
            // `ready` drops before the id is given up. In the other order, the next thread to
            // claim the entry could be seen as ready with the old registers.
            entry.ready.store(0, std::memory_order_release);
            entry.thread.store(0, std::memory_order_release);
        }
    }
}

}  // namespace Platform::ThreadState
