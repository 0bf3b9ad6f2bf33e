/*
 * Keeps the set of live object addresses as chains of malloc'ed nodes hanging off a calloc'ed
 * bucket array, and prints whatever is left in it. Adding, removing, searching and reporting hold
 * the registry's mutex for the whole call, so the chains, the bucket count and the size change
 * together. The slot puts an atomic pointer in front of this: each call through it first makes
 * sure a registry exists, then forwards to it. Shutting down detaches that pointer before
 * reporting and freeing.
 */
#include "core/leak/leak_registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/format/printf.h"
#include "core/lock/mutex.h"

namespace Corvalen::Leak {
namespace {

constexpr size_t kInitialBuckets = 8;
constexpr uint64_t kFibonacciMultiplier = 2654435761u;  // 0x9E3779B1

// Holds the mutex for the enclosing scope, so the early returns in the methods below release it
// too.
class ScopedLock {
public:
    explicit ScopedLock(pthread_mutex_t* mutex) : mutex_(mutex) { Lock::LockMutex(mutex_); }
    ~ScopedLock() { Lock::UnlockMutex(mutex_); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    pthread_mutex_t* mutex_;
};

}  // namespace

LeakRegistry::LeakRegistry(const char* typeText, DescribeFunction describe)
    : typeText_(typeText), describe_(describe) {
    Lock::InitRecursiveMutex(&mutex_);
    // If this allocation fails, bucketCount_ stays 0; Add, Remove and Contains test for that
    // before they index the array.
    buckets_ = static_cast<Node**>(std::calloc(kInitialBuckets, sizeof(Node*)));
    if (buckets_ != nullptr)
        bucketCount_ = kInitialBuckets;
}

LeakRegistry::~LeakRegistry() {
    for (size_t i = 0; i < bucketCount_; ++i) {
        Node* node = buckets_[i];
        while (node != nullptr) {
            Node* next = node->next;
            std::free(node);
            node = next;
        }
    }
    std::free(buckets_);
    Lock::DestroyMutex(&mutex_);
}

size_t LeakRegistry::BucketOf(const void* object, size_t bucketCount) {
    const uint64_t hash =
        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object)) * kFibonacciMultiplier;
    // The mask replaces a modulo and needs a power of two: 16 buckets give the mask 15, so the
    // result lies in 0 to 15.
    return static_cast<size_t>(hash & (bucketCount - 1));
}

// Called with the mutex held. The new array is obtained before anything is touched, so a failure
// leaves the old table whole.
bool LeakRegistry::Grow() {
    const size_t count = bucketCount_ * 2;
    Node** buckets = static_cast<Node**>(std::calloc(count, sizeof(Node*)));
    if (buckets == nullptr)
        return false;
    for (size_t i = 0; i < bucketCount_; ++i) {
        Node* node = buckets_[i];
        while (node != nullptr) {
            Node* next = node->next;
            // The wider mask can move a node, so each one is hashed again; nodes are relinked, not
            // reallocated, and nothing can fail halfway.
            const size_t b = BucketOf(node->object, count);
            node->next = buckets[b];
            buckets[b] = node;
            node = next;
        }
    }
    std::free(buckets_);
    buckets_ = buckets;
    bucketCount_ = count;
    return true;
}

bool LeakRegistry::Add(const void* object) {
    ScopedLock lock(&mutex_);
    if (bucketCount_ == 0)
        return false;
    for (Node* node = buckets_[BucketOf(object, bucketCount_)]; node; node = node->next) {
        if (node->object == object)
            return false;
    }
    // A full set keeps working at a higher load when it cannot grow.
    if (size_ + 1 > bucketCount_)
        Grow();
    // With 8 buckets, the ninth distinct object triggers the growth to 16 before its node is made.
    Node* node = static_cast<Node*>(std::malloc(sizeof(Node)));
    if (node == nullptr)
        return false;
    // Computed only now because Grow may have changed bucketCount_, which would make an earlier
    // index wrong.
    const size_t b = BucketOf(object, bucketCount_);
    node->object = object;
    node->next = buckets_[b];
    buckets_[b] = node;
    ++size_;
    return true;
}

bool LeakRegistry::Remove(const void* object) {
    ScopedLock lock(&mutex_);
    if (bucketCount_ == 0)
        return false;
    // link addresses the pointer that leads to node, either the bucket head or the previous node's
    // next, so unlinking needs no special case for the head.
    Node** link = &buckets_[BucketOf(object, bucketCount_)];
    for (Node* node = *link; node != nullptr; link = &node->next, node = node->next) {
        if (node->object == object) {
            *link = node->next;
            std::free(node);
            --size_;
            return true;
        }
    }
    return false;
}

bool LeakRegistry::Contains(const void* object) {
    ScopedLock lock(&mutex_);
    if (bucketCount_ == 0)
        return false;
    for (Node* node = buckets_[BucketOf(object, bucketCount_)]; node; node = node->next) {
        if (node->object == object)
            return true;
    }
    return false;
}

size_t LeakRegistry::Size() {
    ScopedLock lock(&mutex_);
    return size_;
}

size_t LeakRegistry::BucketCount() {
    ScopedLock lock(&mutex_);
    return bucketCount_;
}

bool LeakRegistry::Report() {
    ScopedLock lock(&mutex_);
    if (size_ == 0)
        return true;
    for (size_t i = 0; i < bucketCount_; ++i) {
        for (Node* node = buckets_[i]; node != nullptr; node = node->next) {
            char description[String::kPrintfCapacity];
            // Terminated up front, so a registry without a describe function prints empty braces.
            description[0] = '\0';
            if (describe_ != nullptr)
                describe_(node->object, description);
            char line[String::kPrintfCapacity];
            // Only the low 32 bits of the address are printed: 0x7F0012345678 appears as 12345678.
            String::Printf(line, "Leaked %s %08X {%s}\n", typeText_,
                           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(node->object)),
                           description);
            std::fputs(line, stderr);
        }
    }
    return false;
}

void LeakRegistrySlot::Init() {
    if (registry_.load(std::memory_order_acquire) != nullptr)
        return;
    auto* fresh = new LeakRegistry(typeText_, describe_);
    LeakRegistry* expected = nullptr;
    // Threads that race here may each build a registry, but only one is published; the losers
    // delete their own, still empty one.
    if (!registry_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
        delete fresh;  // another thread made it first
    }
}

LeakRegistry* LeakRegistrySlot::Get() {
    Init();
    return registry_.load(std::memory_order_acquire);
}

bool LeakRegistrySlot::Add(const void* object) {
    return Get()->Add(object);
}
bool LeakRegistrySlot::Remove(const void* object) {
    return Get()->Remove(object);
}
bool LeakRegistrySlot::Report() {
    return Get()->Report();
}

bool LeakRegistrySlot::Shutdown() {
    Init();
    // The exchange hands the pointer to a single caller, so two overlapping shutdowns cannot free
    // the same registry; one that finds null has nothing to report.
    LeakRegistry* registry = registry_.exchange(nullptr, std::memory_order_acq_rel);
    if (registry == nullptr)
        return true;
    const bool clean = registry->Report();
    delete registry;
    return clean;
}

}  // namespace Corvalen::Leak
