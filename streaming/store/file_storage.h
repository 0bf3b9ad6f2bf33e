// Storages: the in-process object of one streamed file, found by its storage id (the file's
// inode number) in one process-wide registry, and the "Streaming Storage Thread" that writes the
// data fetched for them into their partial files.
//
// A storage owns its backing store (the partial file), its cache source and its HTTP source,
// and a FIFO of queued block writes. Fetched data waits in the block cache (block_cache.h) until
// the storage thread writes it, lowest storage id first, about 1 MiB per batch with the
// registry mutex given up between batches.
//
// Lifetime: OpenStorage makes the storage of an id (or takes one more reference of it),
// CloseStorage and StorageHandle give references back; the last one removes it from the registry
// and destroys it (queued writes not yet carried out are dropped then). ShutdownStorage first
// writes every storage's queued data and bitfield, then stops the thread and forgets the
// registry; storages still referenced live on until their last reference, and nothing new can be
// opened until StartStorage runs again.
//
// Threads: any thread opens and closes storages and queues writes; the request worker runs
// FetchRangeStep; readers run the remote reads. The registry mutex is recursive and is held
// across whole write batches, disk writes included; it is always taken before the block cache's
// mutex. Network fetches run with no storage lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "streaming/storage/partial_file_base.h"
#include "streaming/store/block_cache.h"
#include "streaming/store/sources.h"

namespace Corvalen::Streaming {
class StreamingRequest;
}

namespace Corvalen::Storage {

inline constexpr int64_t kFlushBatchBytes = 1048576;
inline constexpr int64_t kFlushAllBatchBytes = 10485760;
// How long a fetch waits for the storage thread to free a slot of a full block cache.
inline constexpr uint32_t kCacheWaitMs = 30000;

class FileStorage;
class StorageHandle;
int32_t OpenStorage(StorageHandle* handle, int32_t id, bool existingOnly);

// Answers of FetchRangeStep.
enum FetchStepResult : int32_t {
    FETCH_STEP_DONE = 0,
    FETCH_STEP_MORE = 1,
    FETCH_STEP_FAILED = 2,
};

// One reference of a storage, or nothing (id 0).
class StorageHandle {
public:
    StorageHandle() = default;
    // The storage of the id; with `existingOnly` only one that exists already.
    StorageHandle(int32_t id, bool existingOnly);
    StorageHandle(const StorageHandle& other);
    StorageHandle& operator=(const StorageHandle& other);
    ~StorageHandle();

    // Takes the storage of `id` (0 empties the handle), giving back what it held.
    int32_t Open(int32_t id, bool existingOnly);
    void Reset();

    int32_t id() const { return id_; }
    FileStorage* get() const { return storage_; }
    FileStorage* operator->() const { return storage_; }
    explicit operator bool() const { return storage_ != nullptr; }

private:
    friend int32_t OpenStorage(StorageHandle*, int32_t, bool);

    int32_t id_ = 0;
    FileStorage* storage_ = nullptr;
};

bool StartStorage();
void ShutdownStorage();
bool IsStorageStarted();
bool HasStorage(int32_t id);
// The id placed in the handle, or 0 (id 0, storage not started or stopping, or not there with
// `existingOnly`).
int32_t OpenStorage(StorageHandle* handle, int32_t id, bool existingOnly);
// Gives back one reference of the id's storage (one the caller took with OpenStorage).
void CloseStorage(int32_t id);
// Raises (or, with `decrement`, lowers) a caller's counter under the registry mutex.
void UpdateWaitCount(int32_t* counter, bool decrement);
bool IsWaitCountZero(const int32_t* counter);

// Adds, for every storage with a backing store, its data size to *total and its present bytes
// to *present (neither is reset first).
void GetLocalTotals(uint64_t* present, uint64_t* total);

// Adds to the written total of the process-wide throughput meter (throughput_meter.h).
void AddWrittenBytes(uint64_t count);
uint64_t GetWrittenBytes();

class FileStorage {
public:
    FileStorage(int32_t id, int32_t blockSize) : id_(id), blockSize_(blockSize) {}
    ~FileStorage();
    FileStorage(const FileStorage&) = delete;
    FileStorage& operator=(const FileStorage&) = delete;

    // --- set-up (the streaming layer calls these when it opens the file) ---
    // Owns `store` from now on; the previous one is destroyed unless it is the same object.
    void SetBackingStore(PartialFileBase* store, int64_t dataSize);
    void CreateCacheSource();
    void CreateHttpSource(int32_t inode, int64_t dataSize);
    // Replaces the HTTP source by another (owned from now on); tests fetch from their own.
    void SetHttpSource(StorageSource* source);

    // --- the backing store's answers (false, 0 or nothing without one) ---
    bool HasAllData();
    bool ReadLocal(void* buffer, int64_t offset, int64_t length);
    bool IsRangePresent(int64_t offset, int64_t length);
    int64_t PresentBytesInRange(int64_t offset, int64_t length);
    bool ClearRange(int64_t offset, int64_t length);
    bool WriteBlocks(const void* buffer, int64_t offset, int64_t length);
    bool Matches(const char* path, int64_t dataSize, int32_t fileVersion);
    bool MatchesVersion(int32_t fileVersion);
    bool FetchRemote(void* buffer, int64_t offset, int64_t length);
    static bool HasWriteQueue(const FileStorage* storage);

    // One step of a request: fetches the next missing run (at most one cache run) of the
    // request's range and queues it for writing.
    int32_t FetchRangeStep(Streaming::StreamingRequest* request);
    // A piece of a read that is not local: part of one block, or whole blocks. The data goes to
    // the buffer and is queued for writing.
    bool ReadRemoteUnaligned(void* buffer, int64_t offset, int64_t length);
    bool ReadRemoteAligned(void* buffer, int64_t offset, int64_t length);

    // Queues a write of the run's data at the offset (one use of each slot held by the entry);
    // QueueWrite also counts the bytes for the throughput meter.
    bool QueueWrite(Streaming::StreamingRequest* request, CacheRun run, int64_t offset,
                    int64_t length);
    bool EnqueueWrite(Streaming::StreamingRequest* request, int64_t offset, int64_t length,
                      CacheRun run);
    // Writes queued entries until more than `limit` bytes were written; whether the queue is
    // empty afterwards.
    bool FlushPending(int64_t limit);
    // Every queued entry, then the bitfield.
    bool FlushAll();

    // One more reference, given back with ReleaseStorage.
    void Retain() { references_.fetch_add(1, std::memory_order_acq_rel); }

    int32_t id() const { return id_; }
    int64_t dataSize() const { return dataSize_; }
    int32_t blockSize() const { return blockSize_; }
    PartialFileBase* backingStore() const { return backing_.get(); }
    StorageSource* httpSource() const { return http_.get(); }
    bool HasPendingWrites() const { return !queue_.empty(); }

private:
    friend int32_t OpenStorage(StorageHandle*, int32_t, bool);
    friend void CloseStorage(int32_t);
    friend void ShutdownStorage();
    friend class StorageHandle;
    friend void ReleaseStorage(FileStorage*);

    struct PendingWrite {
        Streaming::StreamingRequest* request;
        CacheRun run;
        int64_t offset;
        int64_t length;
    };

    void ClassifyRange(StorageRange* range, int64_t end);
    bool FetchIntoCache(StorageRange* range, CacheRun* run);

    const int32_t id_;
    std::atomic<int32_t> references_{1};
    int64_t dataSize_ = 0;
    const int32_t blockSize_;
    std::unique_ptr<PartialFileBase> backing_;
    std::unique_ptr<CacheSource> cache_;
    std::unique_ptr<StorageSource> http_;
    std::deque<PendingWrite> queue_;  // guarded by the registry mutex
};

// Gives back one reference of the storage (null does nothing); the last destroys it.
void ReleaseStorage(FileStorage* storage);

}  // namespace Corvalen::Storage
