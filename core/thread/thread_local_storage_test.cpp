/*
 * Checks per-thread slots whose values are handed to a destructor when a thread ends, when a slot
 * is cleared, or when the destructors are run by hand. The fixture registers one key whose
 * destructor records each value in a shared, locked tally, and small integers cast to pointers
 * serve as values, so a count tells exactly which value was destroyed and how often. The remaining
 * tests bring their own keys and cover the full table, creation races, lazily made values and the
 * typed wrapper. Key counts are compared with a count taken in the same test, because other keys
 * may be registered in the process.
 */
#include "core/thread/thread_local_storage.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/thread/thread.h"

namespace Corvalen::ThreadLocalStorage {
namespace {

// Records every value a destructor was run on.
struct Graveyard {
    // Destructors run on the ending threads and may overlap each other and the test thread's
    // counts, so each access takes this lock.
    std::mutex mutex;
    // A multiset keeps duplicates: a value destroyed twice counts 2 and fails the tests that
    // expect 1.
    std::multiset<intptr_t> buried;
    void Bury(void* value) {
        std::lock_guard<std::mutex> hold(mutex);
        buried.insert(reinterpret_cast<intptr_t>(value));
    }
    std::size_t Count(intptr_t value) {
        std::lock_guard<std::mutex> hold(mutex);
        return buried.count(value);
    }
    std::size_t Size() {
        std::lock_guard<std::mutex> hold(mutex);
        return buried.size();
    }
};
// A destructor receives nothing but the value, so it finds the fixture's tally through this
// pointer. It must be set before a value of a Bury key can be destroyed.
Graveyard* g_graveyard = nullptr;
void Bury(void* value) {
    g_graveyard->Bury(value);
}

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_graveyard = &graveyard_;
        ASSERT_TRUE(CreateTlsKey(&key_, &Bury));
    }
    void TearDown() override {
        // A test may end with a value still stored, such as the 7 below, so the slot is emptied
        // before its key goes.
        SetValue(&key_, nullptr);
        DeleteTlsKey(&key_);
        g_graveyard = nullptr;
    }
    Graveyard graveyard_;
    TlsKey key_;
};

// The exit code names the failed check: 1 for a slot that was not empty at the start, 2 for a
// value that changed. Attribute 3 gives the value 1003.
intptr_t SetAndCheck(void* user) {
    auto* key = static_cast<TlsKey*>(user);
    const intptr_t mine = 1000 + static_cast<intptr_t>(Thread::GetCurrentThreadRecord()->attribute);
    if (GetValue(key) != nullptr)
        return 1;  // a fresh thread starts without a value
    SetValue(key, reinterpret_cast<void*>(mine));
    // Gives the other threads time to store their own values under the same key, so a shared slot
    // would show up in the second read.
    Thread::Sleep(1);
    return GetValue(key) == reinterpret_cast<void*>(mine) ? 0 : 2;
}

TEST_F(TlsTest, ValuesArePerThreadAndDestroyedWhenThreadsEnd) {
    SetValue(&key_, reinterpret_cast<void*>(7));
    std::vector<Thread::ThreadRecord*> records;
    for (int i = 0; i < 6; ++i) {
        Thread::ThreadRecord* record = nullptr;
        // Created suspended because the entry reads `attribute`, which is written below before
        // Resume.
        ASSERT_TRUE(
            Thread::Create(&SetAndCheck, &key_, &record, "Slot User", Thread::kCreateSuspended, 0));
        record->attribute = static_cast<uint64_t>(i);
        Thread::Resume(record);
        records.push_back(record);
    }
    for (Thread::ThreadRecord* record : records) {
        ASSERT_TRUE(Thread::Wait(record));
        EXPECT_EQ(record->exitCode, 0);
        // Wait may answer as soon as the entry has returned; the slot destructors run when the
        // system thread itself ends, which only the join waits for.
        ASSERT_TRUE(Thread::Join(record));
        Thread::Release(record);
    }
    EXPECT_EQ(GetValue(&key_), reinterpret_cast<void*>(7));
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(graveyard_.Count(1000 + i), 1u) << i;
    // The thread that holds 7 is still running, so its value has not been destroyed.
    EXPECT_EQ(graveyard_.Count(7), 0u);
}

TEST_F(TlsTest, ClearValueDestroysOnceAndEmptiesTheSlot) {
    EXPECT_TRUE(ClearValue(&key_));  // no value: nothing to destroy
    EXPECT_EQ(graveyard_.Size(), 0u);
    SetValue(&key_, reinterpret_cast<void*>(11));
    EXPECT_TRUE(ClearValue(&key_));
    EXPECT_EQ(GetValue(&key_), nullptr);
    // The slot is empty by now, so the count of 11 stays at 1.
    EXPECT_TRUE(ClearValue(&key_));
    EXPECT_EQ(graveyard_.Count(11), 1u);
}

// Destroys the value by hand and then returns, so the system's own pass at thread end meets a slot
// that is already empty.
intptr_t RunDestructorsThenExit(void* user) {
    SetValue(static_cast<TlsKey*>(user), reinterpret_cast<void*>(21));
    RunDestructors();
    return GetValue(static_cast<TlsKey*>(user)) == nullptr ? 0 : 1;
}

TEST_F(TlsTest, RunDestructorsDestroysEachValueOnce) {
    SetValue(&key_, reinterpret_cast<void*>(20));
    RunDestructors();
    EXPECT_EQ(graveyard_.Count(20), 1u);
    EXPECT_EQ(GetValue(&key_), nullptr);
    RunDestructors();
    EXPECT_EQ(graveyard_.Count(20), 1u);

    // On a thread that then ends, the system does not destroy the value a second time.
    Thread::ThreadRecord* record = nullptr;
    ASSERT_TRUE(Thread::Create(&RunDestructorsThenExit, &key_, &record, "Shutdown Thread", 0, 0));
    Thread::Wait(record);
    EXPECT_EQ(record->exitCode, 0);
    Thread::Release(record);
    EXPECT_EQ(graveyard_.Count(21), 1u);
}

// Takes out the first of three keys registered in a row and checks that the later two are still
// found. With `before` at 10, the count goes to 9 and ends at 7.
TEST_F(TlsTest, RemovalKeepsTheOtherKeysReachable) {
    TlsKey a, b, c;
    ASSERT_TRUE(CreateTlsKey(&a, &Bury));
    ASSERT_TRUE(CreateTlsKey(&b, &Bury));
    ASSERT_TRUE(CreateTlsKey(&c, &Bury));
    const uint32_t before = GetRegisteredKeyCount();
    EXPECT_TRUE(DeleteTlsKey(&a));
    EXPECT_FALSE(IsCreated(&a));
    EXPECT_EQ(GetRegisteredKeyCount(), before - 1);
    SetValue(&b, reinterpret_cast<void*>(31));
    SetValue(&c, reinterpret_cast<void*>(32));
    RunDestructors();
    EXPECT_EQ(graveyard_.Count(31), 1u);
    EXPECT_EQ(graveyard_.Count(32), 1u);
    DeleteTlsKey(&b);
    DeleteTlsKey(&c);
    EXPECT_EQ(GetRegisteredKeyCount(), before - 3);
}

TEST(TlsTableTest, AFullTableRefusesNewKeys) {
    std::vector<TlsKey> keys(kMaxTlsKeys);
    std::size_t made = 0;
    // Ends when a key is refused. With 3 slots taken beforehand, `made` stops at kMaxTlsKeys - 3,
    // and the last check finds 3 keys left.
    while (made < keys.size() && CreateTlsKey(&keys[made], nullptr))
        ++made;
    EXPECT_EQ(GetRegisteredKeyCount(), kMaxTlsKeys);
    EXPECT_LT(made, keys.size());  // some slots were in use already
    TlsKey extra;
    EXPECT_FALSE(CreateTlsKey(&extra, nullptr));
    EXPECT_FALSE(IsCreated(&extra));
    EXPECT_FALSE(RegisterTlsKey(&extra));
    for (std::size_t i = 0; i < made; ++i)
        DeleteTlsKey(&keys[i]);
    EXPECT_EQ(GetRegisteredKeyCount(), kMaxTlsKeys - made);
}

TEST(TlsOnceTest, ConcurrentCreateOnceMakesOneKey) {
    static TlsKey key;
    const uint32_t before = GetRegisteredKeyCount();
    // Holds the threads back until all have been launched, so that their calls collide.
    std::atomic<bool> go{false};
    // Each thread writes its own element, and the joins come before the reads, so no lock is
    // needed.
    std::vector<pthread_key_t> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            EXPECT_TRUE(CreateTlsKeyOnce(&key, nullptr));
            seen[i] = key.key;
        });
    }
    go.store(true);
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(GetRegisteredKeyCount(), before + 1);
    for (pthread_key_t each : seen)
        EXPECT_EQ(each, key.key);
    DeleteTlsKey(&key);
}

int g_factoryCalls = 0;
void* MakeBox(void* user) {
    ++g_factoryCalls;
    return new int(*static_cast<int*>(user));
}
void FreeBox(void* value) {
    delete static_cast<int*>(value);
}

TEST(TlsOnceTest, GetOrCreateValueMakesOneValuePerThread) {
    static TlsKey key;  // not created yet
    int seed = 42;
    // The counter is global and would carry over if the test is repeated in one process.
    g_factoryCalls = 0;
    void* first = GetOrCreateValue(&key, &MakeBox, &seed, &FreeBox);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*static_cast<int*>(first), 42);
    EXPECT_EQ(GetOrCreateValue(&key, &MakeBox, &seed, &FreeBox), first);
    EXPECT_EQ(g_factoryCalls, 1);
    void* other = nullptr;
    std::thread thread([&] { other = GetOrCreateValue(&key, &MakeBox, &seed, &FreeBox); });
    thread.join();  // its box is freed by the system as the thread ends
    // Compares addresses and must not dereference `other`, whose box is already freed. `first` is
    // still allocated, so the two cannot coincide.
    EXPECT_NE(other, first);
    EXPECT_EQ(g_factoryCalls, 2);
    // The test thread goes on running, so its box is freed here, while the key still exists.
    ClearValue(&key);
    DeleteTlsKey(&key);
}

TlsKey g_lateKey;
void DestructorThatMakesAKey(void*) {
    CreateTlsKeyOnce(&g_lateKey, nullptr);
}

TEST(TlsOnceTest, DestructorMayCreateKeys) {
    TlsKey key;
    ASSERT_TRUE(CreateTlsKey(&key, &DestructorThatMakesAKey));
    SetValue(&key, reinterpret_cast<void*>(1));
    RunDestructors();  // re-enters the slot-table mutex
    EXPECT_TRUE(IsCreated(&g_lateKey));
    DeleteTlsKey(&g_lateKey);
    DeleteTlsKey(&key);
}

TEST(ThreadLocalTest, IntPerThread) {
    // The 5 belongs to the constructing thread; another thread starts from 0.
    ThreadLocal<int> counter(5);
    EXPECT_EQ(counter.Get(), 5);
    int seenByOther = -1;
    std::thread other([&] {
        seenByOther = counter.Get();
        counter = 9;
        // Get returns a reference into the calling thread's slot, so this turns that thread's 9
        // into 10 and leaves the 5 alone.
        counter.Get() += 1;
    });
    other.join();
    EXPECT_EQ(seenByOther, 0);
    EXPECT_EQ(static_cast<int>(counter), 5);
    counter.Set(6);
    EXPECT_EQ(counter.Get(), 6);
}

}  // namespace
}  // namespace Corvalen::ThreadLocalStorage
