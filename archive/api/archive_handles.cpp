/*
 * Resolves archive handles through a fixed table of slots and counts uses, so that whoever drops
 * the last use tears the archive down. An open claims a slot with one use; a resolve compares the
 * handle, raises the count and compares again; a release lowers the count or swaps the last use
 * for kSlotBusy and destroys. The table and open sequence are shared by the process, while the
 * re-entry count belongs to one thread. The order of stores matters: the use count is written last
 * when a slot is opened or freed, because claiming and releasing decide by it.
 */
#include "archive/api/archive_handles.h"

#include <algorithm>
#include <functional>

#include "archive/api/archive_errors.h"
#include "archive/api/deletion_log.h"
#include "archive/api/library_state.h"
#include "core/lock/mutex.h"
#include "core/string/string_util.h"

namespace Corvalen::Kovex {
namespace {

std::atomic<uint32_t> g_openSequence{kFirstOpenSequence};

// A counter rather than a flag, because destroys nest: a view that drops the last use of its
// parent destroys that too, taking the count from 1 to 2 and back.
thread_local int32_t t_reentryCount = 0;

ArchiveHandleSlot* SlotOf(const ArchiveContext* context) {
    return GetArchiveSlot(SlotOfHandle(context->handle));
}

ArchiveContext* FailResolve() {
    FailArchive(ZFILE_ERROR_INVALID_HANDLE, kMsgInvalidHandle);
    return nullptr;
}

// Gives back a use taken on a slot whose handle turned out to have changed meanwhile (it was
// destroyed, and perhaps claimed again, between the handle check and the increment). A plain
// decrement, except when that use is now the last of a live archive (its other holders let it
// go meanwhile): then the archive is released as any last use is, so it is not leaked.
void UndoStrayUse(ArchiveHandleSlot* slot) {
    for (;;) {
        int32_t uses = slot->useCount.load();
        if (uses != 1) {
            if (slot->useCount.compare_exchange_weak(uses, uses - 1))
                return;
            continue;
        }
        ArchiveContext* context = slot->context.load();
        if (context != nullptr) {
            ReleaseArchivePtr(context);
            return;
        }
        // With no context the slot is free, so the stray 1 goes back to 0 and the slot can be
        // claimed. If the count moved meanwhile, the loop looks at it afresh.
        if (slot->useCount.compare_exchange_weak(uses, 0))
            return;
    }
}

// Entered with the count already swapped to kSlotBusy by ReleaseArchivePtr, which makes other
// threads fail to take a use while the teardown runs.
bool DestroyArchive(ArchiveContext* context, ArchiveHandleSlot* slot) {
    bool result = true;
    // Raised before the hook, which may resolve and release this same archive. At zero, its
    // release would pass both early cases in ReleaseArchivePtr and start a second destroy.
    ++t_reentryCount;
    if (context->closeHook != nullptr) {
        result = context->closeHook(context);
        context->keepJournal = !result;  // a failed rewrite leaves the journal to restore from
    }
    if (context->authentication != nullptr) {
        context->authentication->Wipe();
        context->authentication.reset();
        result = false;
    }
    if (context->IsView()) {
        // GetArchivePtr reports a parent that is gone (error 6).
        ArchiveContext* parent = GetArchivePtr(context->parent, false);
        // The parent is resolved without a new use because this release drops the one the view
        // holds; taking another would leave the parent's count too high for it ever to be
        // destroyed.
        const bool released = parent != nullptr && ReleaseArchivePtr(parent);
        result = result && released;
    }
    --t_reentryCount;

    KovexGlobalState* state = GetKovexGlobalState();
    char logPath[kOptionPathCapacity];
    // The path is copied out so that the record is written without holding the options lock. The
    // write must come before the context is destroyed, as it needs fileName.
    pthread_mutex_lock(&state->optionsLock);
    String::Copy(logPath, state->options.archiveLogFile, sizeof logPath);
    pthread_mutex_unlock(&state->optionsLock);
    if (logPath[0] != '\0')
        WriteDeletionRecord(logPath, context->fileName);

    // The pointer goes first, so a late resolver finds null instead of a freed context. The zero
    // use count goes last: it opens the slot to claimers, whose fields the other stores would
    // overwrite.
    slot->context.store(nullptr);
    DestroyArchiveContext(context);
    slot->closing.store(0);
    slot->handle.store(0);
    slot->useCount.store(0);
    return result;
}

}  // namespace

HZARCHIVE MakeArchiveHandle(uint32_t priority, uint32_t sequence, uint32_t slot) {
    if (priority > kMaxArchivePriority)
        return 0;
    // The cast to int32_t makes the widening copy the sign. Priority 2, sequence 0x80000001 and
    // slot 5 give 0x0002'FF80'0000'0105.
    const uint64_t sequenceBits =
        static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(sequence))) &
        0xFFFFFFFFFFull;
    return static_cast<uint64_t>(priority) << 48 | sequenceBits << 8 | (slot & 0xFF);
}

KovexGlobalState* GetArchiveHandleTable() {
    return GetKovexGlobalState();
}

ArchiveHandleSlot* GetArchiveSlot(uint32_t index) {
    return &GetKovexGlobalState()->slots[index & 0xFF];
}

int32_t GetReentryCount() {
    return t_reentryCount;
}

bool ClaimArchiveSlot(ArchiveContext* context, int32_t priority) {
    // The cast turns a negative priority into a large one, so -1 becomes 0xFFFFFFFF and is refused
    // by the same test.
    if (static_cast<uint32_t>(priority) > kMaxArchivePriority)
        return false;
    KovexGlobalState* state = GetKovexGlobalState();
    const uint32_t sequence = g_openSequence.fetch_add(1);
    context->sequence = static_cast<int32_t>(sequence);
    for (uint32_t probe = 0; probe < kArchiveSlotCount; ++probe) {
        // The load and store are separate steps, so two threads may arrive at the same index; the
        // exchange on the use count decides which of them gets the slot.
        const int32_t counter = state->claimCounter.load(std::memory_order_relaxed) + 1;
        state->claimCounter.store(counter, std::memory_order_relaxed);
        const uint32_t index = static_cast<uint32_t>(counter) & 0xFF;
        ArchiveHandleSlot* slot = &state->slots[index];
        int32_t expected = 0;
        if (slot->useCount.load() != 0 ||
            !slot->useCount.compare_exchange_strong(expected, kSlotBusy))
            continue;
        const HZARCHIVE handle =
            MakeArchiveHandle(static_cast<uint32_t>(priority), sequence, index);
        // The slot stays busy until the final store. context->handle is set before the handle is
        // published, because SlotOf finds the slot through it.
        slot->context.store(context);
        context->handle = handle;
        slot->handle.store(handle);
        slot->closing.store(0);
        slot->useCount.store(1);
        return true;
    }
    return false;
}

ArchiveContext* GetArchivePtr(HZARCHIVE handle, bool takeUse) {
    if (handle == 0)
        return nullptr;
    ArchiveHandleSlot* slot = GetArchiveSlot(SlotOfHandle(handle));
    if (slot->handle.load() != handle)
        return FailResolve();
    if (!takeUse) {
        ArchiveContext* context = slot->context.load();
        return context != nullptr ? context : FailResolve();
    }
    const int32_t uses = slot->useCount.fetch_add(1) + 1;
    if (uses < 0) {
        // Being claimed or destroyed. The increment stays: the destroy's final store wipes it,
        // and a re-entering caller gives it back with ReleaseArchivePtr.
        ArchiveContext* context = t_reentryCount != 0 ? slot->context.load() : nullptr;
        return context != nullptr ? context : FailResolve();
    }
    ArchiveContext* context = slot->context.load();
    // The slot may have been freed and claimed again since the first comparison. With the use now
    // counted, a match here holds until the caller releases it.
    if (slot->handle.load() != handle || context == nullptr) {
        UndoStrayUse(slot);
        return FailResolve();
    }
    return context;
}

bool ReleaseArchivePtr(ArchiveContext* context) {
    if (context == nullptr)
        return false;
    ArchiveHandleSlot* slot = SlotOf(context);
    for (;;) {
        int32_t uses = slot->useCount.load();
        if (uses < 0 && t_reentryCount != 0) {
            slot->useCount.fetch_sub(1);
            return true;
        }
        if (uses >= 2) {
            if (slot->useCount.compare_exchange_weak(uses, uses - 1))
                return true;
            continue;
        }
        // Swapping 1 for kSlotBusy in one step settles the race with a resolver: if it raises the
        // count to 2 first, the exchange fails and the next turn just subtracts one.
        if (slot->useCount.compare_exchange_weak(uses, kSlotBusy))
            return DestroyArchive(context, slot);
    }
}

void AddArchiveUse(ArchiveContext* context) {
    SlotOf(context)->useCount.fetch_add(1);
}

void AddArchiveRef(ArchiveContext* context, bool alsoUse) {
    context->openRefCount.fetch_add(1);
    if (alsoUse)
        AddArchiveUse(context);
}

bool DropArchiveRef(ArchiveContext* context) {
    // The reference goes first, since the release may destroy the context.
    context->openRefCount.fetch_sub(1);
    return ReleaseArchivePtr(context);
}

bool IsArchiveInUse(ArchiveContext* context) {
    return context->openRefCount.load() != 0 || SlotOf(context)->useCount.load() > 0;
}

ArchiveLock::ArchiveLock(HZARCHIVE handle) : context_(GetArchivePtr(handle, true)) {
    // The use is taken before waiting on the mutex, which lives in the context and would otherwise
    // vanish with it. Unlocking comes before the release for the same reason.
    if (context_ != nullptr) {
        context_->lock.Lock();
        locked_ = true;
    }
}

ArchiveLock::~ArchiveLock() {
    if (context_ == nullptr)
        return;
    if (locked_)
        context_->lock.Unlock();
    ReleaseArchivePtr(context_);
}

void ArchiveLock::Reset(HZARCHIVE handle) {
    if (context_ != nullptr) {
        if (locked_)
            context_->lock.Unlock();
        ReleaseArchivePtr(context_);
    }
    // locked_ keeps its value even when nothing resolves, so after Reset(0) a lock that began
    // locked will lock the next archive it is moved to.
    context_ = GetArchivePtr(handle, true);
    if (locked_ && context_ != nullptr)
        context_->lock.Lock();
}

}  // namespace Corvalen::Kovex

using namespace Corvalen::Kovex;

uint32_t ZFileListArchives(HZARCHIVE* out, uint32_t capacity) {
    if (out == nullptr || capacity == 0)
        return kArchiveSlotCount;
    uint32_t copied = 0;
    bool filled = false;
    for (uint32_t i = 0; i < kArchiveSlotCount; ++i) {
        const HZARCHIVE handle = GetArchiveSlot(i)->handle.load();
        if (handle == 0)
            continue;
        // Tested only when one more open slot turns up: capacity 3 with three archives returns 3,
        // and a fourth makes it 256. The copied handles carry no use and may go stale.
        if (copied == capacity) {
            filled = true;
            break;
        }
        out[copied++] = handle;
    }
    std::sort(out, out + copied, std::greater<HZARCHIVE>());
    return filled ? kArchiveSlotCount : copied;
}

HZARCHIVE ZFileGetNextArchive(HZARCHIVE handle) {
    HZARCHIVE best = 0;
    for (uint32_t i = 0; i < kArchiveSlotCount; ++i) {
        const HZARCHIVE candidate = GetArchiveSlot(i)->handle.load();
        // The handle passed in need not be open any more, so a walk can close archives as it goes.
        // With 9, 5 and 2 open it yields 9, 5, 2 and then 0.
        if (candidate != 0 && (handle == 0 || candidate < handle) && candidate > best)
            best = candidate;
    }
    return best;
}

bool ZFileCloseArchive(HZARCHIVE handle) {
    ArchiveContext* context = GetArchivePtr(handle, true);
    if (context == nullptr)
        return false;
    ArchiveHandleSlot* slot = GetArchiveSlot(SlotOfHandle(handle));
    for (int32_t word = slot->closing.load(); word >= 0; word = slot->closing.load()) {
        if (slot->closing.compare_exchange_strong(word, kSlotClosing)) {
            // With no other holder the count goes from 2 to 1 and the second release destroys.
            // Both results are stored first, so a false one cannot skip the other release.
            context->openRefCount.fetch_sub(1);
            const bool first = ReleaseArchivePtr(context);   // this call's use
            const bool second = ReleaseArchivePtr(context);  // the open's own use
            return first && second;
        }
    }
    // A second close is refused: it gives back only the use it took.
    FailThread(ZFILE_ERROR_INVALID_HANDLE, "ZFileCloseArchive - Stale Archive Handle - %s",
               context->fileName);
    ReleaseArchivePtr(context);
    return false;
}

bool ZFileCloseArchiveNoCommit(HZARCHIVE handle) {
    ArchiveContext* context = GetArchivePtr(handle, true);
    if (context == nullptr)
        return false;
    // Cleared before the close so the destroy has no hook to run. The use taken above outlasts
    // ZFileCloseArchive, so the teardown happens at the final release here or later.
    context->closeHook = nullptr;
    if (context->stream != nullptr && context->stream->record != nullptr) {
        System_Kovex::IORequest request{};
        request.op = System_Kovex::IO_OP_PURGE;
        request.file = context->stream->record;
        System_Kovex::RunFileOperation(&request);
    }
    const bool closed = ZFileCloseArchive(handle);
    ReleaseArchivePtr(context);
    return closed;
}
