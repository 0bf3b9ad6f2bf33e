/*
 * Keeps one lazily built, process-wide state and the option functions that read and change it.
 * Callers reach the state through GetKovexGlobalState, where one thread builds it and later
 * arrivals wait on a condition variable until the ready flag is set. Option setters then work on
 * that shared state, some under the recursive options lock and some through relaxed atomics.
 * Shutdown destroys the pool and the lock but keeps the storage, so the next use builds the
 * contents again in the same place.
 */
#include "archive/api/library_state.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "archive/api/archive_errors.h"
#include "archive/io/kovex_module.h"
#include "core/lock/event.h"
#include "core/lock/mutex.h"
#include "core/module/module_registry.h"
#include "core/module/module_use.h"
#include "core/process/application_folder.h"
#include "core/string/string_util.h"

namespace Corvalen::Kovex {
namespace {

// Never freed: archive functions may run from exit-time code, after the module shut down.
KovexGlobalState* StateStorage() {
    static KovexGlobalState* const state = new KovexGlobalState();
    return state;
}

// The flag says the state may be used; the counter picks the builder, since just one caller draws
// 0 from it. KovexShutdown resets both so that a later call can build again.
std::atomic<bool> g_ready{false};
std::atomic<int32_t> g_initCounter{0};

// Threads that arrive while the first one builds the state wait here for it; never freed, for
// the same reason as the state.
struct InitWait {
    std::mutex mutex;
    std::condition_variable done;
};
InitWait& GetInitWait() {
    static InitWait* const wait = new InitWait();
    return *wait;
}

constexpr int kMaxThreadCleanups = 8;
// A null slot is free; static storage starts them all as null.
std::atomic<void (*)()> g_threadCleanups[kMaxThreadCleanups];

}  // namespace

// Takes the options directly instead of fetching the state. BuildState calls this before the ready
// flag is set, and a nested GetKovexGlobalState there would wait for the very thread that is
// building.
void SetDefaultBasePathOf(LibraryOptions* options) {
    if (!File::GetApplicationFolder(options->basePath, sizeof options->basePath))
        options->basePath[0] = '\0';
}

namespace {

// Sets the fields explicitly instead of relying on their initialisers, because after a shutdown
// the same storage still holds the old values. No options lock is needed here: other threads are
// held back until the ready flag is set.
void BuildState(KovexGlobalState* state) {
    for (ArchiveHandleSlot& slot : state->slots) {
        slot.handle.store(0);
        slot.context.store(nullptr);
        slot.useCount.store(0);
        slot.closing.store(0);
    }
    state->claimCounter.store(0, std::memory_order_relaxed);
    LibraryOptions& options = state->options;
    options.defaultSearchFlags = 0;
    SetDefaultBasePathOf(&options);
    options.archiveLogFile[0] = '\0';
    options.signatureCheck.store(0, std::memory_order_relaxed);
    options.signatureMismatchCallback.store(nullptr, std::memory_order_relaxed);
    options.skipAttributes.store(0, std::memory_order_relaxed);
    options.fallbackReadDisabled.store(0, std::memory_order_relaxed);
    options.repairDisabled.store(0, std::memory_order_relaxed);
    // Recursive, so a thread that already holds the lock through ZFileGetOptionsLock can still
    // call the option functions that take it.
    Lock::InitRecursiveMutex(&state->optionsLock);
    DistributedTask::InitPool(&state->taskPool);
    state->workerCount = DistributedTask::GetProcessorCount();
}

// The module's own handle, built at the archive engine's start-up stage and released at exit.
// It lives in this file because every program that uses the engine links it.
struct KovexModuleHandle {
    KovexModuleHandle() { RegisterKovexModule(nullptr); }
    ~KovexModuleHandle() { Using::Release(kKovexModule); }
};
CORVALEN_MODULE_STARTUP(Using::kStartupKovex) KovexModuleHandle g_kovexModule;

}  // namespace

OptionsLockGuard::OptionsLockGuard(KovexGlobalState* state) : state_(state) {
    pthread_mutex_lock(&state_->optionsLock);
}

OptionsLockGuard::~OptionsLockGuard() {
    pthread_mutex_unlock(&state_->optionsLock);
}

KovexGlobalState* GetKovexGlobalState() {
    KovexGlobalState* state = StateStorage();
    // The acquire pairs with the release store below: a thread that sees true also sees the plain
    // fields that BuildState wrote.
    if (g_ready.load(std::memory_order_acquire))
        return state;
    InitWait& wait = GetInitWait();
    if (g_initCounter.fetch_add(1) == 0) {
        BuildState(state);
        {
            // The flag changes under the mutex so that a waiter cannot test it, find it false and
            // then miss the notification before it goes to sleep.
            std::lock_guard<std::mutex> hold(wait.mutex);
            g_ready.store(true, std::memory_order_release);
        }
        wait.done.notify_all();
        return state;
    }
    std::unique_lock<std::mutex> hold(wait.mutex);
    wait.done.wait(hold, [] { return g_ready.load(std::memory_order_acquire); });
    return state;
}

// Like the two readers below, this builds the state when it is called first, and then reports the
// default of 0 as false.
bool IsRepairDisabled() {
    return GetKovexGlobalState()->options.repairDisabled.load(std::memory_order_relaxed) != 0;
}

bool AreAttributesSkipped() {
    return GetKovexGlobalState()->options.skipAttributes.load(std::memory_order_relaxed) != 0;
}

bool IsFallbackReadDisabled() {
    return GetKovexGlobalState()->options.fallbackReadDisabled.load(std::memory_order_relaxed) != 0;
}

DistributedTask::Pool* GetKovexTaskPool() {
    return &GetKovexGlobalState()->taskPool;
}

void SetKovexTaskPoolSize(int32_t workers) {
    DistributedTask::Pool* pool = GetKovexTaskPool();
    // The limit is guarded by the pool's own mutex, not by the options lock.
    Lock::LockMutex(&pool->mutex);
    pool->limit = workers;
    Lock::UnlockMutex(&pool->mutex);
}

void KovexShutdown() {
    // Without a built state there is nothing to destroy, so a repeated shutdown returns here
    // instead of destroying the pool and the lock twice.
    if (!g_ready.load(std::memory_order_acquire))
        return;
    KovexGlobalState* state = StateStorage();
    DistributedTask::DestroyPool(&state->taskPool);
    Lock::DestroyMutex(&state->optionsLock);
    g_ready.store(false, std::memory_order_release);
    g_initCounter.store(0);
}

void KovexShutdownThread() {
    // Ensures that there is a state to take down. The clean-ups run after it is marked unbuilt, so
    // one that asks for the state would build it again. They stay registered and run again at the
    // next call.
    GetKovexGlobalState();
    KovexShutdown();
    for (auto& slot : g_threadCleanups) {
        if (void (*cleanup)() = slot.load())
            cleanup();
    }
}

bool RegisterThreadCleanup(void (*cleanup)()) {
    // Slots fill from the front and are not cleared, so a function registered earlier is met
    // before the first free slot and reported as success without a second entry.
    for (auto& slot : g_threadCleanups) {
        // Must be null again for each slot, because a failed exchange overwrites it with the value
        // it found.
        void (*expected)() = nullptr;
        if (slot.load() == cleanup || slot.compare_exchange_strong(expected, cleanup))
            return true;
    }
    return false;
}

}  // namespace Corvalen::Kovex

namespace Corvalen::DistributedTask {

bool WaitWorkerDone(Worker* worker, uint32_t timeoutMs) {
    return worker != nullptr && Lock::TimedSemaphoreWait(timeoutMs, &worker->doneEvent) != nullptr;
}

}  // namespace Corvalen::DistributedTask

using Corvalen::Kovex::GetKovexGlobalState;
using Corvalen::Kovex::kOptionPathCapacity;
using Corvalen::Kovex::KovexGlobalState;
using Corvalen::Kovex::OptionsLockGuard;

void ZFileEnableAttributes(bool enable) {
    KovexGlobalState* state = GetKovexGlobalState();
    OptionsLockGuard guard(state);
    // The field holds the opposite of the argument, so a freshly built state, with 0 here, has
    // attributes enabled.
    state->options.skipAttributes.store(enable ? 0 : 1, std::memory_order_relaxed);
}

void ZFileEnableFallbackRead(bool enable) {
    KovexGlobalState* state = GetKovexGlobalState();
    OptionsLockGuard guard(state);
    state->options.fallbackReadDisabled.store(enable ? 0 : 1, std::memory_order_relaxed);
}

void ZFileSetRepairDisabled(bool disabled) {
    GetKovexGlobalState()->options.repairDisabled.store(disabled ? 1 : 0,
                                                        std::memory_order_relaxed);
}

void ZFileSetDefaultSearchFlags(int32_t flags) {
    KovexGlobalState* state = GetKovexGlobalState();
    OptionsLockGuard guard(state);
    state->options.defaultSearchFlags = flags;
}

// The pointer stays valid across a shutdown because the storage is not freed, but the next build
// sets the value back to 0.
int32_t* ZFileGetDefaultSearchFlagsRef() {
    return &GetKovexGlobalState()->options.defaultSearchFlags;
}

int32_t ZFileGetDefaultSearchFlags() {
    KovexGlobalState* state = GetKovexGlobalState();
    OptionsLockGuard guard(state);
    // The setter stores the bits unmasked; 7 is stored as 7 and read here as 3.
    return state->options.defaultSearchFlags & 3;
}

pthread_mutex_t* ZFileGetOptionsLock() {
    return &GetKovexGlobalState()->optionsLock;
}

bool ZFileSetBasePath(const char* path) {
    KovexGlobalState* state = GetKovexGlobalState();
    OptionsLockGuard guard(state);
    char* base = state->options.basePath;
    if (path == nullptr || path[0] == '\0') {
        Corvalen::Kovex::SetDefaultBasePathOf(&state->options);
        return true;
    }
    const size_t length = std::strlen(path);
    // Leaves room for a separator as well as the terminator: 258 characters plus both fill the 260
    // bytes exactly, so 259 is refused even when the path already ends in its separator.
    if (length + 1 >= kOptionPathCapacity) {
        Corvalen::Kovex::FailArchive(ZFILE_ERROR_BAD_PATHNAME,
                                     "ZFileSetBasePath - ZFILE_ERROR_BAD_PATHNAME");
        return false;
    }
    std::memcpy(base, path, length + 1);
    const char* first = std::strpbrk(path, "/\\");
    const char separator = first != nullptr ? *first : '/';
    // The empty path was handled above, so the length is at least 1 and this index is valid.
    const char last = base[length - 1];
    if (last != separator) {
        // The final character is a separator of the other kind: "/data/games\" becomes
        // "/data/games/" with its length unchanged.
        if (last == '/' || last == '\\') {
            base[length - 1] = separator;
        } else {
            base[length] = separator;
            base[length + 1] = '\0';
        }
    }
    return true;
}

bool ZFileGetBasePath(char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0)
        return true;
    KovexGlobalState* state = GetKovexGlobalState();
    OptionsLockGuard guard(state);
    Corvalen::String::Copy(buffer, state->options.basePath, size);
    return true;
}

bool ZFileSetArchiveLogFile(const char* path) {
    KovexGlobalState* state = GetKovexGlobalState();
    OptionsLockGuard guard(state);
    char* log = state->options.archiveLogFile;
    if (path == nullptr) {
        log[0] = '\0';
        return true;
    }
    const size_t length = std::strlen(path);
    // Nothing is appended to this path, so 259 characters still fit, one more than the base path
    // allows.
    if (length >= kOptionPathCapacity) {
        Corvalen::Kovex::FailArchive(ZFILE_ERROR_BAD_PATHNAME,
                                     "ZFileSetArchiveLogFile - ZFILE_ERROR_BAD_PATHNAME");
        return false;
    }
    // Runs through index length to copy the terminator too; an empty path therefore stores "", the
    // same as null.
    for (size_t i = 0; i <= length; ++i)
        log[i] = path[i] == '\\' ? '/' : path[i];
    return true;
}

void ZFileEnableSignatureCheck(int32_t value) {
    GetKovexGlobalState()->options.signatureCheck.store(value, std::memory_order_relaxed);
}

int32_t ZFileGetSignatureCheck() {
    return GetKovexGlobalState()->options.signatureCheck.load(std::memory_order_relaxed);
}

void ZFileSetSignatureMismatchCallback(Corvalen::Kovex::SignatureMismatchCallback callback) {
    GetKovexGlobalState()->options.signatureMismatchCallback.store(callback,
                                                                   std::memory_order_relaxed);
}
