/*
 * Keeps one shared FileStorage per id in a process-wide registry and moves fetched data from the
 * network through the block cache to disk. Handles take and give back counted references, and the
 * last release writes what is still queued before deleting the storage. A fetch fills a cache run,
 * EnqueueWrite gives the queued write its own uses of the slots and signals the storage thread,
 * and FlushPending writes the entry, reports to its request and releases the slots. The registry
 * mutex is recursive because these paths call each other while holding it. Without a map, writes
 * happen on the queueing thread.
 */
#include "streaming/store/file_storage.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "core/thread/thread.h"
#include "core/time/time.h"
#include "streaming/store/request.h"
#include "streaming/store/throughput_meter.h"

namespace Corvalen::Storage {
namespace {

// The map is null before start-up and after shutdown, and users test for that under the mutex. The
// stop flag is atomic because the storage thread reads it without the registry mutex.
struct Registry {
    std::recursive_mutex mutex;  // the map, every storage's queue, removals
    std::map<int32_t, FileStorage*>* map = nullptr;
    std::atomic<bool> stop{false};
    // Start and shutdown are serialised by this; the storage thread never takes it.
    std::mutex lifecycle;
    bool started = false;
    Thread::ThreadRecord* thread = nullptr;
    // The storage event: never counts above one.
    std::mutex wakeMutex;
    std::condition_variable wake;
    bool wakePending = false;
};

Registry& GetRegistry() {
    static Registry* registry = new Registry();  // outlives every static storage user
    return *registry;
}

// Callers may hold the registry mutex here, so the order is registry mutex, then wakeMutex. The
// storage thread lets go of wakeMutex before it takes the registry mutex.
void SignalStorageEvent() {
    Registry& registry = GetRegistry();
    {
        std::lock_guard<std::mutex> lock(registry.wakeMutex);
        registry.wakePending = true;
    }
    registry.wake.notify_one();
}

// Writes pending data, lowest id first, one batch at a time, until no storage has any left.
void WritePendingBatches() {
    Registry& registry = GetRegistry();
    for (;;) {
        if (registry.stop.load(std::memory_order_acquire))
            return;
        // Taken anew for each batch, so other threads can open, queue or release in between; the
        // search restarts because the map may have changed.
        std::lock_guard<std::recursive_mutex> lock(registry.mutex);
        if (registry.map == nullptr)
            return;
        FileStorage* found = nullptr;
        for (const auto& [id, storage] : *registry.map) {
            if (storage->HasPendingWrites()) {
                found = storage;
                break;
            }
        }
        if (found == nullptr)
            return;
        // Writing may end the last request that held the storage: hold it for the batch.
        found->Retain();
        found->FlushPending(kFlushBatchBytes);
        ReleaseStorage(found);
    }
}

intptr_t StorageThreadMain(void*) {
    Registry& registry = GetRegistry();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(registry.wakeMutex);
            registry.wake.wait(lock, [&registry] {
                return registry.wakePending || registry.stop.load(std::memory_order_acquire);
            });
            // Cleared before the writing starts: a write queued during the pass sets it again and
            // causes another pass, whereas clearing it afterwards would lose that signal.
            registry.wakePending = false;
        }
        if (registry.stop.load(std::memory_order_acquire))
            return 0;
        WritePendingBatches();
    }
}

}  // namespace

// --- the registry ---

bool StartStorage() {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lifecycle(registry.lifecycle);
    if (registry.started)
        return true;
    InitBlockCache();
    {
        std::lock_guard<std::recursive_mutex> lock(registry.mutex);
        registry.map = new std::map<int32_t, FileStorage*>();
    }
    // An earlier shutdown leaves stop set, and a thread created before this line could see it and
    // end at once.
    registry.stop.store(false, std::memory_order_release);
    registry.wakePending = false;
    if (!Thread::Create(&StorageThreadMain, nullptr, &registry.thread, "Streaming Storage Thread",
                        0, 0)) {
        std::lock_guard<std::recursive_mutex> lock(registry.mutex);
        delete registry.map;
        registry.map = nullptr;
        return false;
    }
    registry.started = true;
    return true;
}

void ShutdownStorage() {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lifecycle(registry.lifecycle);
    if (!registry.started)
        return;
    // What was fetched reaches the disk, with the bitfields, before anything stops: the data
    // was paid for, and a partial file whose bits lag behind its data would fetch it again.
    {
        std::lock_guard<std::recursive_mutex> lock(registry.mutex);
        // Held while they are written: a write may end the last request that held one.
        std::vector<FileStorage*> storages;
        for (const auto& [id, storage] : *registry.map) {
            storage->Retain();
            storages.push_back(storage);
        }
        // Goes over the copied list because ReleaseStorage may erase a storage from the map, which
        // would invalidate the iterator of a loop over the map itself.
        for (FileStorage* storage : storages) {
            if (storage->backingStore() != nullptr)
                storage->FlushAll();
            ReleaseStorage(storage);
        }
    }
    registry.stop.store(true, std::memory_order_release);
    SignalStorageEvent();
    // Waited for without the registry mutex, which the thread may need to finish its current
    // batch; holding it here would deadlock.
    Thread::Wait(registry.thread);
    Thread::Release(registry.thread);
    registry.thread = nullptr;
    std::map<int32_t, FileStorage*>* map = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(registry.mutex);
        map = registry.map;
        registry.map = nullptr;
    }
    delete map;  // the storages themselves live on while references of them are held
    registry.started = false;
}

bool IsStorageStarted() {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lifecycle(registry.lifecycle);
    return registry.started;
}

bool HasStorage(int32_t id) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    return registry.map != nullptr && registry.map->count(id) != 0;
}

// The old storage is released last: when the only handle on id 7 opens 7 again, the count goes 1,
// 2, 1 and the storage survives. The handle's own fields are not under the mutex, so two threads
// must not open or reset the same handle at once.
int32_t OpenStorage(StorageHandle* handle, int32_t id, bool existingOnly) {
    Registry& registry = GetRegistry();
    FileStorage* previous = handle->storage_;
    FileStorage* found = nullptr;
    if (id != 0) {
        std::lock_guard<std::recursive_mutex> lock(registry.mutex);
        if (registry.map != nullptr && !registry.stop.load(std::memory_order_acquire)) {
            auto entry = registry.map->find(id);
            if (entry != registry.map->end()) {
                found = entry->second;
                found->Retain();
            } else if (!existingOnly) {
                found = new FileStorage(id, GetBlockSize());
                registry.map->emplace(id, found);
            }
        }
    }
    handle->storage_ = found;
    handle->id_ = found != nullptr ? id : 0;
    ReleaseStorage(previous);
    return handle->id_;
}

void ReleaseStorage(FileStorage* storage) {
    if (storage == nullptr)
        return;
    Registry& registry = GetRegistry();
    // The count reaches zero and the map entry goes under one hold of the mutex, so OpenStorage
    // cannot find and retain a storage that is about to be deleted.
    std::unique_lock<std::recursive_mutex> lock(registry.mutex);
    if (storage->references_.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (storage->HasPendingWrites()) {
        // The last reference goes before the storage thread wrote what was fetched: written
        // now, or the file's next open would fetch it again. Held for the writes (FlushAll's
        // own hold and release must not end it twice); nobody else can take it meanwhile, the
        // registry lock is held.
        storage->references_.fetch_add(1, std::memory_order_acq_rel);
        storage->FlushAll();
        if (storage->references_.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
    }
    if (registry.map != nullptr) {
        auto entry = registry.map->find(storage->id_);
        // After a shutdown and a new start, a storage from before may still be held while the new
        // map has another one under the same id; that entry has to stay.
        if (entry != registry.map->end() && entry->second == storage)
            registry.map->erase(entry);
    }
    lock.unlock();
    delete storage;
}

void CloseStorage(int32_t id) {
    if (id == 0)
        return;
    Registry& registry = GetRegistry();
    FileStorage* storage = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(registry.mutex);
        if (registry.map == nullptr)
            return;
        auto entry = registry.map->find(id);
        if (entry == registry.map->end())
            return;
        storage = entry->second;
        ReleaseStorage(storage);
    }
}

// The counter is a plain integer, so changes here and reads in IsWaitCountZero both go through the
// registry mutex.
void UpdateWaitCount(int32_t* counter, bool decrement) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    *counter += decrement ? -1 : 1;
    if (*counter == 0)
        SignalStorageEvent();
}

bool IsWaitCountZero(const int32_t* counter) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    return *counter == 0;
}

// Adds to the caller's values rather than setting them, so they must be initialised; without a map
// they stay as they were.
void GetLocalTotals(uint64_t* present, uint64_t* total) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    if (registry.map == nullptr)
        return;
    for (const auto& [id, storage] : *registry.map) {
        if (storage->backingStore() == nullptr)
            continue;
        *total += static_cast<uint64_t>(storage->dataSize());
        *present += static_cast<uint64_t>(storage->PresentBytesInRange(0, storage->dataSize()));
    }
}

void AddWrittenBytes(uint64_t count) {
    GetThroughputMeter().AddWritten(count);
}

uint64_t GetWrittenBytes() {
    return GetThroughputMeter().written();
}

// --- handles ---

StorageHandle::StorageHandle(int32_t id, bool existingOnly) {
    Open(id, existingOnly);
}

// A copy looks the storage up by id and takes its own reference. It never creates a storage, so
// copying a handle after shutdown gives an empty one.
StorageHandle::StorageHandle(const StorageHandle& other) {
    Open(other.id_, true);
}

StorageHandle& StorageHandle::operator=(const StorageHandle& other) {
    if (this != &other)
        Open(other.id_, true);
    return *this;
}

StorageHandle::~StorageHandle() {
    Reset();
}

int32_t StorageHandle::Open(int32_t id, bool existingOnly) {
    return OpenStorage(this, id, existingOnly);
}

void StorageHandle::Reset() {
    FileStorage* storage = storage_;
    storage_ = nullptr;
    id_ = 0;
    ReleaseStorage(storage);
}

// --- a storage ---

FileStorage::~FileStorage() {
    // Entries still queued hold uses of cache slots; without this loop those slots would stay
    // taken for the rest of the process.
    for (const PendingWrite& entry : queue_)
        GetBlockCache().ReleaseRun(entry.run);
    queue_.clear();
    backing_.reset();
    cache_.reset();
    http_.reset();
}

// Takes ownership of the store. Passing the current store again just updates the size, because
// reset with the same pointer would delete the object and keep its address.
void FileStorage::SetBackingStore(PartialFileBase* store, int64_t dataSize) {
    dataSize_ = dataSize;
    if (store != backing_.get())
        backing_.reset(store);
}

void FileStorage::CreateCacheSource() {
    cache_ = std::make_unique<CacheSource>();
}

void FileStorage::CreateHttpSource(int32_t inode, int64_t dataSize) {
    http_ = std::make_unique<HttpSource>(inode, dataSize);
}

void FileStorage::SetHttpSource(StorageSource* source) {
    http_.reset(source);
}

bool FileStorage::HasAllData() {
    return backing_ != nullptr && backing_->IsRangePresent(0, dataSize_);
}

bool FileStorage::ReadLocal(void* buffer, int64_t offset, int64_t length) {
    return backing_ != nullptr && backing_->Fetch(buffer, offset, length);
}

bool FileStorage::IsRangePresent(int64_t offset, int64_t length) {
    return backing_ != nullptr && backing_->IsRangePresent(offset, length);
}

int64_t FileStorage::PresentBytesInRange(int64_t offset, int64_t length) {
    return backing_ != nullptr ? backing_->PresentBytesInRange(offset, length) : 0;
}

bool FileStorage::ClearRange(int64_t offset, int64_t length) {
    return backing_ != nullptr && backing_->ClearRange(offset, length);
}

bool FileStorage::WriteBlocks(const void* buffer, int64_t offset, int64_t length) {
    return backing_ != nullptr && backing_->WriteBlocks(buffer, offset, length);
}

bool FileStorage::Matches(const char* path, int64_t dataSize, int32_t fileVersion) {
    return backing_ != nullptr && backing_->Matches(path, dataSize, fileVersion);
}

bool FileStorage::MatchesVersion(int32_t fileVersion) {
    return backing_ != nullptr && backing_->MatchesVersion(fileVersion);
}

bool FileStorage::FetchRemote(void* buffer, int64_t offset, int64_t length) {
    return http_ != nullptr && http_->Fetch(buffer, offset, length);
}

bool FileStorage::HasWriteQueue(const FileStorage* storage) {
    return storage != nullptr && !storage->queue_.empty();
}

// Needs a backing store, which FetchRangeStep checks first. Completeness is judged after the
// alignment, which can change the range: offset 128 and length 64 reach 192, which completes a
// request ending at 190 but not one ending at 200.
void FileStorage::ClassifyRange(StorageRange* range, int64_t end) {
    StorageSource* sources[2] = {backing_.get(), cache_.get()};
    const int count = cache_ != nullptr ? 2 : 1;
    for (int i = 0; i < count;)
        i = sources[i]->SkipPresentPrefix(range) ? 1 : i + 1;
    for (int i = 0; i < count; ++i)
        sources[i]->MeasureMissingPrefix(range);
    backing_->AlignToBlocks(range);
    range->complete = range->offset + range->length >= end;
}

// On success the caller owns one use of each slot in the run; on failure nothing is left to
// release. Call it without the registry mutex: the wait relies on FlushPending, which needs that
// mutex to write entries and free their slots.
bool FileStorage::FetchIntoCache(StorageRange* range, CacheRun* run) {
    if (http_ == nullptr)
        return false;
    BlockCache& cache = GetBlockCache();
    *run = cache.AllocLongestRun(range->blockCount);
    // A full cache is the storage thread still writing what was fetched before: wait for it
    // rather than fail a request that is going well.
    if (RunCount(*run) == 0 && cache.WaitForFreeSlot(kCacheWaitMs))
        *run = cache.AllocLongestRun(range->blockCount);
    if (RunCount(*run) == 0)
        return false;
    if (RunCount(*run) < range->blockCount) {
        // With 10 blocks wanted, 4 slots found and 64-byte blocks, 256 bytes are fetched now and a
        // later step takes the rest.
        range->length = int64_t{RunCount(*run)} * blockSize_;
        range->complete = false;
    }
    if (!http_->Fetch(cache.RunAddress(*run), range->offset, range->length)) {
        cache.ReleaseRun(*run);
        *run = 0;
        return false;
    }
    return true;
}

int32_t FileStorage::FetchRangeStep(Streaming::StreamingRequest* request) {
    const int64_t end = static_cast<int64_t>(request->offset() + request->length());
    if (dataSize_ < end || backing_ == nullptr)
        return FETCH_STEP_FAILED;
    // From the cursor on: runs fetched before it are queued already, and fetching them again
    // while their writes are on their way would download them twice.
    const int64_t from = std::max(request->fetchCursor(), static_cast<int64_t>(request->offset()));
    // For 300 bytes at offset 100 with the cursor at 256, this asks for 144 bytes from 256 up to
    // the end at 400.
    StorageRange range{from, end - from, 0, false};
    ClassifyRange(&range, end);
    if (range.length == 0)
        return range.complete ? FETCH_STEP_DONE : FETCH_STEP_MORE;
    CacheRun run = 0;
    if (!FetchIntoCache(&range, &run))
        return FETCH_STEP_FAILED;
    QueueWrite(request, run, range.offset, range.length);
    // Released after QueueWrite has added the write's uses; the other way round the slots would be
    // free for a moment and another fetch could overwrite them.
    GetBlockCache().ReleaseRun(run);
    request->SetFetchCursor(range.offset + range.length);
    return range.complete ? FETCH_STEP_DONE : FETCH_STEP_MORE;
}

bool FileStorage::ReadRemoteUnaligned(void* buffer, int64_t offset, int64_t length) {
    if (http_ == nullptr)
        return false;
    StorageRange widened{offset, length, 0, false};
    if (backing_ != nullptr)
        backing_->AlignToBlocks(&widened);
    if (widened.length > blockSize_ || offset + length > widened.offset + widened.length)
        return false;  // a piece of one block only
    BlockCache& cache = GetBlockCache();
    const CacheRun run = cache.AllocLongestRun(1);
    if (RunCount(run) == 0)
        return false;
    uint8_t* slot = cache.RunAddress(run);
    const bool fetched = http_->Fetch(slot, widened.offset, widened.length);
    if (fetched) {
        // The slot's first byte belongs to the widened offset: for 20 bytes at 70, widened to
        // start at 64, the copy begins 6 bytes in.
        std::memcpy(buffer, slot + (offset - widened.offset), static_cast<size_t>(length));
        QueueWrite(nullptr, run, widened.offset, widened.length);
    }
    cache.ReleaseRun(run);
    return fetched;
}

bool FileStorage::ReadRemoteAligned(void* buffer, int64_t offset, int64_t length) {
    if (http_ == nullptr || !http_->Fetch(buffer, offset, length))
        return false;
    BlockCache& cache = GetBlockCache();
    const int64_t blocks = (length + blockSize_ - 1) / blockSize_;
    const CacheRun run =
        blocks <= kMaxRunSlots ? cache.AllocExactRun(static_cast<int32_t>(blocks)) : 0;
    // Without a fitting run, or with more than 127 blocks, the data is written straight from the
    // caller's buffer. The answer is about the fetch, so the write's result does not change it.
    if (RunCount(run) == 0) {
        WriteBlocks(buffer, offset, length);
        return true;
    }
    // The write may happen after this call returns, when the caller's buffer can be gone, so it
    // needs its own copy in the cache.
    std::memcpy(cache.RunAddress(run), buffer, static_cast<size_t>(length));
    EnqueueWrite(nullptr, offset, length, run);
    cache.ReleaseRun(run);
    return true;
}

bool FileStorage::QueueWrite(Streaming::StreamingRequest* request, CacheRun run, int64_t offset,
                             int64_t length) {
    std::lock_guard<std::recursive_mutex> lock(GetRegistry().mutex);
    AddWrittenBytes(static_cast<uint64_t>(length));
    return EnqueueWrite(request, offset, length, run);
}

bool FileStorage::EnqueueWrite(Streaming::StreamingRequest* request, int64_t offset, int64_t length,
                               CacheRun run) {
    // Done before the entry is queued, since the storage thread may finish the write as soon as it
    // can see it.
    if (request != nullptr) {
        request->AddRef();
        request->AddPendingWrite();
    }
    // A length of 0 holds no slots but is still queued, so the request hears of it through
    // OnWriteDone.
    CacheRun held = 0;
    if (length > 0)
        held = GetBlockCache().AddRunUses(RunStart(run), 0, length);
    std::lock_guard<std::recursive_mutex> lock(GetRegistry().mutex);
    queue_.push_back(PendingWrite{request, held, offset, length});
    if (GetRegistry().map == nullptr)
        FlushPending(kFlushAllBatchBytes);  // no storage thread: what arrives is written now
    else
        SignalStorageEvent();
    return true;
}

bool FileStorage::FlushPending(int64_t limit) {
    std::lock_guard<std::recursive_mutex> lock(GetRegistry().mutex);
    BlockCache& cache = GetBlockCache();
    int64_t written = 0;
    // The limit is tested before each entry, so the last one may go past it: with a limit of 100
    // and entries of 60 bytes, two are written.
    while (!queue_.empty() && written <= limit) {
        // Copied and removed first, so a callback that comes back to this queue does not meet the
        // entry again. A failed write is reported to its request and not queued anew.
        const PendingWrite entry = queue_.front();
        queue_.pop_front();
        const bool ok = backing_ != nullptr && backing_->WriteBlocks(cache.RunAddress(entry.run),
                                                                     entry.offset, entry.length);
        if (entry.request != nullptr)
            Streaming::StreamingRequest::OnWriteDone(entry.request, !ok);
        cache.ReleaseRun(entry.run);
        written += entry.length;
    }
    return queue_.empty();
}

bool FileStorage::FlushAll() {
    std::lock_guard<std::recursive_mutex> lock(GetRegistry().mutex);
    Retain();  // see WritePendingBatches
    while (!FlushPending(kFlushAllBatchBytes)) {
    }
    if (backing_ != nullptr)
        backing_->FlushBitfield();
    // May delete this object if the hold was the last reference, so no member is touched
    // afterwards. The mutex belongs to the registry and can still be unlocked.
    ReleaseStorage(this);
    return true;
}

}  // namespace Corvalen::Storage
