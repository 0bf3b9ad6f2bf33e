// The archive library's process-wide state: the 256-slot handle table, the library options with
// their lock, and the task pool; the option functions of the ZFile API; the module's shutdown.
//
// The state is built on first use (GetKovexGlobalState) and built again from nothing after
// KovexShutdown. Its storage is never freed, so archive functions stay callable from exit-time
// code.
//
// Threads: any thread. The options are guarded by the options lock; the repair, fallback-read
// and attribute switches, the signature-check value and its callback are read without it (they
// are relaxed atomics: set them before archives are used).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "archive/api/archive_handles.h"
#include "core/job/distributed_task.h"

namespace Corvalen::Kovex {

// Capacity of the base-path and log-path fields, terminator included.
inline constexpr uint32_t kOptionPathCapacity = 260;

// Called as (file name, report text) when a registered signature does not match.
using SignatureMismatchCallback = void (*)(const char* fileName, const char* report);

struct LibraryOptions {
    int32_t defaultSearchFlags = 0;           // low two bits: the loose-file lookup flags 1 and 2
    char basePath[kOptionPathCapacity] = {};  // ends with a separator, or ""
    char archiveLogFile[kOptionPathCapacity] = {};  // "": no deletion records
    std::atomic<int32_t> signatureCheck{0};
    std::atomic<SignatureMismatchCallback> signatureMismatchCallback{nullptr};
    std::atomic<uint8_t> skipAttributes{0};
    std::atomic<uint8_t> fallbackReadDisabled{0};
    std::atomic<uint8_t> repairDisabled{0};
};

struct KovexGlobalState {
    ArchiveHandleSlot slots[kArchiveSlotCount];
    // The last slot index handed out. Read and written without read-modify-write: racing
    // claimers only start their probes at the same place (the claim itself is a CAS).
    std::atomic<int32_t> claimCounter{0};
    LibraryOptions options;
    pthread_mutex_t optionsLock;  // recursive
    DistributedTask::Pool taskPool;
    int32_t workerCount = 0;  // processors, read once per process
};

// The state, built on first use: the thread that comes first builds it, the others wait in
// 1 ms steps until it is ready.
KovexGlobalState* GetKovexGlobalState();

// Holds the options lock for its scope.
class OptionsLockGuard {
public:
    explicit OptionsLockGuard(KovexGlobalState* state);
    ~OptionsLockGuard();
    OptionsLockGuard(const OptionsLockGuard&) = delete;
    OptionsLockGuard& operator=(const OptionsLockGuard&) = delete;

private:
    KovexGlobalState* state_;
};

// The base path of a fresh state: the application folder, or "" when it cannot be had.
void SetDefaultBasePathOf(LibraryOptions* options);

// Whether repair on demand is disabled (read without the options lock).
bool IsRepairDisabled();
bool AreAttributesSkipped();
bool IsFallbackReadDisabled();

// The library's task pool (built with the state; destroyed by KovexShutdown).
DistributedTask::Pool* GetKovexTaskPool();
// The pool's maximum number of workers.
void SetKovexTaskPoolSize(int32_t workers);

// The module's shutdown, installed by RegisterKovexModule: when the state has been built,
// destroys the task pool and the options lock and marks the state unbuilt. Open archives are
// not touched.
void KovexShutdown();
// The same (building the state first when needed), then the calling thread's own clean-up: the
// functions registered with RegisterThreadCleanup run on this thread.
void KovexShutdownThread();
// Registers a function that KovexShutdownThread runs on the calling thread (the codec's
// per-thread work area registers its release here). At most 8; false when full.
bool RegisterThreadCleanup(void (*cleanup)());

}  // namespace Corvalen::Kovex

namespace Corvalen::DistributedTask {
// Waits up to `timeoutMs` for the worker's done event; true when it was signalled in time.
bool WaitWorkerDone(Worker* worker, uint32_t timeoutMs);
}  // namespace Corvalen::DistributedTask

// --- library options (each under the options lock unless said otherwise) -------------------

void ZFileEnableAttributes(bool enable);
void ZFileEnableFallbackRead(bool enable);
// No lock; the bootstrapper disables repair this way.
void ZFileSetRepairDisabled(bool disabled);
void ZFileSetDefaultSearchFlags(int32_t flags);
// The stored flags themselves (no lock).
int32_t* ZFileGetDefaultSearchFlagsRef();
// The default search flags masked with 3, read under the options lock.
int32_t ZFileGetDefaultSearchFlags();
pthread_mutex_t* ZFileGetOptionsLock();
// "" restores the application folder. A path of 259 bytes or more is refused with 161 and the
// old path kept. The path is made to end in its own separator (its first '/' or '\', '/' when
// it has none): a final separator of the other kind is replaced, none is appended.
bool ZFileSetBasePath(const char* path);
// Copies at most size - 1 bytes (nothing for a null buffer or size 0); always true.
bool ZFileGetBasePath(char* buffer, uint32_t size);
// Null: no deletion records from now on. A path of 260 bytes or more is refused with 161. The
// path is kept with every '\' turned into '/'.
bool ZFileSetArchiveLogFile(const char* path);
// No lock.
void ZFileEnableSignatureCheck(int32_t value);
int32_t ZFileGetSignatureCheck();
void ZFileSetSignatureMismatchCallback(Corvalen::Kovex::SignatureMismatchCallback callback);
