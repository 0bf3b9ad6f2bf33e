// Archive handles: the 256-slot table that names every open archive, resolving and releasing
// handles, the scoped ArchiveLock, and closing archives.
//
// A handle (HZARCHIVE, 0 = none) is priority << 48 | open sequence (sign-extended to 40 bits)
// << 8 | slot index, and the slot keeps the same value, so a stale or forged handle fails one
// comparison, and sorting handles sorts archives by priority, then by open order (the lookup
// order). Every operation on an archive takes a use of its slot for the length of the call
// (GetArchivePtr ... ReleaseArchivePtr); the open holds one use of its own. The release that
// drops the last use destroys the archive on whatever thread it runs: close hook, view parent,
// deletion record, context teardown, and the slot is free again.
//
// Slot states (use count / closing word): free 0/0; claiming 0xDEAD8000/any; open 1 + running
// calls/0; closing running calls/0x80000000; destroying 0xDEAD8000 (plus uses of re-entering
// threads)/as before.
//
// Threads: any thread may resolve, use and release any handle; use counts and closing words
// change only by atomic operations, and resolving takes no lock. Code that runs inside a
// destroy (the close hook, the release of a view's parent) sets the thread's re-entry count,
// which lets that thread resolve the slot being destroyed and drop its uses without a second
// destroy.
#pragma once

#include <atomic>
#include <cstdint>

#include "archive/open/archive_context.h"

namespace Corvalen::Kovex {

struct KovexGlobalState;

inline constexpr uint32_t kArchiveSlotCount = 256;
// Use count of a slot being claimed or destroyed.
inline constexpr int32_t kSlotBusy = static_cast<int32_t>(0xDEAD8000u);
// Closing word once ZFileCloseArchive has started on the slot.
inline constexpr int32_t kSlotClosing = static_cast<int32_t>(0x80000000u);
// Priorities above this are refused (error 87) by every open.
inline constexpr uint32_t kMaxArchivePriority = 0xFFFF;
// The first open sequence number of a process.
inline constexpr uint32_t kFirstOpenSequence = 0x80000000u;

struct ArchiveHandleSlot {
    std::atomic<uint64_t> handle{0};  // 0 while free
    std::atomic<ArchiveContext*> context{nullptr};
    std::atomic<int32_t> useCount{0};
    std::atomic<int32_t> closing{0};
};

// The handle value of an archive; 0 for a priority above kMaxArchivePriority.
HZARCHIVE MakeArchiveHandle(uint32_t priority, uint32_t sequence, uint32_t slot);
inline uint32_t SlotOfHandle(HZARCHIVE handle) {
    return static_cast<uint32_t>(handle & 0xFF);
}

// The handle table (the first field of the global state) and one slot of it.
KovexGlobalState* GetArchiveHandleTable();
ArchiveHandleSlot* GetArchiveSlot(uint32_t index);

// Takes the context's open sequence number, claims a free slot (up to 256 probes from the
// rotating counter; a probe claims with a CAS of the use count from 0 to kSlotBusy), stores
// the context and its handle there and in the context, and leaves the slot open with one use
// (the open's own). False when every probe failed, and (without claiming anything) for a
// priority above kMaxArchivePriority: the callers report 87 or 2201 themselves.
bool ClaimArchiveSlot(ArchiveContext* context, int32_t priority);

// The context of `handle`, or null. With `takeUse` one use is taken, to be dropped with
// ReleaseArchivePtr; without, the caller relies on a use it already holds. Handle 0 gives null
// silently; any other failure sets the archive last error 6 and pushes
// "GetArchivePtr - ZFILE_ERROR_INVALID_HANDLE".
ArchiveContext* GetArchivePtr(HZARCHIVE handle, bool takeUse);
// Drops one use taken by GetArchivePtr (or the open's own); the last one destroys the archive.
// True, except after a destroy, where it is the destroy's result (false when the close hook
// failed, the archive held an authentication record, or a view's parent was gone).
bool ReleaseArchivePtr(ArchiveContext* context);
// Calls `visit(context)` for each open archive while holding a use of it, until a call returns
// true; that archive's handle, or 0 when no call did.
template <typename Visit>
HZARCHIVE VisitOpenArchives(Visit visit) {
    for (uint32_t i = 0; i < kArchiveSlotCount; ++i) {
        const HZARCHIVE handle = GetArchiveSlot(i)->handle.load();
        if (handle == 0)
            continue;
        ArchiveContext* context = GetArchivePtr(handle, true);
        if (context == nullptr)
            continue;
        const bool stop = visit(context);
        ReleaseArchivePtr(context);
        if (stop)
            return handle;
    }
    return 0;
}
// One more use of the context's slot, without checks.
void AddArchiveUse(ArchiveContext* context);
// One more open reference, and one more slot use when `alsoUse`.
void AddArchiveRef(ArchiveContext* context, bool alsoUse);
// One open reference less, then ReleaseArchivePtr.
bool DropArchiveRef(ArchiveContext* context);
// True while the context has open references or its slot has uses.
bool IsArchiveInUse(ArchiveContext* context);

// The calling thread's re-entry count (non-zero while it runs the destroy of an archive).
int32_t GetReentryCount();

// A scoped lock of an archive: resolves the handle with a use and locks the context's own
// recursive mutex; a handle that does not resolve leaves it empty and unlocked (test
// context()). ArchiveLock(0) is the empty, unlocked start of a walk with Reset.
class ArchiveLock {
public:
    explicit ArchiveLock(HZARCHIVE handle);
    ~ArchiveLock();
    ArchiveLock(const ArchiveLock&) = delete;
    ArchiveLock& operator=(const ArchiveLock&) = delete;

    // Moves to another archive. When locked: unlocks and releases the old one, resolves and
    // locks the new one. When not locked: releases the old one and resolves the new one without
    // locking it.
    void Reset(HZARCHIVE handle);

    ArchiveContext* context() const { return context_; }
    bool locked() const { return locked_; }

private:
    ArchiveContext* context_ = nullptr;
    bool locked_ = false;
};

}  // namespace Corvalen::Kovex

// Copies the handle of every open slot, in slot order, up to `capacity`, then sorts them in
// descending order. The number copied; 256 when `out` is null, the capacity is 0, or the array
// filled before every slot was looked at.
uint32_t ZFileListArchives(HZARCHIVE* out, uint32_t capacity);
// The largest open handle below `handle` (below every value for 0); 0 when there is none.
// Starting from 0, repeated calls walk every open archive in lookup order.
HZARCHIVE ZFileGetNextArchive(HZARCHIVE handle);

// Closes the archive: the first call drops the open's reference and use (the archive goes when
// no other use holds it); a second call while the slot still holds the handle sets the thread's
// last error 6, pushes "ZFileCloseArchive - Stale Archive Handle - <name>", gives back the use
// it took and answers false.
bool ZFileCloseArchive(HZARCHIVE handle);
// As ZFileCloseArchive, without running the close hook (changes are not written) and after
// purging the archive stream's caches.
bool ZFileCloseArchiveNoCommit(HZARCHIVE handle);
