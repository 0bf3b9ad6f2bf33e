// A registry of live objects of one type, reported at shutdown: whatever is still registered
// then is printed to standard error as one "Leaked <type> <pointer> {<description>}" line.
//
// LeakRegistry is the set itself: a hash set of object pointers (Fibonacci hashing, a
// power-of-two bucket count starting at 8, a maximum load factor of 1.0, doubling on growth)
// guarded by a recursive mutex. LeakRegistrySlot holds one registry that comes into being on
// first use and is torn down by Shutdown; the next use after that starts a fresh, empty one.
//
// Ownership: a registry never owns the objects; it only remembers their addresses and, in a
// report, describes them (so the objects must still be alive when Report runs).
//
// Threads: Add and Remove may come from any thread at once. Report and Shutdown are for module
// shutdown, when no other thread adds or removes any more: Shutdown frees the registry that a
// racing Add could still be using. Creation on first use is safe from several threads.
// Nothing here throws or sets the last error.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Corvalen::Leak {

// Writes the description of `object` into `description`, which holds
// Corvalen::String::kPrintfCapacity bytes.
using DescribeFunction = void (*)(const void* object, char* description);

class LeakRegistry {
public:
    LeakRegistry(const char* typeText, DescribeFunction describe);
    ~LeakRegistry();
    LeakRegistry(const LeakRegistry&) = delete;
    LeakRegistry& operator=(const LeakRegistry&) = delete;

    // False when the pointer is already registered (or no memory could be had); else true.
    bool Add(const void* object);
    // True when the pointer was registered.
    bool Remove(const void* object);
    bool Contains(const void* object);
    size_t Size();
    size_t BucketCount();
    // True when empty; otherwise prints one line per object, in no particular order, and
    // answers false.
    bool Report();

    // The bucket of `object` among `bucketCount` (a power of two) buckets.
    static size_t BucketOf(const void* object, size_t bucketCount);

private:
    struct Node {
        Node* next;
        const void* object;
    };
    bool Grow();

    const char* typeText_;  // not owned; a literal
    DescribeFunction describe_;
    pthread_mutex_t mutex_;
    Node** buckets_ = nullptr;
    size_t bucketCount_ = 0;
    size_t size_ = 0;
};

class LeakRegistrySlot {
public:
    constexpr LeakRegistrySlot(const char* typeText, DescribeFunction describe)
        : typeText_(typeText), describe_(describe) {}
    LeakRegistrySlot(const LeakRegistrySlot&) = delete;
    LeakRegistrySlot& operator=(const LeakRegistrySlot&) = delete;

    // Creates the registry when there is none; does nothing otherwise.
    void Init();
    bool Add(const void* object);
    bool Remove(const void* object);
    bool Report();
    // Report, then free the registry; answers the report's result.
    bool Shutdown();
    // The live registry (made on demand); valid until Shutdown.
    LeakRegistry* Get();

private:
    const char* typeText_;
    DescribeFunction describe_;
    std::atomic<LeakRegistry*> registry_{nullptr};
};

}  // namespace Corvalen::Leak
