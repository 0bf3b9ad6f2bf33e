/*
 * Checks the archive handle table by opening directory archives, which fill a slot without needing
 * an archive file, and then looking at handle values, slot use counts and reported errors. The
 * tests go from the bit layout of a handle through failed resolves, double closes and a full table
 * to ArchiveLock and threads racing on the same slots. The slot table is shared by the whole
 * process, so a test has to close what it opens: several expect an exact number of open archives.
 * Slot numbers are not assumed, since the claim counter keeps moving from one open to the next.
 */
#include "archive/api/archive_handles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "archive/open/archive_open.h"
#include "archive/testing/archive_test_util.h"
#include "testing/temp_folder.h"

namespace Corvalen::Kovex {
namespace {

using testing::ArchiveTest;
using testing::CountOpenArchives;
using testing::NewestMessage;

// The use count of a handle's slot.
class ArchiveSlotUses {
public:
    explicit ArchiveSlotUses(HZARCHIVE handle) : handle_(handle) {}
    // Reads the slot afresh on each call and does not check the handle, so the number describes
    // the archive only while it still owns the slot.
    int32_t Count() const { return GetArchiveSlot(SlotOfHandle(handle_))->useCount.load(); }

private:
    HZARCHIVE handle_;
};

class ArchiveHandlesTest : public ArchiveTest {
protected:
    // A directory archive: a context and a slot, no file.
    HZARCHIVE Open(int32_t priority = 0) {
        // A failed open is recorded but does not stop the test, which goes on with whatever is in
        // handle.
        HZARCHIVE handle = 0;
        EXPECT_TRUE(ZFileOpenDirectoryArchive(folder_.path().c_str(), priority, 0, &handle));
        return handle;
    }

    ostv::testing::TempFolder folder_{"archive-handles"};
};

TEST_F(ArchiveHandlesTest, HandleValueCarriesPrioritySequenceAndSlot) {
    EXPECT_EQ(MakeArchiveHandle(0, kFirstOpenSequence, 5), 0x0000'FF80'0000'0005ull);
    EXPECT_EQ(MakeArchiveHandle(0x1234, 7, 0xFE), 0x1234'0000'0000'07FEull);
    EXPECT_EQ(MakeArchiveHandle(0xFFFF, 0xFFFFFFFF, 0xFF), 0xFFFF'FFFF'FFFF'FFFFull);
    EXPECT_EQ(MakeArchiveHandle(0x10000, 1, 1), 0u);
    // Later sequence numbers and higher priorities sort later.
    EXPECT_LT(MakeArchiveHandle(1, kFirstOpenSequence + 1, 200),
              MakeArchiveHandle(1, kFirstOpenSequence + 2, 3));
    // Priority sits above the sequence bits, so it outweighs both a later open and the slot
    // number.
    EXPECT_LT(MakeArchiveHandle(1, kFirstOpenSequence + 9, 0),
              MakeArchiveHandle(2, kFirstOpenSequence, 0));
}

TEST_F(ArchiveHandlesTest, OpenedHandleMatchesItsContext) {
    const HZARCHIVE handle = Open(3);
    ArchiveContext* context = GetArchivePtr(handle, true);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->handle, handle);
    EXPECT_EQ(handle >> 48, 3u);
    // Within the first 2^31 opens of a process, bits 40-47 are all ones.
    EXPECT_EQ((handle >> 40) & 0xFF, 0xFFu);
    // Shifting out the slot byte and keeping 32 bits also drops the sign extension, which leaves
    // the sequence number as the context stores it.
    EXPECT_EQ((handle >> 8) & 0xFFFFFFFF, static_cast<uint32_t>(context->sequence));
    EXPECT_GE(static_cast<uint32_t>(context->sequence), kFirstOpenSequence);
    // Still 1 although two uses are held at this point: a resolve raises the slot's count and
    // leaves the open references alone.
    EXPECT_EQ(context->openRefCount.load(), 1);
    EXPECT_TRUE(ReleaseArchivePtr(context));
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(ArchiveHandlesTest, PriorityAbove0xFFFFFailsWithoutTakingASlot) {
    ostv::testing::TempFolder other("archive-handles-other");
    HZARCHIVE out = 0x1234;
    ZFileSetLastError(0);
    EXPECT_FALSE(ZFileOpenDirectoryArchive(folder_.path().c_str(), 0x10000, 0, &out));
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CountOpenArchives(), 0u);

    // Made non-zero again so that the zero expected below must have been written by the failing
    // open.
    out = 0x1234;
    EXPECT_FALSE(ZFileOpenArchive(folder_.path().c_str(), -1, 0, &out));
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_PARAMETER);

    const HZARCHIVE parent = Open();
    ZFileSetLastError(0);
    EXPECT_FALSE(ZFileOpenArchiveView(parent, "sub", 0x10000, &out));
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_PARAMETER);
    // Only the parent is left, so the refused view kept no slot.
    EXPECT_EQ(CountOpenArchives(), 1u);
    EXPECT_TRUE(ZFileCloseArchive(parent));
}

TEST_F(ArchiveHandlesTest, HandleZeroResolvesToNothingSilently) {
    // An arbitrary marker: handle 0 returns before any error is set, so the value has to survive
    // the resolves and the close.
    ZFileSetLastError(4242);
    EXPECT_EQ(GetArchivePtr(0, true), nullptr);
    EXPECT_EQ(GetArchivePtr(0, false), nullptr);
    EXPECT_EQ(ZFileGetLastError(), 4242);
    EXPECT_EQ(Error::GetErrorChain(), nullptr);
    EXPECT_FALSE(ZFileCloseArchive(0));
    EXPECT_EQ(ZFileGetLastError(), 4242);
}

TEST_F(ArchiveHandlesTest, ForgedOrStaleHandlesFailWithError6) {
    const HZARCHIVE handle = Open();
    // Bit 20 lies within the sequence bits 8 to 47 and the low byte is unchanged, so the lookup
    // reaches the right slot and fails on the comparison.
    const HZARCHIVE forged = handle ^ (1ull << 20);  // another sequence number, same slot
    EXPECT_EQ(GetArchivePtr(forged, true), nullptr);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_HANDLE);
    EXPECT_EQ(NewestMessage(), "GetArchivePtr - ZFILE_ERROR_INVALID_HANDLE");
    EXPECT_EQ(testing::NewestCode(), ZFILE_ERROR_INVALID_HANDLE);
    EXPECT_TRUE(ZFileCloseArchive(handle));

    // Open and close until another archive takes the same slot; the old handle names it no more.
    HZARCHIVE again = 0;
    // A claim moves the counter on by one when the next slot is free, so the old slot comes round
    // within 256 opens; twice that leaves room for slots in use.
    for (uint32_t i = 0; i < 2 * kArchiveSlotCount; ++i) {
        again = Open();
        if (SlotOfHandle(again) == SlotOfHandle(handle))
            break;
        ZFileCloseArchive(again);
        // Cleared so that the check after the loop can tell a match from running out of tries.
        again = 0;
    }
    ASSERT_NE(again, 0u);
    ZFileSetLastError(0);
    EXPECT_EQ(GetArchivePtr(handle, true), nullptr);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_HANDLE);
    EXPECT_NE(GetArchivePtr(again, false), nullptr);
    EXPECT_TRUE(ZFileCloseArchive(again));
}

TEST_F(ArchiveHandlesTest, UseTakenOnASlotThatWasFreedMeanwhileIsGivenBack) {
    // What a resolver meets when the archive it checked is destroyed before its increment: the
    // slot's handle still matched, but the slot is free (no context). Planted here on a free
    // slot: the resolve fails with 6 and the stray use goes away, leaving nothing to release.
    uint32_t free = kArchiveSlotCount;
    // The value 256 stands for "not found" and also keeps the loop going. Both fields are tested
    // because a slot being claimed has a use count before it has a handle.
    for (uint32_t i = 0; i < kArchiveSlotCount && free == kArchiveSlotCount; ++i) {
        if (GetArchiveSlot(i)->handle.load() == 0 && GetArchiveSlot(i)->useCount.load() == 0)
            free = i;
    }
    ASSERT_LT(free, kArchiveSlotCount);
    ArchiveHandleSlot* slot = GetArchiveSlot(free);
    const HZARCHIVE planted = MakeArchiveHandle(0, 0x12345678, free);
    slot->handle.store(planted);
    // The first comparison passes and the count goes from 0 to 1; the null context then sends it
    // through UndoStrayUse, which takes it back to 0.
    EXPECT_EQ(GetArchivePtr(planted, true), nullptr);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_HANDLE);
    EXPECT_EQ(slot->useCount.load(), 0);
    // Listing and walking archives look at the handle alone, so a planted value left behind would
    // pass for an open archive.
    slot->handle.store(0);

    // The slot can still be claimed.
    const HZARCHIVE handle = Open();
    EXPECT_NE(handle, 0u);
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(ArchiveHandlesTest, SecondCloseIsRefused) {
    {
        SCOPED_TRACE("nothing else holds the archive: it is gone after the first close");
        const HZARCHIVE handle = Open();
        EXPECT_TRUE(ZFileCloseArchive(handle));
        testing::ClearErrors();
        // The destroy has zeroed the slot's handle, so this fails while resolving and does not get
        // as far as the closing word.
        EXPECT_FALSE(ZFileCloseArchive(handle));
        EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_HANDLE);
        EXPECT_EQ(NewestMessage(), "GetArchivePtr - ZFILE_ERROR_INVALID_HANDLE");
    }
    {
        SCOPED_TRACE("another use keeps it: the second close is the stale-handle one");
        const HZARCHIVE handle = Open();
        ArchiveContext* held = GetArchivePtr(handle, true);
        ASSERT_NE(held, nullptr);
        // The open and the held use make 2. The close takes a third and drops two, which leaves 1,
        // so the archive lives on with its closing word set.
        EXPECT_TRUE(ZFileCloseArchive(handle));
        EXPECT_EQ(GetArchivePtr(handle, false), held);  // still resolves
        testing::ClearErrors();
        EXPECT_FALSE(ZFileCloseArchive(handle));
        EXPECT_EQ(Error::GetLastError(), ZFILE_ERROR_INVALID_HANDLE);
        EXPECT_EQ(ZFileGetLastError(), 0);  // the thread's error, not the archive's
        EXPECT_EQ(NewestMessage(),
                  "ZFileCloseArchive - Stale Archive Handle - ");  // a directory has no name
        EXPECT_TRUE(ReleaseArchivePtr(held));                      // the last use: destroyed now
        EXPECT_EQ(GetArchivePtr(handle, true), nullptr);
    }
}

TEST_F(ArchiveHandlesTest, AllSlotsThenOneMore) {
    std::vector<HZARCHIVE> handles;
    for (uint32_t i = 0; i < kArchiveSlotCount; ++i) {
        HZARCHIVE handle = 0;
        ASSERT_TRUE(ZFileOpenDirectoryArchive(folder_.path().c_str(), 1, 0, &handle)) << i;
        handles.push_back(handle);
    }
    // Zeroed so the check below shows that running out of slots is reported through the thread's
    // error and leaves the archive error alone.
    ZFileSetLastError(0);
    HZARCHIVE more = 0;
    EXPECT_FALSE(ZFileOpenDirectoryArchive(folder_.path().c_str(), 1, 0, &more));
    EXPECT_EQ(more, 0u);
    EXPECT_EQ(Error::GetLastError(), ZFILE_ERROR_OUT_OF_HANDLES);
    EXPECT_EQ(ZFileGetLastError(), 0);
    EXPECT_EQ(NewestMessage(), "ZFileOpenArchive - Out of Archive Handles - " + folder_.path());
    EXPECT_EQ(CountOpenArchives(), kArchiveSlotCount);

    for (HZARCHIVE handle : handles)
        EXPECT_TRUE(ZFileCloseArchive(handle));
    EXPECT_EQ(CountOpenArchives(), 0u);

    // Every slot can be taken again.
    handles.clear();
    // The second round needs all 256 slots again, so a single slot left with a stray use or a busy
    // count would make one of these opens fail.
    for (uint32_t i = 0; i < kArchiveSlotCount; ++i) {
        HZARCHIVE handle = 0;
        ASSERT_TRUE(ZFileOpenDirectoryArchive(folder_.path().c_str(), 1, 0, &handle)) << i;
        handles.push_back(handle);
    }
    for (HZARCHIVE handle : handles)
        EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(ArchiveHandlesTest, ListArchivesAndWalkInLookupOrder) {
    // Opened in neither rising nor falling priority, so the descending order expected below has to
    // come from the sort.
    const HZARCHIVE low = Open(1);
    const HZARCHIVE high = Open(7);
    const HZARCHIVE middle = Open(4);

    HZARCHIVE all[kArchiveSlotCount];
    ASSERT_EQ(ZFileListArchives(all, kArchiveSlotCount), 3u);
    EXPECT_EQ(all[0], high);
    EXPECT_EQ(all[1], middle);
    EXPECT_EQ(all[2], low);

    // Capacity 2: the handles of the first two slots found, sorted, and 256 for "more".
    std::vector<HZARCHIVE> bySlot;
    // Slot order is read from the table instead of taken from the order of opening: the claim
    // counter may wrap, giving slots such as 255, 0 and 1.
    for (uint32_t i = 0; i < kArchiveSlotCount; ++i) {
        if (const HZARCHIVE h = GetArchiveSlot(i)->handle.load())
            bySlot.push_back(h);
    }
    ASSERT_EQ(bySlot.size(), 3u);
    HZARCHIVE two[2] = {};
    EXPECT_EQ(ZFileListArchives(two, 2), kArchiveSlotCount);
    EXPECT_EQ(two[0], std::max(bySlot[0], bySlot[1]));
    EXPECT_EQ(two[1], std::min(bySlot[0], bySlot[1]));
    EXPECT_EQ(ZFileListArchives(nullptr, 5), kArchiveSlotCount);
    EXPECT_EQ(ZFileListArchives(two, 0), kArchiveSlotCount);

    EXPECT_EQ(ZFileGetNextArchive(0), high);
    EXPECT_EQ(ZFileGetNextArchive(high), middle);
    EXPECT_EQ(ZFileGetNextArchive(middle), low);
    EXPECT_EQ(ZFileGetNextArchive(low), 0u);

    for (HZARCHIVE handle : {low, high, middle})
        EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(ArchiveHandlesTest, UsesAndReferences) {
    const HZARCHIVE handle = Open();
    ArchiveContext* context = GetArchivePtr(handle, false);
    ASSERT_NE(context, nullptr);
    // Resolving without taking a use leaves just the open's own, so the context pointer is good
    // only as long as that use or the one added below remains.
    EXPECT_EQ(GetArchiveSlot(SlotOfHandle(handle))->useCount.load(), 1);
    AddArchiveRef(context, true);
    EXPECT_EQ(context->openRefCount.load(), 2);
    EXPECT_EQ(GetArchiveSlot(SlotOfHandle(handle))->useCount.load(), 2);
    // Inside the close the uses go from 2 to 3 and then down to 1, and the references from 2 to 1.
    EXPECT_TRUE(ZFileCloseArchive(handle));  // one reference and one use left
    EXPECT_TRUE(IsArchiveInUse(context));
    // After this the context is gone, which is why the last check goes through the handle and not
    // the pointer.
    EXPECT_TRUE(DropArchiveRef(context));  // the last: destroyed
    EXPECT_EQ(GetArchivePtr(handle, true), nullptr);
}

TEST_F(ArchiveHandlesTest, ArchiveLockHoldsAUseAndTheMutex) {
    const HZARCHIVE handle = Open();
    ArchiveSlotUses uses(handle);
    {
        ArchiveLock lock(handle);
        ASSERT_NE(lock.context(), nullptr);
        EXPECT_TRUE(lock.locked());
        EXPECT_EQ(uses.Count(), 2);
        bool lockedElsewhere = false;
        // The attempt needs a second thread, because the mutex is recursive and would let this one
        // in again.
        std::thread other([&] { lockedElsewhere = lock.context()->lock.TryLock(); });
        other.join();
        EXPECT_FALSE(lockedElsewhere);
        EXPECT_TRUE(lock.context()->lock.TryLock());  // recursive on the same thread
        // Balances the extra lock just taken; the destructor of ArchiveLock unlocks once only.
        lock.context()->lock.Unlock();
    }
    EXPECT_EQ(uses.Count(), 1);

    {
        SCOPED_TRACE("an empty lock moved with Reset takes a use but does not lock");
        ArchiveLock walk(0);
        EXPECT_EQ(walk.context(), nullptr);
        EXPECT_FALSE(walk.locked());
        walk.Reset(handle);
        ASSERT_NE(walk.context(), nullptr);
        EXPECT_EQ(uses.Count(), 2);
        bool lockedElsewhere = false;
        std::thread other([&] {
            lockedElsewhere = walk.context()->lock.TryLock();
            // The mutex has to be given back by the thread that took it, and before the archive is
            // closed further down.
            if (lockedElsewhere)
                walk.context()->lock.Unlock();
        });
        other.join();
        EXPECT_TRUE(lockedElsewhere);
        walk.Reset(0);
        EXPECT_EQ(uses.Count(), 1);
    }
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

// Threads that open, resolve, use and close archives at once, and resolve each other's
// handles while they are closed. Meant for the TSan build; every thread is joined.
TEST_F(ArchiveHandlesTest, ConcurrentResolveAndClose) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    std::atomic<HZARCHIVE> shared[kThreads];
    // Zero marks a thread with nothing published. GetArchivePtr answers null for it without an
    // error, so the loops below need no test of their own.
    for (auto& h : shared)
        h.store(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                HZARCHIVE mine = 0;
                if (!ZFileOpenDirectoryArchive(folder_.path().c_str(), t, 0, &mine))
                    continue;
                shared[t].store(mine);
                // Starting at 1 skips the thread's own entry: for t = 6 the indices run 7, 0, 1
                // and on to 5.
                for (int k = 1; k < kThreads; ++k) {
                    const HZARCHIVE other = shared[(t + k) % kThreads].load();
                    if (ArchiveContext* context = GetArchivePtr(other, true)) {
                        // Holds even if the slot changed hands during the resolve, because the
                        // handle is compared again after the use is counted.
                        EXPECT_EQ(context->handle, other);
                        ReleaseArchivePtr(context);
                    }
                }
                ArchiveLock lock(mine);
                if (lock.context() != nullptr)
                    lock.context()->userPointer = &lock;
                // Lets go of the lock's use before the close, which would otherwise leave the
                // archive open until the end of the round.
                lock.Reset(0);
                // In odd rounds the handle stays published during and after the close, so other
                // threads try to resolve an archive that is going or gone.
                if (round % 2 == 0)
                    shared[t].store(0);
                EXPECT_TRUE(ZFileCloseArchive(mine));
            }
            shared[t].store(0);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // A use lost in any of the races would keep its archive from being destroyed and show up here.
    EXPECT_EQ(CountOpenArchives(), 0u);
}

}  // namespace
}  // namespace Corvalen::Kovex
