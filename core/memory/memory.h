// The memory module's heap entry points and small services.
//
// Allocation goes straight to the system heap (the malloc family): a block from Allocate or
// Reallocate is freed with Free (or free) and nothing else. The allocator-object forms take an
// allocator first and ignore it; it carries nothing and may be null.
//
// The statistics entry points are stubs kept for callers that report on the heap: the heap is
// the system's, so there is nothing to count, reset or check.
//
// Threads: every function may be called from any thread. Nothing here logs; allocation
// failures come back as null without touching the last error.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvalen::Memory {

// The module's name in the module registry.
inline constexpr const char kModuleName[] = "Corvalen::Memory";

// Allocate flag: the block comes back zero-filled.
inline constexpr uint32_t kAllocateZeroed = 1u << 0;

// The allocator of the object forms. Empty: every allocator is the system heap.
struct Allocator {};

// `size` bytes, zero-filled when `flags` has kAllocateZeroed (calloc of one element), else
// uninitialised (malloc). Null when the heap fails.
void* Allocate(uint32_t size, uint32_t flags);
void* Allocate(Allocator* allocator, uint32_t size, uint32_t flags);
// realloc: null (and `block` untouched) when the heap fails.
void* Reallocate(void* block, uint32_t size);
void* Reallocate(void* block, uint64_t size);
void* Reallocate(Allocator* allocator, void* block, uint64_t size);
// Frees a block of this module; null is ignored.
void Free(void* block);
void Free(Allocator* allocator, void* block);

// Copies `length` bytes; the ranges may overlap. Returns `destination`.
void* SafeCopy(void* destination, const void* source, std::size_t length);
// Sets `length` bytes to `value`. Note the order: length before value. Returns `buffer`.
void* Fill(void* buffer, std::size_t length, uint8_t value);

// Installed memory in bytes; 0 when it cannot be read.
uint64_t GetPhysicalMemorySize();

// Prints a formatted warning to standard error. "%I64" in the format is rewritten to "%ll"
// first (in a 2048-byte copy: a longer format is cut); the text is cut at 4095 bytes. A null
// format prints nothing. No format attribute on purpose: the compiler would reject "%I64d".
void Warning(const char* format, ...);

// Statistics stubs.
void SetTrackingEnabled(bool enabled);   // does nothing
void ResetStatistics();                  // does nothing
void DumpStatistics();                   // does nothing
void MarkCheckpoint(const char* label);  // does nothing
uint64_t GetAllocatedBytes();            // 0
uint64_t GetAllocationCount();           // 0
bool ValidateHeap();                     // true

// Scope of a user-interface autorelease pool: made on construction, released on destruction,
// on the same thread. Linux has no such pool; the scope is kept so code reads the same.
class AutoreleasePool {
public:
    AutoreleasePool();
    ~AutoreleasePool();
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;

private:
    void* pool_;  // owned; null on Linux
};

}  // namespace Corvalen::Memory
